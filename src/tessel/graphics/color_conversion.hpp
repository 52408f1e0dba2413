// High-colour pixels widened to 8-bit red, green and blue.
#pragma once

#include <array>
#include <cstdint>

namespace tessel::graphics {

// 5 bits to 8 bits; 0 stays 0 and 31 becomes 255.
constexpr std::uint8_t widen_5bit(std::uint32_t x) { return static_cast<std::uint8_t>((x * 527 + 23) >> 6); }
// 6 bits to 8 bits; 0 stays 0 and 63 becomes 255.
constexpr std::uint8_t widen_6bit(std::uint32_t x) { return static_cast<std::uint8_t>((x * 259 + 33) >> 6); }

// Red in bits 10-14, green in bits 5-9, blue in bits 0-4. Result: red, green, blue.
constexpr std::array<std::uint8_t, 3> rdp_15bit_to_rgb(std::uint16_t pixel) {
  return {widen_5bit((pixel >> 10) & 0x1F), widen_5bit((pixel >> 5) & 0x1F), widen_5bit(pixel & 0x1F)};
}

// Red in bits 11-15, green in bits 5-10, blue in bits 0-4. Result: red, green, blue.
constexpr std::array<std::uint8_t, 3> rdp_16bit_to_rgb(std::uint16_t pixel) {
  return {widen_5bit((pixel >> 11) & 0x1F), widen_6bit((pixel >> 5) & 0x3F), widen_5bit(pixel & 0x1F)};
}

}  // namespace tessel::graphics
