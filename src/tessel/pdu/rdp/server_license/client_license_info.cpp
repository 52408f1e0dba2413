/*
 * Builds and writes the message with which a client presents a license it already holds. The
 * builder first has the premaster secret encrypted, which also checks the inputs, then derives the
 * license keys and uses them to encrypt and authenticate the hardware id. It returns the keys next
 * to the message, so the caller can go on using them. Encoding writes the stored fields in wire
 * order and recomputes none of them, the header's size included.
 */
#include "tessel/pdu/rdp/server_license/client_license_info.hpp"

#include "tessel/core/int.hpp"
#include "tessel/pdu/crypto/rc4.hpp"

namespace tessel::pdu {
namespace {

constexpr const char* kEncode = "tessel_pdu::rdp::server_license::client_license_info::ClientLicenseInfo::encode";

}  // namespace

LicenseResult<std::pair<ClientLicenseInfo, LicenseEncryptionData>> ClientLicenseInfo::from_server_license_request(
    const ServerLicenseRequest& request, core::Bytes client_random, core::Bytes premaster_secret,
    const HardwareId& hardware_id, std::vector<std::uint8_t> license) {
  std::vector<std::uint8_t> encrypted = TESSEL_TRY(encrypt_premaster_secret(request, client_random, premaster_secret));
  LicenseEncryptionData keys = derive_license_keys(premaster_secret, client_random, request.server_random);

  const auto hwid = client_hardware_identification(hardware_id);
  ClientLicenseInfo info;
  // The two keys have separate jobs: license_key encrypts the hardware id, while mac_salt_key
  // authenticates its plain bytes, not the encrypted ones.
  info.encrypted_hwid = rc4(keys.license_key, hwid);
  info.mac_data = TESSEL_TRY(compute_mac_data(keys.mac_salt_key, hwid));

  // The fixed part is 44 bytes, the random 32 and the hardware id 20, together 96; the header's
  // size field leaves out 4 of them, hence 92. Both lengths must be read before the vectors are
  // moved from below. A total above 65535 is refused.
  auto size = core::try_narrow<std::uint16_t>(92 + encrypted.size() + license.size());
  if (!size) return std::unexpected(ServerLicenseError::invalid_field("preamble message size"));
  info.license_header = LicenseHeader::for_client(PreambleType::LicenseInfo, *size);
  info.client_random.assign(client_random.begin(), client_random.end());
  info.encrypted_premaster_secret = std::move(encrypted);
  info.license_info = std::move(license);
  return std::pair{std::move(info), std::move(keys)};
}

std::size_t ClientLicenseInfo::size() const {
  // Header, key exchange algorithm, platform id, three blob headers and the MAC.
  return 44 + client_random.size() + encrypted_premaster_secret.size() + license_info.size() + encrypted_hwid.size();
}

core::EncodeResult<void> ClientLicenseInfo::encode(core::WriteCursor& dst) const {
  TESSEL_TRY(core::require_remaining(kEncode, dst, size()));
  TESSEL_TRY(license_header.encode(dst));
  dst.write_u32(ClientNewLicenseRequest::kKeyExchangeAlgRsa);
  dst.write_u32(ClientNewLicenseRequest::kPlatformId);
  // The random goes out raw, without a blob header, unlike the three variable fields after it.
  dst.write_slice(client_random);
  TESSEL_TRY((BlobHeader{BlobType::Random, encrypted_premaster_secret.size()}.encode(dst)));
  dst.write_slice(encrypted_premaster_secret);
  TESSEL_TRY((BlobHeader{BlobType::Data, license_info.size()}.encode(dst)));
  dst.write_slice(license_info);
  TESSEL_TRY((BlobHeader{BlobType::EncryptedData, encrypted_hwid.size()}.encode(dst)));
  dst.write_slice(encrypted_hwid);
  dst.write_array(mac_data);
  return {};
}

}  // namespace tessel::pdu
