// The offscreen bitmap cache capability set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"

namespace tessel::pdu::capability_sets {

// TS_OFFSCREEN_CAPABILITYSET.
struct OffscreenBitmapCache {
  // The support flag takes 4 bytes on the wire although it is a bool here: 4 + 2 + 2 = 8.
  static constexpr std::size_t kSize = 8;

  bool is_supported = false;
  // Both numbers are stored as received, so consumers should look at is_supported before relying
  // on them.
  std::uint16_t cache_size = 0;
  std::uint16_t cache_entries = 0;

  static core::DecodeResult<OffscreenBitmapCache> decode(core::ReadCursor& c);
  core::EncodeResult<void> encode(core::WriteCursor& c) const;
  const char* name() const { return "OffscreenBitmapCache"; }
  std::size_t size() const { return kSize; }
  std::string debug() const;
  bool operator==(const OffscreenBitmapCache&) const = default;
};

}  // namespace tessel::pdu::capability_sets
