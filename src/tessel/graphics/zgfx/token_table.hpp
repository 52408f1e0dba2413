// The token table of RDP 8.0 bulk compression: a prefix code of literals and match distances.
#pragma once

#include <array>
#include <cstdint>

namespace tessel::graphics::zgfx {

struct Token {
  enum class Kind : std::uint8_t { NullLiteral, Literal, Match };
  Kind kind;
  std::uint8_t prefix_length;        // 1 to 9 bits
  std::uint16_t prefix;              // the prefix bits, right-aligned
  std::uint8_t literal_value;        // Literal
  std::uint8_t distance_value_size;  // Match: bits of distance value that follow
  std::uint32_t distance_base;       // Match: added to that value
};

inline constexpr std::size_t kTokenCount = 40;

// The 40 tokens in the standard's order: the null literal (eight raw bits follow), 25 literals
// and 14 matches. Built once, on first use; safe to reach from several threads.
const std::array<Token, kTokenCount>& token_table();

// For each 9-bit window, the token whose prefix begins it: its index into the table (-1 for
// none), with the prefix length, kind and literal value copied in so the decoder reads one entry.
struct TokenLookup {
  struct Entry {
    std::int8_t index;
    std::uint8_t prefix_length;
    Token::Kind kind;
    std::uint8_t literal_value;
  };
  std::array<Entry, 512> entries;
};
const TokenLookup& token_lookup();

}  // namespace tessel::graphics::zgfx
