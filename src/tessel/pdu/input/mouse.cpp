/*
 * Converts the six-byte pointer event body, three 16-bit words for flags, x and y. The wheel
 * rotation is packed into the flags word as nine-bit two's complement, with WHEEL_NEGATIVE as its
 * sign bit.
 */
#include "tessel/pdu/input/mouse.hpp"

#include <algorithm>

namespace tessel::pdu::input {

core::DecodeResult<MousePdu> MousePdu::decode(core::ReadCursor& c) {
  TESSEL_TRY(core::require_remaining("tessel_pdu::input::mouse::MousePdu::decode", c, ENCODED_SIZE));
  MousePdu pdu;
  const std::uint16_t word = c.read_u16();
  pdu.flags = PointerFlags(word);
  const int magnitude = word & 0xFF;
  // For the word 0x0388 the low byte is 136 and the sign bit is set, so the result is 136 - 256 =
  // -120.
  pdu.number_of_wheel_rotation_units =
      static_cast<std::int16_t>((word & PointerFlags::WHEEL_NEGATIVE.bits) != 0 ? magnitude - 256 : magnitude);
  pdu.x_position = c.read_u16();
  pdu.y_position = c.read_u16();
  return pdu;
}

core::EncodeResult<void> MousePdu::encode(core::WriteCursor& c) const {
  TESSEL_TRY(core::require_remaining("tessel_pdu::input::mouse::MousePdu::encode", c, ENCODED_SIZE));
  // Out-of-range turns are clamped rather than cut to their low bits, which could reverse them.
  const std::int16_t units =
      std::clamp(number_of_wheel_rotation_units, MIN_WHEEL_ROTATION_UNITS, MAX_WHEEL_ROTATION_UNITS);
  // Flags that came from decode already hold these wheel bits, so adding the same units again
  // leaves the word unchanged.
  std::uint16_t word = flags.bits | static_cast<std::uint16_t>(units & 0xFF);
  if (units < 0) word |= PointerFlags::WHEEL_NEGATIVE.bits;
  c.write_u16(word);
  c.write_u16(x_position);
  c.write_u16(y_position);
  return {};
}

}  // namespace tessel::pdu::input
