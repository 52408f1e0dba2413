/*
 * Converts the offscreen bitmap cache set between its 8-byte wire form and OffscreenBitmapCache,
 * reducing the 32-bit support field to a boolean on the way.
 */
#include "tessel/pdu/rdp/capability_sets/offscreen_bitmap_cache.hpp"

#include <fmt/format.h>

namespace tessel::pdu::capability_sets {

core::DecodeResult<OffscreenBitmapCache> OffscreenBitmapCache::decode(core::ReadCursor& c) {
  TESSEL_TRY(core::require_remaining(
      "tessel_pdu::rdp::capability_sets::offscreen_bitmap_cache::OffscreenBitmapCache::decode", c, kSize));
  OffscreenBitmapCache o;
  // Any nonzero number counts as support, so a received 5 becomes true and is sent again as 1.
  o.is_supported = c.read_u32() != 0;
  // Size and entry count are kept even when support is off; nothing here ties them to the flag.
  o.cache_size = c.read_u16();
  o.cache_entries = c.read_u16();
  return o;
}

core::EncodeResult<void> OffscreenBitmapCache::encode(core::WriteCursor& c) const {
  TESSEL_TRY(core::require_remaining(
      "tessel_pdu::rdp::capability_sets::offscreen_bitmap_cache::OffscreenBitmapCache::encode", c, kSize));
  c.write_u32(is_supported ? 1 : 0);
  c.write_u16(cache_size);
  c.write_u16(cache_entries);
  return {};
}

std::string OffscreenBitmapCache::debug() const {
  return fmt::format("OffscreenBitmapCache {{ is_supported: {}, cache_size: {}, cache_entries: {} }}", is_supported,
                     cache_size, cache_entries);
}

}  // namespace tessel::pdu::capability_sets
