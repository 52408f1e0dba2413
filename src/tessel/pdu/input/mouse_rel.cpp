/*
 * Converts the six-byte relative pointer body. Both directions test the room for the whole body
 * first, so a short buffer fails before the cursor moves.
 */
#include "tessel/pdu/input/mouse_rel.hpp"

namespace tessel::pdu::input {

core::DecodeResult<MouseRelPdu> MouseRelPdu::decode(core::ReadCursor& c) {
  TESSEL_TRY(core::require_remaining("tessel_pdu::input::mouse_rel::MouseRelPdu::decode", c, ENCODED_SIZE));
  MouseRelPdu pdu;
  pdu.flags = PointerRelFlags(c.read_u16());
  // The deltas are signed: the bytes FB FF read as -5.
  pdu.x_delta = c.read_i16();
  pdu.y_delta = c.read_i16();
  return pdu;
}

core::EncodeResult<void> MouseRelPdu::encode(core::WriteCursor& c) const {
  TESSEL_TRY(core::require_remaining("tessel_pdu::input::mouse_rel::MouseRelPdu::encode", c, ENCODED_SIZE));
  c.write_u16(flags.bits);
  c.write_i16(x_delta);
  c.write_i16(y_delta);
  return {};
}

}  // namespace tessel::pdu::input
