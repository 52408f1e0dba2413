// Interleaved RLE and planar bitmaps of any size and depth. The first five bytes choose the
// codec (planar, or RLE at 8, 15, 16 or 24 bits per pixel), the width and the height; the rest is
// the bitmap data. One planar decoder serves the whole run, as one serves a session.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tessel/graphics/rdp6/bitmap_stream/decoder.hpp"
#include "tessel/graphics/rle.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessel::graphics;
  static BitmapStreamDecoder planar;
  static std::vector<std::uint8_t> out;
  if (size < 5) return 0;
  const std::uint8_t codec = data[0] % 5;
  const std::size_t width = data[1] | (std::size_t{data[2]} << 8);
  const std::size_t height = data[3] | (std::size_t{data[4]} << 8);
  const std::span<const std::uint8_t> bitmap(data + 5, size - 5);
  // Larger images only cost time: the decoders' own size limits sit far above a desktop.
  if (width * height > (std::size_t{1} << 22)) return 0;
  out.clear();
  static constexpr std::size_t kRleDepths[] = {8, 15, 16, 24};
  if (codec == 4) {
    (void)planar.decode_bitmap_stream_to_rgb24(bitmap, out, width, height);
  } else {
    (void)rle::decompress(bitmap, out, width, height, kRleDepths[codec]);
  }
  return 0;
}
