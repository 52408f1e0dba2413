// The brush capability set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"

namespace tessel::pdu::capability_sets {

// The enumerators are the wire values. Brush::decode takes ColorFull as its upper bound and
// Brush::debug indexes its names by value, so adding a level means changing both.
enum class BrushSupportLevel : std::uint32_t { Default = 0, Color8x8 = 1, ColorFull = 2 };

// TS_BRUSH_CAPABILITYSET.
struct Brush {
  // One u32; decode and encode check for this much room before touching the cursor.
  static constexpr std::size_t kSize = 4;

  BrushSupportLevel support_level = BrushSupportLevel::Default;

  static core::DecodeResult<Brush> decode(core::ReadCursor& c);
  core::EncodeResult<void> encode(core::WriteCursor& c) const;
  const char* name() const { return "Brush"; }
  std::size_t size() const { return kSize; }
  std::string debug() const;
  bool operator==(const Brush&) const = default;
};

}  // namespace tessel::pdu::capability_sets
