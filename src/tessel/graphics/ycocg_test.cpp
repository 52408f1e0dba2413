/*
 * Holds the conversion to two standards: the vector levels must reproduce the scalar output byte
 * for byte, and the scalar output must match pixels worked out by hand. The first test feeds
 * random planes through many combinations of geometry, loss level and format, so it shows
 * agreement but not correctness. The second supplies the known values that anchor the scalar form.
 */
#include "tessel/graphics/ycocg.hpp"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <vector>

namespace tessel::graphics {
namespace {

using ByteVec = std::vector<std::uint8_t>;

// The vector form of the conversion against the scalar reference, over widths that leave every
// remainder, both chroma layouts, with and without alpha, every byte order, written downwards and
// upwards, at every level.
TEST(YCoCg, VectorConversionMatchesScalar) {
  // The fixed seed makes a failure repeat with the same bytes.
  std::mt19937 rng(23);
  // Widths below 16 use only the scalar tail, 16 and 64 only the vector loop, and the others both,
  // such as 33 as 32 + 1.
  for (std::size_t width : {1, 7, 15, 16, 17, 31, 33, 64, 70}) {
    for (bool subsampled : {false, true}) {
      for (bool alpha : {false, true}) {
        for (unsigned level = 1; level <= 7; ++level) {
          const std::size_t height = 5;
          // Subsampled luma rows are padded to a multiple of 8 so that half the stride still
          // covers the chroma. Width 17 gives strides of 24 and 12, where 9 chroma samples are
          // read.
          const std::size_t luma_stride = subsampled ? (width + 7) / 8 * 8 : width;
          const std::size_t chroma_stride = subsampled ? luma_stride / 2 : width;
          // Rounds up: 5 picture rows need 3 chroma rows, the last serving row 4 alone.
          const std::size_t chroma_rows = subsampled ? (height + 1) / 2 : height;
          ByteVec planes[4] = {ByteVec(luma_stride * height), ByteVec(chroma_stride * chroma_rows),
                               ByteVec(chroma_stride * chroma_rows), ByteVec(width * height)};
          for (ByteVec& plane : planes)
            for (std::uint8_t& b : plane) b = static_cast<std::uint8_t>(rng());
          YCoCgPlanes p;
          p.luma = planes[0].data();
          p.luma_stride = luma_stride;
          p.orange = planes[1].data();
          p.green = planes[2].data();
          p.chroma_stride = chroma_stride;
          p.subsampled = subsampled;
          p.alpha = alpha ? planes[3].data() : nullptr;
          p.alpha_stride = width;
          p.color_loss_level = level;
          // Signed, because the upward case below negates it.
          const auto stride = static_cast<std::ptrdiff_t>(width * 4);
          for (PixelFormat format :
               {PixelFormat::BgrA32, PixelFormat::RgbX32, PixelFormat::ARgb32, PixelFormat::XBgr32}) {
            ByteVec scalar(width * height * 4);
            ycocg_to_pixels(p, width, height, scalar.data(), stride, format, SimdLevel::Scalar);
            for (SimdLevel simd : {SimdLevel::Sse2, SimdLevel::Avx2}) {
              ByteVec down(width * height * 4);
              ycocg_to_pixels(p, width, height, down.data(), stride, format, simd);
              ASSERT_EQ(down, scalar) << simd_level_name(simd) << " width " << width << " subsampled " << subsampled
                                      << " alpha " << alpha << " level " << level << " format " << int(format);
              // Upwards: the last row of the buffer holds row 0.
              ByteVec up(width * height * 4);
              // The output pointer names where row 0 begins, here the last row of the buffer, and
              // the negative stride steps back from there to the front.
              ycocg_to_pixels(p, width, height, up.data() + (height - 1) * width * 4, -stride, format, simd);
              for (std::size_t y = 0; y < height; ++y)
                ASSERT_TRUE(std::equal(up.begin() + (height - 1 - y) * width * 4, up.begin() + (height - y) * width * 4,
                                       scalar.begin() + y * width * 4));
            }
          }
        }
      }
    }
  }
}

// The byte orders place each channel where the layout says, and 255 in the filler.
TEST(YCoCg, ByteOrders) {
  // Luma 100, Co 20, Cg 0 at level 1: red 120, green 100, blue 80.
  const std::uint8_t luma = 100, orange = 20, green = 0;
  // The defaults supply the rest: level 1, no subsampling and no alpha plane. Strides of 0 suffice
  // because only row 0 is read.
  YCoCgPlanes p;
  p.luma = &luma;
  p.orange = &orange;
  p.green = &green;
  std::uint8_t px[4];
  const struct {
    PixelFormat format;
    std::array<std::uint8_t, 4> bytes;
  } cases[] = {{PixelFormat::RgbA32, {120, 100, 80, 255}},
               {PixelFormat::BgrX32, {80, 100, 120, 255}},
               {PixelFormat::ARgb32, {255, 120, 100, 80}},
               {PixelFormat::XBgr32, {255, 80, 100, 120}}};
  for (const auto& c : cases) {
    ycocg_to_pixels(p, 1, 1, px, 4, c.format, SimdLevel::Scalar);
    EXPECT_EQ((std::array<std::uint8_t, 4>{px[0], px[1], px[2], px[3]}), c.bytes) << int(c.format);
  }
}

}  // namespace
}  // namespace tessel::graphics
