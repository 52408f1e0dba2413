// Encoded tiles decoded and drawn into the image the way the fast path does it: the decoders keep
// the stream's bottom-up rows and the image's bitmap paths turn them over, in either byte order.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tessel/graphics/color_conversion.hpp"
#include "tessel/graphics/rdp6/bitmap_stream/decoder.hpp"
#include "tessel/graphics/rle.hpp"
#include "tessel/session/image.hpp"

namespace tessel::session {
namespace {

using V = std::vector<std::uint8_t>;

// A file that cannot be opened raises no error here: the stream iterators meet the end at once and
// the result is empty, so the test has to check for that itself.
V read_graphics_fixture(const std::string& name) {
  std::ifstream file(std::string(ORVEX_TEST_DATA_DIR) + "/../../src/tessel/graphics/testdata/" + name,
                     std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The expected image bytes (red, green, blue, 255 in `format`'s order) of a top-down reference in a
// stream's depth.
V expected_pixels(const V& reference, int bpp, PixelFormat format) {
  const graphics::ChannelLayout l = graphics::channel_layout(format);
  V out;
  // The 32-bit reference also takes 3 bytes per pixel, since it holds no alpha; 15- and 16-bit
  // ones take 2.
  const std::size_t step = bpp == 24 ? 3 : bpp == 32 ? 3 : 2;
  for (std::size_t i = 0; i + step <= reference.size(); i += step) {
    std::array<std::uint8_t, 3> rgb;
    if (bpp == 24) {
      // 24-bit references store blue first, so the bytes are turned round; 32-bit ones already
      // start with red.
      rgb = {reference[i + 2], reference[i + 1], reference[i]};
    } else if (bpp == 32) {
      rgb = {reference[i], reference[i + 1], reference[i + 2]};
    } else {
      // The low byte comes first: 0x00, 0x7C reads as 0x7C00, which is pure red at 15 bits.
      const auto px = static_cast<std::uint16_t>(reference[i] | reference[i + 1] << 8);
      rgb = bpp == 16 ? graphics::rdp_16bit_to_rgb(px) : graphics::rdp_15bit_to_rgb(px);
    }
    // The layout gives each channel's byte position, so one colour serves both image formats.
    std::uint8_t px[4];
    px[l.red] = rgb[0];
    px[l.green] = rgb[1];
    px[l.blue] = rgb[2];
    px[l.alpha] = 255;
    out.insert(out.end(), px, px + 4);
  }
  return out;
}

TEST(DecodedImageFixtures, EncodedTilesLandUpright) {
  const InclusiveRectangle at{{0, 0, 63, 63}};
  V work;
  graphics::BitmapStreamDecoder planar;
  for (const char* tile : {"text", "photo", "ui"}) {
    for (int bpp : {15, 16, 24, 32}) {
      for (PixelFormat format : {PixelFormat::RgbA32, PixelFormat::BgrA32}) {
        SCOPED_TRACE(std::string(tile) + " at " + std::to_string(bpp) + " into " + std::to_string(int(format)));
        auto image = DecodedImage::create(format, 64, 64).value();
        // The buffer is shared by the cases, so it is emptied to keep out bytes of the tile
        // before.
        work.clear();
        SessionResult<InclusiveRectangle> drawn = InclusiveRectangle{};
        V reference;
        if (bpp == 32) {
          reference = read_graphics_fixture(std::string(tile) + "_planar.ref");
          const V stream = read_graphics_fixture(std::string(tile) + "_planar_rle_alpha.bin");
          const auto picture = planar.decode_planes(stream, 64, 64);
          ASSERT_TRUE(picture.has_value());
          // The planes keep the stream's bottom-up order while the reference is top-down, so a
          // missed flip would fail the comparison.
          drawn = image.apply_planar(*picture, at, true);
        } else {
          const std::string name = std::string(tile) + "_rle" + std::to_string(bpp);
          reference = read_graphics_fixture(name + ".ref");
          const auto layout = graphics::rle::decompress(read_graphics_fixture(name + ".bin"), work, 64, 64, bpp);
          ASSERT_TRUE(layout.has_value());
          // The layout the decoder reports, not the depth, chooses the path; anything but Bgr24
          // and Rgb16 takes the 15-bit one.
          drawn = *layout == graphics::rle::RlePixelFormat::Bgr24   ? image.apply_bgr24_bitmap(work, at, 64)
                  : *layout == graphics::rle::RlePixelFormat::Rgb16 ? image.apply_rgb16_bitmap(work, at, 64)
                                                                    : image.apply_rgb15_bitmap(work, at, 64);
        }
        ASSERT_TRUE(drawn.has_value());
        EXPECT_EQ(*drawn, at);
        // The comparison below takes its length from the image, so an empty reference has to stop
        // the test first.
        ASSERT_FALSE(reference.empty());
        EXPECT_TRUE(
            std::equal(image.data().begin(), image.data().end(), expected_pixels(reference, bpp, format).begin()));
      }
    }
  }
}

}  // namespace
}  // namespace tessel::session
