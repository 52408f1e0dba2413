// The RLEX subcodec: a small palette and runs that climb through a suite of palette entries.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"

namespace tessel::pdu::clearcodec {

inline constexpr std::size_t kMaxRlexPaletteCount = 127;

struct RlexPaletteEntry {
  std::uint8_t blue = 0;
  std::uint8_t green = 0;
  std::uint8_t red = 0;
  bool operator==(const RlexPaletteEntry&) const = default;
};

// RLEX_SEGMENT: palette entries start_index..stop_index one pixel each, then run_length pixels of
// the stop entry.
struct RlexSegment {
  std::uint8_t start_index = 0;  // stopIndex - suiteDepth
  std::uint8_t stop_index = 0;
  std::uint32_t run_length = 0;
  bool operator==(const RlexSegment&) const = default;
};

// CLEARCODEC_SUBCODEC_RLEX. The palette is copied; it is small and the decoder indexes it.
struct RlexData {
  std::vector<RlexPaletteEntry> palette;  // 1 to 127 entries
  std::vector<RlexSegment> segments;
};

core::DecodeResult<RlexData> decode_rlex(core::Bytes data);

// A palette in fixed storage, for a decoder that reads RLEX data without allocating.
struct RlexPalette {
  std::array<RlexPaletteEntry, kMaxRlexPaletteCount> entries{};
  std::size_t count = 0;
};

// Reads the palette of `data` into `palette`, then calls `on_segment` with each segment in order
// without storing them. Fails as `decode_rlex` does, at the same offsets; a failure ends the walk
// (segments before it have been handed on).
template <class F>
core::DecodeResult<void> for_each_rlex_segment(core::Bytes data, RlexPalette& palette, F&& on_segment);

// A run length: u8, widened to u16 when the u8 is 0xFF and to u32 when the u16 is 0xFFFF.
core::DecodeResult<std::uint32_t> decode_run_length(core::ReadCursor& cursor);

// The palette at the start of RLEX data; the cursor is left at the first segment.
core::DecodeResult<void> decode_rlex_palette(core::ReadCursor& cursor, RlexPalette& palette);

// One segment of a palette of 2 or more colours, whose indexes take `num_bits` low bits.
core::DecodeResult<RlexSegment> decode_multi_palette_segment(core::ReadCursor& cursor, std::size_t palette_count,
                                                             int num_bits);

template <class F>
core::DecodeResult<void> for_each_rlex_segment(core::Bytes data, RlexPalette& palette, F&& on_segment) {
  core::ReadCursor cursor(data);
  TESSEL_TRY(decode_rlex_palette(cursor, palette));
  if (palette.count == 1) {
    // A single colour needs no index byte: each segment is a run length alone.
    while (!cursor.is_empty()) on_segment(RlexSegment{0, 0, TESSEL_TRY(decode_run_length(cursor))});
    return {};
  }
  // Enough low bits to hold any index up to paletteCount - 1; the high bits give the suite depth.
  const int num_bits = std::bit_width(static_cast<unsigned>(palette.count - 1));
  // Segments are two bytes or so: they are read here from the bytes, and only one that does not
  // parse cleanly goes through the cursor, which reports it.
  const std::uint8_t* const bytes = data.data();
  const std::size_t size = data.size();
  const unsigned index_mask = (1u << num_bits) - 1;
  std::size_t at = cursor.pos();
  while (at < size) {
    const unsigned byte = bytes[at];
    const unsigned stop_index = byte & index_mask;
    const unsigned suite_depth = byte >> num_bits;
    std::uint32_t run_length = at + 1 < size ? bytes[at + 1] : 0;
    std::size_t next = at + 2;
    if (stop_index >= palette.count || suite_depth > stop_index || next > size || run_length == 0xFF) {
      if (stop_index < palette.count && suite_depth <= stop_index && next + 2 <= size) {
        run_length = std::uint32_t{bytes[next]} | (std::uint32_t{bytes[next + 1]} << 8);
        next += 2;
        if (run_length == 0xFFFF) next = size + 1;  // the 32-bit form: the slow path
      } else {
        next = size + 1;
      }
      if (next > size) {
        core::ReadCursor slow(data);
        slow.advance(at);
        on_segment(TESSEL_TRY(decode_multi_palette_segment(slow, palette.count, num_bits)));
        at = slow.pos();
        continue;
      }
    }
    on_segment(RlexSegment{static_cast<std::uint8_t>(stop_index - suite_depth), static_cast<std::uint8_t>(stop_index),
                           run_length});
    at = next;
  }
  return {};
}

}  // namespace tessel::pdu::clearcodec
