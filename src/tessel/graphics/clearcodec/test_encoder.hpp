// A small ClearCodec encoder for tests, benchmarks and fuzz seeds: residual runs, RLEX
// rectangles, subcodec entries and the bitmap stream around them. Not used by the decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <vector>

namespace tessel::graphics::clearcodec::test_encoder {

using ByteVec = std::vector<std::uint8_t>;

inline void put_u16(ByteVec& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

inline void put_u32(ByteVec& out, std::uint32_t v) {
  put_u16(out, v & 0xFFFF);
  put_u16(out, v >> 16);
}

// A run length: one byte below 0xFF, else 0xFF and a u16 below 0xFFFF, else 0xFFFF and a u32.
inline void put_run_length(ByteVec& out, std::uint32_t n) {
  if (n < 0xFF) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n < 0xFFFF) {
    out.push_back(0xFF);
    put_u16(out, n);
  } else {
    out.push_back(0xFF);
    put_u16(out, 0xFFFF);
    put_u32(out, n);
  }
}

// One residual run of a colour.
inline void put_residual_run(ByteVec& out, std::uint8_t blue, std::uint8_t green, std::uint8_t red, std::uint32_t n) {
  out.insert(out.end(), {blue, green, red});
  put_run_length(out, n);
}

// The residual layer of pixels (blue, green, red, alpha; alpha ignored) in raster order.
inline ByteVec residual_layer(const std::uint8_t* bgra, std::size_t pixel_count) {
  ByteVec out;
  for (std::size_t p = 0; p < pixel_count;) {
    const std::uint8_t* px = bgra + 4 * p;
    std::size_t n = 1;
    while (p + n < pixel_count && px[4 * n] == px[0] && px[4 * n + 1] == px[1] && px[4 * n + 2] == px[2]) ++n;
    put_residual_run(out, px[0], px[1], px[2], static_cast<std::uint32_t>(n));
    p += n;
  }
  return out;
}

// The RLEX data of a w × h region of a bitmap `stride` bytes per row, or nothing when it holds more
// than 127 colours. Each segment has a suite of one colour: its run covers all but the last pixel.
inline std::optional<ByteVec> rlex_data(const std::uint8_t* bgra, std::size_t stride, std::size_t w, std::size_t h) {
  std::vector<std::uint32_t> palette;
  std::vector<std::uint8_t> indexes;
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      const std::uint8_t* px = bgra + y * stride + 4 * x;
      const std::uint32_t colour = px[0] | px[1] << 8 | px[2] << 16;
      std::size_t i = 0;
      while (i < palette.size() && palette[i] != colour) ++i;
      if (i == palette.size()) {
        if (palette.size() == 127) return std::nullopt;
        palette.push_back(colour);
      }
      indexes.push_back(static_cast<std::uint8_t>(i));
    }
  }
  ByteVec out = {static_cast<std::uint8_t>(palette.size())};
  for (std::uint32_t colour : palette) {
    out.insert(out.end(), {static_cast<std::uint8_t>(colour), static_cast<std::uint8_t>(colour >> 8),
                           static_cast<std::uint8_t>(colour >> 16)});
  }
  for (std::size_t p = 0; p < indexes.size();) {
    std::size_t n = 1;
    while (p + n < indexes.size() && indexes[p + n] == indexes[p]) ++n;
    if (palette.size() > 1) out.push_back(indexes[p]);  // stop index; suite depth 0
    put_run_length(out, static_cast<std::uint32_t>(n - 1));
    p += n;
  }
  return out;
}

// One entry of the subcodec layer.
inline ByteVec subcodec_entry(std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h, std::uint8_t id,
                              const ByteVec& data) {
  ByteVec out;
  for (std::uint16_t v : {x, y, w, h}) put_u16(out, v);
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  out.push_back(id);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// A bitmap stream: flags, sequence number, the glyph index when given, and the composite payload
// when any layer is not empty.
inline ByteVec bitmap_stream(std::uint8_t flags, std::optional<std::uint16_t> glyph_index, const ByteVec& residual,
                             const ByteVec& bands, const ByteVec& subcodecs, std::uint8_t seq = 0) {
  ByteVec out = {flags, seq};
  if (glyph_index) put_u16(out, *glyph_index);
  if (residual.empty() && bands.empty() && subcodecs.empty()) return out;
  for (const ByteVec* layer : {&residual, &bands, &subcodecs}) put_u32(out, static_cast<std::uint32_t>(layer->size()));
  for (const ByteVec* layer : {&residual, &bands, &subcodecs}) out.insert(out.end(), layer->begin(), layer->end());
  return out;
}

}  // namespace tessel::graphics::clearcodec::test_encoder
