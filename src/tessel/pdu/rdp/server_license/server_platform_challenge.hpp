// SERVER_PLATFORM_CHALLENGE: an RC4-encrypted challenge and the MAC over its plain text.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "tessel/pdu/rdp/server_license/server_license.hpp"

namespace tessel::pdu {

struct ServerPlatformChallenge {
  LicenseHeader license_header;
  std::vector<std::uint8_t> encrypted_platform_challenge;
  std::array<std::uint8_t, 16> mac_data{};

  // Reads the challenge after its license header. The blob type is not checked: servers differ.
  static core::DecodeResult<ServerPlatformChallenge> decode(LicenseHeader header, core::ReadCursor& src);
  core::EncodeResult<void> encode(core::WriteCursor& dst) const;
  const char* name() const { return "SERVER_PLATFORM_CHALLENGE"; }
  std::size_t size() const { return 32 + encrypted_platform_challenge.size(); }
  bool operator==(const ServerPlatformChallenge&) const = default;
};

}  // namespace tessel::pdu
