// Helpers shared by the tests of the authentication provider.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessel::auth::test {

inline std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

inline std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Two digits and the terminating NUL that snprintf writes.
  char buf[3];
  for (std::uint8_t b : bytes) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

// Parses hexadecimal text; spaces are ignored.
inline std::vector<std::uint8_t> unhex(std::string_view text) {
  std::vector<std::uint8_t> out;
  // Holds the first digit of a pair, or -1 when none is waiting.
  int high = -1;
  for (char c : text) {
    int v = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    // Skips every character that is not a hex digit, not just spaces, so a typing mistake shortens
    // the result instead of failing.
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      // For "a1", high is 10 and v is 1, giving 0xA1.
      out.push_back(static_cast<std::uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  // A last digit without a partner is dropped.
  return out;
}

}  // namespace tessel::auth::test
