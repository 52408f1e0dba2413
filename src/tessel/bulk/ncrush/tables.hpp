// Decoding tables of the RDP 6.0 bulk compression.
//
// The two Huffman codes are canonical: each is fixed by the code length of every symbol, so the
// decoding tables are built from those lengths at compile time. Bits are read least significant
// first, so a table is indexed by the next stream bits with the first one read in bit 0, and each
// entry holds (code length << 12) | symbol.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tessel::bulk::ncrush {

// Literal/end/copy-offset code: 0-255 literals, 256 end of stream, 257-288 copy-offset codes 0-31,
// 289-292 offset-cache indexes 0-3, 293 (decodes but is refused).
// clang-format off
inline constexpr std::array<std::uint8_t, 294> kLecCodeLengths = {
    6, 6, 6, 7, 7, 7, 7, 7, 7, 7, 7, 8, 8, 8, 8, 8,
    8, 8, 9, 8, 9, 9, 9, 9, 8, 8, 9, 9, 9, 9, 9, 9,
    8, 9, 9, 10, 9, 9, 9, 9, 9, 9, 9, 10, 9, 10, 10, 10,
    9, 9, 10, 9, 10, 9, 10, 9, 9, 9, 10, 10, 9, 10, 9, 9,
    8, 9, 9, 9, 9, 10, 10, 10, 9, 9, 10, 10, 10, 10, 10, 10,
    9, 9, 10, 10, 10, 10, 10, 10, 10, 9, 10, 10, 10, 10, 10, 10,
    8, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10,
    9, 10, 10, 10, 10, 10, 10, 10, 9, 10, 10, 10, 10, 10, 10, 9,
    7, 9, 9, 10, 9, 10, 10, 10, 9, 10, 10, 10, 10, 10, 10, 10,
    9, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10,
    10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 13, 10, 10, 10, 10,
    10, 10, 11, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10,
    9, 10, 10, 10, 10, 10, 9, 10, 10, 10, 10, 10, 9, 10, 10, 10,
    9, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10,
    9, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 9, 10,
    8, 9, 9, 10, 9, 10, 10, 10, 9, 10, 10, 10, 9, 9, 8, 7,
    13, 13, 7, 7, 10, 7, 7, 6, 6, 6, 6, 5, 6, 6, 6, 5,
    6, 5, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6,
    8, 5, 6, 7, 7, 13,
};
// clang-format on

// Length-of-match code: symbols 0-29 index the length tables; 30 and 31 decode but are refused.
inline constexpr std::array<std::uint8_t, 32> kLomCodeLengths = {
    4, 2, 3, 4, 3, 4, 4, 5, 4, 5, 5, 6, 6, 7, 7, 8, 7, 8, 8, 9, 9, 8, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9,
};

namespace detail {

// Builds the decoding table of a canonical code: codes are handed out in order of (length,
// symbol), and a code of length L fills every entry whose low L bits are its bits in reading order.
template <std::size_t IndexBits, std::size_t Symbols>
constexpr std::array<std::uint16_t, std::size_t{1} << IndexBits> build_decoding_table(
    const std::array<std::uint8_t, Symbols>& lengths) {
  std::array<std::uint16_t, std::size_t{1} << IndexBits> table{};
  std::uint32_t code = 0;
  std::uint32_t previous_length = 0;
  for (std::uint32_t length = 1; length <= IndexBits; ++length) {
    for (std::size_t symbol = 0; symbol < Symbols; ++symbol) {
      if (lengths[symbol] != length) continue;
      code <<= (length - previous_length);
      previous_length = length;
      std::uint32_t reversed = 0;
      for (std::uint32_t bit = 0; bit < length; ++bit) reversed |= ((code >> (length - 1 - bit)) & 1u) << bit;
      for (std::uint32_t index = reversed; index < table.size(); index += (1u << length)) {
        table[index] = static_cast<std::uint16_t>((length << 12) | symbol);
      }
      ++code;
    }
  }
  return table;
}

// True when the lengths describe a complete prefix code: every table entry is then filled.
template <std::size_t IndexBits, std::size_t Symbols>
constexpr bool is_complete_code(const std::array<std::uint8_t, Symbols>& lengths) {
  std::size_t filled = 0;
  for (std::uint8_t length : lengths) filled += std::size_t{1} << (IndexBits - length);
  return filled == (std::size_t{1} << IndexBits);
}

static_assert(is_complete_code<13>(kLecCodeLengths));
static_assert(is_complete_code<9>(kLomCodeLengths));

}  // namespace detail

inline constexpr auto HuffTableLEC = detail::build_decoding_table<13>(kLecCodeLengths);
inline constexpr auto HuffTableLOM = detail::build_decoding_table<9>(kLomCodeLengths);

inline constexpr std::array<std::uint32_t, 32> CopyOffsetBaseLUT = {
    1,   2,   3,   4,   5,    7,    9,    13,   17,   25,   33,   49,    65,    97,    129,   193,
    257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153,
};

inline constexpr std::array<std::uint32_t, 32> CopyOffsetBitsLUT = {
    0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14,
};

inline constexpr std::array<std::uint32_t, 30> LOMBaseLUT = {
    2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 14, 16, 18, 22, 26, 30, 34, 42, 50, 58, 66, 82, 98, 114, 130, 194, 258, 514, 2, 2,
};

inline constexpr std::array<std::uint32_t, 30> LOMBitsLUT = {
    0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 6, 6, 8, 8, 14, 14,
};

// Length-of-match decoding in one lookup: each entry of HuffTableLOM with its symbol's base and
// extra-bit count folded in: code length in bits 0-3, extra bits in bits 4-7, base from bit 8, and
// kLomRefused set for the symbols that decode but are refused.
inline constexpr std::uint32_t kLomRefused = 0x80000000u;

inline constexpr auto LengthOfMatchTable = [] {
  std::array<std::uint32_t, HuffTableLOM.size()> table{};
  for (std::size_t i = 0; i < table.size(); ++i) {
    const std::uint32_t code_length = HuffTableLOM[i] >> 12;
    const std::uint32_t symbol = HuffTableLOM[i] & 0x0FFF;
    table[i] = symbol < LOMBaseLUT.size() ? code_length | (LOMBitsLUT[symbol] << 4) | (LOMBaseLUT[symbol] << 8)
                                          : code_length | kLomRefused;
  }
  return table;
}();

}  // namespace tessel::bulk::ncrush
