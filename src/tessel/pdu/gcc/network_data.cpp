/*
 * Writes the list of static channels the client asks for and reads the ids the server assigns.
 * Order links the two: a name at some index in the request belongs to the id at the same index in
 * the answer.
 */
#include "tessel/pdu/gcc/network_data.hpp"

#include "tessel/core/int.hpp"

namespace tessel::pdu {

core::EncodeResult<void> ChannelDef::encode(core::WriteCursor& c) const {
  TESSEL_TRY(core::require_remaining("tessel_pdu::gcc::network_data::ChannelDef::encode", c, size()));
  // The name takes its full 8 bytes, zeros included, which with the options makes 12.
  c.write_array(name.bytes);
  c.write_u32(options.bits);
  return {};
}

core::EncodeResult<void> ClientNetworkData::encode(core::WriteCursor& c) const {
  static constexpr const char* kCtx = "tessel_pdu::gcc::network_data::ClientNetworkData::encode";
  TESSEL_TRY(core::require_remaining(kCtx, c, 4));
  // The count field and the block length state every channel, so all of them must be written.
  if (channels.size() > kMaxChannels)
    return core::fail(core::invalid_field_err<core::EncodeError>(kCtx, "channelCount", "too many channels", c.pos()));
  c.write_u32(static_cast<std::uint32_t>(channels.size()));
  for (const ChannelDef& def : channels) TESSEL_TRY(def.encode(c));
  return {};
}

core::DecodeResult<ServerNetworkData> ServerNetworkData::decode(core::ReadCursor& c) {
  static constexpr const char* kCtx = "tessel_pdu::gcc::network_data::ServerNetworkData::decode";
  TESSEL_TRY(core::require_remaining(kCtx, c, 4));
  ServerNetworkData data;
  data.io_channel = c.read_u16();
  const std::uint16_t count = c.read_u16();
  // The count comes from the peer, so the bytes it claims must be present before any memory is
  // reserved.
  TESSEL_TRY(core::require_remaining(kCtx, c, std::size_t{count} * 2));
  data.channel_ids.reserve(count);  // bounded by the bytes checked above
  for (std::uint16_t i = 0; i < count; ++i) data.channel_ids.push_back(c.read_u16());
  // Three ids end at 4 + 6 = 10 bytes and the pad makes 12; a body without it is accepted.
  if (c.remaining() >= 2) c.advance(2);  // pad
  return data;
}

}  // namespace tessel::pdu
