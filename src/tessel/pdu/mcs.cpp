/*
 * Converts MCS domain PDUs between records and bytes. The first byte of each holds the PDU's index
 * in its upper six bits, and the lower two serve as presence or reason bits. McsMessage peeks at
 * that byte to choose a decoder, which then reads the byte again and checks it. Packed fields go
 * through the per functions, whose failures are turned into errors that name the record and the
 * field. The encoders do not test the room left in the cursor, so mcs_size() bytes have to be
 * available beforehand.
 */
#include "tessel/pdu/mcs.hpp"

#include "tessel/core/int.hpp"
#include "tessel/pdu/per.hpp"

namespace tessel::pdu {

using core::DecodeError;
using core::DecodeResult;
using core::EncodeError;
using core::EncodeResult;
using core::ReadCursor;
using core::WriteCursor;

namespace {

// Index values before the shift: 25 appears on the wire as 25 << 2 = 0x64. A new PDU needs a
// constant here, an entry in is_known_index and a case in McsMessage::mcs_body_decode.
constexpr std::uint8_t kErectDomainRequest = 1;
constexpr std::uint8_t kDisconnectProviderUltimatum = 8;
constexpr std::uint8_t kAttachUserRequest = 10;
constexpr std::uint8_t kAttachUserConfirm = 11;
constexpr std::uint8_t kChannelJoinRequest = 14;
constexpr std::uint8_t kChannelJoinConfirm = 15;
constexpr std::uint8_t kSendDataRequest = 25;
constexpr std::uint8_t kSendDataIndication = 26;

// Separates two errors: an index outside this list is an invalid field, while a listed index in
// the wrong place is an unexpected message type.
bool is_known_index(std::uint8_t index) {
  switch (index) {
    case kErectDomainRequest:
    case kDisconnectProviderUltimatum:
    case kAttachUserRequest:
    case kAttachUserConfirm:
    case kChannelJoinRequest:
    case kChannelJoinConfirm:
    case kSendDataRequest:
    case kSendDataIndication:
      return true;
    default:
      return false;
  }
}

constexpr const char* kChoiceReason = "unexpected application tag for CHOICE";

// A PER read inside a record: its failure becomes the record's InvalidField with the cause attached.
template <class T>
DecodeResult<T> per_field(per::PerResult<T> r, const ReadCursor& c, const char* record, const char* field) {
  // The argument r was read before this function was entered, so c.pos() is where the failed read
  // left the cursor, not where the field began.
  if (!r) return core::fail(core::invalid_field_err_with_source<DecodeError>(record, field, "PER", c.pos(), r.error()));
  return std::move(*r);
}

// Consumes the header byte and fails unless it carries the expected index. The lower two bits are
// not looked at.
DecodeResult<void> expect_header(ReadCursor& c, const char* record, std::uint8_t expected) {
  const std::uint8_t index = TESSEL_TRY(read_mcspdu_header(c, record));
  if (index != expected) return core::fail(core::unexpected_message_type_err<DecodeError>(record, index, std::nullopt));
  return {};
}

// User ids are sent relative to kMcsBaseUserId, and the decoders pass the same base to
// per::read_u16 to get the id back. The two sides must keep using one base.
EncodeResult<void> write_user_id(WriteCursor& c, std::uint16_t id, const char* record) {
  if (auto r = per::write_u16(c, id, kMcsBaseUserId); !r)
    return core::fail(core::invalid_field_err_with_source<EncodeError>(record, "initiator", "PER", c.pos(), r.error()));
  return {};
}

}  // namespace

DecodeResult<std::uint8_t> read_mcspdu_header(ReadCursor& c, const char* context) {
  auto byte = c.try_read_u8();
  if (!byte) return core::fail(core::other_err_with_source<DecodeError>(context, "", byte.error()));
  const std::uint8_t index = *byte >> 2;
  // The header byte has already been consumed, so the error points one position back to it.
  if (!is_known_index(index))
    return core::fail(core::invalid_field_err<DecodeError>(context, "domain-mcspdu", kChoiceReason, c.pos() - 1));
  return index;
}

// Erect Domain Request.

EncodeResult<void> ErectDomainPdu::mcs_body_encode(WriteCursor& c) const {
  c.write_u8(kErectDomainRequest << 2);
  per::write_u32(c, sub_height);
  per::write_u32(c, sub_interval);
  return {};
}

// The size parameter is unused here. It is there so that McsMessage can call all the decoders in
// the same way; only SendData needs the value.
DecodeResult<ErectDomainPdu> ErectDomainPdu::mcs_body_decode(ReadCursor& c, std::size_t) {
  TESSEL_TRY(expect_header(c, kName, kErectDomainRequest));
  ErectDomainPdu pdu;
  pdu.sub_height = TESSEL_TRY(per_field(per::read_u32(c), c, kName, "subHeight"));
  pdu.sub_interval = TESSEL_TRY(per_field(per::read_u32(c), c, kName, "subInterval"));
  return pdu;
}

// One byte for the header, then two integers whose encoded size depends on their value. This has
// to change together with mcs_body_encode.
std::size_t ErectDomainPdu::mcs_size() const { return 1 + per::sizeof_u32(sub_height) + per::sizeof_u32(sub_interval); }

// Attach User Request and Confirm.

EncodeResult<void> AttachUserRequest::mcs_body_encode(WriteCursor& c) const {
  c.write_u8(kAttachUserRequest << 2);
  return {};
}

DecodeResult<AttachUserRequest> AttachUserRequest::mcs_body_decode(ReadCursor& c, std::size_t) {
  TESSEL_TRY(expect_header(c, kName, kAttachUserRequest));
  return AttachUserRequest{};
}

EncodeResult<void> AttachUserConfirm::mcs_body_encode(WriteCursor& c) const {
  // The byte is 11 << 2 | 2 = 0x2E. The initiator is always written, so its presence bit is fixed.
  c.write_u8((kAttachUserConfirm << 2) | 0x02);  // initiator present
  c.write_u8(result);
  return write_user_id(c, initiator_id, kName);
}

DecodeResult<AttachUserConfirm> AttachUserConfirm::mcs_body_decode(ReadCursor& c, std::size_t) {
  TESSEL_TRY(expect_header(c, kName, kAttachUserConfirm));
  AttachUserConfirm pdu;
  pdu.result = TESSEL_TRY(per_field(per::read_enum(c, 16), c, kName, "result"));
  // Read without testing the presence bit, which expect_header drops, so a confirm that ends after
  // the result fails here.
  pdu.initiator_id = TESSEL_TRY(per_field(per::read_u16(c, kMcsBaseUserId), c, kName, "userId"));
  return pdu;
}

// Channel Join Request and Confirm.

EncodeResult<void> ChannelJoinRequest::mcs_body_encode(WriteCursor& c) const {
  c.write_u8(kChannelJoinRequest << 2);
  TESSEL_TRY(write_user_id(c, initiator_id, kName));
  // Channel ids are plain big-endian values without a base, which is why the decoder reads them
  // with a base of 0.
  c.write_u16_be(channel_id);
  return {};
}

DecodeResult<ChannelJoinRequest> ChannelJoinRequest::mcs_body_decode(ReadCursor& c, std::size_t) {
  TESSEL_TRY(expect_header(c, kName, kChannelJoinRequest));
  ChannelJoinRequest pdu;
  pdu.initiator_id = TESSEL_TRY(per_field(per::read_u16(c, kMcsBaseUserId), c, kName, "initiator"));
  pdu.channel_id = TESSEL_TRY(per_field(per::read_u16(c, 0), c, kName, "channelID"));
  return pdu;
}

EncodeResult<void> ChannelJoinConfirm::mcs_body_encode(WriteCursor& c) const {
  // The byte is 15 << 2 | 2 = 0x3E, and the channel id at the end is always written to match the
  // bit.
  c.write_u8((kChannelJoinConfirm << 2) | 0x02);  // channel id present
  c.write_u8(result);
  TESSEL_TRY(write_user_id(c, initiator_id, kName));
  c.write_u16_be(requested_channel_id);
  c.write_u16_be(channel_id);
  return {};
}

DecodeResult<ChannelJoinConfirm> ChannelJoinConfirm::mcs_body_decode(ReadCursor& c, std::size_t) {
  TESSEL_TRY(expect_header(c, kName, kChannelJoinConfirm));
  ChannelJoinConfirm pdu;
  pdu.result = TESSEL_TRY(per_field(per::read_enum(c, 16), c, kName, "result"));
  pdu.initiator_id = TESSEL_TRY(per_field(per::read_u16(c, kMcsBaseUserId), c, kName, "initiator"));
  // The requested id comes before the joined one. Both are 16-bit values, so swapping the two
  // reads would raise no error.
  pdu.requested_channel_id = TESSEL_TRY(per_field(per::read_u16(c, 0), c, kName, "requested"));
  pdu.channel_id = TESSEL_TRY(per_field(per::read_u16(c, 0), c, kName, "channelId"));
  return pdu;
}

// Send Data Request and Indication.

template <bool Indication>
EncodeResult<void> SendData<Indication>::mcs_body_encode(WriteCursor& c) const {
  static constexpr const char* kEncodeCtx = Indication ? "tessel_pdu::mcs::SendDataIndication::mcs_body_encode"
                                                       : "tessel_pdu::mcs::SendDataRequest::mcs_body_encode";
  static constexpr const char* kLengthField = Indication ? "userDataLength" : "user-data-length";
  c.write_u8(kIndex << 2);
  TESSEL_TRY(write_user_id(c, initiator_id, kName));
  c.write_u16_be(channel_id);
  c.write_u8(0x70);  // high priority, segmentation begin and end
  // The two-byte PER length holds 15 bits; a longer length would be read back wrongly.
  auto length = core::try_narrow<std::uint16_t>(user_data.size());
  if (!length || *length > 0x7FFF)
    return core::fail(core::invalid_field_err_with_source<EncodeError>(kEncodeCtx, kLengthField, "too many elements",
                                                                       c.pos(), core::IntConversionError{}));
  per::write_length(c, *length);
  c.write_slice(user_data.bytes());
  return {};
}

template <bool Indication>
DecodeResult<SendData<Indication>> SendData<Indication>::mcs_body_decode(ReadCursor& c,
                                                                         std::size_t tpdu_user_data_size) {
  // Kept to measure how many bytes the MCS header took, since the size given by the caller counts
  // from this point.
  const std::size_t start = c.pos();
  TESSEL_TRY(expect_header(c, kName, kIndex));
  SendData pdu;
  pdu.initiator_id = TESSEL_TRY(per_field(per::read_u16(c, kMcsBaseUserId), c, kName, "initiator"));
  pdu.channel_id = TESSEL_TRY(per_field(per::read_u16(c, 0), c, kName, "channelId"));
  TESSEL_TRY(core::require_remaining(kName, c, 1));
  c.advance(1);  // priority and segmentation
  const auto [length, _] = TESSEL_TRY(per_field(per::read_length(c), c, kName, "userDataLength"));
  const std::size_t header = c.pos() - start;
  // With 100 bytes advertised and a header of 8, the user data may take 92. If the header alone
  // exceeds the advertised size, the room is 0; a plain unsigned subtraction would wrap to a huge
  // value and let any length pass.
  const std::size_t room = tpdu_user_data_size > header ? tpdu_user_data_size - header : 0;
  if (length > room)
    return core::fail(core::invalid_field_err<DecodeError>(
        kName, "userDataLength", "inconsistent with user data size advertised in TPDU", std::nullopt));
  // The advertised size may itself be larger than what the buffer holds, so the length is also
  // checked against the cursor.
  TESSEL_TRY(core::require_remaining(kName, c, length));
  // The data is not copied. The record must not outlive the input unless into_owned() is called on
  // user_data.
  pdu.user_data = MaybeOwnedBytes::borrowed(c.read_slice(length));
  return pdu;
}

// The member templates are defined in this source file, so both forms are instantiated here for
// other files to link against.
template struct SendData<false>;
template struct SendData<true>;

// Disconnect Provider Ultimatum: the 3-bit reason straddles the two bytes.

EncodeResult<void> DisconnectProviderUltimatum::mcs_body_encode(WriteCursor& c) const {
  // The upper two bits of the reason go into the low bits of the header byte and the last one into
  // the top bit of the second. Reason 3 gives 0x21 0x80.
  const auto r = static_cast<std::uint8_t>(reason);
  c.write_u8(static_cast<std::uint8_t>((kDisconnectProviderUltimatum << 2) | (r >> 1)));
  c.write_u8(static_cast<std::uint8_t>((r & 1) << 7));
  return {};
}

// Does not use expect_header, because the two low bits it would drop are part of the reason. The
// index checks are therefore repeated here.
DecodeResult<DisconnectProviderUltimatum> DisconnectProviderUltimatum::mcs_body_decode(ReadCursor& c, std::size_t) {
  TESSEL_TRY(core::require_remaining("tessel_pdu::mcs::DisconnectProviderUltimatum::mcs_body_decode", c, 2));
  const std::uint8_t b0 = c.read_u8();
  const std::uint8_t b1 = c.read_u8();
  const std::uint8_t index = b0 >> 2;
  if (!is_known_index(index))
    return core::fail(core::invalid_field_err<DecodeError>(kName, "domain-mcspdu", kChoiceReason, c.pos()));
  if (index != kDisconnectProviderUltimatum)
    return core::fail(core::unexpected_message_type_err<DecodeError>(kName, index, std::nullopt));
  // Reverses the split: 0x21 0x80 gives (1 << 1) | 1 = 3.
  const std::uint8_t r = static_cast<std::uint8_t>(((b0 & 3) << 1) | (b1 >> 7));
  // Three bits can hold 0 to 7, so values past ChannelPurged are refused before the cast to the
  // enum.
  if (r > static_cast<std::uint8_t>(DisconnectReason::ChannelPurged))
    return core::fail(core::invalid_field_err<DecodeError>(kName, "reason", "unknown variant", c.pos()));
  return DisconnectProviderUltimatum{static_cast<DisconnectReason>(r)};
}

// Any domain PDU.

EncodeResult<void> McsMessage::mcs_body_encode(WriteCursor& c) const {
  return std::visit([&](const auto& pdu) { return pdu.mcs_body_encode(c); }, value);
}

std::size_t McsMessage::mcs_size() const {
  return std::visit([](const auto& pdu) { return pdu.mcs_size(); }, value);
}

DecodeResult<McsMessage> McsMessage::mcs_body_decode(ReadCursor& c, std::size_t tpdu_user_data_size) {
  // Only peeks, because the decoder chosen below reads the header byte itself.
  auto first = c.try_peek_u8();
  if (!first) return core::fail(core::other_err_with_source<DecodeError>(kName, "", first.error()));
  const std::uint8_t index = *first >> 2;
  // Each decoder returns its own record type. This moves the record into the variant, or passes
  // the error on unchanged, so the context set by the inner decoder is kept.
  auto wrap = [](auto r) -> DecodeResult<McsMessage> {
    if (!r) return std::unexpected(std::move(r).error());
    return McsMessage{std::move(*r)};
  };
  switch (index) {
    case kErectDomainRequest:
      return wrap(ErectDomainPdu::mcs_body_decode(c, tpdu_user_data_size));
    case kDisconnectProviderUltimatum:
      return wrap(DisconnectProviderUltimatum::mcs_body_decode(c, tpdu_user_data_size));
    case kAttachUserRequest:
      return wrap(AttachUserRequest::mcs_body_decode(c, tpdu_user_data_size));
    case kAttachUserConfirm:
      return wrap(AttachUserConfirm::mcs_body_decode(c, tpdu_user_data_size));
    case kChannelJoinRequest:
      return wrap(ChannelJoinRequest::mcs_body_decode(c, tpdu_user_data_size));
    case kChannelJoinConfirm:
      return wrap(ChannelJoinConfirm::mcs_body_decode(c, tpdu_user_data_size));
    case kSendDataRequest:
      return wrap(SendDataRequest::mcs_body_decode(c, tpdu_user_data_size));
    case kSendDataIndication:
      return wrap(SendDataIndication::mcs_body_decode(c, tpdu_user_data_size));
    default:
      // Nothing has been consumed, so the position is that of the header byte without going one
      // back.
      return core::fail(core::invalid_field_err<DecodeError>(kName, "domain-mcspdu", kChoiceReason, c.pos()));
  }
}

// Decodes one X.224 frame and accepts only a Send Data Indication. The user data in the result
// still borrows from the input, so it must not be used after those bytes are gone.
DecodeResult<SendDataIndication> decode_send_data_indication(core::Bytes bytes) {
  ReadCursor c(bytes);
  X224<McsMessage> frame = TESSEL_TRY(X224<McsMessage>::decode(c));
  if (auto* indication = std::get_if<SendDataIndication>(&frame.body.value)) return std::move(*indication);
  // A disconnect is a valid message that ends the exchange, so it gets an error text of its own,
  // apart from that for other messages.
  if (std::holds_alternative<DisconnectProviderUltimatum>(frame.body.value))
    return core::fail(
        core::other_err<DecodeError>("decode_send_data_indication", "received disconnect provider ultimatum"));
  return core::fail(core::other_err<DecodeError>("decode_send_data_indication", "unexpected MCS message"));
}

}  // namespace tessel::pdu
