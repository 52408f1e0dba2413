/*
 * Decodes a request record from a read cursor and encodes a response record into a write cursor.
 * Both check the full fixed size before touching a field, so a short buffer fails with nothing
 * partly read or written.
 */
#include "tessel/pdu/rdp/multitransport.hpp"

namespace tessel::pdu {
namespace {

constexpr std::uint16_t kSeqnoBitsMask = 0x0010 | 0x0020;

}  // namespace

core::DecodeResult<MultitransportRequestPdu> MultitransportRequestPdu::decode(core::ReadCursor& c) {
  constexpr const char* kCtx = "tessel_pdu::rdp::multitransport::MultitransportRequestPdu::decode";
  TESSEL_TRY(core::require_remaining(kCtx, c, kSize));
  std::uint16_t flags = c.read_u16();
  // Once the sequence bits are cleared, only TRANSPORT_REQ may remain: 0x0022 passes as 0x0002,
  // 0x0042 fails.
  if ((flags & ~kSeqnoBitsMask) != BasicSecurityHeaderFlags::TRANSPORT_REQ.bits)
    return core::fail(core::invalid_field_err<core::DecodeError>(
        kCtx, "securityHeader",
        "expected securityHeader flags to contain SEC_TRANSPORT_REQ and no other PDU-type flag", c.pos()));
  c.advance(2);  // flagsHi
  MultitransportRequestPdu out;
  out.security_header = BasicSecurityHeaderFlags(flags);
  out.request_id = c.read_u32();
  std::uint16_t protocol = c.read_u16();
  // Checked before the cast, so the enum receives only its two named values; 0 or 3 is an error.
  if (protocol != 1 && protocol != 2)
    return core::fail(
        core::invalid_field_err<core::DecodeError>(kCtx, "requestedProtocol", "unknown protocol value", c.pos()));
  out.requested_protocol = static_cast<RequestedProtocol>(protocol);
  c.advance(2);  // reserved
  out.security_cookie = c.read_array<16>();
  return out;
}

core::EncodeResult<void> MultitransportResponsePdu::encode(core::WriteCursor& c) const {
  TESSEL_TRY(
      core::require_remaining("tessel_pdu::rdp::multitransport::MultitransportResponsePdu::encode", c, kSize));
  c.write_u16(security_header.bits);
  c.write_u16(0);
  c.write_u32(request_id);
  c.write_u32(hr_response);
  return {};
}

}  // namespace tessel::pdu
