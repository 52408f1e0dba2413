// The input capability set: input event kinds and the keyboard.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"
#include "tessel/core/flags.hpp"
#include "tessel/pdu/gcc/keyboard_type.hpp"

namespace tessel::pdu::capability_sets {

struct InputFlags : core::Flags<InputFlags, std::uint16_t> {
  using Flags::Flags;
  static const InputFlags SCANCODES, MOUSEX, FASTPATH_INPUT, UNICODE, FASTPATH_INPUT_2, UNUSED_1, MOUSE_RELATIVE,
      TS_MOUSE_HWHEEL, TS_QOE_TIMESTAMPS;
};
inline constexpr InputFlags InputFlags::SCANCODES{0x0001};
inline constexpr InputFlags InputFlags::MOUSEX{0x0004};
inline constexpr InputFlags InputFlags::FASTPATH_INPUT{0x0008};
inline constexpr InputFlags InputFlags::UNICODE{0x0010};
inline constexpr InputFlags InputFlags::FASTPATH_INPUT_2{0x0020};
inline constexpr InputFlags InputFlags::UNUSED_1{0x0040};
inline constexpr InputFlags InputFlags::MOUSE_RELATIVE{0x0080};
inline constexpr InputFlags InputFlags::TS_MOUSE_HWHEEL{0x0100};
inline constexpr InputFlags InputFlags::TS_QOE_TIMESTAMPS{0x0200};

// TS_INPUT_CAPABILITYSET. A keyboard type of 0 on the wire is an absent one. The IME file name
// fills a 64-byte UTF-16 field: at most 31 code units and a terminating zero unit.
struct Input {
  static constexpr std::size_t kSize = 84;
  static constexpr std::size_t kImeFileNameSize = 64;

  InputFlags input_flags;
  std::uint32_t keyboard_layout = 0;
  std::optional<KeyboardType> keyboard_type;
  std::uint32_t keyboard_subtype = 0;
  std::uint32_t keyboard_function_key = 0;
  std::string keyboard_ime_filename;

  static core::DecodeResult<Input> decode(core::ReadCursor& c);
  core::EncodeResult<void> encode(core::WriteCursor& c) const;
  const char* name() const { return "Input"; }
  std::size_t size() const { return kSize; }
  std::string debug() const;
  bool operator==(const Input&) const = default;
};

}  // namespace tessel::pdu::capability_sets
