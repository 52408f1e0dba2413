/*
 * Reads, writes and prints the licensing error alert: an error code, a state transition and a blob
 * of extra information. The two name lookups serve both the decoder, which refuses a number
 * without a name, and the debug text, which falls back to the number. The license header is read
 * by the caller before decoding, but encoding writes it as part of the message.
 */
#include "tessel/pdu/rdp/server_license/licensing_error_message.hpp"

namespace tessel::pdu {
namespace {

constexpr const char* kDecode =
    "tessel_pdu::rdp::server_license::licensing_error_message::LicensingErrorMessage::decode";
constexpr const char* kEncode =
    "tessel_pdu::rdp::server_license::licensing_error_message::LicensingErrorMessage::encode";

// Returns null for a number outside the enumeration, such as 5, 9 or 10. The decoder relies on
// that as its validity test, so a new enumerator needs a case here before it can be received.
const char* error_code_name(std::uint32_t code) {
  switch (static_cast<LicenseErrorCode>(code)) {
    case LicenseErrorCode::InvalidServerCertificate:
      return "InvalidServerCertificate";
    case LicenseErrorCode::NoLicense:
      return "NoLicense";
    case LicenseErrorCode::InvalidMac:
      return "InvalidMac";
    case LicenseErrorCode::InvalidScope:
      return "InvalidScope";
    case LicenseErrorCode::NoLicenseServer:
      return "NoLicenseServer";
    case LicenseErrorCode::StatusValidClient:
      return "StatusValidClient";
    case LicenseErrorCode::InvalidClient:
      return "InvalidClient";
    case LicenseErrorCode::InvalidProductId:
      return "InvalidProductId";
    case LicenseErrorCode::InvalidFieldLen:
      return "InvalidFieldLen";
  }
  return nullptr;
}

// Works as the lookup above does: 1 to 4 have names, and null marks the rest as invalid.
const char* state_transition_name(std::uint32_t code) {
  switch (static_cast<LicensingStateTransition>(code)) {
    case LicensingStateTransition::TotalAbort:
      return "TotalAbort";
    case LicensingStateTransition::NoTransition:
      return "NoTransition";
    case LicensingStateTransition::ResetPhaseToStart:
      return "ResetPhaseToStart";
    case LicensingStateTransition::ResendLastMessage:
      return "ResendLastMessage";
  }
  return nullptr;
}

}  // namespace

core::DecodeResult<LicensingErrorMessage> LicensingErrorMessage::decode(LicenseHeader header, core::ReadCursor& src) {
  if (header.preamble_message_type != PreambleType::ErrorAlert)
    return core::fail(core::invalid_field_err<core::DecodeError>(kDecode, "preambleMessageType",
                                                                 "unexpected preamble type", src.pos()));
  // Covers the two 32-bit fields; the blob header and its data are checked separately further on.
  TESSEL_TRY(core::require_remaining(kDecode, src, 8));
  const std::uint32_t code = src.read_u32();
  // Tested before the cast at the end, so a decoded message holds only listed codes. The cursor
  // has already passed the field, so the reported position is the one after it.
  if (error_code_name(code) == nullptr)
    return core::fail(
        core::invalid_field_err<core::DecodeError>(kDecode, "errorCode", "invalid error code", src.pos()));
  const std::uint32_t transition = src.read_u32();
  if (state_transition_name(transition) == nullptr)
    return core::fail(
        core::invalid_field_err<core::DecodeError>(kDecode, "stateTransition", "invalid state transition", src.pos()));
  // With the test below, type 0x1428 with length 0 is accepted, and the same type with length 4 is
  // refused.
  const BlobHeader blob = TESSEL_TRY(BlobHeader::decode(src));
  // Servers send an empty blob with other type codes (xrdp: 0x1428); only a blob with data must
  // be an error blob.
  if (blob.blob_type != BlobType::Error && blob.length != 0)
    return core::fail(core::invalid_field_err<core::DecodeError>(kDecode, "blobType", "invalid blob type", src.pos()));
  // Still needed after the type test, since the length is the sender's claim and may exceed what
  // is left.
  TESSEL_TRY(core::require_remaining(kDecode, src, blob.length));
  core::Bytes info = src.read_slice(blob.length);
  return LicensingErrorMessage{header, static_cast<LicenseErrorCode>(code),
                               static_cast<LicensingStateTransition>(transition),
                               std::vector<std::uint8_t>(info.begin(), info.end())};
}

// The 20 fixed bytes of size() are the license header (8), the two codes (4 each) and the blob
// header (4). The message size inside the license header is written as stored and not worked out
// from error_info.
core::EncodeResult<void> LicensingErrorMessage::encode(core::WriteCursor& dst) const {
  TESSEL_TRY(core::require_remaining(kEncode, dst, size()));
  TESSEL_TRY(license_header.encode(dst));
  dst.write_u32(static_cast<std::uint32_t>(error_code));
  dst.write_u32(static_cast<std::uint32_t>(state_transition));
  // The type is fixed here. A message decoded from an empty blob of another type is therefore
  // written back with the error type, as the record does not keep the one received.
  TESSEL_TRY((BlobHeader{BlobType::Error, error_info.size()}.encode(dst)));
  dst.write_slice(error_info);
  return {};
}

// Appends to the string it is given, so it can be used inside the debug text of a larger record.
void LicensingErrorMessage::write_debug(std::string& out) const {
  out += "LicensingErrorMessage { license_header: ";
  license_header.write_debug(out);
  out += ", error_code: ";
  // A message built in code can hold a number outside the enumeration; it is then printed in
  // decimal.
  const char* code = error_code_name(static_cast<std::uint32_t>(error_code));
  out += code != nullptr ? code : std::to_string(static_cast<std::uint32_t>(error_code));
  out += ", state_transition: ";
  const char* transition = state_transition_name(static_cast<std::uint32_t>(state_transition));
  out += transition != nullptr ? transition : std::to_string(static_cast<std::uint32_t>(state_transition));
  out += ", error_info: ";
  license_detail::write_bytes_debug(out, error_info);
  out += " }";
}

std::string LicensingErrorMessage::debug() const {
  std::string out;
  write_debug(out);
  return out;
}

}  // namespace tessel::pdu
