// The RLEX subcodec: a small palette and runs that climb through a suite of palette entries.
#pragma once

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

// A run length: u8, widened to u16 when the u8 is 0xFF and to u32 when the u16 is 0xFFFF.
core::DecodeResult<std::uint32_t> decode_run_length(core::ReadCursor& cursor);

}  // namespace tessel::pdu::clearcodec
