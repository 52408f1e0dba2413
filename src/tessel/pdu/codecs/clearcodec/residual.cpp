#include "tessel/pdu/codecs/clearcodec/residual.hpp"

namespace tessel::pdu::clearcodec {

core::DecodeResult<std::vector<RgbRunSegment>> decode_residual_layer(core::Bytes data) {
  static constexpr const char* kContext = "RgbRunSegment";
  static constexpr std::size_t kSegmentSize = 4;
  core::ReadCursor cursor(data);
  std::vector<RgbRunSegment> segments;
  segments.reserve(data.size() / kSegmentSize);
  while (cursor.remaining() >= kSegmentSize) {
    RgbRunSegment segment;
    segment.blue = cursor.read_u8();
    segment.green = cursor.read_u8();
    segment.red = cursor.read_u8();
    // Each factor at its all-ones value escapes to the next, wider one.
    segment.run_length = cursor.read_u8();
    if (segment.run_length == 0xFF) {
      TESSEL_TRY(core::require_remaining(kContext, cursor, 2));
      segment.run_length = cursor.read_u16();
      if (segment.run_length == 0xFFFF) {
        TESSEL_TRY(core::require_remaining(kContext, cursor, 4));
        segment.run_length = cursor.read_u32();
      }
    }
    segments.push_back(segment);
  }
  return segments;
}

}  // namespace tessel::pdu::clearcodec
