// Dequantisation of RemoteFX and progressive RemoteFX wavelet coefficients.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "tessel/graphics/simd.hpp"
#include "tessel/pdu/codecs/rfx/data_messages.hpp"

namespace tessel::graphics::quantization {

// Quantisation values of the ten sub-bands in the order of the RemoteFX quantisation record:
// LL3, LH3, HL3, HH3, LH2, HL2, HH2, LH1, HL1, HH1.
using QuantValues = std::array<std::uint8_t, 10>;

// RemoteFX: every coefficient of a band with value q >= 2 is shifted left by q - 1 (16-bit, bits
// shifted out are lost). The buffer is in the standard sub-band layout; callers pass 4096 values,
// and a shorter buffer is processed for as much of each band as it holds.
void decode(std::span<std::int16_t> coefficients, const pdu::rfx::Quant& quant);
void decode_values(std::span<std::int16_t> coefficients, const QuantValues& quant);
void decode_values(SimdLevel level, std::span<std::int16_t> coefficients, const QuantValues& quant);

// Progressive: ten values in wire nibble order (LL3, HL3, LH3, HH3, HL2, LH2, HH2, HL1, LH1, HH1);
// each band with value b is scaled by 2^(b - 1) with saturation (0 halves, rounding half up),
// which leaves the coefficients with the five fractional bits of the RemoteFX path: the inverse
// transform runs on them, and the colour conversion drops them. `extrapolate` selects the
// reduce-extrapolate layout. The buffer must cover every band (4096 values).
void dequantize_component_ccq(std::span<std::int16_t, 4096> coefficients, const std::array<std::uint8_t, 10>& values,
                              bool extrapolate);
void dequantize_component_ccq(SimdLevel level, std::span<std::int16_t, 4096> coefficients,
                              const std::array<std::uint8_t, 10>& values, bool extrapolate);
// The same from `input` into `output` (the same buffer or one that does not overlap it).
void dequantize_component_ccq(SimdLevel level, std::span<const std::int16_t, 4096> input,
                              std::span<std::int16_t, 4096> output, const std::array<std::uint8_t, 10>& values,
                              bool extrapolate);

// Progressive first passes: each band shifted left by its bit position (ten values 0..15 in wire
// nibble order), saturating to 16 bits; a band at 0 is left alone.
void shift_bands_saturated(SimdLevel level, std::span<std::int16_t, 4096> coefficients,
                           const std::array<std::uint8_t, 10>& shifts, bool extrapolate);

}  // namespace tessel::graphics::quantization
