// CLIENT_NEW_LICENSE_REQUEST and the licensing key derivation: the master secret, the session key
// blob, the MAC salt key and the license encryption key.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tessel/pdu/rdp/server_license/server_license.hpp"
#include "tessel/pdu/rdp/server_license/server_license_error.hpp"
#include "tessel/pdu/rdp/server_license/server_license_request.hpp"

namespace tessel::pdu {

inline constexpr std::size_t kClientRandomSize = 32;
inline constexpr std::size_t kPremasterSecretSize = 48;

// The keys of one licensing exchange. Secret: its debug form prints a mask, and it wipes itself.
struct LicenseEncryptionData {
  std::vector<std::uint8_t> premaster_secret;
  std::array<std::uint8_t, 16> mac_salt_key{};
  std::array<std::uint8_t, 16> license_key{};

  LicenseEncryptionData() = default;
  LicenseEncryptionData(std::vector<std::uint8_t> premaster, const std::array<std::uint8_t, 16>& mac_salt,
                        const std::array<std::uint8_t, 16>& license)
      : premaster_secret(std::move(premaster)), mac_salt_key(mac_salt), license_key(license) {}
  LicenseEncryptionData(const LicenseEncryptionData&) = default;
  LicenseEncryptionData(LicenseEncryptionData&&) = default;
  LicenseEncryptionData& operator=(const LicenseEncryptionData&);
  LicenseEncryptionData& operator=(LicenseEncryptionData&&);
  ~LicenseEncryptionData();

  std::string debug() const;
  bool operator==(const LicenseEncryptionData&) const = default;
};

// SaltedHash: MD5(secret ‖ SHA-1(salt ‖ secret ‖ first ‖ second)).
std::array<std::uint8_t, 16> salted_hash(core::Bytes secret, core::Bytes first_random, core::Bytes second_random,
                                         core::Bytes salt);
std::array<std::uint8_t, 48> compute_master_secret(core::Bytes premaster_secret, core::Bytes client_random,
                                                   core::Bytes server_random);
std::array<std::uint8_t, 48> compute_session_key_blob(core::Bytes master_secret, core::Bytes client_random,
                                                      core::Bytes server_random);
// Derives the MAC salt key and the license key of an exchange; shared by the two client requests.
LicenseEncryptionData derive_license_keys(core::Bytes premaster_secret, core::Bytes client_random,
                                          core::Bytes server_random);

// The licensing MAC: MD5(key ‖ pad2 ‖ SHA-1(key ‖ pad1 ‖ len(data) ‖ data)).
LicenseResult<std::array<std::uint8_t, 16>> compute_mac_data(core::Bytes mac_salt_key, core::Bytes data);

// The server key of a license request, and the premaster secret encrypted with it. Refuses a
// request without certificate and randoms of the wrong length.
LicenseResult<std::vector<std::uint8_t>> encrypt_premaster_secret(const ServerLicenseRequest& request,
                                                                  core::Bytes client_random,
                                                                  core::Bytes premaster_secret);

struct ClientNewLicenseRequest {
  static constexpr std::uint32_t kKeyExchangeAlgRsa = 1;
  // CLIENT_OS_ID_WINNT_POST_52 | CLIENT_IMAGE_ID_MICROSOFT
  static constexpr std::uint32_t kPlatformId = 0x04010000;

  LicenseHeader license_header;
  std::vector<std::uint8_t> client_random;
  std::vector<std::uint8_t> encrypted_premaster_secret;
  std::string client_username;
  std::string client_machine_name;

  // Answers a license request: encrypts the premaster secret with the server's key and derives
  // the keys of the exchange. The client random must be 32 bytes, the premaster secret 48.
  static LicenseResult<std::pair<ClientNewLicenseRequest, LicenseEncryptionData>> from_server_license_request(
      const ServerLicenseRequest& request, core::Bytes client_random, core::Bytes premaster_secret,
      std::string client_username, std::string client_machine_name);

  static core::DecodeResult<ClientNewLicenseRequest> decode(LicenseHeader header, core::ReadCursor& src);
  core::EncodeResult<void> encode(core::WriteCursor& dst) const;
  const char* name() const { return "CLIENT_NEW_LICENSE_REQUEST"; }
  std::size_t size() const;
  bool operator==(const ClientNewLicenseRequest&) const = default;
};

}  // namespace tessel::pdu
