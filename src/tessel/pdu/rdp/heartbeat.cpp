/*
 * Parses a fixed-size heartbeat record from a read cursor, checking the length first and the flag
 * word second, before the three payload bytes are kept.
 */
#include "tessel/pdu/rdp/heartbeat.hpp"


namespace tessel::pdu {
namespace {

// The sequence-number bits may accompany any PDU-type flag.
constexpr std::uint16_t kSeqnoBits = 0x0010 | 0x0020;

}  // namespace

core::DecodeResult<HeartbeatPdu> HeartbeatPdu::decode(core::ReadCursor& c) {
  constexpr const char* kCtx = "tessel_pdu::rdp::heartbeat::HeartbeatPdu::decode";
  TESSEL_TRY(core::require_remaining(kCtx, c, kSize));
  std::uint16_t flags = c.read_u16();
  // With the two sequence bits masked off, the rest must equal HEARTBEAT exactly: 0x4010 passes as
  // 0x4000, while 0x4040 fails.
  if ((flags & ~kSeqnoBits) != BasicSecurityHeaderFlags::HEARTBEAT.bits)
    return core::fail(core::invalid_field_err<core::DecodeError>(
        kCtx, "securityHeader", "expected securityHeader flags to contain SEC_HEARTBEAT and no other PDU-type flag",
        c.pos()));
  c.advance(3);  // flagsHi, reserved
  HeartbeatPdu out;
  out.security_header = BasicSecurityHeaderFlags(flags);
  out.period = c.read_u8();
  out.count1 = c.read_u8();
  out.count2 = c.read_u8();
  return out;
}

}  // namespace tessel::pdu
