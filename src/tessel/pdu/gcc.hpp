// The GCC user data blocks of the basic settings exchange: the 4-byte header ahead of every block,
// the blocks the client writes and the blocks the client reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "tessel/core/cursor.hpp"
#include "tessel/core/encode.hpp"
#include "tessel/core/error.hpp"
#include "tessel/core/int.hpp"
#include "tessel/pdu/gcc/cluster_data.hpp"
#include "tessel/pdu/gcc/core_data/client.hpp"
#include "tessel/pdu/gcc/core_data/server.hpp"
#include "tessel/pdu/gcc/message_channel_data.hpp"
#include "tessel/pdu/gcc/monitor_data.hpp"
#include "tessel/pdu/gcc/monitor_extended_data.hpp"
#include "tessel/pdu/gcc/multi_transport_channel_data.hpp"
#include "tessel/pdu/gcc/network_data.hpp"
#include "tessel/pdu/gcc/security_data.hpp"

namespace tessel::pdu {

namespace block_type {
inline constexpr std::uint16_t kClientCore = 0xC001;
inline constexpr std::uint16_t kClientSecurity = 0xC002;
inline constexpr std::uint16_t kClientNetwork = 0xC003;
inline constexpr std::uint16_t kClientCluster = 0xC004;
inline constexpr std::uint16_t kClientMonitor = 0xC005;
inline constexpr std::uint16_t kClientMessageChannel = 0xC006;
inline constexpr std::uint16_t kClientMonitorExtended = 0xC008;
inline constexpr std::uint16_t kClientMultiTransport = 0xC00A;
inline constexpr std::uint16_t kServerCore = 0x0C01;
inline constexpr std::uint16_t kServerSecurity = 0x0C02;
inline constexpr std::uint16_t kServerNetwork = 0x0C03;
inline constexpr std::uint16_t kServerMessageChannel = 0x0C04;
inline constexpr std::uint16_t kServerMultiTransport = 0x0C08;
}  // namespace block_type

struct UserDataHeader {
  static constexpr std::size_t kSize = 4;

  // The block type and its body, borrowed from the input.
  static core::DecodeResult<std::pair<std::uint16_t, core::Bytes>> decode_raw(core::ReadCursor& c);

  template <class B>
  static core::EncodeResult<void> encode(core::WriteCursor& c, std::uint16_t type, const B& block) {
    static constexpr const char* kCtx = "tessel_pdu::gcc::UserDataHeader::encode";
    TESSEL_TRY(core::require_remaining(kCtx, c, kSize));
    c.write_u16(type);
    auto length = core::try_narrow<std::uint16_t>(block.size() + kSize);
    if (!length)
      return core::fail(core::invalid_field_err_with_source<core::EncodeError>(kCtx, "blockLen", "too many elements",
                                                                               c.pos(), length.error()));
    c.write_u16(*length);
    return block.encode(c);
  }
};

// Written in field order; the multitransport block goes before the monitor extended block.
struct ClientGccBlocks {
  ClientCoreData core;
  ClientSecurityData security;
  std::optional<ClientNetworkData> network;
  std::optional<ClientClusterData> cluster;
  std::optional<ClientMonitorData> monitor;
  std::optional<ClientMessageChannelData> message_channel;
  std::optional<MultiTransportChannelData> multi_transport_channel;
  std::optional<ClientMonitorExtendedData> monitor_extended;

  core::EncodeResult<void> encode(core::WriteCursor& c) const;
  const char* name() const { return "ClientGccBlocks"; }
  std::size_t size() const;
};

struct ServerGccBlocks {
  ServerCoreData core;
  ServerNetworkData network;
  ServerSecurityData security;
  std::optional<ServerMessageChannelData> message_channel;
  std::optional<MultiTransportChannelData> multi_transport_channel;

  // Consumes the whole cursor; unknown block types are skipped, a repeated block replaces the earlier.
  static core::DecodeResult<ServerGccBlocks> decode(core::ReadCursor& c);
  // Header bytes included.
  std::size_t size() const;
  bool operator==(const ServerGccBlocks&) const = default;
};

}  // namespace tessel::pdu
