// The graphics library's fixture files, read by the benchmarks; a missing file ends the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

inline std::vector<std::uint8_t> read_fixture(const std::string& name) {
  std::ifstream file(std::string(ORVEX_SOURCE_DIR) + "/src/tessel/graphics/testdata/" + name, std::ios::binary);
  if (!file) {
    std::fprintf(stderr, "missing fixture %s\n", name.c_str());
    std::abort();
  }
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// One 64 × 64 tile of the office desktop the graphics benchmarks draw: a text window (tiles 2–13
// across, 3–14 down) over interface areas, from the fixture pictures `ui` and `text` (24-bit RGB,
// 64 pixels a row). `out` gets the tile's `w` × `h` pixels as B, G, R, 0xFF.
inline void office_tile(const std::vector<std::uint8_t>& ui, const std::vector<std::uint8_t>& text, std::size_t x,
                        std::size_t y, std::size_t w, std::size_t h, std::vector<std::uint8_t>& out) {
  constexpr std::size_t kTile = 64;
  const bool text_window = x / kTile >= 2 && x / kTile < 14 && y / kTile >= 3 && y / kTile < 15;
  const std::vector<std::uint8_t>& picture = text_window ? text : ui;
  out.clear();
  for (std::size_t j = 0; j < h; ++j) {
    for (std::size_t i = 0; i < w; ++i) {
      const std::uint8_t* rgb = &picture[(j * kTile + i) * 3];
      out.insert(out.end(), {rgb[2], rgb[1], rgb[0], 0xFF});
    }
  }
}
