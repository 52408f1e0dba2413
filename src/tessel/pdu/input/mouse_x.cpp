/*
 * Converts the six-byte extended pointer body, laid out as flags, x and y. The room for all three
 * words is tested once, up front.
 */
#include "tessel/pdu/input/mouse_x.hpp"

namespace tessel::pdu::input {

core::DecodeResult<MouseXPdu> MouseXPdu::decode(core::ReadCursor& c) {
  TESSEL_TRY(core::require_remaining("tessel_pdu::input::mouse_x::MouseXPdu::decode", c, ENCODED_SIZE));
  MouseXPdu pdu;
  // The word is taken as it is, without a check for unknown bits.
  pdu.flags = PointerXFlags(c.read_u16());
  pdu.x_position = c.read_u16();
  pdu.y_position = c.read_u16();
  return pdu;
}

core::EncodeResult<void> MouseXPdu::encode(core::WriteCursor& c) const {
  TESSEL_TRY(core::require_remaining("tessel_pdu::input::mouse_x::MouseXPdu::encode", c, ENCODED_SIZE));
  c.write_u16(flags.bits);
  c.write_u16(x_position);
  c.write_u16(y_position);
  return {};
}

}  // namespace tessel::pdu::input
