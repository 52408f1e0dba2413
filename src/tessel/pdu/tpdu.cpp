/*
 * Reads and writes the fixed part of a TPDU header, leaving any variable part to the caller. Both
 * directions handle the three bytes that each header has at least, then branch on the code: Data
 * is complete at that point, while other codes take four bytes more. Reading needs the TPKT header
 * that came before, because the length indicator is checked against the frame length.
 */
#include "tessel/pdu/tpdu.hpp"

namespace tessel::pdu {

core::DecodeResult<void> TpduCode::check_expected(TpduCode expected) const {
  if (*this != expected)
    return core::fail(core::unexpected_message_type_err<core::DecodeError>("TpduHeader", value, std::nullopt));
  return {};
}

core::DecodeResult<TpduHeader> TpduHeader::read(core::ReadCursor& c, const TpktHeader& tpkt) {
  static constexpr const char* kCtx = "tessel_pdu::tpdu::TpduHeader::read";
  TESSEL_TRY(core::require_remaining(kCtx, c, 3));
  const std::size_t li_pos = c.pos();
  TpduHeader h;
  h.li = c.read_u8();
  h.code = TpduCode{c.read_u8()};
  // LI leaves out its own byte and the 4 TPKT bytes, hence the 5: a 7-byte frame allows an LI of
  // at most 2. This test comes before the one for 255, so an LI of 255 in a 100-byte frame is
  // reported as too long.
  if (std::size_t{h.li} + 5 > tpkt.packet_length)
    return core::fail(
        core::invalid_field_err<core::DecodeError>("TpduHeader", "li", "tpdu length greater than tpkt length", li_pos));
  if (h.li == 255)
    return core::fail(core::invalid_field_err<core::DecodeError>(
        "TpduHeader", "li", "unsupported X.224 extension (suggested by LI field set to 255)", li_pos));
  if (h.code == TpduCode::Data) {
    c.advance(1);  // EOT
  } else {
    TESSEL_TRY(core::require_remaining(kCtx, c, 5));
    c.advance(5);  // DST-REF, SRC-REF, class option
  }
  return h;
}

core::EncodeResult<void> TpduHeader::write(core::WriteCursor& c) const {
  static constexpr const char* kCtx = "tessel_pdu::tpdu::TpduHeader::write";
  TESSEL_TRY(core::require_remaining(kCtx, c, 3));
  c.write_u8(li);
  c.write_u8(code.value);
  if (code == TpduCode::Data) {
    // The EOT bit is set: this TPDU ends its message.
    c.write_u8(0x80);
  } else {
    TESSEL_TRY(core::require_remaining(kCtx, c, 5));
    c.write_u16(0);
    c.write_u16(0);
    c.write_u8(0);
  }
  return {};
}

}  // namespace tessel::pdu
