// Colour conversion of reconstructed progressive RemoteFX tiles: Y, Cb and Cr at pixel scale (Y
// centred on 0) to bytes R, G, B, A = 255, rounding each chroma term to nearest.
//
//   R = Y + ((Cr·91881 + 32768) >> 16) + 128
//   G = Y − ((Cb·22554 + Cr·46802 + 32768) >> 16) + 128
//   B = Y + ((Cb·116130 + 32768) >> 16) + 128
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
