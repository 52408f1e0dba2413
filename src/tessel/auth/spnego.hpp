// SPNEGO as CredSSP's Negotiate package: Kerberos first, with NTLM as the fallback when Kerberos
// cannot serve the logon (no KDC or realm configured, a server unknown to the KDC) or the server
// picks NTLM. A smart card is offered with Kerberos alone. The mechanism list is protected by mechListMIC in both
// directions whenever the exchange needs it: always for NTLM, for Kerberos when the server sends or asks for one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tessel/auth/error.hpp"
#include "tessel/auth/identity.hpp"
#include "tessel/auth/network.hpp"
#include "tessel/auth/ntlm/ntlm.hpp"
#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"

namespace tessel::auth {

class KerberosClient;

namespace spnego {

// Mechanism identifiers as DER TLVs.
extern const std::vector<std::uint8_t> kKerberosOid;
extern const std::vector<std::uint8_t> kMsKerberosOid;
extern const std::vector<std::uint8_t> kNtlmOid;

enum class NegState : std::uint8_t { AcceptCompleted = 0, AcceptIncomplete = 1, Reject = 2, RequestMic = 3 };

struct NegTokenResp {
  std::optional<NegState> neg_state;
  // The chosen mechanism's OID as a DER TLV.
  std::optional<std::vector<std::uint8_t>> supported_mech;
  std::optional<std::vector<std::uint8_t>> response_token;
  std::optional<std::vector<std::uint8_t>> mech_list_mic;

  static core::DecodeResult<NegTokenResp> decode(core::Bytes token);
  std::vector<std::uint8_t> encode() const;
};

// The MechTypeList (a SEQUENCE of OIDs), the bytes the mechListMIC covers.
std::vector<std::uint8_t> encode_mech_types(const std::vector<std::vector<std::uint8_t>>& oids);
// The initial token: the SPNEGO framing around a NegTokenInit with the list and the first token.
std::vector<std::uint8_t> encode_neg_token_init(core::Bytes mech_types, core::Bytes mech_token);

}  // namespace spnego

class NegotiateClient {
 public:
  // Yields KDC requests while Kerberos gets its tickets, then completes with the initial token.
  using Step = std::variant<NetworkRequest, AuthResult<std::vector<std::uint8_t>>>;

  NegotiateClient(AuthIdentity identity, std::string service_principal_name, std::optional<std::string> kdc_url,
                  std::optional<std::string> workstation);
  ~NegotiateClient();
  NegotiateClient(NegotiateClient&&) noexcept;
  NegotiateClient& operator=(NegotiateClient&&) noexcept;

  Step start();
  Step resume(std::vector<std::uint8_t> reply);

  // Takes the server's NegTokenResp; returns the token to send next, empty when there is none.
  AuthResult<std::vector<std::uint8_t>> accept(core::Bytes server_token);

  // The chosen mechanism's context is established: messages can be wrapped.
  bool established() const;
  bool uses_kerberos() const { return mech_ == Mech::Kerberos; }
  // Kerberos led the first token and the server has not yet chosen another mechanism.
  bool kerberos_pending() const { return kerberos_offered_ && mech_ == Mech::None; }

  AuthResult<std::vector<std::uint8_t>> wrap(core::Bytes message);
  AuthResult<std::vector<std::uint8_t>> unwrap(core::Bytes token);

  void set_random_source(ntlm::RandomSource source) { random_ = std::move(source); }
  // Binds either mechanism to an outer channel (see `NtlmClient::set_channel_bindings`); call
  // before `start`.
  void set_channel_bindings(std::vector<std::uint8_t> application_data) {
    channel_bindings_ = std::move(application_data);
  }

 private:
  enum class Mech { None, Kerberos, Ntlm };

  Step after_kerberos_step(Step step);
  AuthResult<std::vector<std::uint8_t>> ntlm_only_token();
  AuthResult<std::vector<std::uint8_t>> mic_of_list();
  AuthResult<void> check_server_mic(core::Bytes mic);
  ntlm::NtlmClient& ntlm();

  AuthIdentity identity_;
  std::string spn_;
  std::optional<std::string> kdc_url_;
  std::optional<std::string> workstation_;
  ntlm::RandomSource random_;
  std::optional<std::vector<std::uint8_t>> channel_bindings_;
  std::unique_ptr<KerberosClient> kerberos_;
  std::unique_ptr<ntlm::NtlmClient> ntlm_;
  std::vector<std::uint8_t> mech_types_;
  bool kerberos_offered_ = false;
  Mech mech_ = Mech::None;
  bool started_ = false;
  bool mic_sent_ = false;
  bool server_mic_checked_ = false;
};

}  // namespace tessel::auth
