// The client side of the licensing phase: answers the server's license request (with a stored
// license when the cache has one), its platform challenge, and stores the license it issues. A
// server that does not license this client ends the phase at any point with STATUS_VALID_CLIENT.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "tessel/connector/connector.hpp"
#include "tessel/pdu/rdp/server_license/client_new_license_request.hpp"

namespace tessel::connector {

namespace license_exchange_state {
struct Consumed {};
struct NewLicenseRequest {};
struct PlatformChallenge {
  pdu::LicenseEncryptionData encryption_data;
};
struct UpgradeLicense {
  pdu::LicenseEncryptionData encryption_data;
};
struct LicenseExchanged {};
}  // namespace license_exchange_state

class LicenseExchangeState final : public State {
 public:
  using Value = std::variant<license_exchange_state::Consumed, license_exchange_state::NewLicenseRequest,
                             license_exchange_state::PlatformChallenge, license_exchange_state::UpgradeLicense,
                             license_exchange_state::LicenseExchanged>;
  Value value;

  LicenseExchangeState() = default;
  template <class T>
  LicenseExchangeState(T v) : value(std::move(v)) {}  // NOLINT: implicit by design

  std::string debug() const override { return name(); }
  const char* name() const override;
  bool is_terminal() const override { return std::holds_alternative<license_exchange_state::LicenseExchanged>(value); }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
};

class LicenseExchangeSequence final : public Sequence {
 public:
  // A null cache stores nothing.
  LicenseExchangeSequence(std::string username, HardwareId hardware_id, std::shared_ptr<LicenseCache> license_cache);

  const pdu::PduHint* next_pdu_hint() const override;
  const State& state() const override { return state_; }
  const LicenseExchangeState& license_state() const { return state_; }
  ConnectorResult<Written> step(core::Bytes input, std::optional<std::uint64_t> arrival_ms,
                                core::WriteBuf& output) override;

  // The machine name sent with a new license request: the hardware id words in upper-case
  // hexadecimal joined by '-'.
  static std::string machine_name(const HardwareId& hardware_id);

 private:
  ConnectorResult<Written> on_license_request(const pdu::ServerLicenseRequest& request, std::uint16_t initiator_id,
                                              std::uint16_t channel_id, core::WriteBuf& output);

  LicenseExchangeState state_;
  std::string username_;
  HardwareId hardware_id_;
  std::shared_ptr<LicenseCache> license_cache_;
};

}  // namespace tessel::connector
