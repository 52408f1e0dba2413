// The TPKT frame header (RFC 1006) ahead of every slow-path PDU: version 3, a reserved byte and
// the big-endian length of the whole frame.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"

namespace tessel::pdu {

struct TpktHeader {
  static constexpr std::size_t kSize = 4;
  static constexpr std::uint8_t kVersion = 3;
  // Smallest frame: the header and a 3-byte data TPDU header.
  static constexpr std::uint16_t kMinPacketLength = 7;

  // Length of the whole frame, these 4 bytes included.
  std::uint16_t packet_length = 0;

  static core::DecodeResult<TpktHeader> read(core::ReadCursor& cursor);
  core::EncodeResult<void> write(core::WriteCursor& cursor) const;
  bool operator==(const TpktHeader&) const = default;
};

}  // namespace tessel::pdu
