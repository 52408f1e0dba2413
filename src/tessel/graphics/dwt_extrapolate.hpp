// Reduce-extrapolate inverse wavelet transform of progressive RemoteFX tiles, one level at a time.
//
// A level with a low and b high samples per dimension holds HL (b wide, a high), LH (a wide, b
// high), HH (b×b) and LL (a×a) one after another; its result is (a + b)² values row by row. The
// three levels are (9, 8) from index 3807, (17, 16) from 3007 and (33, 31) from 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tessel::graphics::dwt_extrapolate {

// One-dimensional step: `low` (a values) and `high` (b values) into `out`, which receives a + b
// values (2b when a <= b). Nothing is written when a or b is 0 or `out` is too short.
void idwt_row(std::span<const std::int16_t> low, std::span<const std::int16_t> high, std::span<std::int16_t> out);

// One level in place over `coefficients` (the level's block from its first index). Both buffers
// must hold (low_count + high_count)² values; a level that does not fit is left untouched.
void decode_block(std::span<std::int16_t> coefficients, std::span<std::int16_t> temp, std::size_t low_count,
                  std::size_t high_count);

}  // namespace tessel::graphics::dwt_extrapolate
