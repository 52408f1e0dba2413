// SERVER_NEW_LICENSE and SERVER_UPGRADE_LICENSE (one record, the type kept as received): the
// license information, RC4-encrypted, and the MAC over its plain text.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "tessel/pdu/rdp/server_license/client_new_license_request.hpp"
#include "tessel/pdu/rdp/server_license/server_license.hpp"
#include "tessel/pdu/rdp/server_license/server_license_error.hpp"

namespace tessel::pdu {

// NEW_LICENSE_INFO: the issued license and what it is for.
struct LicenseInformation {
  std::uint32_t version = 0;
  std::string scope;
  std::string company_name;
  std::string product_id;
  std::vector<std::uint8_t> license_info;

  static core::DecodeResult<LicenseInformation> decode(core::ReadCursor& src);
  bool operator==(const LicenseInformation&) const = default;
};

struct ServerUpgradeLicense {
  LicenseHeader license_header;
  std::vector<std::uint8_t> encrypted_license_info;
  std::array<std::uint8_t, 16> mac_data{};

  static core::DecodeResult<ServerUpgradeLicense> decode(LicenseHeader header, core::ReadCursor& src);
  core::EncodeResult<void> encode(core::WriteCursor& dst) const;
  const char* name() const { return "SERVER_UPGRADE_LICENSE"; }
  std::size_t size() const { return 28 + encrypted_license_info.size(); }
  bool operator==(const ServerUpgradeLicense&) const = default;

  // Checks the MAC over the decrypted license.
  LicenseResult<void> verify_server_license(const LicenseEncryptionData& keys) const;
  // Decrypts and reads the license; does not check the MAC (call `verify_server_license` first).
  core::DecodeResult<LicenseInformation> new_license_info(const LicenseEncryptionData& keys) const;
};

}  // namespace tessel::pdu
