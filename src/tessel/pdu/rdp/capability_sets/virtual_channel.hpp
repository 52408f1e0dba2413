// The virtual channel capability set: channel compression and the server's chunk size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"
#include "tessel/core/flags.hpp"

namespace tessel::pdu::capability_sets {

struct VirtualChannelFlags : core::Flags<VirtualChannelFlags, std::uint32_t> {
  using Flags::Flags;
  static const VirtualChannelFlags NO_COMPRESSION, COMPRESSION_SERVER_TO_CLIENT, COMPRESSION_CLIENT_TO_SERVER_8K;
};
// Has no bit of its own, so a mask test cannot find it; compare the whole value with it instead.
inline constexpr VirtualChannelFlags VirtualChannelFlags::NO_COMPRESSION{0x0};
inline constexpr VirtualChannelFlags VirtualChannelFlags::COMPRESSION_SERVER_TO_CLIENT{0x1};
inline constexpr VirtualChannelFlags VirtualChannelFlags::COMPRESSION_CLIENT_TO_SERVER_8K{0x2};

// TS_VIRTUALCHANNEL_CAPABILITYSET; the chunk size is optional on the wire.
struct VirtualChannel {
  // The flags alone, which is the least decode accepts.
  static constexpr std::size_t kFixedSize = 4;

  VirtualChannelFlags flags;
  // Absent and 0 are different: nullopt writes nothing, while 0 writes four zero bytes, and the
  // two records compare unequal.
  std::optional<std::uint32_t> chunk_size;

  static core::DecodeResult<VirtualChannel> decode(core::ReadCursor& c);
  core::EncodeResult<void> encode(core::WriteCursor& c) const;
  const char* name() const { return "VirtualChannel"; }
  // Gives 4 without a chunk size and 8 with one. Encode checks its room against this, so it must
  // follow the same condition as the write.
  std::size_t size() const { return kFixedSize + (chunk_size ? 4 : 0); }
  std::string debug() const;
  bool operator==(const VirtualChannel&) const = default;
};

}  // namespace tessel::pdu::capability_sets
