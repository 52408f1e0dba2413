// What the active stage needs of the graphics pipeline channel: the size left by a reset and the
// composed screen deltas, which the stage copies into the desktop image. Only the interface lives
// here; the pipeline is a dynamic channel handler.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "tessel/session/dynamic_channels.hpp"

namespace tessel::session {

// One composed screen delta: RGBA pixels, rows of the rectangle's width, top-down. The graphics
// pipeline's compositor produces these very records, so they move from it to the image uncopied.
struct OutputUpdate {
  std::vector<std::uint8_t> data;
  std::uint16_t left = 0;
  std::uint16_t top = 0;
  std::uint16_t right = 0;   // exclusive
  std::uint16_t bottom = 0;  // exclusive
};

class GraphicsPipelineClient : public DvcProcessor {
 public:
  // The width and height of the last reset not yet taken; taking clears it.
  virtual std::optional<std::pair<std::uint16_t, std::uint16_t>> take_pending_reset_size() = 0;
  // Replaces `updates` with the deltas composed since the last call, in order. The buffers of
  // the updates handed in may be kept to carry later deltas.
  virtual void drain_output(std::vector<OutputUpdate>& updates) = 0;
};

}  // namespace tessel::session
