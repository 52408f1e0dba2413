// The server core data block (TS_UD_SC_CORE): a version and up to two optional fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"
#include "tessel/core/flags.hpp"
#include "tessel/pdu/gcc/core_data/client.hpp"
#include "tessel/pdu/nego.hpp"

namespace tessel::pdu {

// Holds the 32-bit field that ServerCoreData::decode reads last.
struct ServerEarlyCapabilityFlags : core::Flags<ServerEarlyCapabilityFlags, std::uint32_t> {
  using Flags::Flags;
  static const ServerEarlyCapabilityFlags EDGE_ACTIONS_SUPPORTED_V1, DYNAMIC_DST_SUPPORTED, EDGE_ACTIONS_SUPPORTED_V2,
      SKIP_CHANNELJOIN_SUPPORTED;
};
inline constexpr ServerEarlyCapabilityFlags ServerEarlyCapabilityFlags::EDGE_ACTIONS_SUPPORTED_V1{0x1};
inline constexpr ServerEarlyCapabilityFlags ServerEarlyCapabilityFlags::DYNAMIC_DST_SUPPORTED{0x2};
inline constexpr ServerEarlyCapabilityFlags ServerEarlyCapabilityFlags::EDGE_ACTIONS_SUPPORTED_V2{0x4};
inline constexpr ServerEarlyCapabilityFlags ServerEarlyCapabilityFlags::SKIP_CHANNELJOIN_SUPPORTED{0x8};

// An empty optional means the block ended before that field, which differs from a field that was
// sent as zero. After decoding, early_capability_flags is set only if client_requested_protocols
// is too.
struct ServerCoreOptionalData {
  std::optional<SecurityProtocol> client_requested_protocols;
  std::optional<ServerEarlyCapabilityFlags> early_capability_flags;
  bool operator==(const ServerCoreOptionalData&) const = default;
};

// Only the version is required, so a body of 4 bytes decodes with both optionals empty.
struct ServerCoreData {
  RdpVersion version;
  ServerCoreOptionalData optional_data;

  // Reads from the start of the block body; bytes after the known fields are ignored.
  static core::DecodeResult<ServerCoreData> decode(core::ReadCursor& c);
  // Counts just the fields held here: 4, 8 or 12 bytes after a decode. Extra bytes that decode
  // left unread are not included, so this can be less than the length of the received block.
  std::size_t size() const {
    return 4 + (optional_data.client_requested_protocols ? 4 : 0) + (optional_data.early_capability_flags ? 4 : 0);
  }
  bool operator==(const ServerCoreData&) const = default;
};

}  // namespace tessel::pdu
