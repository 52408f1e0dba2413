// ZGFX over a sequence of messages sharing one decompressor. The input is laid out as the
// fixture in testdata/ (per message: a 32-bit little-endian length and the message, then a length
// and bytes that are skipped), so that the fixture seeds the corpus.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tessel/graphics/zgfx/zgfx.hpp"

namespace {

std::span<const std::uint8_t> take(std::span<const std::uint8_t>& input) {
  if (input.size() < 4) {
    input = {};
    return {};
  }
  const std::size_t n = std::uint32_t{input[0]} | std::uint32_t{input[1]} << 8 | std::uint32_t{input[2]} << 16 |
                        std::uint32_t{input[3]} << 24;
  input = input.subspan(4);
  const auto chunk = input.first(std::min(n, input.size()));
  input = input.subspan(chunk.size());
  return chunk;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tessel::graphics::zgfx::kHistorySize;
  // One decompressor for the process (a new 2.5 MB history per input would cost more than the
  // input), brought back to its state at creation before each input by a raw message of zeros that
  // overwrites the whole ring and ends at position 0. Every crash reproduces from its input alone.
  static auto* decompressor = new tessel::graphics::zgfx::Decompressor();
  static const std::vector<std::uint8_t> zeros = [] {
    std::vector<std::uint8_t> raw(2 + 2 * kHistorySize, 0);
    raw[0] = 0xE0;
    raw[1] = 0x04;
    return raw;
  }();
  static std::vector<std::uint8_t> out;  // keeps its capacity between inputs
  out.clear();
  const std::size_t fill = kHistorySize + (kHistorySize - decompressor->history().position()) % kHistorySize;
  (void)decompressor->decompress(std::span(zeros).first(2 + fill), out);
  std::span<const std::uint8_t> input(data, size);
  while (!input.empty()) {
    const auto message = take(input);
    take(input);
    out.clear();
    auto n = decompressor->decompress(message, out);
    if (n && *n != out.size()) __builtin_trap();
  }
  return 0;
}
