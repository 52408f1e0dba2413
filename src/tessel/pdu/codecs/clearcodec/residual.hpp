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

// Every run of the layer, in order. Fewer than 4 trailing bytes end the layer.
core::DecodeResult<std::vector<RgbRunSegment>> decode_residual_layer(core::Bytes data);

}  // namespace tessel::pdu::clearcodec
