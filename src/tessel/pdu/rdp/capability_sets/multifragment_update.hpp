// The multifragment update capability set
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"

namespace tessel::pdu::capability_sets {

//  the largest reassembled fast-path update.:TS_MULTIFRAGMENTUPDATE_CAPABILITYSET.
struct MultifragmentUpdate {
  // One 32-bit field.
  static constexpr std::size_t kSize = 4;

  // A byte count in little-endian order on the wire: 00 00 80 00 is 0x800000, or 8 MiB. Neither
  // decode nor encode checks its range, so zero is representable.
  std::uint32_t max_request_size = 0;

  static core::DecodeResult<MultifragmentUpdate> decode(core::ReadCursor& c);
  core::EncodeResult<void> encode(core::WriteCursor& c) const;
  const char* name() const { return "MultifragmentUpdate"; }
  std::size_t size() const { return kSize; }
  std::string debug() const;
  bool operator==(const MultifragmentUpdate&) const = default;
};

}  // namespace tessel::pdu::capability_sets
