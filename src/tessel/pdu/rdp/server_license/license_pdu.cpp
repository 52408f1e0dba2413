/*
 * Routes a licensing PDU to the record type that matches its message type. Decoding reads the
 * shared license header first and hands it, with the cursor behind it, to the chosen record's
 * decoder. The other calls visit the variant, so each record type in it must offer encode, name,
 * size and a license_header member.
 */
#include "tessel/pdu/rdp/server_license/license_pdu.hpp"

namespace tessel::pdu {
namespace {

constexpr const char* kDecode = "tessel_pdu::rdp::server_license::LicensePdu::decode";

// Turns the result for one record type into a result for the variant: an error passes through
// unchanged, a record is moved in.
template <class T>
core::DecodeResult<LicensePdu> wrap(core::DecodeResult<T> record) {
  if (!record) return std::unexpected(std::move(record).error());
  return LicensePdu{std::move(*record)};
}

}  // namespace

core::DecodeResult<LicensePdu> LicensePdu::decode(core::ReadCursor& src) {
  const LicenseHeader header = TESSEL_TRY(LicenseHeader::decode(src));
  switch (header.preamble_message_type) {
    case PreambleType::LicenseRequest:
      return wrap(ServerLicenseRequest::decode(header, src));
    case PreambleType::PlatformChallenge:
      return wrap(ServerPlatformChallenge::decode(header, src));
    // Both types share one record; the header passed along tells them apart.
    case PreambleType::NewLicense:
    case PreambleType::UpgradeLicense:
      return wrap(ServerUpgradeLicense::decode(header, src));
    case PreambleType::NewLicenseRequest:
      return wrap(ClientNewLicenseRequest::decode(header, src));
    case PreambleType::PlatformChallengeResponse:
      return wrap(ClientPlatformChallengeResponse::decode(header, src));
    case PreambleType::ErrorAlert:
      return wrap(LicensingErrorMessage::decode(header, src));
    // Leaves the switch for the failure below. Codes outside the enumeration do not get this far,
    // as the header decoder refuses them.
    case PreambleType::LicenseInfo:
      break;
  }
  return core::fail(core::unsupported_value_err<core::DecodeError>(kDecode, "LicensePdu::LicenseInfo",
                                                                   "LicenseInfo is not supported", src.pos()));
}

core::EncodeResult<void> LicensePdu::encode(core::WriteCursor& dst) const {
  return std::visit([&](const auto& record) { return record.encode(dst); }, value);
}

const char* LicensePdu::name() const {
  return std::visit([](const auto& record) { return record.name(); }, value);
}

std::size_t LicensePdu::size() const {
  return std::visit([](const auto& record) { return record.size(); }, value);
}

// The explicit return type matters: a plain lambda would return a copy, and the reference handed
// out would dangle. The reference is good while this PDU lives and its value is not replaced.
const LicenseHeader& LicensePdu::license_header() const {
  return std::visit([](const auto& record) -> const LicenseHeader& { return record.license_header; }, value);
}

}  // namespace tessel::pdu
