// Helpers of the graphics pipeline tests: hex byte strings and little-endian builders.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace tessel::egfx::testing {

using Bytes = std::vector<std::uint8_t>;

// "01 0a ff" -> {0x01, 0x0a, 0xff}; anything that is not a hex digit separates.
inline Bytes hex(std::string_view text) {
  Bytes out;
  int nibble = -1;
  for (char ch : text) {
    int v = -1;
    if (ch >= '0' && ch <= '9') v = ch - '0';
    if (ch >= 'a' && ch <= 'f') v = ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') v = ch - 'A' + 10;
    if (v < 0) continue;
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(nibble << 4 | v));
      nibble = -1;
    }
  }
  return out;
}

inline void put_u16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void put_u32(Bytes& out, std::uint32_t v) {
  put_u16(out, static_cast<std::uint16_t>(v));
  put_u16(out, static_cast<std::uint16_t>(v >> 16));
}

// An RDPGFX header (flags given) followed by the body; pduLength defaults to the true length.
inline Bytes gfx(std::uint16_t cmd, const Bytes& body, std::int64_t length = -1, std::uint16_t flags = 0) {
  Bytes out;
  put_u16(out, cmd);
  put_u16(out, flags);
  put_u32(out, length < 0 ? static_cast<std::uint32_t>(body.size() + 8) : static_cast<std::uint32_t>(length));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace tessel::egfx::testing
