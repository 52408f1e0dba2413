// The clip data id of Lock and Unlock Clipboard Data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tessel/cliprdr/pdu/header.hpp"

namespace tessel::cliprdr {

// CLIPRDR_LOCK_CLIPDATA / CLIPRDR_UNLOCK_CLIPDATA body.
struct LockDataId {
  std::uint32_t value = 0;

  // From the byte after msgType. Errors: NotEnoughBytes (6, then 4).
  static DecodeResult<LockDataId> decode(core::ReadCursor& cursor);
  EncodeResult<void> encode(core::WriteCursor& cursor) const;
  const char* name() const { return "CLIPRDR_LOCK_CLIPDATA"; }
  std::size_t size() const { return PartialHeader::kSize + 4; }
  bool operator==(const LockDataId&) const = default;
};

}  // namespace tessel::cliprdr
