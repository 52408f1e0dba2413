// Copies a match inside a history buffer: `length` bytes from `source` to `destination`, front to
// back, so a source that runs into the destination repeats the bytes just written.
//
// Writes nothing outside [destination, destination + length): the bytes after a match are history
// that later matches may still read. Where the distance is at least a word, the copy moves whole
// words, finishing with one that ends at the last byte (it rewrites bytes the previous word stored,
// with the same values).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tessel::bulk {

// Bytes a history buffer keeps after its end for copy_match_in_slack().
inline constexpr std::size_t kMatchCopySlack = 32;

namespace detail {

template <std::size_t N>
inline void copy_word(std::uint8_t* destination, const std::uint8_t* source) {
  std::uint8_t word[N];
  std::memcpy(word, source, N);
  std::memcpy(destination, word, N);
}

}  // namespace detail

inline void copy_match(std::uint8_t* destination, const std::uint8_t* source, std::size_t length) {
  // Words are only used when a word's source and destination do not overlap, either way round.
  const std::size_t distance = destination > source ? static_cast<std::size_t>(destination - source)
                                                    : static_cast<std::size_t>(source - destination);
  if (length >= 16 && distance >= 16) {
    std::size_t i = 0;
    for (; i + 16 <= length; i += 16) detail::copy_word<16>(destination + i, source + i);
    if (i != length) detail::copy_word<16>(destination + length - 16, source + length - 16);
    return;
  }
  if (length >= 8 && distance >= 8) {
    // 8 to 15 bytes, or a distance of 8 to 15: words of 8.
    std::size_t i = 0;
    for (; i + 8 <= length; i += 8) detail::copy_word<8>(destination + i, source + i);
    if (i != length) detail::copy_word<8>(destination + length - 8, source + length - 8);
    return;
  }
  if (length >= 4 && distance >= 4) {
    std::size_t i = 0;
    for (; i + 4 <= length; i += 4) detail::copy_word<4>(destination + i, source + i);
    if (i != length) detail::copy_word<4>(destination + length - 4, source + length - 4);
    return;
  }
  for (std::size_t i = 0; i < length; ++i) destination[i] = source[i];
}

// The same result as copy_match() for a source at least 16 bytes before the destination, or at
// least `length` bytes before it, which no word of the copy overlaps: words of 16, 8, 4 or 2 bytes,
// the last one ending at the end of the match, so it stores nothing past the match.
[[gnu::always_inline]] inline void copy_match_far(std::uint8_t* destination, const std::uint8_t* source,
                                                  std::size_t length) {
  if (length >= 16) {
    for (std::size_t i = 0; i + 16 < length; i += 16) detail::copy_word<16>(destination + i, source + i);
    detail::copy_word<16>(destination + length - 16, source + length - 16);
  } else if (length >= 8) {
    detail::copy_word<8>(destination, source);
    detail::copy_word<8>(destination + length - 8, source + length - 8);
  } else if (length >= 4) {
    detail::copy_word<4>(destination, source);
    detail::copy_word<4>(destination + length - 4, source + length - 4);
  } else if (length >= 2) {
    detail::copy_word<2>(destination, source);
    detail::copy_word<2>(destination + length - 2, source + length - 2);
  } else if (length == 1) {
    *destination = *source;
  }
}

// The same result as copy_match() for 3 to 8 bytes from a source 1 to 7 bytes before the
// destination, which the match repeats: the pattern is made once in a register (a multiplication
// lays its copies side by side) and stored in two words that end at the end of the match, so it
// stores nothing past the match. It reads 8 bytes from the source.
inline void copy_match_short_repeat(std::uint8_t* destination, const std::uint8_t* source, std::size_t length) {
  if constexpr (std::endian::native != std::endian::little) return copy_match(destination, source, length);
  // The multiplier for a pattern of d bytes has a 1 in every d-th byte.
  static constexpr std::uint64_t kSpread[8] = {0,
                                               0x0101010101010101,
                                               0x0001000100010001,
                                               0x0001000001000001,
                                               0x0000000100000001,
                                               0x0000010000000001,
                                               0x0001000000000001,
                                               0x0100000000000001};
  const auto distance = static_cast<std::size_t>(destination - source);
  std::uint64_t word;
  std::memcpy(&word, source, 8);
  const std::uint64_t pattern = (word & ((std::uint64_t{1} << (8 * distance)) - 1)) * kSpread[distance];
  if (length >= 4) {
    const auto first = static_cast<std::uint32_t>(pattern);
    const auto last = static_cast<std::uint32_t>(pattern >> (8 * (length - 4)));
    std::memcpy(destination, &first, 4);
    std::memcpy(destination + length - 4, &last, 4);
  } else {
    const auto first = static_cast<std::uint16_t>(pattern);
    std::memcpy(destination, &first, 2);
    destination[2] = static_cast<std::uint8_t>(pattern >> 16);
  }
}

// The same result as copy_match() over the match, in whole words that may store up to 15 bytes of
// no meaning past it: for a caller that rewrites those bytes before anything reads them. It reads
// and writes up to 16 bytes after the end of the match and after the end of the source.
inline void copy_match_over_end(std::uint8_t* destination, const std::uint8_t* source, std::size_t length) {
  if constexpr (std::endian::native != std::endian::little) return copy_match(destination, source, length);
  const std::size_t distance = static_cast<std::size_t>(destination - source);
  // Each way stores its first words whatever the length: they end at most 16 bytes past the start.
  if (source >= destination || distance >= 16) {
    // No word reads bytes that an earlier word of this copy has not yet written.
    detail::copy_word<16>(destination, source);
    for (std::size_t i = 16; i < length; i += 16) detail::copy_word<16>(destination + i, source + i);
  } else if (distance >= 8) {
    // A pattern of `distance` bytes: the first `distance` bytes of one 16-byte word, stored every
    // `distance` bytes; the rest of each store is overwritten by the next one.
    std::uint8_t pattern[16];
    std::memcpy(pattern, source, 16);
    std::memcpy(destination, pattern, 16);
    for (std::size_t i = distance; i < length; i += distance) std::memcpy(destination + i, pattern, 16);
  } else {
    // A pattern of 1 to 7 bytes, doubled until it fills a word (a shift of 0 leaves it as it is),
    // stored every whole number of patterns that fits in a word.
    struct Repeat {
      std::uint64_t keep;
      std::uint8_t shift[3];
      std::uint8_t stride;
    };
    static constexpr Repeat kRepeat[8] = {
        {~std::uint64_t{0}, {0, 0, 0}, 8}, {0xFF, {8, 16, 32}, 8},
        {0xFFFF, {16, 32, 0}, 8},          {0xFFFFFF, {24, 48, 0}, 6},
        {0xFFFFFFFF, {32, 0, 0}, 8},       {0xFFFFFFFFFF, {40, 0, 0}, 5},
        {0xFFFFFFFFFFFF, {48, 0, 0}, 6},   {0xFFFFFFFFFFFFFF, {56, 0, 0}, 7},
    };
    const Repeat& repeat = kRepeat[distance];
    std::uint64_t pattern;
    std::memcpy(&pattern, source, 8);
    pattern &= repeat.keep;
    pattern |= pattern << repeat.shift[0];
    pattern |= pattern << repeat.shift[1];
    pattern |= pattern << repeat.shift[2];
    std::memcpy(destination, &pattern, 8);
    std::memcpy(destination + repeat.stride, &pattern, 8);
    for (std::size_t i = 2 * repeat.stride; i < length; i += repeat.stride) std::memcpy(destination + i, &pattern, 8);
  }
}

// The same result as copy_match(), in whole words: the copy may store up to 15 bytes past the
// match and then puts back the 16 bytes that followed it, so it needs kMatchCopySlack bytes it may
// read and write after the end of the match and after the end of the source.
inline void copy_match_in_slack(std::uint8_t* destination, const std::uint8_t* source, std::size_t length) {
  if constexpr (std::endian::native != std::endian::little) return copy_match(destination, source, length);
  std::uint8_t after[16];
  std::memcpy(after, destination + length, 16);
  copy_match_over_end(destination, source, length);
  std::memcpy(destination + length, after, 16);
}

}  // namespace tessel::bulk
