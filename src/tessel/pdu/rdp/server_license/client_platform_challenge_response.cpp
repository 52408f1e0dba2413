/*
 * Answers a server's platform challenge and moves that answer to and from wire form. The build
 * step decrypts the challenge with the license key, checks its MAC, and lays out the response data
 * and the hardware identification in one plain buffer. The MAC is taken over that whole buffer,
 * while its two parts are encrypted as separate blobs. Decoding and encoding handle the encrypted
 * bytes as they are: neither needs the keys, and neither checks the MAC.
 */
#include "tessel/pdu/rdp/server_license/client_platform_challenge_response.hpp"

#include <openssl/crypto.h>

#include "tessel/pdu/crypto/rc4.hpp"

namespace tessel::pdu {
namespace {

constexpr const char* kDecode =
    "tessel_pdu::rdp::server_license::client_platform_challenge_response::ClientPlatformChallengeResponse::decode";
constexpr const char* kEncode =
    "tessel_pdu::rdp::server_license::client_platform_challenge_response::ClientPlatformChallengeResponse::encode";

constexpr std::uint16_t kResponseVersion = 0x0100;
constexpr std::uint16_t kOtherPlatformChallengeType = 0xFF00;
constexpr std::uint16_t kLicenseDetailDetail = 0x0003;
// Four 16-bit fields stand before the challenge bytes: version, challenge type, detail level and
// challenge length.
constexpr std::size_t kResponseFixedSize = 8;
constexpr std::size_t kMaxChallengeSize = 0xFFFF;

// Appends the low byte first, so 0xFF00 goes out as 00 FF.
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// Reads one blob header and copies its data out of the cursor, so the result does not depend on
// the input buffer. The type is checked before the length is used.
core::DecodeResult<std::vector<std::uint8_t>> read_encrypted_blob(core::ReadCursor& src) {
  const BlobHeader blob = TESSEL_TRY(BlobHeader::decode(src));
  if (blob.blob_type != BlobType::EncryptedData)
    return core::fail(
        core::invalid_field_err<core::DecodeError>(kDecode, "blobType", "unexpected blob type", src.pos()));
  // The length comes from the input, so it is held against the bytes left before the slice is
  // taken.
  TESSEL_TRY(core::require_remaining(kDecode, src, blob.length));
  core::Bytes data = src.read_slice(blob.length);
  return std::vector<std::uint8_t>(data.begin(), data.end());
}

}  // namespace

// Four bytes of platform id and four values of four bytes fill the 20-byte array exactly.
std::array<std::uint8_t, 20> client_hardware_identification(const HardwareId& hardware_id) {
  std::array<std::uint8_t, 20> out{};
  core::WriteCursor dst(out);
  dst.write_u32(ClientNewLicenseRequest::kPlatformId);
  for (std::uint32_t value : hardware_id) dst.write_u32(value);
  return out;
}

LicenseResult<ClientPlatformChallengeResponse> ClientPlatformChallengeResponse::from_server_platform_challenge(
    const ServerPlatformChallenge& challenge, const HardwareId& hardware_id, const LicenseEncryptionData& keys) {
  // RC4 is symmetric: the same call decrypts here and encrypts below.
  const std::vector<std::uint8_t> plain = rc4(keys.license_key, challenge.encrypted_platform_challenge);
  const auto mac = TESSEL_TRY(compute_mac_data(keys.mac_salt_key, plain));
  // The MAC covers the decrypted bytes, so this test has to follow the decryption. A wrong license
  // key shows up here too, as a mismatch.
  if (mac != challenge.mac_data) return std::unexpected(ServerLicenseError(ServerLicenseError::Kind::InvalidMacData));
  // Keeps the narrowing of the length to 16 bits below from cutting it off.
  if (plain.size() > kMaxChallengeSize)
    return std::unexpected(ServerLicenseError::invalid_field("decrypted challenge len"));

  // PLATFORM_CHALLENGE_RESPONSE_DATA followed by CLIENT_HARDWARE_ID: the MAC covers both.
  std::vector<std::uint8_t> signed_data;
  signed_data.reserve(kResponseFixedSize + plain.size() + 20);
  put_u16(signed_data, kResponseVersion);
  put_u16(signed_data, kOtherPlatformChallengeType);
  put_u16(signed_data, kLicenseDetailDetail);
  put_u16(signed_data, static_cast<std::uint16_t>(plain.size()));
  signed_data.insert(signed_data.end(), plain.begin(), plain.end());
  // Marks the end of the response data. The hardware id appended next belongs to the MAC input but
  // travels in its own blob.
  const std::size_t response_len = signed_data.size();
  auto hwid = client_hardware_identification(hardware_id);
  signed_data.insert(signed_data.end(), hwid.begin(), hwid.end());

  ClientPlatformChallengeResponse response;
  response.encrypted_hwid = rc4(keys.license_key, hwid);
  response.encrypted_challenge_response_data = rc4(keys.license_key, core::Bytes(signed_data).first(response_len));
  auto signed_mac = compute_mac_data(keys.mac_salt_key, signed_data);
  // Wiped before the MAC result is looked at, so the failure path clears the buffer as well.
  OPENSSL_cleanse(signed_data.data(), signed_data.size());
  if (!signed_mac) return std::unexpected(std::move(signed_mac).error());
  response.mac_data = *signed_mac;

  // The response data and the two blob headers, the hardware id and the MAC: 48 bytes besides.
  if (response_len >= 0xFFFF - 47) return std::unexpected(ServerLicenseError::invalid_field("preamble message size"));
  // The size counts the 4-byte preamble but not the 4-byte security header. A 16-byte challenge
  // gives response_len 24 and a message size of 72, while size() is 76. The largest response_len
  // let through, 65487, gives exactly 65535.
  response.license_header =
      LicenseHeader::for_client(PreambleType::PlatformChallengeResponse, static_cast<std::uint16_t>(response_len + 48));
  return response;
}

// Expects the cursor just behind the license header, which the caller has already read. The blob
// order is fixed: response data first, then hardware id.
core::DecodeResult<ClientPlatformChallengeResponse> ClientPlatformChallengeResponse::decode(LicenseHeader header,
                                                                                            core::ReadCursor& src) {
  if (header.preamble_message_type != PreambleType::PlatformChallengeResponse)
    return core::fail(core::invalid_field_err<core::DecodeError>(kDecode, "preambleMessageType",
                                                                 "unexpected preamble message type", src.pos()));
  ClientPlatformChallengeResponse response;
  response.license_header = header;
  response.encrypted_challenge_response_data = TESSEL_TRY(read_encrypted_blob(src));
  response.encrypted_hwid = TESSEL_TRY(read_encrypted_blob(src));
  TESSEL_TRY(core::require_remaining(kDecode, src, response.mac_data.size()));
  response.mac_data = src.read_array<16>();
  return response;
}

// The check against size() covers the whole message, so the slices and the MAC are written without
// checks of their own. The message size in the header is written as stored, so whoever changes a
// blob must update it.
core::EncodeResult<void> ClientPlatformChallengeResponse::encode(core::WriteCursor& dst) const {
  TESSEL_TRY(core::require_remaining(kEncode, dst, size()));
  TESSEL_TRY(license_header.encode(dst));
  TESSEL_TRY((BlobHeader{BlobType::EncryptedData, encrypted_challenge_response_data.size()}.encode(dst)));
  dst.write_slice(encrypted_challenge_response_data);
  TESSEL_TRY((BlobHeader{BlobType::EncryptedData, encrypted_hwid.size()}.encode(dst)));
  dst.write_slice(encrypted_hwid);
  dst.write_array(mac_data);
  return {};
}

}  // namespace tessel::pdu
