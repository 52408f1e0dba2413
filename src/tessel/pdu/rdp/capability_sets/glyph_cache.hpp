// The glyph cache capability set.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"

namespace tessel::pdu::capability_sets {

// TS_CACHE_DEFINITION.
struct CacheDefinition {
  // Two 16-bit fields; GlyphCache::kSize counts eleven of these.
  static constexpr std::size_t kSize = 4;

  std::uint16_t entries = 0;
  std::uint16_t max_cell_size = 0;

  static core::DecodeResult<CacheDefinition> decode(core::ReadCursor& c);
  core::EncodeResult<void> encode(core::WriteCursor& c) const;
  const char* name() const { return "CacheDefinition"; }
  std::size_t size() const { return kSize; }
  std::string debug() const;
  bool operator==(const CacheDefinition&) const = default;
};

// Decoding accepts everything up to Encode, so the values must stay contiguous and Encode must
// stay the highest, or the bound in GlyphCache::decode has to change too.
enum class GlyphSupportLevel : std::uint16_t { None = 0, Partial = 1, Full = 2, Encode = 3 };

// TS_GLYPHCACHE_CAPABILITYSET.
struct GlyphCache {
  // Ten caches of 4 bytes, the fragment cache of 4, the level and the pad of 2 each: 40 + 4 + 2 +
  // 2 = 48.
  static constexpr std::size_t kSize = 48;

  // The braces zero every slot, and unused slots are still sent, as zeros.
  std::array<CacheDefinition, 10> glyph_cache{};
  CacheDefinition frag_cache;
  GlyphSupportLevel glyph_support_level = GlyphSupportLevel::None;

  static core::DecodeResult<GlyphCache> decode(core::ReadCursor& c);
  core::EncodeResult<void> encode(core::WriteCursor& c) const;
  const char* name() const { return "GlyphCache"; }
  std::size_t size() const { return kSize; }
  std::string debug() const;
  bool operator==(const GlyphCache&) const = default;
};

}  // namespace tessel::pdu::capability_sets
