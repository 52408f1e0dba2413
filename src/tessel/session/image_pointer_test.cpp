#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <vector>

#include "tessel/session/image.hpp"

namespace tessel::session {
namespace {

using graphics::DecodedPointer;
using Px = std::array<std::uint8_t, 4>;

InclusiveRectangle R(std::uint16_t l, std::uint16_t t, std::uint16_t r, std::uint16_t b) {
  return InclusiveRectangle{{l, t, r, b}};
}

std::shared_ptr<const DecodedPointer> solid_pointer(std::uint16_t w, std::uint16_t h, std::uint16_t hx,
                                                    std::uint16_t hy, Px color) {
  auto p = std::make_shared<DecodedPointer>();
  p->width = w;
  p->height = h;
  p->hotspot_x = hx;
  p->hotspot_y = hy;
  for (std::size_t i = 0; i < std::size_t{w} * h; ++i)
    p->bitmap_data.insert(p->bitmap_data.end(), color.begin(), color.end());
  return p;
}

// An image whose every pixel differs, so that restored pixels can be told from lost ones.
DecodedImage patterned(std::uint16_t w, std::uint16_t h) {
  auto image = DecodedImage::create(PixelFormat::RgbA32, w, h).value();
  std::vector<std::uint8_t> rgba(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>(i * 7 + 3);
  EXPECT_TRUE(image.apply_rgba32(rgba, R(0, 0, w - 1, h - 1), false));
  return image;
}

std::vector<std::uint8_t> pixels(const DecodedImage& image) { return {image.data().begin(), image.data().end()}; }

Px pixel(const DecodedImage& image, std::size_t x, std::size_t y) {
  const auto* p = image.data().data() + (y * image.width() + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

TEST(SoftwarePointer, ClipCutsWhatHangsOverTheEdges) {
  DecodedImage image = patterned(64, 64);
  // Hot spot (5, 7) at (0, 0): the bitmap loses 5 columns and 7 rows at its start.
  auto changed = image.update_pointer(solid_pointer(32, 32, 5, 7, {1, 2, 3, 255})).value();
  EXPECT_EQ(changed, R(0, 0, 26, 24));
  EXPECT_EQ(pixel(image, 26, 24), (Px{1, 2, 3, pixel(image, 26, 24)[3]}));

  // Near the bottom-right corner the end of the bitmap is cut.
  changed = image.move_pointer(60, 62).value();
  EXPECT_EQ(changed, R(0, 0, 63, 63));  // union of the old and new areas
}

TEST(SoftwarePointer, PointerOutsideTheImageIsNotDrawnUntilItComesBack) {
  DecodedImage image = patterned(16, 16);
  const auto original = pixels(image);
  // The hot spot lies beyond the bitmap: at (0, 0) nothing of it is inside the image.
  auto changed = image.update_pointer(solid_pointer(4, 4, 10, 10, {9, 9, 9, 255})).value();
  EXPECT_EQ(changed, std::nullopt);
  EXPECT_FALSE(image.pointer_in_image());
  EXPECT_EQ(pixels(image), original);

  changed = image.move_pointer(12, 12).value();
  EXPECT_EQ(changed, R(2, 2, 5, 5));
  EXPECT_TRUE(image.pointer_in_image());
  EXPECT_EQ(pixel(image, 2, 2), (Px{9, 9, 9, original[(2 * 16 + 2) * 4 + 3]}));
}

TEST(SoftwarePointer, BlendingRules) {
  DecodedImage image = DecodedImage::create(PixelFormat::RgbA32, 3, 1).value();
  ASSERT_TRUE(image.apply_rgba32(std::vector<std::uint8_t>{10, 20, 30, 40, 100, 200, 250, 7, 100, 200, 250, 7},
                                 R(0, 0, 2, 0), false));
  auto p = std::make_shared<DecodedPointer>();
  p->width = 3;
  p->height = 1;
  p->bitmap_data = {0xFF, 0xFF, 0xFF, 0,     // invert
                    50,   60,   70,   255,   // replace
                    64,   0,    0,    128};  // blend
  ASSERT_TRUE(image.update_pointer(p));
  EXPECT_EQ(pixel(image, 0, 0), (Px{245, 235, 225, 0xFF}));
  EXPECT_EQ(pixel(image, 1, 0), (Px{50, 60, 70, 7}));
  EXPECT_EQ(pixel(image, 2, 0), (Px{64 + 100 * 127 / 256, 200 * 127 / 256, 250 * 127 / 256, 7}));

  // Transparent pixels (alpha 0, not white) leave the image alone.
  p = std::make_shared<DecodedPointer>(DecodedPointer{{0, 0, 0, 0, 1, 1, 1, 0, 0xFF, 0xFF, 0xFE, 0}, 3, 1, 0, 0});
  ASSERT_TRUE(image.update_pointer(p));
  EXPECT_EQ(pixel(image, 0, 0), (Px{10, 20, 30, 40}));
  EXPECT_EQ(pixel(image, 2, 0), (Px{100, 200, 250, 7}));
}

TEST(SoftwarePointer, UnderlyingPixelsSurviveHideMoveAndUpdate) {
  DecodedImage image = patterned(32, 32);
  const auto original = pixels(image);
  const auto shape = solid_pointer(8, 8, 0, 0, {1, 1, 1, 255});

  EXPECT_EQ(image.update_pointer(shape).value(), R(0, 0, 7, 7));
  EXPECT_EQ(image.move_pointer(4, 4).value(), R(0, 0, 11, 11));
  EXPECT_EQ(image.move_pointer(20, 20).value(), R(4, 4, 27, 27));
  EXPECT_EQ(image.hide_pointer().value(), R(20, 20, 27, 27));
  EXPECT_EQ(pixels(image), original);
  EXPECT_EQ(image.hide_pointer().value(), std::nullopt);

  // Moving a hidden pointer stores the position only; the next shape is drawn there.
  EXPECT_EQ(image.move_pointer(2, 3).value(), std::nullopt);
  EXPECT_EQ(pixels(image), original);

  // An update under the old place while hidden is kept when a new shape appears elsewhere.
  ASSERT_TRUE(image.apply_rgb24(std::vector<std::uint8_t>(3, 0x55), R(22, 22, 22, 22), 1, false));
  EXPECT_EQ(image.update_pointer(solid_pointer(2, 2, 0, 0, {2, 2, 2, 255})).value(), R(2, 3, 3, 4));
  EXPECT_EQ(pixel(image, 22, 22), (Px{0x55, 0x55, 0x55, 255}));
  EXPECT_EQ(pixel(image, 2, 3), (Px{2, 2, 2, original[(3 * 32 + 2) * 4 + 3]}));

  // Replacing the shape restores what the old one covered.
  ASSERT_TRUE(image.update_pointer(solid_pointer(1, 1, 0, 0, {3, 3, 3, 255})));
  EXPECT_EQ(pixel(image, 3, 4), (Px{original[(4 * 32 + 3) * 4], original[(4 * 32 + 3) * 4 + 1],
                                    original[(4 * 32 + 3) * 4 + 2], original[(4 * 32 + 3) * 4 + 3]}));
}

TEST(SoftwarePointer, BitmapWritesGoUnderThePointer) {
  DecodedImage image = patterned(32, 32);
  ASSERT_TRUE(image.update_pointer(solid_pointer(4, 4, 0, 0, {1, 1, 1, 255})));
  ASSERT_TRUE(image.move_pointer(10, 10));

  // A write that misses the pointer reports only its own rectangle.
  EXPECT_EQ(image.apply_rgb24(std::vector<std::uint8_t>(3, 0x40), R(0, 0, 0, 0), 1, false).value(), R(0, 0, 0, 0));

  // One that overlaps reports the union, keeps the pointer on top and the new pixels under it.
  std::vector<std::uint8_t> red(3 * 4 * 4);
  for (std::size_t i = 0; i < red.size(); i += 3) red[i] = 0xC0;
  EXPECT_EQ(image.apply_rgb24(red, R(8, 8, 11, 11), 4, false).value(), R(8, 8, 13, 13));
  EXPECT_EQ(pixel(image, 11, 11), (Px{1, 1, 1, 255}));
  EXPECT_EQ(pixel(image, 9, 9), (Px{0xC0, 0, 0, 255}));
  ASSERT_TRUE(image.hide_pointer());
  EXPECT_EQ(pixel(image, 11, 11), (Px{0xC0, 0, 0, 255}));
}

TEST(SoftwarePointer, ResetKeepsAShownPointerAtItsPosition) {
  DecodedImage image = patterned(64, 64);
  ASSERT_TRUE(image.update_pointer(solid_pointer(8, 8, 0, 0, {1, 2, 3, 255})));
  ASSERT_TRUE(image.move_pointer(28, 28));
  ASSERT_TRUE(image.reset_preserving_pointer(32, 30));
  EXPECT_EQ(image.width(), 32);
  EXPECT_EQ(image.data().size(), 32u * 30 * 4);
  // Drawn at (28, 28), clipped to the 4 × 2 pixels left inside; everything else is zero.
  for (std::size_t y = 0; y < 30; ++y) {
    for (std::size_t x = 0; x < 32; ++x) {
      const bool under = x >= 28 && y >= 28;
      EXPECT_EQ(pixel(image, x, y), (under ? Px{1, 2, 3, 0} : Px{0, 0, 0, 0})) << x << "," << y;
    }
  }
  ASSERT_TRUE(image.hide_pointer());
  EXPECT_EQ(pixel(image, 28, 28), (Px{0, 0, 0, 0}));
}

}  // namespace
}  // namespace tessel::session
