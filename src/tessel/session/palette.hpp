// The colour palette of 8-bit bitmaps and low-depth pointer shapes: 256 entries of red, green,
// blue. It starts with the twenty static system colours at both ends and black between them.
#pragma once

#include <cstdint>
#include <span>

#include "tessel/graphics/pointer.hpp"

namespace tessel::session {

class Palette {
 public:
  Palette();

  const graphics::PaletteEntries& entries() const { return entries_; }

  // Applies a palette update body (updateType, padding, numberColors, entries). Anything but a
  // complete update of 256 colours is logged and leaves the palette as it was.
  void process_update(std::span<const std::uint8_t> update);

 private:
  graphics::PaletteEntries entries_{};
};

}  // namespace tessel::session
