/*
 * Converts the six-byte slow-path key event: flags, key code and two bytes of padding.
 */
#include "tessel/pdu/input/scan_code.hpp"

namespace tessel::pdu::input {

core::DecodeResult<ScanCodePdu> ScanCodePdu::decode(core::ReadCursor& c) {
  TESSEL_TRY(core::require_remaining("tessel_pdu::input::scan_code::ScanCodePdu::decode", c, ENCODED_SIZE));
  ScanCodePdu pdu;
  pdu.flags = scan_code::KeyboardFlags(c.read_u16());
  pdu.key_code = c.read_u16();
  // The padding is skipped unread but must be consumed, or the next event would start two bytes
  // early.
  c.advance(2);  // pad2Octets
  return pdu;
}

core::EncodeResult<void> ScanCodePdu::encode(core::WriteCursor& c) const {
  TESSEL_TRY(core::require_remaining("tessel_pdu::input::scan_code::ScanCodePdu::encode", c, ENCODED_SIZE));
  c.write_u16(flags.bits);
  c.write_u16(key_code);
  c.write_u16(0);
  return {};
}

}  // namespace tessel::pdu::input
