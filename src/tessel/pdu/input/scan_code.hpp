// The slow-path keyboard event body (TS_KEYBOARD_EVENT).
#pragma once

#include <cstdint>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"
#include "tessel/core/flags.hpp"

namespace tessel::pdu::input {

namespace scan_code {
// The bits differ from those of the fast-path flags with the same names: RELEASE is 0x8000 here
// and 0x01 there. Going from one form to the other needs a mapping bit by bit, not a cast.
struct KeyboardFlags : core::Flags<KeyboardFlags, std::uint16_t> {
  using Flags::Flags;
  static const KeyboardFlags EXTENDED, EXTENDED_1, DOWN, RELEASE;
};
inline constexpr KeyboardFlags KeyboardFlags::EXTENDED{0x0100};
inline constexpr KeyboardFlags KeyboardFlags::EXTENDED_1{0x0200};
// DOWN is a bit of its own, not the absence of RELEASE, so the type can hold both or neither.
inline constexpr KeyboardFlags KeyboardFlags::DOWN{0x4000};
inline constexpr KeyboardFlags KeyboardFlags::RELEASE{0x8000};
}  // namespace scan_code

struct ScanCodePdu {
  static constexpr std::size_t ENCODED_SIZE = 6;

  scan_code::KeyboardFlags flags;
  // Sixteen bits on the wire, where the fast-path event has a single byte.
  std::uint16_t key_code = 0;

  bool operator==(const ScanCodePdu&) const = default;
  static core::DecodeResult<ScanCodePdu> decode(core::ReadCursor& c);
  core::EncodeResult<void> encode(core::WriteCursor& c) const;
  const char* name() const { return "TS_KEYBOARD_EVENT"; }
  std::size_t size() const { return ENCODED_SIZE; }
};

}  // namespace tessel::pdu::input
