/*
 * Expresses a prefix code as a 40-entry table and expands it into a direct lookup on the next nine
 * bits of a stream, so a decoder finds a token with one index instead of a search. The lookup is
 * derived from the table, so a code is edited in one place, and each filled entry's index points
 * back to its table row. Both are built on first use and stay constant afterwards.
 */
#include "tessel/graphics/zgfx/token_table.hpp"

namespace tessel::graphics::zgfx {

namespace {

constexpr Token null_literal() { return Token{Token::Kind::NullLiteral, 1, 0b0, 0, 0, 0}; }
constexpr Token literal(std::uint8_t length, std::uint16_t prefix, std::uint8_t value) {
  return Token{Token::Kind::Literal, length, prefix, value, 0, 0};
}
constexpr Token match(std::uint8_t length, std::uint16_t prefix, std::uint8_t value_bits, std::uint32_t base) {
  return Token{Token::Kind::Match, length, prefix, 0, value_bits, base};
}

// Each match range starts where the one before it ends: 32 + 2^7 = 160, then 160 + 2^9 = 672. No
// prefix may begin another, or the later token would overwrite lookup entries of the earlier one.
std::array<Token, kTokenCount> build_table() {
  return {
      null_literal(),
      literal(5, 0b11000, 0x00),
      literal(5, 0b11001, 0x01),
      literal(6, 0b110100, 0x02),
      literal(6, 0b110101, 0x03),
      literal(6, 0b110110, 0xFF),
      literal(7, 0b1101110, 0x04),
      literal(7, 0b1101111, 0x05),
      literal(7, 0b1110000, 0x06),
      literal(7, 0b1110001, 0x07),
      literal(7, 0b1110010, 0x08),
      literal(7, 0b1110011, 0x09),
      literal(7, 0b1110100, 0x0A),
      literal(7, 0b1110101, 0x0B),
      literal(7, 0b1110110, 0x3A),
      literal(7, 0b1110111, 0x3B),
      literal(7, 0b1111000, 0x3C),
      literal(7, 0b1111001, 0x3D),
      literal(7, 0b1111010, 0x3E),
      literal(7, 0b1111011, 0x3F),
      literal(7, 0b1111100, 0x40),
      literal(7, 0b1111101, 0x80),
      literal(8, 0b11111100, 0x0C),
      literal(8, 0b11111101, 0x38),
      literal(8, 0b11111110, 0x39),
      literal(8, 0b11111111, 0x66),
      match(5, 0b10001, 5, 0),
      match(5, 0b10010, 7, 32),
      match(5, 0b10011, 9, 160),
      match(5, 0b10100, 10, 672),
      match(5, 0b10101, 12, 1696),
      match(6, 0b101100, 14, 5792),
      match(6, 0b101101, 15, 22176),
      match(7, 0b1011100, 18, 54944),
      match(7, 0b1011101, 20, 317088),
      match(8, 0b10111100, 20, 1365664),
      match(8, 0b10111101, 21, 2414240),
      match(9, 0b101111100, 22, 4511392),
      match(9, 0b101111101, 23, 8705696),
      match(9, 0b101111110, 24, 17094304),
  };
}

TokenLookup build_lookup(const std::array<Token, kTokenCount>& table) {
  TokenLookup lookup{};
  // Windows that no prefix covers keep index -1: those starting with 10000, and 101111111.
  lookup.entries.fill(TokenLookup::Entry{-1, 0, Token::Kind::Match, 0});
  for (std::size_t i = 0; i < table.size(); ++i) {
    const Token& token = table[i];
    // A prefix shorter than nine bits owns all windows that begin with it. Literal 0x00, prefix
    // 11000, leaves 4 free bits and fills entries 384 to 399.
    const unsigned free_bits = 9u - token.prefix_length;
    const unsigned first = static_cast<unsigned>(token.prefix) << free_bits;
    for (unsigned tail = 0; tail < (1u << free_bits); ++tail)
      lookup.entries[first | tail] =
          TokenLookup::Entry{static_cast<std::int8_t>(i), token.prefix_length, token.kind, token.literal_value};
  }
  return lookup;
}

}  // namespace

// Function-local statics: initialised once, and concurrent first callers wait for it.
const std::array<Token, kTokenCount>& token_table() {
  static const std::array<Token, kTokenCount> table = build_table();
  return table;
}

const TokenLookup& token_lookup() {
  static const TokenLookup lookup = build_lookup(token_table());
  return lookup;
}

}  // namespace tessel::graphics::zgfx
