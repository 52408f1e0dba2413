// Licensing PDU framing: every licensing PDU is a basic security header with LICENSE_PKT, a
// preamble and one message. The message records sit in the files beside this one; `LicensePdu`
// (license_pdu.hpp) decodes any of them by the preamble's message type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"
#include "tessel/core/flags.hpp"
#include "tessel/pdu/rdp/security_header.hpp"

namespace tessel::pdu {

// bMsgType of the preamble.
enum class PreambleType : std::uint8_t {
  LicenseRequest = 0x01,
  PlatformChallenge = 0x02,
  NewLicense = 0x03,
  UpgradeLicense = 0x04,
  LicenseInfo = 0x12,
  NewLicenseRequest = 0x13,
  PlatformChallengeResponse = 0x15,
  ErrorAlert = 0xFF,
};

// The high nibble of the preamble's flags byte.
struct PreambleFlags : core::Flags<PreambleFlags, std::uint8_t> {
  using Flags::Flags;
  static const PreambleFlags EXTENDED_ERROR_MSG_SUPPORTED;
};
inline constexpr PreambleFlags PreambleFlags::EXTENDED_ERROR_MSG_SUPPORTED{0x80};

// The low bits of the preamble's flags byte.
enum class PreambleVersion : std::uint8_t { V2 = 2, V3 = 3 };

// The security header and the preamble (8 bytes). The preamble message size counts the preamble
// and the message, not the security header; it is kept and written as it is.
struct LicenseHeader {
  static constexpr std::size_t kSize = 8;

  BasicSecurityHeader security_header{BasicSecurityHeaderFlags::LICENSE_PKT};
  PreambleType preamble_message_type = PreambleType::ErrorAlert;
  PreambleFlags preamble_flags;
  PreambleVersion preamble_version = PreambleVersion::V3;
  std::uint16_t preamble_message_size = 0;

  static core::DecodeResult<LicenseHeader> decode(core::ReadCursor& src);
  core::EncodeResult<void> encode(core::WriteCursor& dst) const;
  const char* name() const { return "LicenseHeader"; }
  std::size_t size() const { return kSize; }

  // The header of a record the client builds: LICENSE_PKT alone, no preamble flags, version 3.
  static LicenseHeader for_client(PreambleType type, std::uint16_t message_size);

  void write_debug(std::string& out) const;
  friend bool operator==(const LicenseHeader& a, const LicenseHeader& b) {
    return a.security_header.flags == b.security_header.flags && a.preamble_message_type == b.preamble_message_type &&
           a.preamble_flags == b.preamble_flags && a.preamble_version == b.preamble_version &&
           a.preamble_message_size == b.preamble_message_size;
  }
};

// wBlobType of a licensing binary blob. Open: any code is kept as read.
enum class BlobType : std::uint16_t {
  Any = 0x0000,
  Data = 0x0001,
  Random = 0x0002,
  Certificate = 0x0003,
  Error = 0x0004,
  RsaKey = 0x0006,
  RsaSignature = 0x0008,
  EncryptedData = 0x0009,
  KeyExchangeAlgorithm = 0x000D,
  Scope = 0x000E,
  ClientUserName = 0x000F,
  ClientMachineName = 0x0010,
};

// The 4-byte header of a licensing binary blob; its owner reads or writes the data.
struct BlobHeader {
  static constexpr std::size_t kSize = 4;

  BlobType blob_type = BlobType::Any;
  std::size_t length = 0;

  static core::DecodeResult<BlobHeader> decode(core::ReadCursor& src);
  core::EncodeResult<void> encode(core::WriteCursor& dst) const;
  const char* name() const { return "BlobHeader"; }
  std::size_t size() const { return kSize; }
  bool operator==(const BlobHeader&) const = default;
};

namespace license_detail {
// Debug renderings shared by the licensing records.
void write_bytes_debug(std::string& out, core::Bytes bytes);
}  // namespace license_detail

}  // namespace tessel::pdu
