/*
 * Reads and writes the set's single 32-bit count and formats it for debug output. No value is
 * refused, zero included; decoding fails only when the input is too short.
 */
#include "tessel/pdu/rdp/capability_sets/frame_acknowledge.hpp"

#include <fmt/format.h>

namespace tessel::pdu::capability_sets {

core::DecodeResult<FrameAcknowledge> FrameAcknowledge::decode(core::ReadCursor& c) {
  // The room check comes first because the read below yields a plain number, with no error result
  // to pass on.
  TESSEL_TRY(core::require_remaining("tessel_pdu::rdp::capability_sets::frame_acknowledge::FrameAcknowledge::decode", c,
                                     kSize));
  return FrameAcknowledge{c.read_u32()};
}

core::EncodeResult<void> FrameAcknowledge::encode(core::WriteCursor& c) const {
  TESSEL_TRY(core::require_remaining("tessel_pdu::rdp::capability_sets::frame_acknowledge::FrameAcknowledge::encode", c,
                                     kSize));
  c.write_u32(max_unacknowledged_frame_count);
  return {};
}

std::string FrameAcknowledge::debug() const {
  return fmt::format("FrameAcknowledge {{ max_unacknowledged_frame_count: {} }}", max_unacknowledged_frame_count);
}

}  // namespace tessel::pdu::capability_sets
