// The bitmap cache capability sets, revisions 1 and 2.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"
#include "tessel/core/flags.hpp"

namespace tessel::pdu::capability_sets {

// One cache of the revision 1 set.
struct CacheEntry {
  // Two 16-bit fields. BitmapCache::kSize counts on this: 24 + 3 * 4 = 36.
  static constexpr std::size_t kSize = 4;

  std::uint16_t entries = 0;
  std::uint16_t max_cell_size = 0;

  static core::DecodeResult<CacheEntry> decode(core::ReadCursor& c);
  core::EncodeResult<void> encode(core::WriteCursor& c) const;
  const char* name() const { return "CacheEntry"; }
  std::size_t size() const { return kSize; }
  std::string debug() const;
  bool operator==(const CacheEntry&) const = default;
};

// TS_BITMAPCACHE_CAPABILITYSET: 24 bytes of padding, then three caches.
struct BitmapCache {
  // The same length as the revision 2 body, so length alone cannot tell the two apart; the type
  // code of the enclosing set has to.
  static constexpr std::size_t kSize = 36;

  // Value-initialised, so a cache that is not filled in is sent with zero entries and zero cell
  // size.
  std::array<CacheEntry, 3> caches{};

  static core::DecodeResult<BitmapCache> decode(core::ReadCursor& c);
  core::EncodeResult<void> encode(core::WriteCursor& c) const;
  const char* name() const { return "BitmapCache"; }
  std::size_t size() const { return kSize; }
  std::string debug() const;
  bool operator==(const BitmapCache&) const = default;
};

struct CacheFlags : core::Flags<CacheFlags, std::uint16_t> {
  using Flags::Flags;
  // Defined below the struct, since a constant of this type needs the type to be complete.
  static const CacheFlags PERSISTENT_KEYS_EXPECTED_FLAG, ALLOW_CACHE_WAITING_LIST_FLAG;
};
inline constexpr CacheFlags CacheFlags::PERSISTENT_KEYS_EXPECTED_FLAG{0x0001};
inline constexpr CacheFlags CacheFlags::ALLOW_CACHE_WAITING_LIST_FLAG{0x0002};

// TS_BITMAPCACHE_CELL_CACHE_INFO: 31 bits of entry count and the persistence bit. The count must
// stay below 2^31; it is written unmasked.
struct CellInfo {
  static constexpr std::size_t kSize = 4;

  // Shares one 32-bit word with the flag below. A value of 2^31 or more would set the persistence
  // bit on the wire.
  std::uint32_t num_entries = 0;
  bool is_cache_persistent = false;

  static core::DecodeResult<CellInfo> decode(core::ReadCursor& c);
  core::EncodeResult<void> encode(core::WriteCursor& c) const;
  const char* name() const { return "CellInfo"; }
  std::size_t size() const { return kSize; }
  std::string debug() const;
  bool operator==(const CellInfo&) const = default;
};

// TS_BITMAPCACHE_CAPABILITYSET_REV2. All five cell infos travel whatever `num_cell_caches` says.
struct BitmapCacheRev2 {
  // 4 bytes of flags, padding and count, 20 of cell infos and 12 of trailing padding.
  static constexpr std::size_t kSize = 36;

  CacheFlags cache_flags;
  // Not limited to 5 by decode or encode, so code that walks cache_cell_info must take its bound
  // from the array as well.
  std::uint8_t num_cell_caches = 0;
  // Slots that are not in use still go on the wire, as zeros unless they were set.
  std::array<CellInfo, 5> cache_cell_info{};

  static core::DecodeResult<BitmapCacheRev2> decode(core::ReadCursor& c);
  core::EncodeResult<void> encode(core::WriteCursor& c) const;
  const char* name() const { return "BitmapCacheRev2"; }
  std::size_t size() const { return kSize; }
  std::string debug() const;
  bool operator==(const BitmapCacheRev2&) const = default;
};

}  // namespace tessel::pdu::capability_sets
