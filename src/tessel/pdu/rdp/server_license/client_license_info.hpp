// CLIENT_LICENSE_INFO: sent instead of the new license request when the client holds a license
// for the server. The client only sends it, so it has no decoder.
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "tessel/pdu/rdp/server_license/client_new_license_request.hpp"
#include "tessel/pdu/rdp/server_license/client_platform_challenge_response.hpp"
#include "tessel/pdu/rdp/server_license/server_license.hpp"
#include "tessel/pdu/rdp/server_license/server_license_error.hpp"
#include "tessel/pdu/rdp/server_license/server_license_request.hpp"

namespace tessel::pdu {

struct ClientLicenseInfo {
  LicenseHeader license_header;
  std::vector<std::uint8_t> client_random;
  std::vector<std::uint8_t> encrypted_premaster_secret;
  std::vector<std::uint8_t> license_info;
  std::vector<std::uint8_t> encrypted_hwid;
  std::array<std::uint8_t, 16> mac_data{};

  // Presents the stored `license` to the server of `request`. The client random must be 32
  // bytes, the premaster secret 48.
  static LicenseResult<std::pair<ClientLicenseInfo, LicenseEncryptionData>> from_server_license_request(
      const ServerLicenseRequest& request, core::Bytes client_random, core::Bytes premaster_secret,
      const HardwareId& hardware_id, std::vector<std::uint8_t> license);

  core::EncodeResult<void> encode(core::WriteCursor& dst) const;
  const char* name() const { return "CLIENT_LICENSE_INFO"; }
  std::size_t size() const;
  bool operator==(const ClientLicenseInfo&) const = default;
};

}  // namespace tessel::pdu
