/*
 * Reads and writes the 4-byte TPKT header, where reading refuses a wrong version before it looks
 * at the length.
 */
#include "tessel/pdu/tpkt.hpp"

namespace tessel::pdu {

core::DecodeResult<TpktHeader> TpktHeader::read(core::ReadCursor& c) {
  static constexpr const char* kCtx = "tessel_pdu::tpkt::TpktHeader::read";
  TESSEL_TRY(core::require_remaining(kCtx, c, kSize));
  const std::uint8_t version = c.read_u8();
  // The error position is taken after the version byte was read, so a header at offset 0 reports
  // offset 1.
  if (version != kVersion)
    return core::fail(core::unsupported_version_err<core::DecodeError>("TPKT version", version, c.pos()));
  c.advance(1);  // reserved
  const std::uint16_t length = c.read_u16_be();
  // Later code relies on this minimum: X224::decode subtracts kSize from the length without a
  // check of its own, which would wrap around for a length below 4.
  if (length < kMinPacketLength)
    return core::fail(core::invalid_field_err<core::DecodeError>(
        kCtx, "packetLength", "length is smaller than the minimum TPKT size", c.pos()));
  return TpktHeader{length};
}

core::EncodeResult<void> TpktHeader::write(core::WriteCursor& c) const {
  TESSEL_TRY(core::require_remaining("tessel_pdu::tpkt::TpktHeader::write", c, kSize));
  c.write_u8(kVersion);
  c.write_u8(0);
  c.write_u16_be(packet_length);
  return {};
}

}  // namespace tessel::pdu
