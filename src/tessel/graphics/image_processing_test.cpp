/*
 * Tests reading, copying and widening of pixels on small buffers with known bytes. The copy tests
 * cover both the whole-row path and the converting path, window offsets and buffers that are too
 * short.
 */
#include "tessel/graphics/image_processing.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "tessel/graphics/color_conversion.hpp"

namespace tessel::graphics {
namespace {

using pdu::InclusiveRectangle;
using Bytes4 = std::array<std::uint8_t, 4>;

TEST(PixelFormat, ReadColorFollowsTheLayout) {
  // Four distinct bytes, so a channel taken from the wrong position changes the result.
  const Bytes4 px = {0x10, 0x20, 0x30, 0x40};
  struct Case {
    PixelFormat format;
    Color expected;
  };
  for (const Case& c :
       {Case{PixelFormat::XRgb32, {0x20, 0x30, 0x40, 255}}, Case{PixelFormat::ARgb32, {0x20, 0x30, 0x40, 0x10}},
        Case{PixelFormat::XBgr32, {0x40, 0x30, 0x20, 255}}, Case{PixelFormat::ABgr32, {0x40, 0x30, 0x20, 0x10}},
        Case{PixelFormat::RgbX32, {0x10, 0x20, 0x30, 255}}, Case{PixelFormat::RgbA32, {0x10, 0x20, 0x30, 0x40}},
        Case{PixelFormat::BgrX32, {0x30, 0x20, 0x10, 255}}, Case{PixelFormat::BgrA32, {0x30, 0x20, 0x10, 0x40}}}) {
    SCOPED_TRACE(to_string(c.format));
    EXPECT_EQ(read_color(c.format, px).value(), c.expected);
  }
  // Three bytes would hold every colour channel of some layouts, but a read needs the full four.
  const auto short_read = read_color(PixelFormat::XRgb32, std::span(px).first(3));
  ASSERT_FALSE(short_read.has_value());
  EXPECT_STREQ(short_read.error().message, "input buffer is not large enough (this is a bug)");

  EXPECT_EQ(pixel_format_from_code(0x20038888), PixelFormat::RgbA32);
  EXPECT_EQ(pixel_format_from_code(0x20038889), std::nullopt);
  // This code lies exactly one 0x8000 step past the last format, so only the upper bound rejects
  // it; the code before it fails the spacing test.
  EXPECT_EQ(pixel_format_from_code(0x20050888), std::nullopt);
}

TEST(ImageRegion, CopyConvertsOrCopiesRowsUnchanged) {
  const std::vector<std::uint8_t> src = {1, 2, 3, 4, 5, 6, 7, 8};  // two pixels in one row
  std::vector<std::uint8_t> dst(8, 0);
  // The right and bottom edges are inclusive, so this is two pixels wide and one high.
  const InclusiveRectangle row{{0, 0, 1, 0}};

  // X and A of one channel order share a layout: bytes go across unchanged, filler included.
  ASSERT_TRUE((ImageRegion{src, row, 8, PixelFormat::RgbX32}.copy_to({dst, row, 8, PixelFormat::RgbA32})));
  EXPECT_EQ(dst, src);

  // Blue-first to red-first swaps red and blue and keeps alpha.
  ASSERT_TRUE((ImageRegion{src, row, 8, PixelFormat::BgrA32}.copy_to({dst, row, 8, PixelFormat::RgbA32})));
  EXPECT_EQ(dst, (std::vector<std::uint8_t>{3, 2, 1, 4, 7, 6, 5, 8}));

  // An X source gives alpha 255.
  ASSERT_TRUE((ImageRegion{src, row, 8, PixelFormat::BgrX32}.copy_to({dst, row, 8, PixelFormat::RgbA32})));
  // Every byte of dst is rewritten by each copy, so values left by the previous check cannot
  // influence this one.
  EXPECT_EQ(dst, (std::vector<std::uint8_t>{3, 2, 1, 255, 7, 6, 5, 255}));
}

TEST(ImageRegion, CopyUsesTheSmallerSizeAndRefusesShortBuffers) {
  // A 3 × 2 source into a 2 × 2 window at (1, 1) of a 4 × 3 destination: only 2 × 2 pixels move.
  std::vector<std::uint8_t> src(3 * 2 * 4);
  // Each byte is its index plus one, so an expected value tells which source byte it came from.
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>(i + 1);
  std::vector<std::uint8_t> dst(4 * 3 * 4, 0);
  ASSERT_TRUE((ImageRegion{src, {{0, 0, 2, 1}}, 12, PixelFormat::RgbA32}.copy_to(
      {dst, {{1, 1, 2, 2}}, 16, PixelFormat::RgbA32})));
  // Row 1 starts at 16 and column 1 adds 4, so the first source byte lands at 20.
  EXPECT_EQ(dst[16 + 4], 1);
  EXPECT_EQ(dst[16 + 8 + 3], 8);
  EXPECT_EQ(dst[16 + 12], 0);  // the third source column is not copied
  // The second source row starts at byte 12, whose value is 13, and lands in destination row 2.
  EXPECT_EQ(dst[32 + 4], 13);

  std::vector<std::uint8_t> small(4);
  // RgbA32 takes the whole-row path and BgrA32 the converting one. The 4-byte buffer holds a
  // single pixel, so the first fails on its first row and the second on its second pixel.
  for (PixelFormat to : {PixelFormat::RgbA32, PixelFormat::BgrA32}) {
    auto out = ImageRegion{src, {{0, 0, 2, 1}}, 12, PixelFormat::RgbA32}.copy_to({small, {{0, 0, 2, 1}}, 12, to});
    ASSERT_FALSE(out.has_value());
    EXPECT_STREQ(out.error().message, "output buffer is not large enough (this is a bug)");
    out = ImageRegion{small, {{0, 0, 2, 1}}, 12, PixelFormat::RgbA32}.copy_to({dst, {{0, 0, 2, 1}}, 16, to});
    ASSERT_FALSE(out.has_value());
    EXPECT_STREQ(out.error().message, "input buffer is not large enough (this is a bug)");
  }
}

TEST(ColorConversion, WidensHighColourChannels) {
  // All bits set gives each field its maximum: (31 * 527 + 23) >> 6 and (63 * 259 + 33) >> 6 are
  // both 255.
  EXPECT_EQ(rdp_16bit_to_rgb(0xFFFF), (std::array<std::uint8_t, 3>{0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(rdp_15bit_to_rgb(0x7C00), (std::array<std::uint8_t, 3>{0xFF, 0x00, 0x00}));
  // Sets only bits 5-10, the six-bit green field, so any overlap with red or blue would show as a
  // nonzero channel.
  EXPECT_EQ(rdp_16bit_to_rgb(0x07E0), (std::array<std::uint8_t, 3>{0x00, 0xFF, 0x00}));
}

}  // namespace
}  // namespace tessel::graphics
