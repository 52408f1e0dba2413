// Progressive RemoteFX bitmaps through one decoder kept across inputs, so that later inputs meet
// the tile states, references and frames that earlier ones left. Each input opens with six bytes:
// an operation before the decode (begin or end a frame, delete a context or a surface), the surface
// and codec context ids (two values each), and the surface width and height; the bitmap follows.
// Seeds: src/tessel/graphics/testdata/fuzz/progressive
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>

#include "tessel/graphics/progressive.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tessel::graphics::progressive::ProgressiveDecoder;
  static ProgressiveDecoder decoder(std::size_t{256} << 20);
  if (size < 6) return 0;
  const std::uint8_t op = data[0];
  const std::uint16_t surface = data[1] & 1;
  const std::uint32_t context = (data[1] >> 1) & 1;
  // Mostly sizes up to 4095; with bit 3 of the operation, any 16-bit size.
  const std::uint16_t mask = (op & 0x08) != 0 ? 0xFFFF : 0x0FFF;
  const auto width = static_cast<std::uint16_t>((data[2] | data[3] << 8) & mask);
  const auto height = static_cast<std::uint16_t>((data[4] | data[5] << 8) & mask);
  switch (op & 0x07) {
    case 1:
      decoder.begin_frame();
      break;
    case 2:
      decoder.end_frame();
      break;
    case 3:
      decoder.delete_context(surface, context);
      break;
    case 4:
      decoder.delete_surface(surface);
      break;
    default:
      break;
  }
  // With bit 4 of the operation, tiles are drawn on a surface of just the size given (up to a
  // megapixel), so that a write outside it is caught.
  std::unique_ptr<std::uint8_t[]> pixels;
  std::optional<tessel::graphics::progressive::DrawSurface> target;
  if ((op & 0x10) != 0 && std::size_t{width} * height <= std::size_t{1} << 20) {
    pixels = std::make_unique_for_overwrite<std::uint8_t[]>(std::max<std::size_t>(1, std::size_t{width} * height * 4));
    target = tessel::graphics::progressive::DrawSurface{pixels.get(), std::size_t{width} * 4};
  }
  auto tiles = decoder.decode_bitmap(surface, context, width, height, {data + 6, size - 6}, target);
  if (!tiles) return 0;
  unsigned sum = 0;
  for (const auto& tile : *tiles) {
    for (const auto& r : tile.update_rects) {
      // Every rectangle lies inside the surface and inside its tile.
      if (r.left >= r.right || r.top >= r.bottom || r.right > width || r.bottom > height || r.left < 64u * tile.x_idx ||
          r.right > 64u * tile.x_idx + 64 || r.top < 64u * tile.y_idx || r.bottom > 64u * tile.y_idx + 64) {
        std::abort();
      }
    }
    sum += tile.pixels[0] + tile.pixels[16383];
  }
  volatile unsigned sink = sum;
  (void)sink;
  return 0;
}
