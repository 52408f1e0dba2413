// The extended pointer event body (TS_POINTERX_EVENT): the extra mouse buttons.
#pragma once

#include <cstdint>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"
#include "tessel/core/flags.hpp"

namespace tessel::pdu::input {

// BUTTON1 and BUTTON2 are the extra buttons and share their values with XBUTTON1 and XBUTTON2 of
// PointerRelFlags, not with its BUTTON1 and BUTTON2. Copying flags by name between the two types
// would pick the wrong bits.
struct PointerXFlags : core::Flags<PointerXFlags, std::uint16_t> {
  using Flags::Flags;
  static const PointerXFlags DOWN, BUTTON1, BUTTON2;
};
inline constexpr PointerXFlags PointerXFlags::DOWN{0x8000};
inline constexpr PointerXFlags PointerXFlags::BUTTON1{0x0001};
inline constexpr PointerXFlags PointerXFlags::BUTTON2{0x0002};

struct MouseXPdu {
  static constexpr std::size_t ENCODED_SIZE = 6;

  PointerXFlags flags;
  // Unsigned positions, unlike the signed deltas of MouseRelPdu.
  std::uint16_t x_position = 0;
  std::uint16_t y_position = 0;

  bool operator==(const MouseXPdu&) const = default;
  static core::DecodeResult<MouseXPdu> decode(core::ReadCursor& c);
  core::EncodeResult<void> encode(core::WriteCursor& c) const;
  const char* name() const { return "TS_POINTERX_EVENT"; }
  std::size_t size() const { return ENCODED_SIZE; }
};

}  // namespace tessel::pdu::input
