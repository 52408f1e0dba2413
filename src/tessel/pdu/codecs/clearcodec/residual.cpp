/*
 * Gathers the runs of for_each_residual_run into a vector; a malformed run discards those already
 * gathered.
 */
#include "tessel/pdu/codecs/clearcodec/residual.hpp"

namespace tessel::pdu::clearcodec {

core::DecodeResult<std::vector<RgbRunSegment>> decode_residual_layer(core::Bytes data) {
  std::vector<RgbRunSegment> segments;
  // A run takes at least four bytes, so push_back never outgrows this.
  segments.reserve(data.size() / 4);
  TESSEL_TRY(for_each_residual_run(data, [&](const RgbRunSegment& segment) { segments.push_back(segment); }));
  return segments;
}

}  // namespace tessel::pdu::clearcodec
