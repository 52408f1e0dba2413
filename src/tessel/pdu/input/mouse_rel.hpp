// The relative pointer event body (TS_POINTERREL_EVENT): movement as deltas.
#pragma once

#include <cstdint>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"
#include "tessel/core/flags.hpp"

namespace tessel::pdu::input {

// The low two bits are buttons here, while in PointerFlags the low byte holds wheel units. A flags
// word must therefore be read with the type that matches its event, even though MOVE and DOWN have
// the same values in both.
struct PointerRelFlags : core::Flags<PointerRelFlags, std::uint16_t> {
  using Flags::Flags;
  static const PointerRelFlags MOVE, DOWN, BUTTON1, BUTTON2, BUTTON3, XBUTTON1, XBUTTON2;
};
// The constants are defined after the struct because its type is still incomplete inside its own
// body.
inline constexpr PointerRelFlags PointerRelFlags::MOVE{0x0800};
inline constexpr PointerRelFlags PointerRelFlags::DOWN{0x8000};
inline constexpr PointerRelFlags PointerRelFlags::BUTTON1{0x1000};
inline constexpr PointerRelFlags PointerRelFlags::BUTTON2{0x2000};
inline constexpr PointerRelFlags PointerRelFlags::BUTTON3{0x4000};
inline constexpr PointerRelFlags PointerRelFlags::XBUTTON1{0x0001};
inline constexpr PointerRelFlags PointerRelFlags::XBUTTON2{0x0002};

struct MouseRelPdu {
  // Two bytes each for the flags and the two deltas.
  static constexpr std::size_t ENCODED_SIZE = 6;

  PointerRelFlags flags;
  std::int16_t x_delta = 0;
  std::int16_t y_delta = 0;

  bool operator==(const MouseRelPdu&) const = default;
  static core::DecodeResult<MouseRelPdu> decode(core::ReadCursor& c);
  core::EncodeResult<void> encode(core::WriteCursor& c) const;
  const char* name() const { return "TS_POINTERREL_EVENT"; }
  std::size_t size() const { return ENCODED_SIZE; }
};

}  // namespace tessel::pdu::input
