/*
 * Tests the pointer decoder on tiny hand-made masks whose output bytes can be worked out on paper.
 * The tests cover which inputs are refused and with what error, which stored row becomes the top
 * row, how the two masks combine for each render target, and how the update records reach the
 * common decoder. Two helpers build the input with a fixed hotspot and pick a single pixel out of
 * the result.
 */
#include "tessel/graphics/pointer.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tessel::graphics {
namespace {

using V = std::vector<std::uint8_t>;
using Target = PointerRenderTarget;

// The returned input only views the two vectors, so they must live until the decoder has read
// them; a temporary lasts to the end of the full expression.
PointerInput input(std::uint16_t w, std::uint16_t h, std::uint16_t bpp, const V& xor_mask, const V& and_mask) {
  return PointerInput{xor_mask, and_mask, w, h, bpp, 1, 2};
}

// Pixels are four bytes each, rows without padding: (1, 1) of a shape two wide starts at byte 12.
V px(const DecodedPointer& p, std::size_t x, std::size_t y) {
  const auto at = p.bitmap_data.begin() + static_cast<std::ptrdiff_t>((y * p.width + x) * 4);
  return V(at, at + 4);
}

TEST(PointerDecoding, MaskSizesAndDepths) {
  // The zero width wins over mask sizes that would otherwise be refused, and the result has no
  // hotspot.
  EXPECT_EQ(DecodedPointer::decode_pointer(input(0, 5, 24, V(7), V(3)), Target::Host, nullptr).value(),
            DecodedPointer{});

  // 24 bits, 32 × 32: XOR rows of 96 bytes, AND rows of 4 bytes, or no AND mask at all.
  EXPECT_TRUE(DecodedPointer::decode_pointer(input(32, 32, 24, V(3072), V(128)), Target::Host, nullptr).has_value());
  EXPECT_TRUE(DecodedPointer::decode_pointer(input(32, 32, 24, V(3072), {}), Target::Host, nullptr).has_value());

  struct Bad {
    PointerInput in;
    const char* kind;
    // For NotSupportedBpp this holds the refused depth and `actual` is not looked at.
    std::size_t expected;
    std::size_t actual;
  };
  const V x3071(3071), x3072(3072), a127(127), x4(4);
  // The depth of 2 is refused before the mask size matters. The 8-bit shape has the right size, 2
  // rows of 10 bytes, and fails only for want of a palette.
  for (const Bad& b : {Bad{input(32, 32, 24, x3071, {}), "InvalidXorMaskSize", 3072, 3071},
                       Bad{input(32, 32, 24, x3072, a127), "InvalidAndMaskSize", 128, 127},
                       Bad{input(10, 2, 2, x4, {}), "NotSupportedBpp", 2, 0},
                       Bad{input(10, 2, 8, V(20), {}), "NotSupportedBpp", 8, 0}}) {
    const auto r = DecodedPointer::decode_pointer(b.in, Target::Host, nullptr);
    ASSERT_FALSE(r.has_value());
    EXPECT_STREQ(r.error().kind_name(), b.kind);
    // get returns null for alternatives the error does not hold, so just the block that fits the
    // case runs.
    if (const auto* e = r.error().get<PointerError::InvalidXorMaskSize>()) {
      EXPECT_EQ(e->expected, b.expected);
    }
    if (const auto* e = r.error().get<PointerError::InvalidAndMaskSize>()) {
      EXPECT_EQ(e->actual, b.actual);
    }
    if (const auto* e = r.error().get<PointerError::NotSupportedBpp>()) {
      EXPECT_EQ(e->bpp, b.expected);
    }
  }
}

TEST(PointerDecoding, RowOrderByDepth) {
  // 1 bit, 10 × 2: rows of 2 bytes, taken top-down. Row 0 has only its first pixel set.
  const auto mono =
      DecodedPointer::decode_pointer(input(10, 2, 1, V{0x80, 0x00, 0x00, 0x00}, {}), Target::Host, nullptr);
  ASSERT_TRUE(mono.has_value());
  EXPECT_EQ(px(*mono, 0, 0), (V{0xFF, 0xFF, 0xFF, 0xFF}));
  // This pixel is the first of stored row 1, whose bits are clear; a bottom-up reading would have
  // swapped it with the white one.
  EXPECT_EQ(px(*mono, 0, 1), (V{0, 0, 0, 0xFF}));
  EXPECT_EQ(mono->hotspot_x, 1);
  EXPECT_EQ(mono->hotspot_y, 2);

  // 24 bits, 10 × 2: rows of 30 bytes, taken bottom-up; pixels are blue, green, red.
  V colour(60, 0);
  // Bytes 0 and 2 are the blue and red of the first stored pixel, so they should come out swapped,
  // at y = 1.
  colour[0] = 0x11;  // first stored row: the bottom row
  colour[2] = 0x33;
  const auto c24 = DecodedPointer::decode_pointer(input(10, 2, 24, colour, {}), Target::Host, nullptr);
  ASSERT_TRUE(c24.has_value());
  EXPECT_EQ(px(*c24, 0, 1), (V{0x33, 0, 0x11, 0xFF}));
  EXPECT_EQ(px(*c24, 0, 0), (V{0, 0, 0, 0xFF}));

  // 16 and 8 bits (8 through the palette), 1 × 1 rows padded to 2 bytes.
  EXPECT_EQ(DecodedPointer::decode_pointer(input(1, 1, 16, V{0x00, 0xF8}, {}), Target::Host, nullptr)->bitmap_data,
            (V{0xFF, 0, 0, 0xFF}));
  PaletteEntries palette{};
  // Only the red byte of entry 9 is set, so the colour appears just where index 9 is looked up.
  palette[3 * 9] = 0xA6;
  EXPECT_EQ(DecodedPointer::decode_pointer(input(1, 1, 8, V{9, 0}, {}), Target::Host, &palette)->bitmap_data,
            (V{0xA6, 0, 0, 0xFF}));
  // The high half of 0x90 is the left pixel, entry 9; the low half picks entry 0, which is opaque
  // black.
  EXPECT_EQ(DecodedPointer::decode_pointer(input(2, 1, 4, V{0x90, 0}, {}), Target::Host, &palette)->bitmap_data,
            (V{0xA6, 0, 0, 0xFF, 0, 0, 0, 0xFF}));
}

TEST(PointerDecoding, AndMaskTransparencyAndInversion) {
  // 1 bit, 2 × 2: XOR white on the first column, AND set everywhere.
  const V xor_mask = {0x80, 0x00, 0x80, 0x00};
  // 0xC0 sets the top two bits, one for each column.
  const V and_mask = {0xC0, 0x00, 0xC0, 0x00};
  const auto sw = DecodedPointer::decode_pointer(input(2, 2, 1, xor_mask, and_mask), Target::Software, nullptr);
  ASSERT_TRUE(sw.has_value());
  EXPECT_EQ(px(*sw, 0, 0), (V{0xFF, 0xFF, 0xFF, 0x00}));  // invert
  EXPECT_EQ(px(*sw, 1, 0), (V{0, 0, 0, 0}));              // transparent

  const auto host = DecodedPointer::decode_pointer(input(2, 2, 1, xor_mask, and_mask), Target::Host, nullptr);
  ASSERT_TRUE(host.has_value());
  EXPECT_EQ(px(*host, 0, 0), (V{0xFF, 0xFF, 0xFF, 0xFF}));  // checkerboard, white where row + column is even
  // Row 1 plus column 0 is odd, so the checkerboard turns black here.
  EXPECT_EQ(px(*host, 0, 1), (V{0, 0, 0, 0xFF}));
  // Column 1 has a clear XOR bit, and black under a set AND bit is transparent for the host too.
  EXPECT_EQ(px(*host, 1, 1), (V{0, 0, 0, 0}));

  // 32-bit pixels with partial alpha come weighted by alpha for the software layer only.
  const V argb = {0xFF, 0x00, 0xFF, 0x80, 0x00, 0x00, 0xFF, 0x00};  // blue, green, red, alpha
  // At alpha 0x80, 0xFF becomes (255 * 128 + 127) / 255 = 128, and the second pixel, with alpha 0,
  // loses its red entirely.
  EXPECT_EQ(DecodedPointer::decode_pointer(input(2, 1, 32, argb, {}), Target::Software, nullptr)->bitmap_data,
            (V{0x80, 0x00, 0x80, 0x80, 0, 0, 0, 0}));
  // The host keeps the stored colours, even the red under alpha 0.
  EXPECT_EQ(DecodedPointer::decode_pointer(input(2, 1, 32, argb, {}), Target::Host, nullptr)->bitmap_data,
            (V{0xFF, 0x00, 0xFF, 0x80, 0xFF, 0, 0, 0}));
}

TEST(PointerDecoding, FromPointerUpdateRecords) {
  pdu::ColorPointerAttribute colour;
  colour.hot_spot = {3, 4};
  colour.width = 1;
  colour.height = 1;
  // One 24-bit pixel takes three bytes, and the fourth pads the row to a 16-bit boundary.
  const V xor_mask = {1, 2, 3, 0};
  colour.xor_mask = xor_mask;
  const auto decoded = DecodedPointer::decode_color_pointer_attribute(colour, Target::Host);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->bitmap_data, (V{3, 2, 1, 0xFF}));
  EXPECT_EQ(decoded->hotspot_x, 3);

  const V index_mask = {9, 0};
  pdu::ColorPointerAttribute indexed = colour;
  // Two bytes are the right size for one 8-bit pixel, so the error below comes from the null
  // palette and not from the mask.
  indexed.xor_mask = index_mask;
  const auto no_palette =
      DecodedPointer::decode_pointer_attribute_with_palette(pdu::PointerAttribute{8, indexed}, Target::Host, nullptr);
  ASSERT_FALSE(no_palette.has_value());
  EXPECT_EQ(no_palette.error().to_string(), "pointer XOR mask of 8 bits per pixel is not supported");

  // The same four bytes are now one 32-bit pixel, so the zero that was padding above becomes its
  // alpha.
  pdu::LargePointerAttribute large{32, 0, {0, 0}, 1, 1, xor_mask, {}};
  EXPECT_EQ(DecodedPointer::decode_large_pointer_attribute_with_palette(large, Target::Host, nullptr)->bitmap_data,
            (V{3, 2, 1, 0}));
}

}  // namespace
}  // namespace tessel::graphics
