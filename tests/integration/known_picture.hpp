// The picture the shadow-server tests paint on the shared display: flat areas, edges off the
// 64-pixel grid and a band of many colours, so that each codec's lossless paths and its runs are
// exercised. The second picture moves every area and changes every colour, so that a stale frame
// cannot pass for it. Described here once, for the X painter and for the tests that replay a
// recorded session without a display.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace tessel::live {

// 0x00RRGGBB pixels, rows top-down.
struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint32_t> pixels;

  std::uint32_t at(std::uint32_t x, std::uint32_t y) const { return pixels[std::size_t{y} * width + x]; }
};

struct KnownArea {
  std::uint32_t rgb;
  int x, y;
  unsigned width, height;
};

// Filled in order, each over the ones before.
inline std::vector<KnownArea> known_areas(unsigned width, unsigned height, bool second) {
  const int shift = second ? 150 : 0;
  return {
      {second ? 0xd0a030u : 0x1060c0u, 0, 0, width, height},
      {second ? 0x3040e0u : 0xe03020u, 37 + shift, 41, 200, 150},
      {second ? 0x801080u : 0x20c040u, 301 + shift, 97, 123, 311},
      {0xffffffu, 517 - shift, 13, 77, 77},
      {0x000000u, 530 - shift, 26, 51, 51},
      {second ? 0x00a0a0u : 0xf0d000u, 700 - shift, 500 - shift, 250, 200},
  };
}

// Painted last: one column's colour apart from the next.
struct KnownBand {
  unsigned x, y, width, height;
  bool second;
  std::uint32_t at(unsigned bx, unsigned by) const {
    const std::uint32_t rgb = ((bx / 2) << 16) | ((by * 2 + bx / 4) & 0xff) << 8 | ((bx * 7 + by * 3) & 0xff);
    return second ? rgb ^ 0xffffff : rgb;
  }
};

inline KnownBand known_band(bool second) { return {second ? 190u : 40u, 600, 512, 96, second}; }

inline Picture known_picture(unsigned width, unsigned height, bool second) {
  Picture p{width, height, std::vector<std::uint32_t>(std::size_t{width} * height)};
  for (const KnownArea& a : known_areas(width, height, second))
    for (long y = std::max(a.y, 0); y < std::min<long>(a.y + long(a.height), height); ++y)
      for (long x = std::max(a.x, 0); x < std::min<long>(a.x + long(a.width), width); ++x)
        p.pixels[std::size_t(y) * width + std::size_t(x)] = a.rgb;
  const KnownBand band = known_band(second);
  for (unsigned y = 0; y < band.height && band.y + y < height; ++y)
    for (unsigned x = 0; x < band.width && band.x + x < width; ++x)
      p.pixels[std::size_t{band.y + y} * width + band.x + x] = band.at(x, y);
  return p;
}

}  // namespace tessel::live
