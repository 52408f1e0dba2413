// The slow-path Unicode keyboard event body (TS_UNICODE_KEYBOARD_EVENT): one UTF-16 code unit.
#pragma once

#include <cstdint>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"
#include "tessel/core/flags.hpp"

namespace tessel::pdu::input {

namespace unicode {
// RELEASE has the same value as in the scan-code flags, while the fast-path flag of that name is
// 0x01.
struct KeyboardFlags : core::Flags<KeyboardFlags, std::uint16_t> {
  using Flags::Flags;
  static const KeyboardFlags RELEASE;
};
inline constexpr KeyboardFlags KeyboardFlags::RELEASE{0x8000};
}  // namespace unicode

struct UnicodePdu {
  static constexpr std::size_t ENCODED_SIZE = 6;

  unicode::KeyboardFlags flags;
  // A character outside the Basic Multilingual Plane takes two code units in UTF-16, and so two
  // events.
  std::uint16_t unicode_code = 0;

  bool operator==(const UnicodePdu&) const = default;
  static core::DecodeResult<UnicodePdu> decode(core::ReadCursor& c);
  core::EncodeResult<void> encode(core::WriteCursor& c) const;
  const char* name() const { return "TS_UNICODE_KEYBOARD_EVENT"; }
  std::size_t size() const { return ENCODED_SIZE; }
};

}  // namespace tessel::pdu::input
