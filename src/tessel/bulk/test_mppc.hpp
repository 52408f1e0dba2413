// Test support: MPPC-compressed input written token by token, so that tests can make the bytes a
// server would send.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tessel::bulk::testing {

// Writes MPPC tokens most significant bit first.
class MppcWriter {
 public:
  void bits(std::uint32_t value, int count) {
    for (int i = count - 1; i >= 0; --i) {
      if (used_ % 8 == 0) out_.push_back(0);
      if ((value >> i) & 1) out_.back() |= static_cast<std::uint8_t>(0x80 >> (used_ % 8));
      ++used_;
    }
  }
  void literal(std::uint8_t byte) {
    if (byte < 0x80)
      bits(byte, 8);
    else
      bits(0x100 | (byte & 0x7F), 9);  // 10 + 7 bits
  }
  // RDP 5.0 copy offset encodings.
  void offset64k(std::uint32_t offset) {
    if (offset < 64)
      bits((0x1F << 6) | offset, 11);
    else if (offset < 320)
      bits((0x1E << 8) | (offset - 64), 13);
    else if (offset < 2368)
      bits((0xE << 11) | (offset - 320), 15);
    else
      bits((0x6u << 16) | (offset - 2368), 19);
  }
  // RDP 4.0 copy offset encodings.
  void offset8k(std::uint32_t offset) {
    if (offset < 64)
      bits((0xF << 6) | offset, 10);
    else if (offset < 320)
      bits((0xE << 8) | (offset - 64), 12);
    else
      bits((0x6u << 13) | (offset - 320), 16);
  }
  // Length of match: 0 for 3, else n ones, a zero and n + 1 bits.
  void length(std::uint32_t length) {
    if (length == 3) return bits(0, 1);
    int n = 1;
    while ((std::uint32_t{1} << (n + 2)) <= length) ++n;
    ones(n);
    bits(0, 1);
    bits(length - (std::uint32_t{1} << (n + 1)), n + 1);
  }
  void ones(int n) {
    for (int i = 0; i < n; ++i) bits(1, 1);
  }
  std::vector<std::uint8_t> finish() { return out_; }  // fill bits are zero

 private:
  std::vector<std::uint8_t> out_;
  std::size_t used_ = 0;
};

}  // namespace tessel::bulk::testing
