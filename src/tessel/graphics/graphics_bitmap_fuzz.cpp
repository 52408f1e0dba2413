// Interleaved RLE and planar bitmaps of any size and depth. The first five bytes choose the
// codec (planar, or RLE at 8, 15, 16 or 24 bits per pixel), the width and the height; the rest is
// the bitmap data. One planar decoder serves the whole run, as one serves a session. What decodes
// is also written into 32-bit rows, as the desktop image takes it.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tessel/graphics/pixel_rows.hpp"
#include "tessel/graphics/rdp6/bitmap_stream/decoder.hpp"
#include "tessel/graphics/rle.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessel::graphics;
  static BitmapStreamDecoder planar;
  static std::vector<std::uint8_t> out;
  static std::vector<std::uint8_t> pixels;
  if (size < 5) return 0;
  const std::uint8_t codec = data[0] % 5;
  const std::size_t width = data[1] | (std::size_t{data[2]} << 8);
  const std::size_t height = data[3] | (std::size_t{data[4]} << 8);
  const std::span<const std::uint8_t> bitmap(data + 5, size - 5);
  // Larger images only cost time: the decoders' own size limits sit far above a desktop.
  if (width * height > (std::size_t{1} << 22)) return 0;
  out.clear();
  static constexpr std::size_t kRleDepths[] = {8, 15, 16, 24};
  const auto stride = static_cast<std::ptrdiff_t>(width * 4);
  if (codec == 4) {
    if (!planar.decode_bitmap_stream_to_rgb24(bitmap, out, width, height)) return 0;
    const auto picture = planar.decode_planes(bitmap, width, height);
    if (!picture) __builtin_trap();  // the same stream decoded a moment ago
    pixels.resize(width * height * 4);
    write_planar_rows(*picture, PixelRows{pixels.data(), stride, PixelFormat::BgrA32}, width);
    return 0;
  }
  const auto layout = rle::decompress(bitmap, out, width, height, kRleDepths[codec]);
  if (!layout || *layout == rle::RlePixelFormat::Rgb8) return 0;
  pixels.resize(width * height * 4);
  const std::size_t source_row = out.size() / height;
  for (std::size_t y = 0; y < height; ++y) {
    const std::uint8_t* row = out.data() + y * source_row;
    std::uint8_t* dst = pixels.data() + y * width * 4;
    if (*layout == rle::RlePixelFormat::Bgr24) bgr24_to_row(row, width, dst, PixelFormat::RgbA32);
    if (*layout == rle::RlePixelFormat::Rgb16) rgb16_to_row(row, width, dst, PixelFormat::RgbA32);
    if (*layout == rle::RlePixelFormat::Rgb15) rgb15_to_row(row, width, dst, PixelFormat::RgbA32);
  }
  return 0;
}
