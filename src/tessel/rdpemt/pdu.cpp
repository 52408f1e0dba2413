/*
 * Translates tunnel records between bytes and owned structures. A decoder first reads the common
 * header with its optional sub-headers, then checks the action and lengths, then takes the body;
 * `TunnelPdu` picks the decoder by peeking at the action. Encoders check space and length limits
 * before they write, because the cursor writes that follow rely on those checks. Both create
 * records refuse sub-headers, while data records carry them.
 */
#include "tessel/rdpemt/pdu.hpp"

namespace tessel::rdpemt {

using core::DecodeError;
using core::EncodeError;
using core::fail;
using core::invalid_field_err;
using core::ReadCursor;
using core::require_remaining;
using core::unexpected_message_type_err;
using core::WriteCursor;

namespace {

constexpr const char* kHeader = "RDP_TUNNEL_HEADER";
constexpr const char* kSubHeader = "RDP_TUNNEL_SUBHEADER";
constexpr const char* kCreateRequest = "RDP_TUNNEL_CREATEREQUEST";
constexpr const char* kCreateResponse = "RDP_TUNNEL_CREATERESPONSE";
constexpr const char* kData = "RDP_TUNNEL_DATA";

std::size_t sub_headers_size(const std::vector<TunnelSubHeader>& sub_headers) {
  std::size_t total = 0;
  for (const TunnelSubHeader& s : sub_headers) total += s.size();
  return total;
}

// The header of a record without sub-headers: action, payload length, header length 4.
void write_plain_header(WriteCursor& cursor, std::uint8_t action, std::uint16_t payload_length) {
  // There is no space check here, so callers must already have room for the four bytes.
  cursor.write_u8(action);
  cursor.write_u16(payload_length);
  cursor.write_u8(TunnelHeader::kFixedSize);
}

// The fixed checks of the two create records, after their header.
std::expected<void, DecodeError> check_fixed_header(const char* record, const TunnelHeader& header, std::uint8_t action,
                                                    std::uint16_t payload_length, const char* header_reason,
                                                    const char* payload_reason, std::size_t offset) {
  // `offset` is where the record starts: the action sits at +0, the payload length at +1 and the
  // header length at +3. `TunnelHeader::decode` accepts sub-headers, so the length check is what
  // keeps them out of the create records.
  if (header.action != action) return fail(unexpected_message_type_err<DecodeError>(record, header.action, offset));
  if (header.header_length != TunnelHeader::kFixedSize)
    return fail(invalid_field_err<DecodeError>(record, "HeaderLength", header_reason, offset + 3));
  if (header.payload_length != payload_length)
    return fail(invalid_field_err<DecodeError>(record, "PayloadLength", payload_reason, offset + 1));
  return {};
}

}  // namespace

DecodeResult<TunnelSubHeader> TunnelSubHeader::decode(ReadCursor& cursor) {
  const std::size_t start = cursor.pos();
  TESSEL_TRY(require_remaining(kSubHeader, cursor, 2));
  const std::uint8_t length = cursor.read_u8();
  const std::uint8_t type = cursor.read_u8();
  // The length counts its own byte and the type byte. Without this check, `length - 2u` below
  // would wrap to a huge value for 0 or 1. A length of 5 means three data bytes.
  if (length < 2)
    return fail(
        invalid_field_err<DecodeError>(kSubHeader, "SubHeaderLength", "sub-header length must be at least 2", start));
  if (type > kAutoDetectResponse) return fail(unexpected_message_type_err<DecodeError>(kSubHeader, type, start + 1));
  TESSEL_TRY(require_remaining(kSubHeader, cursor, length - 2u));
  core::Bytes data = cursor.read_slice(length - 2u);
  return TunnelSubHeader{type, std::vector<std::uint8_t>(data.begin(), data.end())};
}

EncodeResult<void> TunnelSubHeader::encode(WriteCursor& cursor) const {
  TESSEL_TRY(require_remaining(kSubHeader, cursor, size()));
  // 253 data bytes plus the two leading bytes make 255, the most a one-byte length can hold; one
  // more would be cut to 0 by the cast below.
  if (data.size() >= 254)
    return fail(
        invalid_field_err<EncodeError>(kSubHeader, "SubHeaderLength", "sub-header exceeds 255 bytes", cursor.pos()));
  cursor.write_u8(static_cast<std::uint8_t>(size()));
  cursor.write_u8(type);
  cursor.write_slice(data);
  return {};
}

DecodeResult<TunnelHeader> TunnelHeader::decode(ReadCursor& cursor) {
  const std::size_t start = cursor.pos();
  TESSEL_TRY(require_remaining(kHeader, cursor, kFixedSize));
  // The low four bits are the action and the high four are flags. As non-zero flags are refused,
  // the byte can later be stored as the action without a mask.
  const std::uint8_t first = cursor.read_u8();
  TunnelHeader header;
  header.payload_length = cursor.read_u16();
  header.header_length = cursor.read_u8();
  if (first > 0x0F) return fail(invalid_field_err<DecodeError>(kHeader, "Flags", "flags must be zero", start));
  header.action = first;
  if (header.action > kActionData) return fail(unexpected_message_type_err<DecodeError>(kHeader, header.action, start));
  if (header.header_length < kFixedSize)
    return fail(invalid_field_err<DecodeError>(kHeader, "HeaderLength", "header length must be at least 4", start + 3));
  if (header.header_length > kFixedSize) {
    // The header length includes the fixed four bytes, so a value of 9 leaves five for
    // sub-headers.
    const std::size_t sub_length = header.header_length - kFixedSize;
    TESSEL_TRY(require_remaining(kHeader, cursor, sub_length));
    // A separate cursor over just these bytes keeps a sub-header from reaching into the payload.
    // Each pass consumes at least two bytes, so the loop ends, and a single leftover byte is an
    // error.
    ReadCursor subs(cursor.read_slice(sub_length));
    while (!subs.is_empty()) header.sub_headers.push_back(TESSEL_TRY(TunnelSubHeader::decode(subs)));
  }
  return header;
}

std::size_t TunnelHeader::size() const { return kFixedSize + sub_headers_size(sub_headers); }

EncodeResult<void> TunnelHeader::encode(WriteCursor& cursor) const {
  // The written header length comes from the sub-headers, and the `header_length` field is
  // ignored. `payload_length` is written as stored, so the caller must set it to match the body.
  const std::size_t length = size();
  TESSEL_TRY(require_remaining(kHeader, cursor, length));
  if (length > 255)
    return fail(
        invalid_field_err<EncodeError>(kHeader, "HeaderLength", "sub-headers exceed one byte of length", cursor.pos()));
  cursor.write_u8(action);
  cursor.write_u16(payload_length);
  cursor.write_u8(static_cast<std::uint8_t>(length));
  for (const TunnelSubHeader& s : sub_headers) TESSEL_TRY(s.encode(cursor));
  return {};
}

DecodeResult<TunnelCreateRequest> TunnelCreateRequest::decode(ReadCursor& cursor) {
  // Taken before the header is read, so that errors point at the record's own fields.
  const std::size_t start = cursor.pos();
  const TunnelHeader header = TESSEL_TRY(TunnelHeader::decode(cursor));
  TESSEL_TRY(check_fixed_header(kCreateRequest, header, kActionCreateRequest, kPayloadLength,
                                "must be 4 for CreateRequest", "must be 24 for CreateRequest", start));
  // The checks above fixed the payload at 24 bytes: a four-byte id, four reserved bytes and the
  // 16-byte cookie.
  TESSEL_TRY(require_remaining(kCreateRequest, cursor, kPayloadLength));
  TunnelCreateRequest request;
  request.request_id = cursor.read_u32();
  // Any reserved value is accepted but not kept; `encode` writes zero, so such a record does not
  // come back byte for byte.
  cursor.advance(4);  // Reserved
  request.security_cookie = cursor.read_array<16>();
  return request;
}

EncodeResult<void> TunnelCreateRequest::encode(WriteCursor& cursor) const {
  // Covers header and body together, which is why none of the writes below is checked.
  TESSEL_TRY(require_remaining(kCreateRequest, cursor, kSize));
  write_plain_header(cursor, kActionCreateRequest, kPayloadLength);
  cursor.write_u32(request_id);
  cursor.write_u32(0);
  cursor.write_array(security_cookie);
  return {};
}

DecodeResult<TunnelCreateResponse> TunnelCreateResponse::decode(ReadCursor& cursor) {
  const std::size_t start = cursor.pos();
  const TunnelHeader header = TESSEL_TRY(TunnelHeader::decode(cursor));
  TESSEL_TRY(check_fixed_header(kCreateResponse, header, kActionCreateResponse, kPayloadLength,
                                "must be 4 for CreateResponse", "must be 4 for CreateResponse", start));
  TESSEL_TRY(require_remaining(kCreateResponse, cursor, kPayloadLength));
  // The payload length was checked to be 4, exactly this one value.
  return TunnelCreateResponse{cursor.read_u32()};
}

EncodeResult<void> TunnelCreateResponse::encode(WriteCursor& cursor) const {
  TESSEL_TRY(require_remaining(kCreateResponse, cursor, kSize));
  write_plain_header(cursor, kActionCreateResponse, kPayloadLength);
  cursor.write_u32(hr_response);
  return {};
}

DecodeResult<TunnelData> TunnelData::decode(ReadCursor& cursor) {
  const std::size_t start = cursor.pos();
  TunnelHeader header = TESSEL_TRY(TunnelHeader::decode(cursor));
  if (header.action != kActionData) return fail(unexpected_message_type_err<DecodeError>(kData, header.action, start));
  // The header's length bounds the payload, and bytes beyond it stay in the cursor for the caller.
  TESSEL_TRY(require_remaining(kData, cursor, header.payload_length));
  core::Bytes payload = cursor.read_slice(header.payload_length);
  // The payload is copied, so the record does not depend on the input buffer.
  return TunnelData{std::move(header.sub_headers), std::vector<std::uint8_t>(payload.begin(), payload.end())};
}

std::size_t TunnelData::size() const {
  return TunnelHeader::kFixedSize + sub_headers_size(sub_headers) + payload.size();
}

EncodeResult<void> TunnelData::encode(WriteCursor& cursor) const {
  TESSEL_TRY(require_remaining(kData, cursor, size()));
  // The size limits are tested before anything is written and before the payload size is narrowed
  // to 16 bits.
  if (TunnelHeader::kFixedSize + sub_headers_size(sub_headers) > 255)
    return fail(
        invalid_field_err<EncodeError>(kData, "HeaderLength", "sub-headers exceed one byte of length", cursor.pos()));
  if (payload.size() > kMaxTunnelPayload)
    return fail(invalid_field_err<EncodeError>(kData, "PayloadLength", "payload exceeds 65535 bytes", cursor.pos()));
  // The final 0 is the header length, which `TunnelHeader::encode` works out for itself.
  const TunnelHeader header{sub_headers, static_cast<std::uint16_t>(payload.size()), kActionData, 0};
  TESSEL_TRY(header.encode(cursor));
  cursor.write_slice(payload);
  return {};
}

// Writes a data record without sub-headers straight from a view, with no `TunnelData` to fill
// first. `payload` must not point into `out`, which is cleared and resized before the copy. On
// failure `out` is left empty.
EncodeResult<void> encode_tunnel_data(core::Bytes payload, std::vector<std::uint8_t>& out) {
  out.clear();
  if (payload.size() > kMaxTunnelPayload)
    return fail(invalid_field_err<EncodeError>(kData, "PayloadLength", "payload exceeds 65535 bytes", 1));
  // The buffer is sized exactly, which gives the unchecked writes below their room.
  out.resize(TunnelHeader::kFixedSize + payload.size());
  WriteCursor cursor(out);
  write_plain_header(cursor, kActionData, static_cast<std::uint16_t>(payload.size()));
  cursor.write_slice(payload);
  return {};
}

DecodeResult<TunnelPdu> TunnelPdu::decode(ReadCursor& cursor) {
  TESSEL_TRY(require_remaining("TunnelPdu", cursor, 1));
  // Peeks without consuming, because the chosen decoder reads the header again from its first
  // byte.
  const std::uint8_t first = cursor.peek_remaining()[0];
  // The mask ignores the flag bits for the choice; if they are set, `TunnelHeader::decode` then
  // reports them as invalid flags, not as an unknown action.
  switch (first & 0x0F) {
    case kActionCreateRequest:
      return TunnelPdu{TESSEL_TRY(TunnelCreateRequest::decode(cursor))};
    case kActionCreateResponse:
      return TunnelPdu{TESSEL_TRY(TunnelCreateResponse::decode(cursor))};
    case kActionData:
      return TunnelPdu{TESSEL_TRY(TunnelData::decode(cursor))};
    default:
      return fail(unexpected_message_type_err<DecodeError>("TunnelPdu", first & 0x0F, cursor.pos()));
  }
}

EncodeResult<void> TunnelPdu::encode(WriteCursor& cursor) const {
  return std::visit([&](const auto& record) { return record.encode(cursor); }, value);
}

std::size_t TunnelPdu::size() const {
  return std::visit([](const auto& record) { return record.size(); }, value);
}

}  // namespace tessel::rdpemt
