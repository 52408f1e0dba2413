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
  core::ReadCursor cursor(data);
  while (cursor.remaining() >= kSegmentSize) {
    const std::uint8_t blue = cursor.read_u8();
    const std::uint8_t green = cursor.read_u8();
    const std::uint8_t red = cursor.read_u8();
    // Each factor at its all-ones value escapes to the next, wider one.
    std::uint32_t run_length = cursor.read_u8();
    if (run_length == 0xFF) {
      TESSEL_TRY(core::require_remaining(kContext, cursor, 2));
      run_length = cursor.read_u16();
      if (run_length == 0xFFFF) {
        TESSEL_TRY(core::require_remaining(kContext, cursor, 4));
        run_length = cursor.read_u32();
      }
    }
    on_run(RgbRunSegment{blue, green, red, run_length});
  }
  return {};
}

// Every run of the layer, in order.
core::DecodeResult<std::vector<RgbRunSegment>> decode_residual_layer(core::Bytes data);

}  // namespace tessel::pdu::clearcodec
