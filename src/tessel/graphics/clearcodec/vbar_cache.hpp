// The two V-bar caches of a ClearCodec decoder: whole columns of a band (full V-bars) and the
// pixels of a band column that differ from its background (short V-bars).
//
// Every slot is allocated when the cache is made and starts empty. Each store writes the slot at
// its kind's cursor, replacing what was there, and moves that cursor on by one, wrapping at the
// slot count. A cache reset moves both cursors back to 0 and keeps the contents.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tessel::graphics::clearcodec {

inline constexpr std::size_t kFullVBarSlots = 32768;
inline constexpr std::size_t kShortVBarSlots = 16384;
// The tallest band, and so the tallest V-bar of either kind.
inline constexpr std::size_t kMaxVBarHeight = 52;

// Pixels of a V-bar, three bytes each (blue, green, red), top to bottom.
using VBarPixels = std::array<std::uint8_t, kMaxVBarHeight * 3>;

struct Bgr {
  std::uint8_t blue = 0;
  std::uint8_t green = 0;
  std::uint8_t red = 0;
};

// A whole column of a band, `height` pixels.
struct FullVBar {
  std::uint8_t height = 0;
  VBarPixels pixels{};
};

// `pixel_count` pixels of a column, starting at row `y_on` of its band.
struct ShortVBar {
  std::uint8_t y_on = 0;
  std::uint8_t pixel_count = 0;
  VBarPixels pixels{};
};

class VBarCache {
 public:
  VBarCache();

  // Stores `bar` at the full cursor and advances it; returns the slot written.
  std::uint16_t store_vbar(const FullVBar& bar);
  // Stores `bar` at the short cursor and advances it; returns the slot written.
  std::uint16_t store_short_vbar(const ShortVBar& bar);

  // The bar in a slot; null when the slot is empty or beyond the storage.
  const FullVBar* full_vbar(std::size_t index) const;
  const ShortVBar* short_vbar(std::size_t index) const;

  std::uint16_t full_cursor() const { return full_cursor_; }
  std::uint16_t short_cursor() const { return short_cursor_; }
  void reset_cursors() { full_cursor_ = short_cursor_ = 0; }

  // A band column of `band_height` pixels: `y_on` background pixels, the short V-bar's pixels, then
  // background down to the band height. Pixels past the band height, or past the tallest band,
  // are dropped.
  static FullVBar reconstruct_full_vbar(const ShortVBar& bar, std::size_t band_height, Bgr background);

 private:
  std::vector<std::optional<FullVBar>> full_;
  std::vector<std::optional<ShortVBar>> short_;
  std::uint16_t full_cursor_ = 0;
  std::uint16_t short_cursor_ = 0;
};

}  // namespace tessel::graphics::clearcodec
