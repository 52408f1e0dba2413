/*
 * Reads, writes and prints the two headers that licensing messages are built from: the license
 * header at the front and the blob header before each variable-length field. Decoding the license
 * header is strict, so the code that picks a record by message type sees only known types and
 * versions. The blob header is passed on with its type unchecked, and its reader decides which
 * types to accept. The debug helpers append to a string owned by the caller, which lets records
 * nest their output.
 */
#include "tessel/pdu/rdp/server_license/server_license.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "tessel/core/int.hpp"

namespace tessel::pdu {
namespace {

constexpr const char* kHeaderDecode = "tessel_pdu::rdp::server_license::LicenseHeader::decode";
constexpr const char* kHeaderEncode = "tessel_pdu::rdp::server_license::LicenseHeader::encode";
constexpr const char* kBlobDecode = "tessel_pdu::rdp::server_license::BlobHeader::decode";
constexpr const char* kBlobEncode = "tessel_pdu::rdp::server_license::BlobHeader::encode";

// Bits 4 to 6 of the flags byte must be zero. Bits 0 to 3 carry the version, which leaves bit 7 as
// the one flag bit the decoder lets through.
constexpr std::uint8_t kInvalidPreambleFlags = 0x70;

// Guards the cast to PreambleType in the header decoder. The list has to stay in step with that
// enumeration: a type missing here is refused before any record decoder sees it.
bool is_preamble_type(std::uint8_t code) {
  switch (code) {
    case 0x01:
    case 0x02:
    case 0x03:
    case 0x04:
    case 0x12:
    case 0x13:
    case 0x15:
    case 0xFF:
      return true;
    default:
      return false;
  }
}

const char* preamble_type_name(PreambleType type) {
  switch (type) {
    case PreambleType::LicenseRequest:
      return "LicenseRequest";
    case PreambleType::PlatformChallenge:
      return "PlatformChallenge";
    case PreambleType::NewLicense:
      return "NewLicense";
    case PreambleType::UpgradeLicense:
      return "UpgradeLicense";
    case PreambleType::LicenseInfo:
      return "LicenseInfo";
    case PreambleType::NewLicenseRequest:
      return "NewLicenseRequest";
    case PreambleType::PlatformChallengeResponse:
      return "PlatformChallengeResponse";
    case PreambleType::ErrorAlert:
      return "ErrorAlert";
  }
  // Reached by a value outside the enumeration, which a header built in code can hold.
  return "Unknown";
}

// A flag set as "Type(A | B | 0x..)": named members first, unnamed bits as one hex number.
template <class T, std::size_t N>
void write_flags_debug(std::string& out, const char* type_name, T bits,
                       const std::array<std::pair<const char*, T>, N>& names) {
  out += type_name;
  out += '(';
  // Stays true until a name is printed; it decides about the separator and about the number at the
  // end.
  bool first = true;
  T rest = bits;
  for (const auto& [name, bit] : names) {
    // All bits of a member must be set for its name to appear, so a member of several bits does
    // not match on a part of them.
    if ((bits & bit) != bit) continue;
    if (!first) out += " | ";
    out += name;
    first = false;
    // Takes the named bits away, so that what remains is exactly what no name accounts for.
    rest = static_cast<T>(rest & ~bit);
  }
  // An empty set still prints a number: with no bits set, the result is "Type(0x0)".
  if (rest != 0 || first) {
    if (!first) out += " | ";
    out += fmt::format("{:#x}", rest);
  }
  out += ')';
}

void write_security_header_debug(std::string& out, const BasicSecurityHeader& header) {
  using F = BasicSecurityHeaderFlags;
  // The order of this table is the order of the names in the output. A flag not listed here still
  // shows, as part of the hex number.
  static constexpr std::array<std::pair<const char*, std::uint16_t>, 16> kNames{{
      {"EXCHANGE_PKT", F::EXCHANGE_PKT.bits},
      {"TRANSPORT_REQ", F::TRANSPORT_REQ.bits},
      {"TRANSPORT_RSP", F::TRANSPORT_RSP.bits},
      {"ENCRYPT", F::ENCRYPT.bits},
      {"RESET_SEQNO", F::RESET_SEQNO.bits},
      {"IGNORE_SEQNO", F::IGNORE_SEQNO.bits},
      {"INFO_PKT", F::INFO_PKT.bits},
      {"LICENSE_PKT", F::LICENSE_PKT.bits},
      {"LICENSE_ENCRYPT_CS", F::LICENSE_ENCRYPT_CS.bits},
      {"LICENSE_ENCRYPT_SC", F::LICENSE_ENCRYPT_SC.bits},
      {"REDIRECTION_PKT", F::REDIRECTION_PKT.bits},
      {"SECURE_CHECKSUM", F::SECURE_CHECKSUM.bits},
      {"AUTODETECT_REQ", F::AUTODETECT_REQ.bits},
      {"AUTODETECT_RSP", F::AUTODETECT_RSP.bits},
      {"HEARTBEAT", F::HEARTBEAT.bits},
      {"FLAGSHI_VALID", F::FLAGSHI_VALID.bits},
  }};
  out += "BasicSecurityHeader { flags: ";
  write_flags_debug(out, "BasicSecurityHeaderFlags", header.flags.bits, kNames);
  out += " }";
}

}  // namespace

// Consumes kSize bytes and leaves the cursor at the message body. Each field is checked as soon as
// it is read, so an error reports the position just behind the field at fault.
core::DecodeResult<LicenseHeader> LicenseHeader::decode(core::ReadCursor& src) {
  TESSEL_TRY(core::require_remaining(kHeaderDecode, src, kSize));
  LicenseHeader header;
  header.security_header = BasicSecurityHeader{BasicSecurityHeaderFlags(src.read_u16())};
  // The upper flags are skipped and not stored. Encoding writes zero in their place, so a nonzero
  // value does not survive a round trip.
  src.advance(2);  // flagsHi
  if (!header.security_header.flags.contains(BasicSecurityHeaderFlags::LICENSE_PKT))
    return core::fail(core::invalid_field_err<core::DecodeError>(kHeaderDecode, "securityHeaderFlags",
                                                                 "invalid security header flags", src.pos()));
  const std::uint8_t type = src.read_u8();
  // Must come before the cast below, which would accept any byte.
  if (!is_preamble_type(type))
    return core::fail(
        core::invalid_field_err<core::DecodeError>(kHeaderDecode, "preambleType", "invalid license type", src.pos()));
  header.preamble_message_type = static_cast<PreambleType>(type);
  const std::uint8_t flags = src.read_u8();
  if ((flags & kInvalidPreambleFlags) != 0)
    return core::fail(core::invalid_field_err<core::DecodeError>(kHeaderDecode, "preambleFlags",
                                                                 "Got invalid flags field", src.pos()));
  // Only versions 2 and 3 exist: bits 1-3 must read 001.
  if ((flags & 0x0E) != 2)
    return core::fail(core::invalid_field_err<core::DecodeError>(kHeaderDecode, "preambleVersion",
                                                                 "Got invalid version in the flags filed", src.pos()));
  // The masks rely on the two tests above. For 0x83, bits 4 to 6 are clear and bits 1 to 3 read
  // 001, so the flags become 0x80 and the version 3. With 0x02 there are no flags and the version
  // is 2; 0x04 is refused.
  header.preamble_flags = PreambleFlags(static_cast<std::uint8_t>(flags & 0xF0));
  header.preamble_version = static_cast<PreambleVersion>(flags & 0x03);
  // Taken as sent and not compared with the bytes left; the record decoders do their own length
  // checks.
  header.preamble_message_size = src.read_u16();
  return header;
}

// Writes the fields as they are held, without the tests of the decoder. A header without
// LICENSE_PKT would be written, but decode would refuse it.
core::EncodeResult<void> LicenseHeader::encode(core::WriteCursor& dst) const {
  TESSEL_TRY(core::require_remaining(kHeaderEncode, dst, kSize));
  dst.write_u16(security_header.flags.bits);
  dst.write_u16(0);  // flagsHi
  dst.write_u8(static_cast<std::uint8_t>(preamble_message_type));
  // Flags and version share one byte. The OR keeps them apart as long as the flags use the high
  // four bits and the version the low ones.
  dst.write_u8(static_cast<std::uint8_t>(preamble_flags.bits | static_cast<std::uint8_t>(preamble_version)));
  dst.write_u16(preamble_message_size);
  return {};
}

// Sets LICENSE_PKT, which decode insists on, no preamble flags and version 3. The caller works out
// message_size, since the body is not known here.
LicenseHeader LicenseHeader::for_client(PreambleType type, std::uint16_t message_size) {
  return LicenseHeader{BasicSecurityHeader{BasicSecurityHeaderFlags::LICENSE_PKT}, type, PreambleFlags::empty(),
                       PreambleVersion::V3, message_size};
}

void LicenseHeader::write_debug(std::string& out) const {
  static constexpr std::array<std::pair<const char*, std::uint8_t>, 1> kFlagNames{{
      {"EXTENDED_ERROR_MSG_SUPPORTED", PreambleFlags::EXTENDED_ERROR_MSG_SUPPORTED.bits},
  }};
  out += "LicenseHeader { security_header: ";
  write_security_header_debug(out, security_header);
  out += ", preamble_message_type: ";
  out += preamble_type_name(preamble_message_type);
  out += ", preamble_flags: ";
  write_flags_debug(out, "PreambleFlags", preamble_flags.bits, kFlagNames);
  out += ", preamble_version: ";
  // Two outcomes only: a version other than V2 prints as V3.
  out += preamble_version == PreambleVersion::V2 ? "V2" : "V3";
  out += ", preamble_message_size: ";
  out += std::to_string(preamble_message_size);
  out += " }";
}

// Stores the type even if it has no enumerator, because some senders use other codes on empty
// blobs. The length is not checked against the cursor here, so a caller must do that before it
// reads the data.
core::DecodeResult<BlobHeader> BlobHeader::decode(core::ReadCursor& src) {
  TESSEL_TRY(core::require_remaining(kBlobDecode, src, kSize));
  BlobHeader header;
  header.blob_type = static_cast<BlobType>(src.read_u16());
  header.length = src.read_u16();
  return header;
}

core::EncodeResult<void> BlobHeader::encode(core::WriteCursor& dst) const {
  TESSEL_TRY(core::require_remaining(kBlobEncode, dst, kSize));
  dst.write_u16(static_cast<std::uint16_t>(blob_type));
  // In memory the length can be wider than its 16-bit field, as callers pass container sizes.
  // 65535 still fits, 65536 fails. The type has been written by then, so a failed call leaves
  // those two bytes in the output.
  auto len = core::try_narrow<std::uint16_t>(length);
  if (!len)
    return core::fail(core::invalid_field_err_with_source<core::EncodeError>(kBlobEncode, "len", "too many elements",
                                                                             dst.pos(), len.error()));
  dst.write_u16(*len);
  return {};
}

namespace license_detail {

// Prints decimal values: the bytes 01 FF give "[1, 255]", and no bytes give "[]".
void write_bytes_debug(std::string& out, core::Bytes bytes) {
  out += '[';
  for (std::size_t k = 0; k < bytes.size(); ++k) {
    if (k != 0) out += ", ";
    out += std::to_string(bytes[k]);
  }
  out += ']';
}

}  // namespace license_detail

}  // namespace tessel::pdu
