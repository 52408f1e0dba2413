// The glyph cache of a ClearCodec decoder: whole decoded bitmaps of at most 1024 pixels, kept by
// the glyph index the server gave them and drawn again on a later glyph hit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tessel::graphics::clearcodec {

inline constexpr std::size_t kGlyphSlots = 4000;
inline constexpr std::size_t kMaxGlyphPixels = 1024;

struct GlyphEntry {
  std::vector<std::uint8_t> pixels;  // blue, green, red, alpha per pixel, as decoded
  std::uint16_t width = 0;
  std::uint16_t height = 0;
};

class GlyphCache {
 public:
  GlyphCache() : slots_(kGlyphSlots) {}

  // Replaces the slot at `index` and answers true; an index of 4000 or more drops the entry and
  // answers false.
  bool store(std::size_t index, GlyphEntry entry) {
    if (index >= slots_.size()) return false;
    slots_[index] = std::move(entry);
    return true;
  }

  // The entry at `index`; null when the slot is empty or beyond the cache.
  const GlyphEntry* get(std::size_t index) const {
    return index < slots_.size() && slots_[index] ? &*slots_[index] : nullptr;
  }

 private:
  std::vector<std::optional<GlyphEntry>> slots_;
};

}  // namespace tessel::graphics::clearcodec
