/*
 * Reads and writes the license record and opens its encrypted part on demand. Decoding stores the
 * ciphertext and the MAC as received, with no key involved. Verification and license reading are
 * later, independent steps: each takes the keys, decrypts the stored bytes again into a temporary
 * that wipes itself, and leaves the record unchanged. The decrypted bytes are then parsed as a
 * version number followed by four length-prefixed fields.
 */
#include "tessel/pdu/rdp/server_license/server_upgrade_license.hpp"

#include <openssl/crypto.h>

#include "tessel/core/decode.hpp"
#include "tessel/pdu/crypto/rc4.hpp"
#include "tessel/pdu/utils.hpp"

namespace tessel::pdu {
namespace {

constexpr const char* kDecode = "tessel_pdu::rdp::server_license::server_upgrade_license::ServerUpgradeLicense::decode";
constexpr const char* kEncode = "tessel_pdu::rdp::server_license::server_upgrade_license::ServerUpgradeLicense::encode";
constexpr const char* kInfoDecode =
    "tessel_pdu::rdp::server_license::server_upgrade_license::LicenseInformation::decode";

// A length-prefixed field; the prefix itself is checked as well, since the fields before it have
// variable sizes.
core::DecodeResult<core::Bytes> read_field(core::ReadCursor& src) {
  // Two checks are needed: the first covers the 4-byte prefix, the second the length it announces.
  // A prefix of 0 passes and gives an empty slice.
  TESSEL_TRY(core::require_remaining(kInfoDecode, src, 4));
  const std::uint32_t len = src.read_u32();
  TESSEL_TRY(core::require_remaining(kInfoDecode, src, len));
  return src.read_slice(len);
}

core::DecodeResult<std::string> read_text_field(core::ReadCursor& src, StringEncoding encoding) {
  // The text gets a cursor of its own, so string reading cannot run past this field, and `src`
  // already stands at the next prefix whatever the string reader leaves over.
  core::ReadCursor text(TESSEL_TRY(read_field(src)));
  return read_string_from_cursor(text, encoding, true);
}

// RC4-decrypted license information; wiped when it goes.
struct Decrypted {
  std::vector<std::uint8_t> bytes;
  explicit Decrypted(const ServerUpgradeLicense& license, const LicenseEncryptionData& keys)
      : bytes(rc4(keys.license_key, license.encrypted_license_info)) {}
  // OPENSSL_cleanse is used because a plain memset on memory about to be freed may be optimised
  // away. It runs on early error returns too.
  ~Decrypted() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
  // Copying is forbidden, which also rules out an implicit move, so the plain text stays in this
  // one buffer.
  Decrypted(const Decrypted&) = delete;
  Decrypted& operator=(const Decrypted&) = delete;
};

}  // namespace

core::DecodeResult<LicenseInformation> LicenseInformation::decode(core::ReadCursor& src) {
  // 20 is the smallest possible record: the 4-byte version plus four empty fields of 4 prefix
  // bytes each.
  TESSEL_TRY(core::require_remaining(kInfoDecode, src, 20));
  LicenseInformation info;
  info.version = src.read_u32();
  info.scope = TESSEL_TRY(read_text_field(src, StringEncoding::Utf8));
  info.company_name = TESSEL_TRY(read_text_field(src, StringEncoding::Utf16));
  info.product_id = TESSEL_TRY(read_text_field(src, StringEncoding::Utf16));
  core::Bytes license = TESSEL_TRY(read_field(src));
  info.license_info.assign(license.begin(), license.end());
  return info;
}

core::DecodeResult<ServerUpgradeLicense> ServerUpgradeLicense::decode(LicenseHeader header, core::ReadCursor& src) {
  // The caller has already read the header, so the type is checked here before anything is taken
  // from `src`.
  if (header.preamble_message_type != PreambleType::NewLicense &&
      header.preamble_message_type != PreambleType::UpgradeLicense)
    return core::fail(core::invalid_field_err<core::DecodeError>(kDecode, "preambleType",
                                                                 "got unexpected message preamble type", src.pos()));
  const BlobHeader blob = TESSEL_TRY(BlobHeader::decode(src));
  if (blob.blob_type != BlobType::EncryptedData)
    return core::fail(
        core::invalid_field_err<core::DecodeError>(kDecode, "blobType", "unexpected blob type", src.pos()));
  ServerUpgradeLicense license;
  license.license_header = header;
  // One check covers ciphertext and MAC together: a blob of 100 bytes needs 116.
  TESSEL_TRY(core::require_remaining(kDecode, src, blob.length + license.mac_data.size()));
  core::Bytes encrypted = src.read_slice(blob.length);
  license.encrypted_license_info.assign(encrypted.begin(), encrypted.end());
  license.mac_data = src.read_array<16>();
  return license;
}

core::EncodeResult<void> ServerUpgradeLicense::encode(core::WriteCursor& dst) const {
  // Covers the whole record at once: the 28 in `size()` is the 16-byte MAC plus 12 bytes for the
  // two headers.
  TESSEL_TRY(core::require_remaining(kEncode, dst, size()));
  TESSEL_TRY(license_header.encode(dst));
  TESSEL_TRY((BlobHeader{BlobType::EncryptedData, encrypted_license_info.size()}.encode(dst)));
  dst.write_slice(encrypted_license_info);
  // The stored MAC is written as it is, not recomputed, so a decoded record keeps the received
  // value.
  dst.write_array(mac_data);
  return {};
}

LicenseResult<void> ServerUpgradeLicense::verify_server_license(const LicenseEncryptionData& keys) const {
  const Decrypted plain(*this, keys);
  // The MAC is taken over the decrypted bytes, so a wrong license key normally shows up here as a
  // mismatch as well.
  const auto mac = TESSEL_TRY(compute_mac_data(keys.mac_salt_key, plain.bytes));
  if (mac != mac_data) return std::unexpected(ServerLicenseError(ServerLicenseError::Kind::InvalidMacData));
  return {};
}

core::DecodeResult<LicenseInformation> ServerUpgradeLicense::new_license_info(const LicenseEncryptionData& keys) const {
  const Decrypted plain(*this, keys);
  // The result owns its strings and license bytes, so it outlives `plain`, which is wiped on
  // return.
  return core::decode<LicenseInformation>(plain.bytes);
}

}  // namespace tessel::pdu
