/*
 * Reads and writes both revisions of the bitmap cache capability set, along with the small records
 * they are built from. Each set checks its full 36 bytes, handles its own header and padding, and
 * hands the cursor to CacheEntry or CellInfo for each array element, which checks its 4 bytes
 * again. The array sizes are fixed by the types, so no count from the wire controls a loop.
 */
#include "tessel/pdu/rdp/capability_sets/bitmap_cache.hpp"

#include <fmt/format.h>

namespace tessel::pdu::capability_sets {
namespace {

// Joins the debug text of the elements with commas. Testing whether the output is still empty
// works as the first-element check because the debug strings of both record types have fixed text
// in them.
template <class T, std::size_t N>
std::string list(const std::array<T, N>& items) {
  std::string out;
  for (const T& item : items) out += (out.empty() ? "" : ", ") + item.debug();
  return out;
}

}  // namespace

core::DecodeResult<CacheEntry> CacheEntry::decode(core::ReadCursor& c) {
  TESSEL_TRY(core::require_remaining("tessel_pdu::rdp::capability_sets::bitmap_cache::CacheEntry::decode", c, kSize));
  CacheEntry e;
  e.entries = c.read_u16();
  e.max_cell_size = c.read_u16();
  return e;
}

core::EncodeResult<void> CacheEntry::encode(core::WriteCursor& c) const {
  TESSEL_TRY(core::require_remaining("tessel_pdu::rdp::capability_sets::bitmap_cache::CacheEntry::encode", c, kSize));
  c.write_u16(entries);
  c.write_u16(max_cell_size);
  return {};
}

std::string CacheEntry::debug() const {
  return fmt::format("CacheEntry {{ entries: {}, max_cell_size: {} }}", entries, max_cell_size);
}

core::DecodeResult<BitmapCache> BitmapCache::decode(core::ReadCursor& c) {
  TESSEL_TRY(core::require_remaining("tessel_pdu::rdp::capability_sets::bitmap_cache::BitmapCache::decode", c, kSize));
  c.advance(24);  // pad1 to pad6
  BitmapCache b;
  // Fills the array in place, so the wire order of the three entries is their index order. A
  // failed entry ends the decode and the partly filled set is dropped.
  for (CacheEntry& entry : b.caches) entry = TESSEL_TRY(CacheEntry::decode(c));
  return b;
}

core::EncodeResult<void> BitmapCache::encode(core::WriteCursor& c) const {
  TESSEL_TRY(core::require_remaining("tessel_pdu::rdp::capability_sets::bitmap_cache::BitmapCache::encode", c, kSize));
  c.write_zeros(24);  // pad1 to pad6
  for (const CacheEntry& entry : caches) TESSEL_TRY(entry.encode(c));
  return {};
}

std::string BitmapCache::debug() const { return fmt::format("BitmapCache {{ caches: [{}] }}", list(caches)); }

core::DecodeResult<CellInfo> CellInfo::decode(core::ReadCursor& c) {
  TESSEL_TRY(core::require_remaining("tessel_pdu::rdp::capability_sets::bitmap_cache::CellInfo::decode", c, kSize));
  const std::uint32_t v = c.read_u32();
  // The top bit is the persistence flag and the low 31 bits are the count: 0x80000258 gives 600
  // entries, persistent.
  return CellInfo{v & 0x7FFF'FFFF, (v >> 31) != 0};
}

core::EncodeResult<void> CellInfo::encode(core::WriteCursor& c) const {
  TESSEL_TRY(core::require_remaining("tessel_pdu::rdp::capability_sets::bitmap_cache::CellInfo::encode", c, kSize));
  // The cast comes before the shift so that bit 31 is set in an unsigned value rather than in a
  // promoted int. 600 persistent entries become 0x80000258.
  c.write_u32((static_cast<std::uint32_t>(is_cache_persistent) << 31) | num_entries);
  return {};
}

std::string CellInfo::debug() const {
  return fmt::format("CellInfo {{ num_entries: {}, is_cache_persistent: {} }}", num_entries, is_cache_persistent);
}

core::DecodeResult<BitmapCacheRev2> BitmapCacheRev2::decode(core::ReadCursor& c) {
  TESSEL_TRY(
      core::require_remaining("tessel_pdu::rdp::capability_sets::bitmap_cache::BitmapCacheRev2::decode", c, kSize));
  BitmapCacheRev2 b;
  b.cache_flags = CacheFlags(c.read_u16());
  c.advance(1);  // pad2
  // Stored as received, without comparing it with the five infos that follow.
  b.num_cell_caches = c.read_u8();
  for (CellInfo& info : b.cache_cell_info) info = TESSEL_TRY(CellInfo::decode(c));
  c.advance(12);  // Pad3
  return b;
}

core::EncodeResult<void> BitmapCacheRev2::encode(core::WriteCursor& c) const {
  TESSEL_TRY(
      core::require_remaining("tessel_pdu::rdp::capability_sets::bitmap_cache::BitmapCacheRev2::encode", c, kSize));
  c.write_u16(cache_flags.bits);
  c.write_u8(0);  // pad2
  c.write_u8(num_cell_caches);
  for (const CellInfo& info : cache_cell_info) TESSEL_TRY(info.encode(c));
  // With 4 bytes of header and five infos of 4 bytes, these 12 bring the body to the 36 checked at
  // the start.
  c.write_zeros(12);  // Pad3
  return {};
}

std::string BitmapCacheRev2::debug() const {
  return fmt::format("BitmapCacheRev2 {{ cache_flags: {:#06x}, num_cell_caches: {}, cache_cell_info: [{}] }}",
                     cache_flags.bits, num_cell_caches, list(cache_cell_info));
}

}  // namespace tessel::pdu::capability_sets
