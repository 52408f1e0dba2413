// CLIENT_PLATFORM_CHALLENGE_RESPONSE: the decrypted challenge and the client's hardware
// identification, both encrypted again with the license key, and the MAC over their plain text.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "tessel/pdu/rdp/server_license/client_new_license_request.hpp"
#include "tessel/pdu/rdp/server_license/server_license.hpp"
#include "tessel/pdu/rdp/server_license/server_license_error.hpp"
#include "tessel/pdu/rdp/server_license/server_platform_challenge.hpp"

namespace tessel::pdu {

// The client's hardware id: Data1 to Data4 of CLIENT_HARDWARE_ID.
using HardwareId = std::array<std::uint32_t, 4>;

// CLIENT_HARDWARE_ID: the platform id and the four hardware id values (20 bytes).
std::array<std::uint8_t, 20> client_hardware_identification(const HardwareId& hardware_id);

struct ClientPlatformChallengeResponse {
  LicenseHeader license_header;
  std::vector<std::uint8_t> encrypted_challenge_response_data;
  std::vector<std::uint8_t> encrypted_hwid;
  std::array<std::uint8_t, 16> mac_data{};

  // Decrypts the challenge, checks its MAC and builds the answer.
  static LicenseResult<ClientPlatformChallengeResponse> from_server_platform_challenge(
      const ServerPlatformChallenge& challenge, const HardwareId& hardware_id, const LicenseEncryptionData& keys);

  static core::DecodeResult<ClientPlatformChallengeResponse> decode(LicenseHeader header, core::ReadCursor& src);
  core::EncodeResult<void> encode(core::WriteCursor& dst) const;
  const char* name() const { return "CLIENT_PLATFORM_CHALLENGE_RESPONSE"; }
  std::size_t size() const { return 32 + encrypted_challenge_response_data.size() + encrypted_hwid.size(); }
  bool operator==(const ClientPlatformChallengeResponse&) const = default;
};

}  // namespace tessel::pdu
