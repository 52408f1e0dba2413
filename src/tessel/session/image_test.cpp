#include "tessel/session/image.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "tessel/session/palette.hpp"

namespace tessel::session {
namespace {

using graphics::Region;
using Px = std::array<std::uint8_t, 4>;

InclusiveRectangle R(std::uint16_t l, std::uint16_t t, std::uint16_t r, std::uint16_t b) {
  return InclusiveRectangle{{l, t, r, b}};
}

DecodedImage make(std::uint16_t w, std::uint16_t h, PixelFormat format = PixelFormat::RgbA32) {
  auto image = DecodedImage::create(format, w, h);
  EXPECT_TRUE(image.has_value());
  return std::move(image).value();
}

Px pixel(const DecodedImage& image, std::size_t x, std::size_t y) {
  const auto* p = image.data().data() + (y * image.width() + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

TEST(DecodedImage, CreateAndResetRefuseSizesBeyondTheSurfaceBound) {
  auto ok = DecodedImage::create(PixelFormat::RgbA32, 32766, 2);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->data().size(), 32766u * 2 * 4);

  for (auto [w, h] : {std::pair<std::uint16_t, std::uint16_t>{32767, 1}, {1, 32767}, {8193, 8192}}) {
    auto image = DecodedImage::create(PixelFormat::RgbA32, w, h);
    ASSERT_FALSE(image.has_value()) << w << "x" << h;
    EXPECT_EQ(image.error().to_string(), "[allocate graphics framebuffer] custom error");
  }

  DecodedImage image = make(4, 4);
  ASSERT_TRUE(image.apply_rgb24(std::vector<std::uint8_t>(3, 9), R(0, 0, 0, 0), 1, false));
  auto reset = image.reset_preserving_pointer(40000, 4);
  ASSERT_FALSE(reset.has_value());
  EXPECT_EQ(reset.error().to_string(), "[allocate reset graphics framebuffer] custom error");
  EXPECT_EQ(image.width(), 4);  // left as it was
  EXPECT_EQ(pixel(image, 0, 0), (Px{9, 9, 9, 255}));
}

TEST(DecodedImage, DestinationMustLieInsideTheImage) {
  DecodedImage image = make(4, 3);
  const std::vector<std::uint8_t> one_px(3, 7);
  EXPECT_EQ(image.apply_rgb24(one_px, R(3, 2, 3, 2), 1, false).value(), R(3, 2, 3, 2));
  for (const auto& bad : {R(4, 0, 4, 0), R(0, 3, 0, 3), R(2, 0, 1, 0), R(0, 2, 0, 1)}) {
    EXPECT_EQ(image.apply_rgb24(one_px, bad, 1, false).value(), InclusiveRectangle{}) << bad.debug();
  }
}

TEST(DecodedImage, SourceLengthMustMatchExactly) {
  DecodedImage image = make(4, 4);
  for (std::size_t len : {11u, 13u}) {
    auto out = image.apply_bgr24_bitmap(std::vector<std::uint8_t>(len, 1), R(0, 0, 1, 1), 2);
    ASSERT_FALSE(out.has_value());
    EXPECT_TRUE(out.error().kind().is<SessionErrorKind::InvalidBitmapSourceLength>());
    EXPECT_EQ(out.error().to_string(), "[ApplyBitmap] invalid bitmap source length");
  }
  EXPECT_EQ(pixel(image, 0, 0), (Px{0, 0, 0, 0}));  // nothing written
}

TEST(DecodedImage, BitmapRowOrderAndChannelPlacement) {
  // Source rows: A B, then C D. Bottom-up sources land as C D on top.
  const std::vector<std::uint8_t> bgr = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  DecodedImage image = make(2, 2);
  EXPECT_EQ(image.apply_bgr24_bitmap(bgr, R(0, 0, 1, 1), 2).value(), R(0, 0, 1, 1));
  EXPECT_EQ(pixel(image, 0, 0), (Px{9, 8, 7, 255}));  // C
  EXPECT_EQ(pixel(image, 1, 1), (Px{6, 5, 4, 255}));  // B

  ASSERT_TRUE(image.apply_rgb24(bgr, R(0, 0, 1, 1), 2, false));
  EXPECT_EQ(pixel(image, 0, 0), (Px{1, 2, 3, 255}));  // A on top
  ASSERT_TRUE(image.apply_rgb24(bgr, R(0, 0, 1, 1), 2, true));
  EXPECT_EQ(pixel(image, 0, 0), (Px{7, 8, 9, 255}));

  // Channels go to the image format's byte positions, alpha written in X layouts too.
  DecodedImage bgrx = make(2, 2, PixelFormat::BgrX32);
  ASSERT_TRUE(bgrx.apply_rgba32(std::vector<std::uint8_t>{1, 2, 3, 4}, R(1, 1, 1, 1), false));
  EXPECT_EQ(pixel(bgrx, 1, 1), (Px{3, 2, 1, 4}));
}

TEST(DecodedImage, WiderSourceRowsAreCutAndNarrowOnesLeaveTheRest) {
  DecodedImage image = make(3, 1);
  // Source 3 pixels wide into a 2-pixel rectangle: the third source pixel is ignored.
  ASSERT_TRUE(image.apply_rgb24(std::vector<std::uint8_t>{1, 1, 1, 2, 2, 2, 3, 3, 3}, R(0, 0, 1, 0), 3, false));
  EXPECT_EQ(pixel(image, 1, 0), (Px{2, 2, 2, 255}));
  EXPECT_EQ(pixel(image, 2, 0), (Px{0, 0, 0, 0}));
  // Source 1 pixel wide into a 3-pixel rectangle: the rest of the row keeps its pixels.
  ASSERT_TRUE(image.apply_rgb24(std::vector<std::uint8_t>{5, 5, 5}, R(0, 0, 2, 0), 1, false));
  EXPECT_EQ(pixel(image, 0, 0), (Px{5, 5, 5, 255}));
  EXPECT_EQ(pixel(image, 1, 0), (Px{2, 2, 2, 255}));
}

TEST(DecodedImage, PixelConversionsOfEveryBitmapPath) {
  DecodedImage image = make(1, 1);
  const auto at = R(0, 0, 0, 0);
  ASSERT_TRUE(image.apply_rgb15_bitmap(std::vector<std::uint8_t>{0x00, 0x7C}, at, 1));
  EXPECT_EQ(pixel(image, 0, 0), (Px{255, 0, 0, 255}));
  ASSERT_TRUE(image.apply_rgb16_bitmap(std::vector<std::uint8_t>{0xE0, 0x07}, at, 1));
  EXPECT_EQ(pixel(image, 0, 0), (Px{0, 255, 0, 255}));
  ASSERT_TRUE(image.apply_rgb8_with_palette(std::vector<std::uint8_t>{9}, at, Palette().entries(), 1));
  EXPECT_EQ(pixel(image, 0, 0), (Px{0xA6, 0xCA, 0xF0, 255}));
  // Blue, green, red, filler: red from byte 2, blue from byte 0, alpha 255.
  ASSERT_TRUE(image.apply_rgb32_bitmap(std::vector<std::uint8_t>{1, 2, 3, 4}, PixelFormat::BgrX32, at, 1));
  EXPECT_EQ(pixel(image, 0, 0), (Px{3, 2, 1, 255}));
  // The image's own format is copied as it is.
  ASSERT_TRUE(image.apply_rgb32_bitmap(std::vector<std::uint8_t>{1, 2, 3, 4}, PixelFormat::RgbA32, at, 1));
  EXPECT_EQ(pixel(image, 0, 0), (Px{1, 2, 3, 4}));
}

std::vector<std::uint8_t> tile_of(Px color) {
  std::vector<std::uint8_t> tile(kTileStride * kTileSize);
  for (std::size_t i = 0; i < tile.size(); i += 4) std::copy(color.begin(), color.end(), tile.begin() + i);
  return tile;
}

TEST(DecodedImage, TileIsClippedByTheRegion) {
  DecodedImage image = make(128, 64);
  Region clip;
  clip.union_rectangle(R(60, 10, 70, 11));
  clip.union_rectangle(R(100, 20, 101, 20));
  std::vector<std::uint8_t> tile = tile_of({0, 0, 0, 0});
  tile[(11 * 64 + 4) * 4] = 0xEE;  // tile pixel (4, 11) lands on image (68, 11)
  tile[(11 * 64 + 4) * 4 + 2] = 0x11;

  // The tile at x 64 covers only part of the first rectangle and all of the second.
  const auto changed = image.apply_tile(tile, PixelFormat::BgrA32, clip, R(64, 0, 127, 63));
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(*changed, R(60, 10, 101, 20));
  EXPECT_EQ(pixel(image, 68, 11), (Px{0x11, 0, 0xEE, 0}));
  EXPECT_EQ(pixel(image, 63, 10), (Px{0, 0, 0, 0}));   // outside the tile
  EXPECT_EQ(pixel(image, 101, 20), (Px{0, 0, 0, 0}));  // inside: written with the tile's zero pixel

  // A region that misses the tile writes nothing and still reports its extents.
  const auto before = std::vector<std::uint8_t>(image.data().begin(), image.data().end());
  Region far;
  far.union_rectangle(R(0, 0, 3, 3));
  EXPECT_EQ(image.apply_tile(tile_of({9, 9, 9, 9}), PixelFormat::RgbA32, far, R(64, 0, 127, 63)).value(),
            R(0, 0, 3, 3));
  EXPECT_TRUE(std::equal(before.begin(), before.end(), image.data().begin()));

  // A region outside the image skips the tile.
  Region outside;
  outside.union_rectangle(R(120, 60, 128, 63));
  EXPECT_EQ(image.apply_tile(tile, PixelFormat::RgbA32, outside, R(64, 0, 127, 63)).value(), InclusiveRectangle{});
}

TEST(DecodedImage, TileLandsRightInImagesWiderThanA16BitStride) {
  // 20000 pixels make a stride of 80000 bytes, which a 16-bit stride would wrap.
  DecodedImage image = make(20000, 65);
  Region clip;
  clip.union_rectangle(R(19900, 0, 19999, 64));
  ASSERT_TRUE(image.apply_tile(tile_of({1, 2, 3, 4}), PixelFormat::RgbA32, clip, R(19936, 1, 19999, 64)));
  EXPECT_EQ(pixel(image, 19936, 1), (Px{1, 2, 3, 4}));
  EXPECT_EQ(pixel(image, 19999, 64), (Px{1, 2, 3, 4}));
  EXPECT_EQ(pixel(image, 19935, 1), (Px{0, 0, 0, 0}));
  EXPECT_EQ(pixel(image, 19936, 0), (Px{0, 0, 0, 0}));
}

TEST(DecodedImage, TileCopyFailureIsReported) {
  DecodedImage image = make(128, 128);
  Region clip;
  clip.union_rectangle(R(0, 0, 127, 127));
  // A tile rectangle larger than 64 × 64 runs past the tile's bytes.
  const auto out = image.apply_tile(tile_of({1, 1, 1, 1}), PixelFormat::BgrA32, clip, R(0, 0, 127, 127));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(error::report(out.error()),
            "[copy_to] custom error, caused by: input buffer is not large enough (this is a bug)");
}

}  // namespace
}  // namespace tessel::session
