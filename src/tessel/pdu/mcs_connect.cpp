/*
 * Writes the client's Connect Initial and reads the server's Connect Response, both as BER.
 * Encoding is two passes over the same fields: the length methods add up nested sizes first,
 * because each BER header states its content length before the content, and then the encode
 * methods write in that order. A change to what is written therefore needs the matching change in
 * the length methods. Decoding reads straight through one cursor and stops at the first error.
 */
#include "tessel/pdu/mcs_connect.hpp"

#include "tessel/core/int.hpp"
#include "tessel/pdu/ber.hpp"

namespace tessel::pdu {

namespace {

// Tag numbers above 30 don't fit BER's one-byte identifier, so these take two bytes: 7F 65 here
// and 7F 66 for the response.
constexpr std::uint8_t kConnectInitialTag = 101;
constexpr std::uint8_t kConnectResponseTag = 102;

// Identifier byte, length bytes, then content: a one-byte selector takes 3 bytes (04 01 01).
std::size_t octet_string_size(std::size_t n) { return 1 + ber::sizeof_length(n) + n; }

}  // namespace

// The values of all three presets are positional, in the declaration order of the struct, so
// reordering its fields would silently change them.
DomainParameters DomainParameters::target() { return {34, 2, 0, 1, 0, 1, 65535, 2}; }
DomainParameters DomainParameters::min() { return {1, 1, 1, 1, 0, 1, 1056, 2}; }
DomainParameters DomainParameters::max() { return {65535, 64535, 65535, 1, 0, 1, 65535, 2}; }

// For target() this is seven integers of 3 bytes and one of 5 (65535 needs a leading zero byte),
// 26 in total.
std::size_t DomainParameters::fields_buffer_ber_length() const {
  return ber::sizeof_integer(max_channel_ids) + ber::sizeof_integer(max_user_ids) +
         ber::sizeof_integer(max_token_ids) + ber::sizeof_integer(num_priorities) +
         ber::sizeof_integer(min_throughput) + ber::sizeof_integer(max_height) +
         ber::sizeof_integer(max_mcs_pdu_size) + ber::sizeof_integer(protocol_version);
}

core::EncodeResult<void> DomainParameters::encode(core::WriteCursor& c) const {
  const std::size_t content = fields_buffer_ber_length();
  // The 2 is one tag byte and one length byte. One length byte is enough: eight 32-bit integers
  // take at most 8 * 7 = 56 bytes, below the 128 where the long form starts.
  TESSEL_TRY(core::require_remaining("tessel_pdu::mcs::DomainParameters::encode", c, content + 2));
  TESSEL_TRY(ber::write_sequence_tag(c, static_cast<std::uint16_t>(content)));
  // The integers carry no names on the wire, so this order is the format; decode's table has to
  // list the same order.
  for (std::uint32_t v : {max_channel_ids, max_user_ids, max_token_ids, num_priorities, min_throughput, max_height,
                          max_mcs_pdu_size, protocol_version})
    TESSEL_TRY(ber::write_integer(c, v));
  return {};
}

core::DecodeResult<DomainParameters> DomainParameters::decode(core::ReadCursor& c) {
  TESSEL_TRY(ber::read_sequence_tag(c));
  DomainParameters p;
  // Pairing each member with its name lets one loop fill the struct and still name the offending
  // field in an error.
  const std::pair<std::uint32_t DomainParameters::*, const char*> fields[] = {
      {&DomainParameters::max_channel_ids, "max_channel_ids"},
      {&DomainParameters::max_user_ids, "max_user_ids"},
      {&DomainParameters::max_token_ids, "max_token_ids"},
      {&DomainParameters::num_priorities, "num_priorities"},
      {&DomainParameters::min_throughput, "min_throughput"},
      {&DomainParameters::max_height, "max_height"},
      {&DomainParameters::max_mcs_pdu_size, "max_mcs_pdu_size"},
      {&DomainParameters::protocol_version, "protocol_version"},
  };
  for (const auto& [member, field] : fields) {
    // Taken before the read, so that a range error points at the integer's tag and not past its
    // value.
    const std::size_t tag_pos = c.pos();
    const std::uint64_t value = TESSEL_TRY(ber::read_integer(c));
    // The reader yields 64 bits; a value above 32 bits is refused here instead of being cut down.
    auto narrow = core::try_narrow<std::uint32_t>(value);
    if (!narrow)
      return core::fail(core::invalid_field_err_with_source<core::DecodeError>(
          "tessel_pdu::mcs::DomainParameters::decode", field, "out of range integral type conversion", tag_pos,
          narrow.error()));
    p.*member = *narrow;
  }
  return p;
}

core::EncodeResult<ConnectInitial> ConnectInitial::with_gcc_blocks(ClientGccBlocks gcc_blocks) {
  ConferenceCreateRequest request = TESSEL_TRY(ConferenceCreateRequest::create(std::move(gcc_blocks)));
  return ConnectInitial{std::move(request), {0x01}, {0x01}, true, DomainParameters::target(),
                        DomainParameters::min(), DomainParameters::max()};
}

std::size_t ConnectInitial::content_length() const {
  // The 3 is the upward flag: tag, length and value byte. The parameter sizes already include
  // their own sequence headers.
  return octet_string_size(calling_domain_selector.size()) + octet_string_size(called_domain_selector.size()) + 3 +
         target_parameters.size() + min_parameters.size() + max_parameters.size() +
         octet_string_size(conference_create_request.size());
}

std::size_t ConnectInitial::size() const {
  const std::size_t content = content_length();
  // The 2 is the two-byte application tag.
  return 2 + ber::sizeof_length(content) + content;
}

core::EncodeResult<void> ConnectInitial::encode(core::WriteCursor& c) const {
  static constexpr const char* kCtx = "tessel_pdu::mcs::ConnectInitial::encode";
  const std::size_t start = c.pos();
  TESSEL_TRY(core::require_remaining(kCtx, c, size()));
  // Checked before the first write, so an oversized message leaves the cursor where it was. With
  // the preset parameters and one-byte selectors, 102 bytes go to everything but the request,
  // which leaves it at most 65433.
  auto content = core::try_narrow<std::uint16_t>(content_length());
  if (!content)
    return core::fail(core::invalid_field_err_with_source<core::EncodeError>(kCtx, "field_buffer_ber_length",
                                                                             "too many elements", start,
                                                                             content.error()));
  TESSEL_TRY(ber::write_application_tag(c, kConnectInitialTag, *content));
  TESSEL_TRY(ber::write_octet_string(c, calling_domain_selector));
  TESSEL_TRY(ber::write_octet_string(c, called_domain_selector));
  TESSEL_TRY(ber::write_bool(c, upward_flag));
  TESSEL_TRY(target_parameters.encode(c));
  TESSEL_TRY(min_parameters.encode(c));
  TESSEL_TRY(max_parameters.encode(c));
  auto user_data = core::try_narrow<std::uint16_t>(conference_create_request.size());
  if (!user_data)
    return core::fail(core::invalid_field_err_with_source<core::EncodeError>(kCtx, "len", "too many elements", c.pos(),
                                                                             user_data.error()));
  // Only the header is written here. The request then writes its own bytes, so its size() must
  // equal exactly what its encode produces.
  TESSEL_TRY(ber::write_octet_string_tag(c, *user_data));
  return conference_create_request.encode(c);
}

// Fields are read in wire order: result, connect id, domain parameters, then the octet string
// whose content is the conference create response. A non-zero result doesn't stop the parse, so
// the caller has to look at it.
core::DecodeResult<ConnectResponse> ConnectResponse::decode(core::ReadCursor& c) {
  TESSEL_TRY(ber::read_application_tag(c, kConnectResponseTag));
  const std::uint8_t result = TESSEL_TRY(ber::read_enumerated(c, 16));
  const std::size_t id_pos = c.pos();
  const std::uint64_t id = TESSEL_TRY(ber::read_integer(c));
  auto called_connect_id = core::try_narrow<std::uint32_t>(id);
  if (!called_connect_id)
    return core::fail(core::invalid_field_err_with_source<core::DecodeError>(
        "tessel_pdu::mcs::ConnectResponse::decode", "called_connect_id", "out of range integral type conversion",
        id_pos, called_connect_id.error()));
  DomainParameters params = TESSEL_TRY(DomainParameters::decode(c));
  // Consumes just the header; the response is decoded from the same cursor, directly behind it.
  TESSEL_TRY(ber::read_octet_string_tag(c));
  ConferenceCreateResponse response = TESSEL_TRY(ConferenceCreateResponse::decode(c));
  return ConnectResponse{std::move(response), *called_connect_id, params, result};
}

}  // namespace tessel::pdu
