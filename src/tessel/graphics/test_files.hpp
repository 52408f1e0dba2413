// Reading the library's test fixtures.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tessel::graphics::testing {

// Loads fixtures as raw bytes and reverses the row order of images; a file that cannot be opened
// yields an empty vector, just as an empty file does.
inline std::vector<std::uint8_t> read_testdata(const std::string& name) {
  std::ifstream file(std::string(TESSEL_TESTDATA_DIR) + "/" + name, std::ios::binary);
  if (!file) return {};
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The rows of an image in the opposite order.
inline std::vector<std::uint8_t> flip_rows(const std::vector<std::uint8_t>& pixels, std::size_t row_bytes) {
  std::vector<std::uint8_t> out;
  out.reserve(pixels.size());
  // The division drops a partial last row, and `row_bytes` must not be zero.
  for (std::size_t row = pixels.size() / row_bytes; row-- > 0;)
    out.insert(out.end(), pixels.begin() + static_cast<std::ptrdiff_t>(row * row_bytes),
               pixels.begin() + static_cast<std::ptrdiff_t>((row + 1) * row_bytes));
  return out;
}

}  // namespace tessel::graphics::testing
