// Row writers for the 32-bit images the decoders draw into: colour planes, 24-bit and high-colour
// rows converted straight into any of the eight 32-bit layouts, with 255 in the alpha or filler
// byte. The scalar forms are the reference; the vector forms give bit-identical results.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tessel/graphics/image_processing.hpp"
#include "tessel/graphics/simd.hpp"

namespace tessel::graphics {

// Rows of a 32-bit image: row k starts at first + k * stride, so a negative stride walks upwards.
struct PixelRows {
  std::uint8_t* first = nullptr;
  std::ptrdiff_t stride = 0;
  PixelFormat format = PixelFormat::RgbA32;

  std::uint8_t* row(std::size_t k) const { return first + static_cast<std::ptrdiff_t>(k) * stride; }
};

// Each writes `n` pixels of one source row to `out` in `format`.

// Three planes of red, green and blue samples.
void rgb_planes_to_row(const std::uint8_t* red, const std::uint8_t* green, const std::uint8_t* blue, std::size_t n,
                       std::uint8_t* out, PixelFormat format, SimdLevel level = detected_simd_level());
// Three bytes per pixel: blue, green, red.
void bgr24_to_row(const std::uint8_t* source, std::size_t n, std::uint8_t* out, PixelFormat format,
                  SimdLevel level = detected_simd_level());
// Three bytes per pixel: red, green, blue.
void rgb24_to_row(const std::uint8_t* source, std::size_t n, std::uint8_t* out, PixelFormat format,
                  SimdLevel level = detected_simd_level());
// Little-endian 16-bit pixels, 5-6-5 and 5-5-5, widened as `rdp_16bit_to_rgb` and `rdp_15bit_to_rgb` do.
void rgb16_to_row(const std::uint8_t* source, std::size_t n, std::uint8_t* out, PixelFormat format,
                  SimdLevel level = detected_simd_level());
void rgb15_to_row(const std::uint8_t* source, std::size_t n, std::uint8_t* out, PixelFormat format,
                  SimdLevel level = detected_simd_level());

}  // namespace tessel::graphics
