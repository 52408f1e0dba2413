// Bits of the compression-flags byte that travels with each compressed PDU.
#pragma once

#include <cstdint>

namespace tessel::bulk {

inline constexpr std::uint8_t kCompressionTypeMask = 0x0F;
inline constexpr std::uint8_t kPacketCompressed = 0x20;
inline constexpr std::uint8_t kPacketAtFront = 0x40;
inline constexpr std::uint8_t kPacketFlushed = 0x80;

}  // namespace tessel::bulk
