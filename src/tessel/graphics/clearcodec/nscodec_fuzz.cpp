// NSCodec streams. Each input is decoded as a whole stream for the sizes of the fixture pictures
// (64 × 64 and 37 × 21), and for a size taken from the header's reserved bytes, which the decoder
// ignores: 1 to 256 pixels a side.
#include <cstddef>
#include <cstdint>
#include <span>

#include "tessel/graphics/clearcodec/nscodec.hpp"

namespace {

void consume(std::span<const std::uint8_t> out) {
  std::uint8_t x = 0;
  for (std::uint8_t b : out) x ^= b;
  volatile std::uint8_t sink = x;
  (void)sink;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace nscodec = tessel::graphics::clearcodec::nscodec;
  const std::span<const std::uint8_t> input(data, size);
  std::uint16_t sizes[3][2] = {{64, 64}, {37, 21}, {1, 1}};
  if (size >= nscodec::kHeaderSize) {
    sizes[2][0] = static_cast<std::uint16_t>(data[18] + 1);
    sizes[2][1] = static_cast<std::uint16_t>(data[19] + 1);
  }
  for (const auto& [width, height] : sizes) {
    auto out = nscodec::decode(input, width, height);
    if (out) consume(*out);
  }
  return 0;
}
