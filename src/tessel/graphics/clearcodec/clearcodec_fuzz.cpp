// ClearCodec bitmaps through one decoder that lives across inputs, as a graphics channel keeps it,
// so that the caches carry state from one input to the next. An input is a sequence of bitmaps,
// each a 16-bit width, a 16-bit height, a 32-bit length and that many bytes (little-endian; a
// length past the end is cut short; its top bit set draws the bitmap in place in a larger image,
// whose rows are one pixel longer and whose last row ends where the buffer does). Sizes above a
// million pixels are folded below 1024 a side, which keeps 8193 × 1 and the like.
// Seeds: tests/data/fuzz/clearcodec_fuzz
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tessel/graphics/clearcodec/clearcodec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static tessel::graphics::clearcodec::ClearCodecDecoder decoder;
  static std::vector<std::uint8_t> out;
  static std::vector<std::uint8_t> image;
  std::span<const std::uint8_t> input(data, size);
  while (input.size() >= 8) {
    auto width = static_cast<std::uint16_t>(input[0] | input[1] << 8);
    auto height = static_cast<std::uint16_t>(input[2] | input[3] << 8);
    const std::uint32_t field = std::uint32_t{input[4]} | std::uint32_t{input[5]} << 8 | std::uint32_t{input[6]} << 16 |
                                std::uint32_t{input[7]} << 24;
    const std::size_t length = field & 0x7FFFFFFF;
    const bool in_place = (field & 0x80000000) != 0;
    input = input.subspan(8);
    const std::span<const std::uint8_t> bitmap = input.first(std::min(length, input.size()));
    input = input.subspan(bitmap.size());
    if (std::size_t{width} * height > (std::size_t{1} << 20)) {
      width %= 1024;
      height %= 1024;
    }
    // The bitmap is copied into a buffer of its own size, so that a read past it shows up.
    const std::vector<std::uint8_t> copy(bitmap.begin(), bitmap.end());
    if (in_place && width > 0 && height > 0) {
      const std::size_t stride = 4 * (std::size_t{width} + 1);
      image.assign((std::size_t{height} - 1) * stride + 4 * std::size_t{width}, 0);
      (void)decoder.decode_to(copy, width, height, image.data(), stride);
      continue;
    }
    if (decoder.decode_into(copy, width, height, out)) {
      std::uint8_t x = 0;
      for (std::uint8_t b : out) x ^= b;
      volatile std::uint8_t sink = x;
      (void)sink;
    }
  }
  return 0;
}
