// Colour conversion of reconstructed progressive RemoteFX tiles: Y, Cb and Cr in the 11.5 fixed
// point of the RemoteFX path (Y centred on 0) to bytes R, G, B, A = 255, rounded to nearest once
// at the end:
//
//   R = ((Y + 4096)·65536 + Cr·91881 + 2^20) >> 21
//   G = ((Y + 4096)·65536 − Cb·22554 − Cr·46802 + 2^20) >> 21
//   B = ((Y + 4096)·65536 + Cb·116130 + 2^20) >> 21
//
// each clamped to 0..255, with exact (64-bit) products and arithmetic shifts. The scalar form is
// the reference; the vector forms give identical bytes for every input.
#pragma once

#include <cstdint>
#include <span>

#include "tessel/graphics/simd.hpp"

namespace tessel::graphics::color_conversion {

// Converts min(output.size() / 4, shortest plane) pixels.
void progressive_ycbcr_to_rgba(std::span<const std::int16_t> y, std::span<const std::int16_t> cb,
                               std::span<const std::int16_t> cr, std::span<std::uint8_t> output);

// The same at a chosen instruction-set level (lowered to what the CPU supports).
void progressive_ycbcr_to_rgba(SimdLevel level, std::span<const std::int16_t> y, std::span<const std::int16_t> cb,
                               std::span<const std::int16_t> cr, std::span<std::uint8_t> output);

}  // namespace tessel::graphics::color_conversion
