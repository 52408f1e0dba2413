// Any licensing PDU, from the security header on, chosen by the preamble's message type.
#pragma once

#include <variant>

#include "tessel/pdu/rdp/server_license/client_license_info.hpp"
#include "tessel/pdu/rdp/server_license/client_new_license_request.hpp"
#include "tessel/pdu/rdp/server_license/client_platform_challenge_response.hpp"
#include "tessel/pdu/rdp/server_license/licensing_error_message.hpp"
#include "tessel/pdu/rdp/server_license/server_license.hpp"
#include "tessel/pdu/rdp/server_license/server_license_error.hpp"
#include "tessel/pdu/rdp/server_license/server_license_request.hpp"
#include "tessel/pdu/rdp/server_license/server_platform_challenge.hpp"
#include "tessel/pdu/rdp/server_license/server_upgrade_license.hpp"

namespace tessel::pdu {

struct LicensePdu {
  using Variant =
      std::variant<ClientNewLicenseRequest, ClientLicenseInfo, ClientPlatformChallengeResponse, ServerLicenseRequest,
                   ServerPlatformChallenge, ServerUpgradeLicense, LicensingErrorMessage>;
  Variant value;

  // Reads the whole PDU; bytes after it stay in the cursor. A client license info is refused:
  // only the client sends it.
  static core::DecodeResult<LicensePdu> decode(core::ReadCursor& src);
  core::EncodeResult<void> encode(core::WriteCursor& dst) const;
  // The name of the held record.
  const char* name() const;
  std::size_t size() const;

  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
  const LicenseHeader& license_header() const;
  bool operator==(const LicensePdu&) const = default;
};

}  // namespace tessel::pdu
