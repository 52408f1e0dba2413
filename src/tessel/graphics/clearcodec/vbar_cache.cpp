/*
 * Holds band columns in two separate rings and rebuilds a whole column from a short one. The store
 * methods return the slot they wrote, which the lookup of the same kind takes as its index.
 * Reconstruction touches neither ring, so keeping its result takes a separate store_vbar call.
 */
#include "tessel/graphics/clearcodec/vbar_cache.hpp"

#include <algorithm>
#include <cstring>

namespace tessel::graphics::clearcodec {

VBarCache::VBarCache() : full_(kFullVBarSlots), short_(kShortVBarSlots) {}

std::uint16_t VBarCache::store_vbar(const FullVBar& bar) {
  const std::uint16_t slot = full_cursor_;
  full_[slot] = bar;
  full_cursor_ = static_cast<std::uint16_t>((slot + 1) % kFullVBarSlots);
  return slot;
}

std::uint16_t VBarCache::store_short_vbar(const ShortVBar& bar) {
  const std::uint16_t slot = short_cursor_;
  short_[slot] = bar;
  short_cursor_ = static_cast<std::uint16_t>((slot + 1) % kShortVBarSlots);
  return slot;
}

// The pointer refers into the ring itself, so a later store to the same slot replaces what it
// shows.
const FullVBar* VBarCache::full_vbar(std::size_t index) const {
  return index < full_.size() && full_[index] ? &*full_[index] : nullptr;
}

const ShortVBar* VBarCache::short_vbar(std::size_t index) const {
  return index < short_.size() && short_[index] ? &*short_[index] : nullptr;
}

FullVBar VBarCache::reconstruct_full_vbar(const ShortVBar& bar, std::size_t band_height, Bgr background) {
  FullVBar full;
  const std::size_t height = std::min(band_height, kMaxVBarHeight);
  full.height = static_cast<std::uint8_t>(height);
  for (std::size_t j = 0; j < height; ++j) {
    std::uint8_t* px = &full.pixels[3 * j];
    px[0] = background.blue;
    px[1] = background.green;
    px[2] = background.red;
  }
  const std::size_t first = std::min<std::size_t>(bar.y_on, height);
  // Clips the bar to the band: with height 10, y_on 8 and 5 pixels, first is 8 and only 2 pixels
  // are copied.
  const std::size_t count = std::min<std::size_t>({bar.pixel_count, height - first, kMaxVBarHeight});
  std::memcpy(&full.pixels[3 * first], bar.pixels.data(), 3 * count);
  return full;
}

}  // namespace tessel::graphics::clearcodec
