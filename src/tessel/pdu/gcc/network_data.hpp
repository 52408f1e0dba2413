// The network data blocks: the static channels the client asks for (TS_UD_CS_NET) and the MCS ids
// the server gives them (TS_UD_SC_NET).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"
#include "tessel/core/flags.hpp"

namespace tessel::pdu {

// A static channel name: its ASCII characters followed by zero bytes, 8 bytes in all.
struct ChannelName {
  std::array<std::uint8_t, 8> bytes{};

  constexpr ChannelName() = default;
  // Names longer than 8 characters are cut.
  constexpr explicit ChannelName(std::string_view name) {
    for (std::size_t i = 0; i < name.size() && i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(name[i]);
  }
  // The characters before the first zero byte.
  std::string_view as_str() const {
    const auto* begin = reinterpret_cast<const char*>(bytes.data());
    const auto end = std::find(bytes.begin(), bytes.end(), 0);
    return std::string_view(begin, static_cast<std::size_t>(end - bytes.begin()));
  }
  bool operator==(const ChannelName&) const = default;
};

struct ChannelOptions : core::Flags<ChannelOptions, std::uint32_t> {
  using Flags::Flags;
  static const ChannelOptions INITIALIZED, ENCRYPT_RDP, ENCRYPT_SC, ENCRYPT_CS, PRI_HIGH, PRI_MED, PRI_LOW,
      COMPRESS_RDP, COMPRESS, SHOW_PROTOCOL, REMOTE_CONTROL_PERSISTENT;
};
inline constexpr ChannelOptions ChannelOptions::INITIALIZED{0x80000000};
inline constexpr ChannelOptions ChannelOptions::ENCRYPT_RDP{0x40000000};
inline constexpr ChannelOptions ChannelOptions::ENCRYPT_SC{0x20000000};
inline constexpr ChannelOptions ChannelOptions::ENCRYPT_CS{0x10000000};
inline constexpr ChannelOptions ChannelOptions::PRI_HIGH{0x08000000};
inline constexpr ChannelOptions ChannelOptions::PRI_MED{0x04000000};
inline constexpr ChannelOptions ChannelOptions::PRI_LOW{0x02000000};
inline constexpr ChannelOptions ChannelOptions::COMPRESS_RDP{0x00800000};
inline constexpr ChannelOptions ChannelOptions::COMPRESS{0x00400000};
inline constexpr ChannelOptions ChannelOptions::SHOW_PROTOCOL{0x00200000};
inline constexpr ChannelOptions ChannelOptions::REMOTE_CONTROL_PERSISTENT{0x00100000};

// Written inside the client network data; its `name` field stands where a record name would.
struct ChannelDef {
  ChannelName name;
  ChannelOptions options;

  core::EncodeResult<void> encode(core::WriteCursor& c) const;
  std::size_t size() const { return 12; }
  bool operator==(const ChannelDef&) const = default;
};

struct ClientNetworkData {
  // The protocol's limit on static channels.
  static constexpr std::size_t kMaxChannels = 31;

  std::vector<ChannelDef> channels;

  core::EncodeResult<void> encode(core::WriteCursor& c) const;
  const char* name() const { return "ClientNetworkData"; }
  std::size_t size() const { return 4 + 12 * channels.size(); }
};

struct ServerNetworkData {
  std::vector<std::uint16_t> channel_ids;  // in request order
  std::uint16_t io_channel = 0;

  static core::DecodeResult<ServerNetworkData> decode(core::ReadCursor& c);
  std::size_t size() const { return 4 + 2 * channel_ids.size() + (channel_ids.size() % 2 == 1 ? 2 : 0); }
  bool operator==(const ServerNetworkData&) const = default;
};

}  // namespace tessel::pdu
