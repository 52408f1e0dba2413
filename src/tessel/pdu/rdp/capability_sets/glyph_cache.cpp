/*
 * Converts the glyph cache capability set between its fixed 48-byte wire form and GlyphCache. The
 * set is eleven 4-byte cache definitions, ten glyph caches and then the fragment cache, followed
 * by the support level and two pad bytes. GlyphCache hands each definition to CacheDefinition, so
 * both directions must visit them in the same order.
 */
#include "tessel/pdu/rdp/capability_sets/glyph_cache.hpp"

#include <fmt/format.h>

namespace tessel::pdu::capability_sets {

core::DecodeResult<CacheDefinition> CacheDefinition::decode(core::ReadCursor& c) {
  // Covers both reads below, which do no error handling of their own.
  TESSEL_TRY(
      core::require_remaining("tessel_pdu::rdp::capability_sets::glyph_cache::CacheDefinition::decode", c, kSize));
  CacheDefinition d;
  d.entries = c.read_u16();
  d.max_cell_size = c.read_u16();
  return d;
}

core::EncodeResult<void> CacheDefinition::encode(core::WriteCursor& c) const {
  TESSEL_TRY(
      core::require_remaining("tessel_pdu::rdp::capability_sets::glyph_cache::CacheDefinition::encode", c, kSize));
  c.write_u16(entries);
  c.write_u16(max_cell_size);
  return {};
}

std::string CacheDefinition::debug() const {
  return fmt::format("CacheDefinition {{ entries: {}, max_cell_size: {} }}", entries, max_cell_size);
}

core::DecodeResult<GlyphCache> GlyphCache::decode(core::ReadCursor& c) {
  constexpr const char* ctx = "tessel_pdu::rdp::capability_sets::glyph_cache::GlyphCache::decode";
  TESSEL_TRY(core::require_remaining(ctx, c, kSize));
  GlyphCache g;
  // The ten slots are positional, so a definition keeps its index. An error from any slot ends the
  // whole decode.
  for (CacheDefinition& d : g.glyph_cache) d = TESSEL_TRY(CacheDefinition::decode(c));
  g.frag_cache = TESSEL_TRY(CacheDefinition::decode(c));
  const std::uint16_t level = c.read_u16();
  // The named levels run from 0 to 3 without gaps, so one upper bound keeps unnamed values out of
  // the cast. The offset is taken after the read: a level of 4 in a set starting at 0 is reported
  // at 44 + 2 = 46.
  if (level > static_cast<std::uint16_t>(GlyphSupportLevel::Encode))
    return core::fail(
        core::invalid_field_err<core::DecodeError>(ctx, "glyphSupport", "invalid glyph support level", c.pos()));
  g.glyph_support_level = static_cast<GlyphSupportLevel>(level);
  // The pad is skipped unchecked but must still be consumed, so that the cursor ends exactly kSize
  // bytes further on.
  c.advance(2);  // pad2octets
  return g;
}

core::EncodeResult<void> GlyphCache::encode(core::WriteCursor& c) const {
  TESSEL_TRY(core::require_remaining("tessel_pdu::rdp::capability_sets::glyph_cache::GlyphCache::encode", c, kSize));
  for (const CacheDefinition& d : glyph_cache) TESSEL_TRY(d.encode(c));
  TESSEL_TRY(frag_cache.encode(c));
  c.write_u16(static_cast<std::uint16_t>(glyph_support_level));
  c.write_u16(0);  // pad2octets
  return {};
}

std::string GlyphCache::debug() const {
  std::string caches;
  // The separator goes before every definition but the first, when the string is still empty.
  for (const CacheDefinition& d : glyph_cache) caches += (caches.empty() ? "" : ", ") + d.debug();
  return fmt::format("GlyphCache {{ glyph_cache: [{}], frag_cache: {}, glyph_support_level: {} }}", caches,
                     frag_cache.debug(), static_cast<std::uint16_t>(glyph_support_level));
}

}  // namespace tessel::pdu::capability_sets
