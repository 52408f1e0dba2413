// The frame acknowledge capability set
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"

namespace tessel::pdu::capability_sets {

//  how many frames the server may send ahead of the acknowledgements.:TS_FRAME_ACKNOWLEDGE_CAPABILITYSET.
struct FrameAcknowledge {
  static constexpr std::size_t kSize = 4;

  std::uint32_t max_unacknowledged_frame_count = 0;

  static core::DecodeResult<FrameAcknowledge> decode(core::ReadCursor& c);
  core::EncodeResult<void> encode(core::WriteCursor& c) const;
  const char* name() const { return "FrameAcknowledge"; }
  std::size_t size() const { return kSize; }
  std::string debug() const;
  bool operator==(const FrameAcknowledge&) const = default;
};

}  // namespace tessel::pdu::capability_sets
