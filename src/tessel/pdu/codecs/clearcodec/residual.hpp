// The residual layer of a ClearCodec payload: runs of one colour in raster order.
#pragma once

#include <cstdint>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"

namespace tessel::pdu::clearcodec {

// CLEARCODEC_RGB_RUN_SEGMENT
struct RgbRunSegment {
  std::uint8_t blue = 0;
  std::uint8_t green = 0;
  std::uint8_t red = 0;
  std::uint32_t run_length = 0;

  bool operator==(const RgbRunSegment&) const = default;
};

// Calls `on_run` with every run of the layer, in order, without keeping them; on a malformed run
// the runs before it have been seen. Fewer than 4 trailing bytes end the layer.
template <class F>
core::DecodeResult<void> for_each_residual_run(core::Bytes data, F&& on_run) {
  static constexpr const char* kContext = "RgbRunSegment";
  static constexpr std::size_t kSegmentSize = 4;
  // Read straight from the bytes: office content has a run every few pixels, so the reading is
  // most of the work. A cursor is made only to report a short escape.
  const std::uint8_t* const bytes = data.data();
  const std::size_t size = data.size();
  auto short_escape = [&](std::size_t at, std::size_t needed) {
    core::ReadCursor cursor(data);
    cursor.advance(at);
    return core::require_remaining(kContext, cursor, needed);
  };
  std::size_t at = 0;
  while (size - at >= kSegmentSize) {
    const std::uint8_t* s = bytes + at;
    at += kSegmentSize;
    // Each factor at its all-ones value escapes to the next, wider one.
    std::uint32_t run_length = s[3];
    if (run_length == 0xFF) {
      if (size - at < 2) return short_escape(at, 2);
      run_length = std::uint32_t{bytes[at]} | (std::uint32_t{bytes[at + 1]} << 8);
      at += 2;
      if (run_length == 0xFFFF) {
        if (size - at < 4) return short_escape(at, 4);
        run_length = std::uint32_t{bytes[at]} | (std::uint32_t{bytes[at + 1]} << 8) |
                     (std::uint32_t{bytes[at + 2]} << 16) | (std::uint32_t{bytes[at + 3]} << 24);
        at += 4;
      }
    }
    on_run(RgbRunSegment{s[0], s[1], s[2], run_length});
  }
  return {};
}

// Every run of the layer, in order.
core::DecodeResult<std::vector<RgbRunSegment>> decode_residual_layer(core::Bytes data);

}  // namespace tessel::pdu::clearcodec
