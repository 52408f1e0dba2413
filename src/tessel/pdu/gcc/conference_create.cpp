/*
 * Wraps the client's GCC blocks in a PER-encoded conference create request and unwraps the
 * server's blocks from the response. Encoding writes the fixed fields around two lengths that both
 * derive from the size of the blocks. Decoding checks the fields in wire order, stops at the first
 * unexpected one, and hands the rest of the cursor to ServerGccBlocks::decode. Requests and
 * responses are both built through a create function that refuses blocks above kMaxBlocksSize.
 */
#include "tessel/pdu/gcc/conference_create.hpp"

#include <array>
#include <string_view>

#include "tessel/core/int.hpp"
#include "tessel/pdu/per.hpp"

namespace tessel::pdu {

namespace {

constexpr per::ObjectId kT124ObjectId{0, 0, 20, 124, 0, 1};
// Written into the request; the response must carry the other key, so the two are not
// interchangeable.
constexpr std::array<std::uint8_t, 4> kClientToServerKey{'D', 'u', 'c', 'a'};
constexpr std::array<std::uint8_t, 4> kServerToClientKey{'M', 'c', 'D', 'n'};
// Rows of the connect PDU between its length and the user data length.
constexpr std::size_t kConnectPduFixedSize = 12;
constexpr std::uint8_t kConferenceCreateResponseChoice = 0x14;
constexpr std::uint8_t kH221NonStandardChoice = 0xC0;

constexpr const char* kTooLargeReason = "gcc_blocks.size() + CONFERENCE_REQUEST_CONNECT_PDU_SIZE > u16::MAX";

}  // namespace

core::EncodeResult<ConferenceCreateRequest> ConferenceCreateRequest::create(ClientGccBlocks gcc_blocks) {
  // Refused at construction, before there is a cursor, which is why the error carries no offset.
  if (gcc_blocks.size() > kMaxBlocksSize)
    return core::fail(core::invalid_field_err<core::EncodeError>(
        "tessel_pdu::gcc::conference_create::ConferenceCreateRequest::new", "gcc_blocks", kTooLargeReason,
        std::nullopt));
  return ConferenceCreateRequest(std::move(gcc_blocks));
}

std::size_t ConferenceCreateRequest::size() const {
  const std::size_t g = gcc_blocks_.size();
  // 21 is the fixed bytes plus one byte for each of the two lengths, and a length above 127 takes
  // a second byte. Blocks of 100 bytes give 121; 120 give 142, since only the outer length, 132,
  // passes 127; 200 give 223. This must match what encode writes, because encode checks the room
  // against it.
  return g + 21 + (g + kConnectPduFixedSize > 127 ? 1 : 0) + (g > 127 ? 1 : 0);
}

core::EncodeResult<void> ConferenceCreateRequest::encode(core::WriteCursor& c) const {
  static constexpr const char* kCtx = "tessel_pdu::gcc::conference_create::ConferenceCreateRequest::encode";
  TESSEL_TRY(core::require_remaining(kCtx, c, size()));
  const std::size_t g = gcc_blocks_.size();
  // Narrows to 16 bits before writing, so a size that does not fit becomes an error and not a
  // truncated length.
  auto length = [&](std::size_t value) -> core::EncodeResult<void> {
    auto narrow = core::try_narrow<std::uint16_t>(value);
    if (!narrow)
      return core::fail(core::invalid_field_err_with_source<core::EncodeError>(kCtx, "gccBlocksLen",
                                                                               "too many elements", c.pos(),
                                                                               narrow.error()));
    per::write_length(c, *narrow);
    return {};
  };

  per::write_choice(c, 0);  // ConnectData key: object
  per::write_object_id(c, kT124ObjectId);
  // This length counts the fixed fields as well as the blocks, while the one just before the
  // blocks counts the blocks alone.
  TESSEL_TRY(length(g + kConnectPduFixedSize));
  per::write_choice(c, 0);      // ConnectGCCPDU: conferenceCreateRequest
  per::write_selection(c, 0x08);  // userData present
  (void)per::write_numeric_string(c, "1", 1);  // conferenceName
  per::write_padding(c, 1);
  per::write_number_of_sets(c, 1);
  per::write_choice(c, kH221NonStandardChoice);
  (void)per::write_octet_string(c, kClientToServerKey, 4);
  TESSEL_TRY(length(g));
  return gcc_blocks_.encode(c);
}

core::DecodeResult<ConferenceCreateResponse> ConferenceCreateResponse::create(std::uint16_t user_id,
                                                                              ServerGccBlocks gcc_blocks) {
  if (gcc_blocks.size() > kMaxBlocksSize)
    return core::fail(core::invalid_field_err<core::DecodeError>(
        "tessel_pdu::gcc::conference_create::ConferenceCreateResponse::new", "gcc_blocks", kTooLargeReason,
        std::nullopt));
  return ConferenceCreateResponse(user_id, std::move(gcc_blocks));
}

core::DecodeResult<ConferenceCreateResponse> ConferenceCreateResponse::decode(core::ReadCursor& c) {
  static constexpr const char* kCtx = "tessel_pdu::gcc::conference_create::ConferenceCreateResponse::decode";
  // Turns a PER error into a DecodeError that keeps the original as its source, with the field
  // name as context. The decay drops the reference from *r, so the value is returned by value.
  auto per_step = [](const char* context, auto r) -> core::DecodeResult<std::decay_t<decltype(*r)>> {
    if (!r) return core::fail(core::other_err_with_source<core::DecodeError>(context, "", r.error()));
    return std::move(*r);
  };
  // Takes the cursor by reference, so the reported offset is the position at the time of failure,
  // after the offending field was read.
  auto invalid = [&](const char* field, const char* reason) {
    return core::fail(core::invalid_field_err<core::DecodeError>(kCtx, field, reason, c.pos()));
  };

  // The choice below is compared directly, without per_step, so its one byte is required first.
  // The same holds for the later choices and the number of sets.
  TESSEL_TRY(core::require_remaining(kCtx, c, 1));
  if (per::read_choice(c) != 0) return invalid("ConnectData::Key", "Got unexpected ConnectData key");
  const per::ObjectId oid = TESSEL_TRY(per_step("value", per::read_object_id(c)));
  if (oid != kT124ObjectId) return invalid("ConnectData::Key", "Got unexpected ConnectData key value");
  // Read to move the cursor on and to catch a malformed length; the value is not compared with the
  // bytes that follow.
  TESSEL_TRY(per_step("len", per::read_length(c)));  // connectPDU length, not needed

  TESSEL_TRY(core::require_remaining(kCtx, c, 1));
  if (per::read_choice(c) != kConferenceCreateResponseChoice)
    return invalid("ConnectData::connectPdu", "Got invalid ConnectGCCPDU choice (expected ConferenceCreateResponse)");
  const std::uint16_t user_id = TESSEL_TRY(per_step("userId", per::read_u16(c, 1001)));
  if (TESSEL_TRY(per_step("tag", per::read_u32(c))) != 1)
    return invalid("ConferenceCreateResponse::tag", "Got unexpected ConferenceCreateResponse tag");
  // Any result other than 0 is refused here, so the server's blocks are parsed only after a
  // successful reply.
  if (TESSEL_TRY(per_step("result", per::read_enum(c, 16))) != 0)
    return invalid("ConferenceCreateResponse::result", "Got invalid ConferenceCreateResponse result");

  TESSEL_TRY(core::require_remaining(kCtx, c, 1));
  if (per::read_number_of_sets(c) != 1)
    return invalid("ConferenceCreateResponse", "Got invalid ConferenceCreateResponse number of sets (expected 1)");
  TESSEL_TRY(core::require_remaining(kCtx, c, 1));
  if (per::read_choice(c) != kH221NonStandardChoice)
    return invalid("ConferenceCreateResponse", "Expected UserData H221NonStandard choice");
  const core::Bytes key = TESSEL_TRY(per_step("server-to-client", per::read_octet_string(c, 4)));
  // The four-iterator form compares the lengths too, so a key of another size is a mismatch and
  // not a read past the end.
  if (!std::equal(key.begin(), key.end(), kServerToClientKey.begin(), kServerToClientKey.end()))
    return invalid("ConferenceCreateResponse", "Got invalid H221NonStandard server-to-client key");
  // The blocks are read to the end of the cursor whatever this length says, so the caller's cursor
  // must end where the response ends.
  TESSEL_TRY(per_step("len", per::read_length(c)));  // user data length, not needed

  ServerGccBlocks blocks = TESSEL_TRY(ServerGccBlocks::decode(c));
  // Goes through create so that a decoded response meets the same size limit as one built
  // directly.
  return create(user_id, std::move(blocks));
}

}  // namespace tessel::pdu
