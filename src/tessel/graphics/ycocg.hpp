// The YCoCg to red, green, blue conversion shared by NSCodec pictures and planar bitmaps.
//
// Chroma samples arrive halved and shifted right by the colour loss level; the conversion shifts
// them back by one less (inside 8 bits, losing what falls out) and reads them as signed values.
// The scalar form is the reference; the vector form gives bit-identical results.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tessel/graphics/image_processing.hpp"
#include "tessel/graphics/simd.hpp"

namespace tessel::graphics {

// The decoded planes of one picture. Row y of the picture reads luma row y, alpha row y, and
// chroma row y (or y / 2 when subsampled, where chroma column x / 2 serves pixel x).
struct YCoCgPlanes {
  const std::uint8_t* luma = nullptr;
  std::size_t luma_stride = 0;
  const std::uint8_t* orange = nullptr;  // Co
  const std::uint8_t* green = nullptr;   // Cg
  std::size_t chroma_stride = 0;
  bool subsampled = false;
  const std::uint8_t* alpha = nullptr;  // null: every pixel opaque
  std::size_t alpha_stride = 0;
  unsigned color_loss_level = 1;  // 1 to 7
};

// Writes width × height pixels in `format` (alpha, or 255 without an alpha plane, in the alpha or
// filler byte); row y starts at out + y * out_stride, so a negative stride writes upwards. The
// planes must hold every sample the geometry above reads.
void ycocg_to_pixels(const YCoCgPlanes& planes, std::size_t width, std::size_t height, std::uint8_t* out,
                     std::ptrdiff_t out_stride, PixelFormat format, SimdLevel level = detected_simd_level());

}  // namespace tessel::graphics
