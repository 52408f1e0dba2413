// Splits a fuzzer input into PDUs for one decompression context. The layout is that of the
// fixtures in testdata/, so that they serve as seeds: per PDU a flags byte, a 32-bit little-endian
// length and the compressed bytes, then a length and bytes that are skipped (the original data).
// Lengths running past the end of the input are cut short.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tessel::bulk {

inline std::span<const std::uint8_t> take_fuzz_chunk(std::span<const std::uint8_t>& input) {
  if (input.size() < 4) {
    input = {};
    return {};
  }
  const std::size_t length = std::uint32_t{input[0]} | (std::uint32_t{input[1]} << 8) |
                             (std::uint32_t{input[2]} << 16) | (std::uint32_t{input[3]} << 24);
  input = input.subspan(4);
  const std::span<const std::uint8_t> chunk = input.first(std::min(length, input.size()));
  input = input.subspan(chunk.size());
  return chunk;
}

template <class F>
void for_each_fuzz_pdu(std::span<const std::uint8_t> input, F&& on_pdu) {
  while (!input.empty()) {
    const std::uint8_t flags = input[0];
    input = input.subspan(1);
    const std::span<const std::uint8_t> pdu = take_fuzz_chunk(input);
    take_fuzz_chunk(input);
    on_pdu(flags, pdu);
  }
}

// Reads every byte of a result so that a view outside its buffer shows up under the sanitizer.
inline void consume_fuzz_output(std::span<const std::uint8_t> out) {
  std::uint8_t x = 0;
  for (std::uint8_t b : out) x ^= b;
  volatile std::uint8_t sink = x;
  (void)sink;
}

}  // namespace tessel::bulk
