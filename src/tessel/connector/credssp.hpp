// Network-level authentication (CredSSP) on the client side, run after the TLS upgrade when the
// server selected HYBRID or HYBRID_EX.
//
// Like the other sequences it does no I/O: a driver processes each TSRequest through the
// authentication provider's generator (`process_ts_request`), hands the result to
// `handle_process_result`, sends what it wrote, reads the next server message by `next_pdu_hint`
// and decodes it with `decode_server_message`, until the hint is none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tessel/auth/credssp.hpp"
#include "tessel/auth/ts_request.hpp"
#include "tessel/connector/connector.hpp"
#include "tessel/connector/server_name.hpp"
#include "tessel/core/write_buf.hpp"
#include "tessel/pdu/nego.hpp"
#include "tessel/pdu/pdu.hpp"

namespace tessel::connector {

// Kerberos settings of CredSSP; with them the provider runs Negotiate, without them NTLM.
struct KerberosConfig {
  std::string client_computer_name;
  std::optional<std::string> kdc_url;
  std::string debug() const;
};

// Sizes a server TSRequest from its DER SEQUENCE header.
class CredsspTsRequestHint final : public pdu::PduHint {
 public:
  std::string debug() const override { return "CredsspTsRequestHint"; }
  core::DecodeResult<std::optional<pdu::HintMatch>> find_size(core::Bytes bytes) const override;
};

// The Early User Authorization Result of HYBRID_EX: always four bytes.
class CredsspEarlyUserAuthResultHint final : public pdu::PduHint {
 public:
  std::string debug() const override { return "CredsspEarlyUserAuthResultHint"; }
  core::DecodeResult<std::optional<pdu::HintMatch>> find_size(core::Bytes) const override {
    return pdu::HintMatch{true, 4};
  }
};

enum class EarlyUserAuthResult : std::uint32_t { Success = 0, AccessDenied = 5 };

enum class CredsspState { ExchangeTsRequests, WaitEarlyUserAuthResult, Finished };

// The user name a smart-card certificate names: the user principal name of its first
// subjectAltName extension, else the first common name of its subject, else empty. None when the
// bytes are not a DER certificate.
std::optional<std::string> smart_card_user_name(core::Bytes certificate_der);

class CredsspSequence {
 public:
  // The sequence and the first TSRequest to process. With Kerberos settings the provider runs
  // Negotiate, without them NTLM; a smart card runs Kerberos alone (PKINIT) and is delegated at
  // the end. Fails, before anything is sent, with:
  // - Custom "invalid username" when the provider refuses the user name and domain;
  // - General "smart card configuration missing", "can't parse certificate", "can't parse private
  //   key", or "smart card logon needs Kerberos, and no KDC is configured (...)" when the Kerberos
  //   settings name no KDC;
  // - Credssp when the provider cannot create its client.
  static ConnectorResult<std::pair<CredsspSequence, auth::TsRequest>> init(
      Credentials credentials, std::optional<std::string> domain, pdu::SecurityProtocol selected_protocol,
      ServerName server_name, std::vector<std::uint8_t> server_public_key,
      std::optional<KerberosConfig> kerberos_config);

  // The provider's generator for one TSRequest; it holds this sequence until it completes.
  auth::CredsspGenerator process_ts_request(auth::TsRequest request) { return client_.process(std::move(request)); }
  ConnectorResult<Written> handle_process_result(auth::ProcessResult result, core::WriteBuf& output);
  const pdu::PduHint* next_pdu_hint() const;
  ConnectorResult<std::optional<auth::TsRequest>> decode_server_message(core::Bytes input);

  CredsspState state() const { return state_; }
  // The provider's client, for tests that fix its random choices.
  auth::CredsspClient& client() { return client_; }

 private:
  CredsspSequence(auth::CredsspClient client, pdu::SecurityProtocol selected_protocol)
      : client_(std::move(client)), selected_protocol_(selected_protocol) {}

  auth::CredsspClient client_;
  CredsspState state_ = CredsspState::ExchangeTsRequests;
  pdu::SecurityProtocol selected_protocol_;
};

}  // namespace tessel::connector
