// The message channel blocks (TS_UD_CS_MCS_MSGCHANNEL, TS_UD_SC_MCS_MSGCHANNEL).
#pragma once

#include <cstddef>
#include <cstdint>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"

namespace tessel::pdu {

// Has no fields because the body is a single flags word that is sent as zero, so its size is
// constant.
struct ClientMessageChannelData {
  core::EncodeResult<void> encode(core::WriteCursor& c) const {
    TESSEL_TRY(core::require_remaining("tessel_pdu::gcc::message_channel_data::ClientMessageChannelData::encode", c, 4));
    c.write_u32(0);  // flags
    return {};
  }
  const char* name() const { return "ClientMessageChannelData"; }
  std::size_t size() const { return 4; }
};

// The id is the one value kept from the block. A body shorter than 2 bytes is an error, not an id
// of zero.
struct ServerMessageChannelData {
  std::uint16_t mcs_message_channel_id = 0;

  // The rest of the block body is ignored.
  static core::DecodeResult<ServerMessageChannelData> decode(core::ReadCursor& c) {
    TESSEL_TRY(core::require_remaining("tessel_pdu::gcc::message_channel_data::ServerMessageChannelData::decode", c, 2));
    return ServerMessageChannelData{c.read_u16()};
  }
  // Counts the id alone, even if the decoded body was longer.
  std::size_t size() const { return 2; }
  bool operator==(const ServerMessageChannelData&) const = default;
};

}  // namespace tessel::pdu
