// The licensing error alert. A server that does not license this client ends the exchange with
// the code STATUS_VALID_CLIENT.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tessel/pdu/rdp/server_license/server_license.hpp"

namespace tessel::pdu {

enum class LicenseErrorCode : std::uint32_t {
  InvalidServerCertificate = 1,
  NoLicense = 2,
  InvalidMac = 3,
  InvalidScope = 4,
  NoLicenseServer = 6,
  StatusValidClient = 7,
  InvalidClient = 8,
  InvalidProductId = 11,
  InvalidFieldLen = 12,
};

enum class LicensingStateTransition : std::uint32_t {
  TotalAbort = 1,
  NoTransition = 2,
  ResetPhaseToStart = 3,
  ResendLastMessage = 4,
};

struct LicensingErrorMessage {
  LicenseHeader license_header;
  LicenseErrorCode error_code = LicenseErrorCode::StatusValidClient;
  LicensingStateTransition state_transition = LicensingStateTransition::NoTransition;
  std::vector<std::uint8_t> error_info;

  // Reads the message after its license header.
  static core::DecodeResult<LicensingErrorMessage> decode(LicenseHeader header, core::ReadCursor& src);
  core::EncodeResult<void> encode(core::WriteCursor& dst) const;
  const char* name() const { return "LicensingErrorMessage"; }
  std::size_t size() const { return 20 + error_info.size(); }

  void write_debug(std::string& out) const;
  std::string debug() const;
  bool operator==(const LicensingErrorMessage&) const = default;
};

}  // namespace tessel::pdu
