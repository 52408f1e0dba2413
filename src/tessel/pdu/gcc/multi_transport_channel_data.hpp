// The multitransport block, the same body in both directions (TS_UD_CS_MULTITRANSPORT and
// TS_UD_SC_MULTITRANSPORT).
#pragma once

#include <cstddef>
#include <cstdint>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"
#include "tessel/core/flags.hpp"

namespace tessel::pdu {

// The bits are not contiguous: 0x2 has no name here and the upper two start at 0x100. Setting both
// FECR and FECL gives 0x1 + 0x4 = 0x5.
struct MultiTransportFlags : core::Flags<MultiTransportFlags, std::uint32_t> {
  using Flags::Flags;
  static const MultiTransportFlags TRANSPORT_TYPE_UDP_FECR, TRANSPORT_TYPE_UDP_FECL, TRANSPORT_TYPE_UDP_PREFERRED,
      SOFT_SYNC_TCP_TO_UDP;
};
inline constexpr MultiTransportFlags MultiTransportFlags::TRANSPORT_TYPE_UDP_FECR{0x1};
inline constexpr MultiTransportFlags MultiTransportFlags::TRANSPORT_TYPE_UDP_FECL{0x4};
inline constexpr MultiTransportFlags MultiTransportFlags::TRANSPORT_TYPE_UDP_PREFERRED{0x100};
inline constexpr MultiTransportFlags MultiTransportFlags::SOFT_SYNC_TCP_TO_UDP{0x200};

// Nothing in the struct records the direction, so one type serves to build the client's block and
// to hold the server's answer.
struct MultiTransportChannelData {
  MultiTransportFlags flags;

  core::EncodeResult<void> encode(core::WriteCursor& c) const {
    TESSEL_TRY(core::require_remaining("tessel_pdu::gcc::multi_transport_channel_data::MultiTransportChannelData::encode",
                                       c, 4));
    // The whole body is this one word, so no flags at all still takes 4 bytes.
    c.write_u32(flags.bits);
    return {};
  }
  // The rest of the block body is ignored.
  static core::DecodeResult<MultiTransportChannelData> decode(core::ReadCursor& c) {
    // A body shorter than 4 bytes is an error and is not taken as empty flags.
    TESSEL_TRY(core::require_remaining("tessel_pdu::gcc::multi_transport_channel_data::MultiTransportChannelData::decode",
                                       c, 4));
    return MultiTransportChannelData{MultiTransportFlags(c.read_u32())};
  }
  const char* name() const { return "MultiTransportChannelData"; }
  // Equals what encode writes and what decode consumes, even if the decoded body was longer.
  std::size_t size() const { return 4; }
  bool operator==(const MultiTransportChannelData&) const = default;
};

}  // namespace tessel::pdu
