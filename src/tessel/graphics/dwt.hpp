// Three-level inverse discrete wavelet transform of one 64×64 RemoteFX tile component.
//
// The coefficients hold the ten sub-bands HL1, LH1, HH1 (32×32), HL2, LH2, HH2 (16×16), HL3, LH3,
// HH3, LL3 (8×8) one after another, each row by row; the result is the 64×64 component row by
// row. Arithmetic wraps to 16 bits; averages are exact and round toward minus infinity.
#pragma once

#include <cstdint>
#include <span>

#include "tessel/graphics/simd.hpp"

namespace tessel::graphics::dwt {

inline constexpr std::size_t kCoefficients = 4096;

// Inverse transform in place; `temp` is caller-owned scratch so that no tile allocates.
void decode(std::span<std::int16_t, kCoefficients> coefficients, std::span<std::int16_t, kCoefficients> temp);

// The same at a chosen instruction-set level (lowered to what the CPU supports).
void decode(SimdLevel level, std::span<std::int16_t, kCoefficients> coefficients,
            std::span<std::int16_t, kCoefficients> temp);

}  // namespace tessel::graphics::dwt
