/*
 * Reads and writes the platform challenge that follows an already decoded license header. The
 * encrypted challenge and the 16 MAC bytes pass through as they are: nothing here decrypts the one
 * or verifies the other.
 */
#include "tessel/pdu/rdp/server_license/server_platform_challenge.hpp"

namespace tessel::pdu {
namespace {

constexpr const char* kDecode =
    "tessel_pdu::rdp::server_license::server_platform_challenge::ServerPlatformChallenge::decode";
constexpr const char* kEncode =
    "tessel_pdu::rdp::server_license::server_platform_challenge::ServerPlatformChallenge::encode";

}  // namespace

core::DecodeResult<ServerPlatformChallenge> ServerPlatformChallenge::decode(LicenseHeader header,
                                                                            core::ReadCursor& src) {
  // Checked before the body is touched, so on this failure the cursor still stands at its start.
  if (header.preamble_message_type != PreambleType::PlatformChallenge)
    return core::fail(core::invalid_field_err<core::DecodeError>(kDecode, "preambleMessageType",
                                                                 "unexpected preamble type", src.pos()));
  TESSEL_TRY(core::require_remaining(kDecode, src, 4));
  src.advance(4);  // ConnectFlags
  // The blob's type is neither checked nor kept, and encode writes BlobType::Any in its place.
  const BlobHeader blob = TESSEL_TRY(BlobHeader::decode(src));
  TESSEL_TRY(core::require_remaining(kDecode, src, blob.length));
  ServerPlatformChallenge challenge;
  challenge.license_header = header;
  core::Bytes encrypted = src.read_slice(blob.length);
  challenge.encrypted_platform_challenge.assign(encrypted.begin(), encrypted.end());
  // The MAC lies behind a blob of variable length, so its room can be checked only now.
  TESSEL_TRY(core::require_remaining(kDecode, src, challenge.mac_data.size()));
  challenge.mac_data = src.read_array<16>();
  return challenge;
}

core::EncodeResult<void> ServerPlatformChallenge::encode(core::WriteCursor& dst) const {
  TESSEL_TRY(core::require_remaining(kEncode, dst, size()));
  TESSEL_TRY(license_header.encode(dst));
  // decode skips this field, so a value other than zero does not survive a round trip.
  dst.write_u32(0);  // ConnectFlags
  TESSEL_TRY((BlobHeader{BlobType::Any, encrypted_platform_challenge.size()}.encode(dst)));
  dst.write_slice(encrypted_platform_challenge);
  dst.write_array(mac_data);
  return {};
}

}  // namespace tessel::pdu
