/*
 * Encodes the client's X.224 connection request and decodes the server's confirm, which together
 * settle the security protocol. A request body is an optional text line ended by CR LF, then the
 * negotiation request, then optional correlation info. The size methods must agree byte for byte
 * with what the encoders write, because the header lengths are taken from them. The request with
 * an opaque token differs in its first line and shares the code for the rest. Texts for protocols
 * and failure codes serve for display and also cover unknown values.
 */
#include "tessel/pdu/nego.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tessel::pdu {

namespace {

constexpr std::string_view kCookiePrefix = "Cookie: mstshash=";
constexpr std::string_view kRoutingTokenPrefix = "Cookie: msts=";

// CR, LF and the other control characters would end or corrupt the nego line.
bool has_control_bytes(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char ch) {
    // Plain char may be signed. Without the cast, UTF-8 bytes such as 0xD0 would be negative, pass
    // as below 0x20, and every non-ASCII user name would be dropped.
    const auto b = static_cast<unsigned char>(ch);
    return b < 0x20 || b == 0x7F;
  });
}

// The result is a view into the text, which must outlive it.
core::Bytes as_bytes(std::string_view text) {
  return core::Bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

}  // namespace

std::string SecurityProtocol::to_string() const {
  if (bits == 0) return "STANDARD_RDP_SECURITY";
  static constexpr std::pair<std::uint32_t, const char*> kNames[] = {
      {0x1, "SSL"}, {0x2, "HYBRID"}, {0x4, "RDSTLS"}, {0x8, "HYBRID_EX"}, {0x10, "RDSAAD"}};
  std::string out;
  // Starts with all bits and loses each one that has a name. What is left is appended in hex, so
  // unknown bits stay visible: 0x41 gives "SSL | 0x40".
  std::uint32_t rest = bits;
  for (const auto& [bit, name] : kNames) {
    if ((bits & bit) == 0) continue;
    if (!out.empty()) out += " | ";
    out += name;
    rest &= ~bit;
  }
  if (rest != 0) {
    if (!out.empty()) out += " | ";
    out += fmt::format("0x{:x}", rest);
  }
  return out;
}

std::string FailureCode::description() const {
  switch (value) {
    case 1:
      return "server requires Enhanced RDP Security with TLS or CredSSP";
    case 2:
      return "server only supports Standard RDP Security";
    case 3:
      return "server lacks valid authentication certificate";
    case 4:
      return "inconsistent security protocol flags";
    case 5:
      return "server requires Enhanced RDP Security with CredSSP";
    case 6:
      return "server requires Enhanced RDP Security with TLS and client certificate";
    default:
      return fmt::format("unknown negotiation failure (code: 0x{:08x})", value);
  }
}

core::EncodeResult<void> write_nego_data(core::WriteCursor& c, const char* context, std::string_view prefix,
                                         core::Bytes value) {
  // One check covers prefix, value and the two line-end bytes, so a lack of room leaves no partial
  // line behind.
  TESSEL_TRY(core::require_remaining(context, c, prefix.size() + value.size() + 2));
  c.write_slice(as_bytes(prefix));
  c.write_slice(value);
  c.write_u8(0x0D);
  c.write_u8(0x0A);
  return {};
}

// Must mirror x224_body_encode. A cookie with control characters counts as 0 because it is left
// out there; a bad token needs no such case, since encoding it fails. The cookie "user1" takes 17
// + 5 + 2 = 24 bytes.
std::size_t ConnectionRequest::nego_line_size() const {
  if (!nego_data) return 0;
  if (const auto* token = std::get_if<RoutingToken>(&*nego_data))
    return kRoutingTokenPrefix.size() + token->value.size() + 2;
  const auto& cookie = std::get<Cookie>(*nego_data);
  if (has_control_bytes(cookie.value)) return 0;
  return kCookiePrefix.size() + cookie.value.size() + 2;
}

std::size_t ConnectionRequest::tpdu_header_variable_part_size() const {
  return nego_line_size() + after_nego_data_size();
}

core::EncodeResult<void> ConnectionRequest::x224_body_encode(core::WriteCursor& c) const {
  if (nego_data) {
    if (const auto* token = std::get_if<RoutingToken>(&*nego_data)) {
      // A routing token decides where the connection goes, so a bad one is an error, while a bad
      // cookie is skipped and the request goes on without it.
      if (has_control_bytes(token->value))
        return core::fail(core::invalid_field_err<core::EncodeError>("RoutingToken", "value",
                                                                     "must not contain control characters", c.pos()));
      TESSEL_TRY(write_nego_data(c, "RoutingToken", kRoutingTokenPrefix, as_bytes(token->value)));
    } else if (const auto& cookie = std::get<Cookie>(*nego_data); !has_control_bytes(cookie.value)) {
      TESSEL_TRY(write_nego_data(c, "Cookie", kCookiePrefix, as_bytes(cookie.value)));
    }
  }
  return encode_after_nego_data(c);
}

core::EncodeResult<void> ConnectionRequest::encode_after_nego_data(core::WriteCursor& c) const {
  c.write_u8(0x01);  // TYPE_RDP_NEG_REQ
  // The flag follows the presence of the correlation info and overrides whatever the caller set,
  // so the server is never told to expect a record that is absent.
  c.write_u8(flags.with(RequestFlags::CORRELATION_INFO_PRESENT, correlation_info.has_value()).bits);
  // The record's own length: type, flags, this two-byte field and the four protocol bytes.
  c.write_u16(8);
  c.write_u32(protocol.bits);
  if (correlation_info) {
    // 36 is the 4-byte record header, the 16-byte id and 16 reserved zero bytes.
    TESSEL_TRY(core::require_remaining("tessel_pdu::nego::CorrelationInfo::write", c, 36));
    c.write_u8(0x06);  // TYPE_RDP_CORRELATION_INFO
    c.write_u8(0);
    c.write_u16(36);
    c.write_array(correlation_info->correlation_id);
    c.write_zeros(16);
  }
  return {};
}

core::EncodeResult<void> ConnectionRequestWithOpaqueRoutingToken::x224_body_encode(core::WriteCursor& c) const {
  const bool printable =
      std::all_of(routing_token.begin(), routing_token.end(), [](std::uint8_t b) { return b >= 0x20 && b <= 0x7E; });
  // The limit comes from the one-byte length indicator, whose largest value is 254: 6 fixed header
  // bytes + 238 + 2 for CR LF + 8 for the negotiation request. Correlation info takes 36 more, so
  // a token within this limit can still be too long for the header.
  if (routing_token.empty() || routing_token.size() > 238 || !printable)
    return core::fail(core::invalid_field_err<core::EncodeError>(
        "OpaqueRoutingToken", "value", "must contain 1 to 238 printable ASCII bytes", std::nullopt));
  TESSEL_TRY(write_nego_data(c, "RoutingToken", "", routing_token));
  // A temporary request without a nego line lends its tail encoder, so both request kinds end in
  // the same bytes.
  return ConnectionRequest{std::nullopt, flags, protocol, correlation_info}.encode_after_nego_data(c);
}

core::DecodeResult<ConnectionConfirm> ConnectionConfirm::x224_body_decode(core::ReadCursor& c, const TpktHeader&,
                                                                          const TpduHeader& tpdu) {
  static constexpr const char* kCtx = "tessel_pdu::nego::ConnectionConfirm::x224_body_decode";
  const std::size_t n = tpdu.variable_part_size();
  TESSEL_TRY(core::require_remaining(kCtx, c, n));
  // A confirm without negotiation data comes from a server that does not negotiate. It counts as a
  // response with no flags and standard security.
  if (n == 0) return ConnectionConfirm{Response{}};
  // A variable part of 1 to 7 bytes passes the first check, but the record read below always takes
  // 8.
  TESSEL_TRY(core::require_remaining(kCtx, c, 8));
  const std::uint8_t type = c.read_u8();
  switch (type) {
    case 0x02: {  // TYPE_RDP_NEG_RSP
      const ResponseFlags flags(c.read_u8());
      // Steps over the two-byte record length.
      c.advance(2);
      return ConnectionConfirm{Response{flags, SecurityProtocol(c.read_u32())}};
    }
    case 0x03:  // TYPE_RDP_NEG_FAILURE
      // Steps over the flags and the record length, neither of which is kept for a failure.
      c.advance(3);
      return ConnectionConfirm{Failure{FailureCode{c.read_u32()}}};
    default:
      // The type byte is already consumed, so the reported offset is one past it.
      return core::fail(core::unexpected_message_type_err<core::DecodeError>(kName, type, c.pos()));
  }
}

}  // namespace tessel::pdu
