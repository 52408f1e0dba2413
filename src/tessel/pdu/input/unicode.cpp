/*
 * Converts the six-byte slow-path Unicode key event: flags, one code unit and two bytes of
 * padding.
 */
#include "tessel/pdu/input/unicode.hpp"

namespace tessel::pdu::input {

core::DecodeResult<UnicodePdu> UnicodePdu::decode(core::ReadCursor& c) {
  TESSEL_TRY(core::require_remaining("tessel_pdu::input::unicode::UnicodePdu::decode", c, ENCODED_SIZE));
  UnicodePdu pdu;
  pdu.flags = unicode::KeyboardFlags(c.read_u16());
  pdu.unicode_code = c.read_u16();
  c.advance(2);  // pad2Octets
  return pdu;
}

core::EncodeResult<void> UnicodePdu::encode(core::WriteCursor& c) const {
  TESSEL_TRY(core::require_remaining("tessel_pdu::input::unicode::UnicodePdu::encode", c, ENCODED_SIZE));
  c.write_u16(flags.bits);
  c.write_u16(unicode_code);
  // The padding is written as zero and is not kept on decoding, whatever it held.
  c.write_u16(0);
  return {};
}

}  // namespace tessel::pdu::input
