/*
 * Derives the keys of the licensing exchange and builds, reads and writes the client's request for
 * a new license. The builder checks its inputs and encrypts the premaster secret for the server,
 * derives the keys from the same secret and the two randoms, and returns message and keys
 * together. The key and MAC functions are free functions because other licensing messages, such as
 * ClientLicenseInfo, need them too. Intermediate secrets are wiped as soon as the result has been
 * copied out. Encoding and decoding follow one field order and have to change together.
 */
#include "tessel/pdu/rdp/server_license/client_new_license_request.hpp"

#include <openssl/crypto.h>

#include <algorithm>

#include "tessel/core/int.hpp"
#include "tessel/pdu/crypto/digest.hpp"
#include "tessel/pdu/crypto/rsa.hpp"
#include "tessel/pdu/utils.hpp"

namespace tessel::pdu {
namespace {

constexpr const char* kDecode =
    "tessel_pdu::rdp::server_license::client_new_license_request::ClientNewLicenseRequest::decode";
constexpr const char* kEncode =
    "tessel_pdu::rdp::server_license::client_new_license_request::ClientNewLicenseRequest::encode";

// Arrays and not string literals, so that no terminating zero gets into the hash.
constexpr std::array<std::uint8_t, 1> kSaltA{'A'};
constexpr std::array<std::uint8_t, 2> kSaltB{'B', 'B'};
constexpr std::array<std::uint8_t, 3> kSaltC{'C', 'C', 'C'};

// The shorter pad goes into the inner SHA-1 and the longer into the outer MD5 of compute_mac_data.
// Both ends must use the same sizes or their MACs will not match.
constexpr std::size_t kMacPad1Size = 40;
constexpr std::size_t kMacPad2Size = 48;

// Three salted hashes over the salts "A", "BB", "CCC".
std::array<std::uint8_t, 48> triple_hash(core::Bytes secret, core::Bytes first, core::Bytes second) {
  std::array<std::uint8_t, 48> out{};
  const std::array<core::Bytes, 3> salts{kSaltA, kSaltB, kSaltC};
  for (std::size_t k = 0; k < salts.size(); ++k) {
    auto part = salted_hash(secret, first, second, salts[k]);
    // Each round gives 16 bytes, placed at offsets 0, 16 and 32, which fills the 48-byte result
    // exactly.
    std::copy(part.begin(), part.end(), out.begin() + static_cast<std::ptrdiff_t>(16 * k));
    OPENSSL_cleanse(part.data(), part.size());
  }
  return out;
}

// A blob of UTF-8 text with a one-byte terminator.
core::DecodeResult<std::string> read_name_blob(core::ReadCursor& src, BlobType expected) {
  const BlobHeader blob = TESSEL_TRY(BlobHeader::decode(src));
  if (blob.blob_type != expected)
    return core::fail(core::invalid_field_err<core::DecodeError>(kDecode, "blobType", "invalid blob type", src.pos()));
  // The length comes from the message, so it is checked against what is left before the slice is
  // taken.
  TESSEL_TRY(core::require_remaining(kDecode, src, blob.length));
  // A cursor of its own confines the text to its blob, so a name without a terminator cannot run
  // on into the next field.
  core::ReadCursor text(src.read_slice(blob.length));
  return read_string_from_cursor(text, StringEncoding::Utf8, false);
}

core::EncodeResult<void> write_name_blob(core::WriteCursor& dst, BlobType type, const std::string& text) {
  // The length counts the terminator, so "m" gives 2 and an empty name 1. The extra parentheses
  // keep the comma inside the braces from splitting the macro argument.
  TESSEL_TRY((BlobHeader{type, text.size() + 1}.encode(dst)));
  return write_string_to_cursor(dst, text, StringEncoding::Utf8, true);
}

std::unexpected<ServerLicenseError> invalid_data(std::string message) {
  return std::unexpected(ServerLicenseError::io_error(IoError{IoErrorKind::InvalidData, std::move(message)}));
}

}  // namespace

// The old secret is wiped first because assigning to the vector may free its buffer or leave old
// bytes behind a shorter secret. The arrays need no wipe, as they are overwritten in place.
// Without the self-check, assigning an object to itself would erase the secret before copying it.
LicenseEncryptionData& LicenseEncryptionData::operator=(const LicenseEncryptionData& other) {
  if (this != &other) {
    OPENSSL_cleanse(premaster_secret.data(), premaster_secret.size());
    premaster_secret = other.premaster_secret;
    mac_salt_key = other.mac_salt_key;
    license_key = other.license_key;
  }
  return *this;
}

// Moving the vector hands over its buffer, but moving an array only copies it, so the source's two
// keys are wiped explicitly. A moved-from object must not be used for encryption or MACs
// afterwards.
LicenseEncryptionData& LicenseEncryptionData::operator=(LicenseEncryptionData&& other) {
  if (this != &other) {
    OPENSSL_cleanse(premaster_secret.data(), premaster_secret.size());
    premaster_secret = std::move(other.premaster_secret);
    mac_salt_key = other.mac_salt_key;
    license_key = other.license_key;
    OPENSSL_cleanse(other.mac_salt_key.data(), other.mac_salt_key.size());
    OPENSSL_cleanse(other.license_key.data(), other.license_key.size());
  }
  return *this;
}

// The body runs before the vector frees its buffer, so the secret is gone before the memory is
// released. OPENSSL_cleanse is used because a plain memset on a dying object may be optimized
// away.
LicenseEncryptionData::~LicenseEncryptionData() {
  OPENSSL_cleanse(premaster_secret.data(), premaster_secret.size());
  OPENSSL_cleanse(mac_salt_key.data(), mac_salt_key.size());
  OPENSSL_cleanse(license_key.data(), license_key.size());
}

// The text is constant and reads no member, so it cannot reveal even the length of a key.
std::string LicenseEncryptionData::debug() const {
  return "LicenseEncryptionData { premaster_secret: [REDACTED], mac_salt_key: [REDACTED], license_key: [REDACTED] }";
}

// Computes MD5(secret + SHA-1(salt + secret + first + second)), where + is concatenation. The
// order of the parts matters, and callers choose which random comes first.
std::array<std::uint8_t, 16> salted_hash(core::Bytes secret, core::Bytes first_random, core::Bytes second_random,
                                         core::Bytes salt) {
  auto inner = sha1({salt, secret, first_random, second_random});
  auto out = md5({secret, inner});
  OPENSSL_cleanse(inner.data(), inner.size());
  return out;
}

std::array<std::uint8_t, 48> compute_master_secret(core::Bytes premaster_secret, core::Bytes client_random,
                                                   core::Bytes server_random) {
  return triple_hash(premaster_secret, client_random, server_random);
}

// Callers pass the randoms in the same order as for compute_master_secret, since the swap happens
// inside; swapping them at the call as well would undo it.
std::array<std::uint8_t, 48> compute_session_key_blob(core::Bytes master_secret, core::Bytes client_random,
                                                      core::Bytes server_random) {
  // The randoms enter in the other order here.
  return triple_hash(master_secret, server_random, client_random);
}

// The 48-byte blob is cut up: bytes 0 to 15 become the MAC salt key as they are, and bytes 16 to
// 31 are hashed once more with both randoms to give the license key.
LicenseEncryptionData derive_license_keys(core::Bytes premaster_secret, core::Bytes client_random,
                                          core::Bytes server_random) {
  auto master = compute_master_secret(premaster_secret, client_random, server_random);
  auto blob = compute_session_key_blob(master, client_random, server_random);
  std::array<std::uint8_t, 16> mac_salt_key{};
  std::copy_n(blob.begin(), 16, mac_salt_key.begin());
  // The last 16 bytes of the blob are not used.
  auto license_key = md5({core::Bytes(blob).subspan(16, 16), client_random, server_random});
  LicenseEncryptionData keys(std::vector<std::uint8_t>(premaster_secret.begin(), premaster_secret.end()), mac_salt_key,
                             license_key);
  // The returned object holds its own copies by now, so the local ones can go; wiping any earlier
  // would destroy its input.
  OPENSSL_cleanse(master.data(), master.size());
  OPENSSL_cleanse(blob.data(), blob.size());
  OPENSSL_cleanse(mac_salt_key.data(), mac_salt_key.size());
  OPENSSL_cleanse(license_key.data(), license_key.size());
  return keys;
}

// Computes MD5(key + pad2 + SHA-1(key + pad1 + length + data)). Empty data is valid and hashes a
// length of zero; data whose size does not fit in 32 bits is refused.
LicenseResult<std::array<std::uint8_t, 16>> compute_mac_data(core::Bytes mac_salt_key, core::Bytes data) {
  auto len = core::try_narrow<std::uint32_t>(data.size());
  if (!len) return std::unexpected(ServerLicenseError::invalid_field("MAC data length"));
  // Shifting fixes the byte order as little-endian on any host: a 20-byte hardware id gives 14 00
  // 00 00.
  const std::array<std::uint8_t, 4> len_le{static_cast<std::uint8_t>(*len), static_cast<std::uint8_t>(*len >> 8),
                                           static_cast<std::uint8_t>(*len >> 16),
                                           static_cast<std::uint8_t>(*len >> 24)};
  std::array<std::uint8_t, kMacPad1Size> pad1;
  pad1.fill(0x36);
  std::array<std::uint8_t, kMacPad2Size> pad2;
  pad2.fill(0x5C);
  auto inner = sha1({mac_salt_key, pad1, len_le, data});
  auto mac = md5({mac_salt_key, pad2, inner});
  OPENSSL_cleanse(inner.data(), inner.size());
  return mac;
}

// Both request builders call this before anything else, so its checks also guard the key
// derivation that follows. The certificate is checked first, then the random, then the secret, and
// the first failure decides the message.
LicenseResult<std::vector<std::uint8_t>> encrypt_premaster_secret(const ServerLicenseRequest& request,
                                                                  core::Bytes client_random,
                                                                  core::Bytes premaster_secret) {
  if (!request.server_certificate)
    return invalid_data(
        "attempted to retrieve the server public key from a server license request message that does not have a "
        "certificate");
  // Randoms of another length would give a malformed request or a weakened secret.
  if (client_random.size() != kClientRandomSize) return invalid_data("the client random must be 32 bytes long");
  if (premaster_secret.size() != kPremasterSecretSize)
    return invalid_data("the premaster secret must be 48 bytes long");
  const std::vector<std::uint8_t> public_key = TESSEL_TRY(request.server_certificate->get_public_key());
  auto encrypted = encrypt_with_public_key(premaster_secret, public_key);
  if (!encrypted) return std::unexpected(ServerLicenseError::io_error(std::move(encrypted).error()));
  return std::move(*encrypted);
}

LicenseResult<std::pair<ClientNewLicenseRequest, LicenseEncryptionData>>
ClientNewLicenseRequest::from_server_license_request(const ServerLicenseRequest& request, core::Bytes client_random,
                                                     core::Bytes premaster_secret, std::string client_username,
                                                     std::string client_machine_name) {
  std::vector<std::uint8_t> encrypted = TESSEL_TRY(encrypt_premaster_secret(request, client_random, premaster_secret));
  LicenseEncryptionData keys = derive_license_keys(premaster_secret, client_random, request.server_random);

  // The 58 is the fixed 30 bytes of size() plus the 32-byte random, less the 4 header bytes that
  // the preamble size leaves out. The lengths are taken here because the strings and the vector
  // are moved from below.
  const std::size_t message_size = 58 + encrypted.size() + client_username.size() + client_machine_name.size();
  auto size = core::try_narrow<std::uint16_t>(message_size);
  // The header field has 16 bits, so names that push the total above 65535 fail here instead of
  // wrapping to a small size.
  if (!size) return std::unexpected(ServerLicenseError::invalid_field("preamble message size"));

  ClientNewLicenseRequest pdu{LicenseHeader::for_client(PreambleType::NewLicenseRequest, *size),
                              std::vector<std::uint8_t>(client_random.begin(), client_random.end()),
                              std::move(encrypted), std::move(client_username), std::move(client_machine_name)};
  return std::pair{std::move(pdu), std::move(keys)};
}

std::size_t ClientNewLicenseRequest::size() const {
  // Header, key exchange algorithm, platform id, three blob headers and two terminators.
  return 30 + client_random.size() + encrypted_premaster_secret.size() + client_username.size() +
         client_machine_name.size();
}

// The caller has already read the header, so src must stand just past it.
core::DecodeResult<ClientNewLicenseRequest> ClientNewLicenseRequest::decode(LicenseHeader header,
                                                                            core::ReadCursor& src) {
  if (header.preamble_message_type != PreambleType::NewLicenseRequest)
    return core::fail(core::invalid_field_err<core::DecodeError>(kDecode, "preambleMessageType",
                                                                 "unexpected preamble type", src.pos()));
  // The 52 bytes cover the algorithm, the platform id, the 32-byte random and three 4-byte blob
  // headers. Blob contents are not included, which is why each blob checks its own length before
  // reading.
  TESSEL_TRY(core::require_remaining(kDecode, src, 52));
  if (src.read_u32() != kKeyExchangeAlgRsa)
    return core::fail(core::invalid_field_err<core::DecodeError>(kDecode, "keyExchangeAlgo",
                                                                 "invalid key exchange algorithm", src.pos()));
  // The platform id is skipped and not stored, so encoding a decoded message writes kPlatformId
  // whatever the original held.
  src.advance(4);  // PlatformId
  ClientNewLicenseRequest pdu;
  pdu.license_header = header;
  core::Bytes random = src.read_slice(kClientRandomSize);
  pdu.client_random.assign(random.begin(), random.end());

  const BlobHeader secret = TESSEL_TRY(BlobHeader::decode(src));
  if (secret.blob_type != BlobType::Random)
    return core::fail(core::invalid_field_err<core::DecodeError>(kDecode, "blobType", "invalid blob type", src.pos()));
  TESSEL_TRY(core::require_remaining(kDecode, src, secret.length));
  core::Bytes encrypted = src.read_slice(secret.length);
  pdu.encrypted_premaster_secret.assign(encrypted.begin(), encrypted.end());

  pdu.client_username = TESSEL_TRY(read_name_blob(src, BlobType::ClientUserName));
  pdu.client_machine_name = TESSEL_TRY(read_name_blob(src, BlobType::ClientMachineName));
  return pdu;
}

// The room for the whole message is checked once, so size() has to agree with the writes below.
// The preamble size is written as stored: after changing a name, the header must be rebuilt to
// match.
core::EncodeResult<void> ClientNewLicenseRequest::encode(core::WriteCursor& dst) const {
  TESSEL_TRY(core::require_remaining(kEncode, dst, size()));
  TESSEL_TRY(license_header.encode(dst));
  dst.write_u32(kKeyExchangeAlgRsa);
  dst.write_u32(kPlatformId);
  dst.write_slice(client_random);
  TESSEL_TRY((BlobHeader{BlobType::Random, encrypted_premaster_secret.size()}.encode(dst)));
  dst.write_slice(encrypted_premaster_secret);
  TESSEL_TRY(write_name_blob(dst, BlobType::ClientUserName, client_username));
  TESSEL_TRY(write_name_blob(dst, BlobType::ClientMachineName, client_machine_name));
  return {};
}

}  // namespace tessel::pdu
