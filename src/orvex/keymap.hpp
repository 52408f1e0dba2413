// macOS virtual key codes to set-1 scan codes. The host sends the key codes it gets from the
// desktop (the Linux session view translates evdev codes to them first).
#pragma once

#include <cstdint>
#include <optional>

#include "tessel/input/input.hpp"

namespace orvex {

// The scan code of `mac_key_code`, or nothing for the eight unmapped codes (0x34, 0x3F, 0x42,
// 0x44, 0x46, 0x4D, 0x6C, 0x70) and any code above 0x7E.
std::optional<tessel::input::Scancode> mac_to_scancode(std::uint16_t mac_key_code);

}  // namespace orvex
