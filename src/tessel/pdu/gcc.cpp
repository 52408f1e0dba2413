/*
 * Reads and writes runs of GCC blocks, each a header with type and length followed by a body. On
 * the client side size and encode go through the same blocks, so a block added to one must be
 * added to the other. On the server side decode_raw cuts off one block at a time, and
 * ServerGccBlocks::decode picks a parser by type and checks at the end that the required blocks
 * came.
 */
#include "tessel/pdu/gcc.hpp"

namespace tessel::pdu {

core::DecodeResult<std::pair<std::uint16_t, core::Bytes>> UserDataHeader::decode_raw(core::ReadCursor& c) {
  static constexpr const char* kCtx = "tessel_pdu::gcc::UserDataHeader::decode_raw";
  TESSEL_TRY(core::require_remaining(kCtx, c, kSize));
  const std::uint16_t type = c.read_u16();
  const std::uint16_t length = c.read_u16();
  // The length counts the header too, so 12 means 8 body bytes, and a bare header of 4 is refused.
  // Checking first also keeps the subtraction below from wrapping to a huge size.
  if (length <= kSize)
    return core::fail(core::invalid_field_err<core::DecodeError>(kCtx, "blockLen", "invalid UserDataHeader length",
                                                                 c.pos()));
  TESSEL_TRY(core::require_remaining(kCtx, c, length - kSize));
  return std::pair{type, c.read_slice(length - kSize)};
}

std::size_t ClientGccBlocks::size() const {
  std::size_t n = UserDataHeader::kSize + core.size() + UserDataHeader::kSize + security.size();
  // Generic because each optional holds a different type; an absent block adds nothing, not even a
  // header.
  auto add = [&](const auto& block) {
    if (block) n += UserDataHeader::kSize + block->size();
  };
  add(network);
  add(cluster);
  add(monitor);
  add(message_channel);
  add(multi_transport_channel);
  add(monitor_extended);
  return n;
}

core::EncodeResult<void> ClientGccBlocks::encode(core::WriteCursor& c) const {
  // Requiring the full size up front makes a short buffer fail before the first block is written.
  TESSEL_TRY(core::require_remaining("tessel_pdu::gcc::ClientGccBlocks::encode", c, size()));
  TESSEL_TRY(UserDataHeader::encode(c, block_type::kClientCore, core));
  TESSEL_TRY(UserDataHeader::encode(c, block_type::kClientSecurity, security));
  if (network) TESSEL_TRY(UserDataHeader::encode(c, block_type::kClientNetwork, *network));
  if (cluster) TESSEL_TRY(UserDataHeader::encode(c, block_type::kClientCluster, *cluster));
  if (monitor) TESSEL_TRY(UserDataHeader::encode(c, block_type::kClientMonitor, *monitor));
  if (message_channel) TESSEL_TRY(UserDataHeader::encode(c, block_type::kClientMessageChannel, *message_channel));
  if (multi_transport_channel)
    TESSEL_TRY(UserDataHeader::encode(c, block_type::kClientMultiTransport, *multi_transport_channel));
  if (monitor_extended) TESSEL_TRY(UserDataHeader::encode(c, block_type::kClientMonitorExtended, *monitor_extended));
  return {};
}

std::size_t ServerGccBlocks::size() const {
  std::size_t n = UserDataHeader::kSize + core.size() + UserDataHeader::kSize + network.size() +
                  UserDataHeader::kSize + security.size();
  if (message_channel) n += UserDataHeader::kSize + message_channel->size();
  if (multi_transport_channel) n += UserDataHeader::kSize + multi_transport_channel->size();
  return n;
}

core::DecodeResult<ServerGccBlocks> ServerGccBlocks::decode(core::ReadCursor& c) {
  static constexpr const char* kCtx = "tessel_pdu::gcc::ServerGccBlocks::decode";
  // The required blocks are collected in optionals because the plain fields of the result could
  // not show that one never arrived.
  std::optional<ServerCoreData> core_data;
  std::optional<ServerNetworkData> network;
  std::optional<ServerSecurityData> security;
  ServerGccBlocks out;
  // Runs until no byte is left, so a fragment shorter than a header is an error and not ignored.
  while (!c.is_empty()) {
    const auto [type, body] = TESSEL_TRY(UserDataHeader::decode_raw(c));
    // The outer cursor is already past this body. A parser therefore cannot read into the next
    // block, and whatever it leaves unread is dropped.
    core::ReadCursor block(body);
    switch (type) {
      case block_type::kServerCore:
        core_data = TESSEL_TRY(ServerCoreData::decode(block));
        break;
      case block_type::kServerSecurity:
        security = TESSEL_TRY(ServerSecurityData::decode(block));
        break;
      case block_type::kServerNetwork:
        network = TESSEL_TRY(ServerNetworkData::decode(block));
        break;
      case block_type::kServerMessageChannel:
        out.message_channel = TESSEL_TRY(ServerMessageChannelData::decode(block));
        break;
      case block_type::kServerMultiTransport:
        out.multi_transport_channel = TESSEL_TRY(MultiTransportChannelData::decode(block));
        break;
      default:
        break;  // a block this client does not use
    }
  }
  // Checked only after the loop, so blocks may come in any order. If several are missing, core is
  // reported before network and network before security.
  if (!core_data)
    return core::fail(core::invalid_field_err<core::DecodeError>(kCtx, "core", "required GCC core is absent", c.pos()));
  if (!network)
    return core::fail(
        core::invalid_field_err<core::DecodeError>(kCtx, "network", "required GCC network is absent", c.pos()));
  if (!security)
    return core::fail(
        core::invalid_field_err<core::DecodeError>(kCtx, "security", "required GCC security is absent", c.pos()));
  out.core = std::move(*core_data);
  out.network = std::move(*network);
  out.security = std::move(*security);
  return out;
}

}  // namespace tessel::pdu
