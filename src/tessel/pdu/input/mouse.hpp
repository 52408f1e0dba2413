// The pointer event body (TS_POINTER_EVENT), shared by the fast-path and slow-path input forms.
#pragma once

#include <cstdint>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"
#include "tessel/core/flags.hpp"

namespace tessel::pdu::input {

struct PointerFlags : core::Flags<PointerFlags, std::uint16_t> {
  using Flags::Flags;
  static const PointerFlags WHEEL_NEGATIVE, VERTICAL_WHEEL, HORIZONTAL_WHEEL, MOVE, LEFT_BUTTON, RIGHT_BUTTON,
      MIDDLE_BUTTON_OR_WHEEL, DOWN;
};
inline constexpr PointerFlags PointerFlags::WHEEL_NEGATIVE{0x0100};
inline constexpr PointerFlags PointerFlags::VERTICAL_WHEEL{0x0200};
inline constexpr PointerFlags PointerFlags::HORIZONTAL_WHEEL{0x0400};
inline constexpr PointerFlags PointerFlags::MOVE{0x0800};
inline constexpr PointerFlags PointerFlags::LEFT_BUTTON{0x1000};
inline constexpr PointerFlags PointerFlags::RIGHT_BUTTON{0x2000};
inline constexpr PointerFlags PointerFlags::MIDDLE_BUTTON_OR_WHEEL{0x4000};
inline constexpr PointerFlags PointerFlags::DOWN{0x8000};

struct MousePdu {
  static constexpr std::size_t ENCODED_SIZE = 6;
  // The wheel field holds nine bits of two's complement; larger turns are sent as several events.
  static constexpr std::int16_t MIN_WHEEL_ROTATION_UNITS = -256;
  static constexpr std::int16_t MAX_WHEEL_ROTATION_UNITS = 255;

  PointerFlags flags;
  // Not a field of its own on the wire: folded into the low nine bits of the flags word. The
  // encoder clamps it to the range above.
  std::int16_t number_of_wheel_rotation_units = 0;
  std::uint16_t x_position = 0;
  std::uint16_t y_position = 0;

  bool operator==(const MousePdu&) const = default;
  static core::DecodeResult<MousePdu> decode(core::ReadCursor& c);
  core::EncodeResult<void> encode(core::WriteCursor& c) const;
  const char* name() const { return "TS_POINTER_EVENT"; }
  std::size_t size() const { return ENCODED_SIZE; }
};

}  // namespace tessel::pdu::input
