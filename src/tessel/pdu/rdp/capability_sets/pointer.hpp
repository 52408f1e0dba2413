// The pointer capability set: sizes of the pointer caches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"

namespace tessel::pdu::capability_sets {

// TS_POINTER_CAPABILITYSET, always in its long form (colour pointers on, 6 bytes).
struct Pointer {
  static constexpr std::size_t kSize = 6;

  std::uint16_t color_pointer_cache_size = 0;
  std::uint16_t pointer_cache_size = 0;

  static core::DecodeResult<Pointer> decode(core::ReadCursor& c);
  core::EncodeResult<void> encode(core::WriteCursor& c) const;
  const char* name() const { return "Pointer"; }
  std::size_t size() const { return kSize; }
  std::string debug() const;
  bool operator==(const Pointer&) const = default;
};

}  // namespace tessel::pdu::capability_sets
