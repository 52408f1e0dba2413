// Copies a match inside a history buffer: `length` bytes from `source` to `destination`, front to
// back, so a source that runs into the destination repeats the bytes just written.
//
// Writes nothing outside [destination, destination + length): the bytes after a match are history
// that later matches may still read. Where the distance is at least a word, the copy moves whole
// words, finishing with one that ends at the last byte (it rewrites bytes the previous word stored,
// with the same values).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tessel::bulk {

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

}  // namespace tessel::bulk
