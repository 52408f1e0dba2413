/*
 * Tests the decoder on short hand-written streams, on its error texts and on stored encoded tiles.
 * The table test runs each stream through the general entry point and compares either the whole
 * output or the exact error with its numbers. The tile test decodes 64 by 64 images at three
 * depths and compares them with reference pixels after turning the rows over.
 */
#include "tessel/graphics/rle.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tessel/graphics/test_files.hpp"

namespace tessel::graphics::rle {
namespace {

using Kind = RleError::Kind;
using V = std::vector<std::uint8_t>;

// A case with `error` set must fail with exactly that error, and its `expected` is not looked at.
struct Case {
  const char* name;
  std::size_t bpp;
  std::size_t width;
  std::size_t height;
  V stream;
  V expected;  // the whole output on success
  std::optional<RleError> error;
};

TEST(InterleavedRle, OrdersAndErrors) {
  // In the XOR case 0x63 0x0F fills row one, and 0x23 turns it into 0x0F ^ 0xFF = 0xF0 on row two.
  // Then 0x40 0x02 means 2 + 1 = 3 pixels, and mask 0x05 flips the outer two back to 0x0F. In the
  // 16-bit case after it, 0xD0 0x03 gives four pixels and sets the foreground to 0x000F, so 0x1234
  // becomes 0x123B where the mask has a bit.
  const std::vector<Case> cases = {
      // No inserted pel on the second line: the first line ended between the two runs.
      {"background runs across the first line", 8, 4, 2, {0x04, 0x04}, V(8, 0), {}},
      {"foreground pel after a background run", 8, 8, 1, {0x02, 0x03}, {0, 0, 0xFF, 0, 0, 0, 0, 0}, {}},
      {"special fg/bg 1 on the first line", 8, 8, 1, {0xF9}, {0xFF, 0xFF, 0, 0, 0, 0, 0, 0}, {}},
      {"white at 16 bpp", 16, 1, 1, {0xFD}, {0xFF, 0xFF}, {}},
      {"white at 15 bpp", 15, 1, 1, {0xFD}, {0xFF, 0x7F}, {}},
      {"black at 24 bpp", 24, 2, 1, {0xFD, 0xFE}, {0xFF, 0xFF, 0xFF, 0, 0, 0}, {}},
      {"dithered run", 8, 4, 1, {0xE2, 0x11, 0x22}, {0x11, 0x22, 0x11, 0x22}, {}},
      // Below the first line a foreground run and a fg/bg image XOR the foreground into the row above.
      {"second line XORs the pixel above",
       8,
       3,
       3,
       {0x63, 0x0F, 0x23, 0x40, 0x02, 0x05},
       {0x0F, 0x0F, 0x0F, 0xF0, 0xF0, 0xF0, 0x0F, 0xF0, 0x0F},
       {}},
      {"set foreground then fg/bg image",
       16,
       4,
       2,
       {0x64, 0x34, 0x12, 0xD0, 0x03, 0x0F, 0x00, 0x05},
       {0x34, 0x12, 0x34, 0x12, 0x34, 0x12, 0x34, 0x12, 0x3B, 0x12, 0x34, 0x12, 0x3B, 0x12, 0x34, 0x12},
       {}},
      {"mega-mega colour image", 24, 1, 1, {0xF4, 0x01, 0x00, 1, 2, 3}, {1, 2, 3}, {}},
      {"empty source", 24, 2, 2, {}, V(12, 0), {}},
      {"32 bpp", 32, 1, 1, {0xFD}, {}, RleError{Kind::InvalidBpp, 32}},
      {"zero width", 8, 0, 4, {0xFD}, {}, RleError{Kind::EmptyImage}},
      {"zero height", 8, 4, 0, {0xFD}, {}, RleError{Kind::EmptyImage}},
      {"zero mega-mega length", 8, 4, 4, {0xF0, 0x00, 0x00}, {}, RleError{Kind::UnexpectedZeroLength}},
      {"short mega-mega length", 8, 4, 4, {0xF0, 0x05}, {}, RleError{Kind::NotEnoughBytes, 2, 1}},
      {"missing extra length byte", 8, 4, 4, {0x00}, {}, RleError{Kind::NotEnoughBytes, 1, 0}},
      {"bad order code", 8, 4, 4, {0xA0}, {}, RleError{Kind::BadOrderCode}},
      {"reserved mega-mega code", 8, 4, 4, {0xF5, 0x01, 0x00}, {}, RleError{Kind::BadOrderCode}},
      {"colour image cut short", 16, 4, 1, {0x84, 1, 2, 3}, {}, RleError{Kind::NotEnoughBytes, 8, 3}},
      {"colour run beyond the output", 8, 2, 1, {0x63, 0x07}, {}, RleError{Kind::InvalidImageSize, 2, 3}},
      {"fg/bg chunk beyond the output", 24, 4, 1, {0xF9}, {}, RleError{Kind::InvalidImageSize, 12, 24}},
      // Two sides whose product passes the bound are refused before the output is sized.
      {"image too large", 24, 65535, 65535, {0xFD}, {}, RleError{Kind::ImageTooLarge, 65535, 65535}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new vector for each case: growing it fills it with zeros, which the expected outputs count
    // on for pixels that no order writes.
    V out;
    const auto result = decompress(c.stream, out, c.width, c.height, c.bpp);
    if (c.error) {
      // Stops the test here on an unexpected success, since the next line reads the error.
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.error) << result.error().to_string();
      if (c.error->kind == Kind::InvalidImageSize) {
        // The space check comes before the write, so the sized output is still all zeros.
        EXPECT_EQ(out, V(out.size(), 0));  // nothing written
      }
      if (c.error->kind == Kind::ImageTooLarge) {
        // Capacity rather than size, since it shows that nothing was allocated at all.
        EXPECT_EQ(out.capacity(), 0u);
      }
    } else {
      ASSERT_TRUE(result.has_value()) << result.error().to_string();
      EXPECT_EQ(out, c.expected);
    }
  }
}

TEST(InterleavedRle, ErrorTexts) {
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments;
  // the kinds without numbers do without them.
  EXPECT_EQ((RleError{Kind::InvalidBpp, 32}.to_string()), "invalid bytes per pixel: 32");
  EXPECT_EQ((RleError{Kind::NotEnoughBytes, 2, 1}.to_string()), "not enough bytes: expected 2 bytes, but got 1");
  EXPECT_EQ((RleError{Kind::InvalidImageSize, 2, 3}.to_string()),
            "invalid image size advertised: output buffer can only receive at most 2 additional bytes, but 3 bytes "
            "are required");
  EXPECT_EQ(RleError{Kind::EmptyImage}.to_string(), "height or width is zero");
  EXPECT_EQ(RleError{Kind::UnexpectedZeroLength}.to_string(), "unexpected zero-length");
  EXPECT_EQ(RleError{Kind::BadOrderCode}.to_string(), "bad RLE order code");
}

// Streams of FreeRDP's encoder against what FreeRDP's decoder makes of them. The decoder keeps
// the stream's bottom-up rows; the references are top-down.
TEST(InterleavedRle, MatchesTheReferenceDecoderOnEncodedTiles) {
  for (const char* tile : {"text", "photo", "ui"}) {
    for (auto [bpp, format, pixel_bytes] :
         {std::tuple{15, RlePixelFormat::Rgb15, 2}, std::tuple{16, RlePixelFormat::Rgb16, 2},
          std::tuple{24, RlePixelFormat::Bgr24, 3}}) {
      const std::string name = std::string(tile) + "_rle" + std::to_string(bpp);
      SCOPED_TRACE(name);
      const V stream = testing::read_testdata(name + ".bin");
      const V reference = testing::read_testdata(name + ".ref");
      // An empty stream decodes successfully to a blank image, so it is ruled out before decoding.
      ASSERT_FALSE(stream.empty());
      V out;
      const auto result = decompress(stream, out, 64, 64, static_cast<std::size_t>(bpp));
      ASSERT_TRUE(result.has_value()) << result.error().to_string();
      EXPECT_EQ(*result, format);
      // The row length is in bytes: 128 for the two-byte formats and 192 for 24 bits.
      EXPECT_EQ(testing::flip_rows(out, 64 * static_cast<std::size_t>(pixel_bytes)), reference);
    }
  }
}

}  // namespace
}  // namespace tessel::graphics::rle
