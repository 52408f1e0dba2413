// The client side of NTLMv2: the negotiate, challenge and authenticate exchange with a MIC, and
// message signing and sealing with extended session security.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tessel/auth/crypto.hpp"
#include "tessel/auth/error.hpp"
#include "tessel/auth/identity.hpp"
#include "tessel/auth/secret.hpp"
#include "tessel/core/cursor.hpp"

namespace tessel::auth::ntlm {

using Key = SecretArray<16>;

// NTOWFv2: HMAC-MD5 over the upper-cased user and the domain, keyed with the MD4 of the password.
// MsvAvChannelBindings: the MD5 of the GSSAPI channel-bindings structure with no addresses and
// `application_data`.
Digest16 channel_bindings_hash(core::Bytes application_data);

AuthResult<Key> ntowf_v2(const std::string& password, const std::string& user, const std::string& domain);

struct V2Response {
  // NTProofStr followed by the client's blob.
  std::vector<std::uint8_t> nt_response;
  std::array<std::uint8_t, 24> lm_response{};
  Key session_base_key;
};

// The NTLMv2 responses. `target_info` is the attribute list the client puts into its blob.
V2Response compute_v2_response(const Key& response_key, const std::array<std::uint8_t, 8>& server_challenge,
                               const std::array<std::uint8_t, 8>& client_challenge, std::uint64_t timestamp,
                               core::Bytes target_info);

// Signing and sealing of one established context, client side: outgoing messages use the
// client-to-server keys and sequence, incoming ones the server-to-client keys and sequence.
class NtlmSecurity {
 public:
  NtlmSecurity(const Key& exported_session_key, std::uint32_t flags);

  // The 16-byte signature followed by the sealed message.
  std::vector<std::uint8_t> seal(core::Bytes message);
  // Checks and unseals a server message in the same layout.
  AuthResult<std::vector<std::uint8_t>> unseal(core::Bytes token);

  // The 16-byte signature of a message sent in the clear (SPNEGO's mechListMIC).
  std::vector<std::uint8_t> sign(core::Bytes message);
  // Checks the signature of a server message sent in the clear.
  AuthResult<void> verify(core::Bytes message, core::Bytes signature);

  // Under SPNEGO both sides restart the sealing key stream of a direction (not its sequence
  // number) once its mechListMIC is made or checked.
  void reset_send();
  void reset_receive();

 private:
  bool key_exch_;
  Key client_signing_key_;
  Key server_signing_key_;
  Key client_sealing_key_;
  Key server_sealing_key_;
  Rc4 client_sealing_;
  Rc4 server_sealing_;
  std::uint32_t send_sequence_ = 0;
  std::uint32_t receive_sequence_ = 0;
};

// Fills a buffer with random bytes (replaceable for tests that fix the client's choices).
using RandomSource = std::function<AuthResult<void>(core::MutBytes)>;

class NtlmClient {
 public:
  // The flags this client asks for.
  static const std::uint32_t kClientFlags;

  // `target_name`: the service principal name sent in the client's blob; `workstation`: the
  // client computer name, if any.
  NtlmClient(AuthIdentity identity, std::string target_name, std::optional<std::string> workstation);

  void set_random_source(RandomSource source) { random_ = std::move(source); }
  // Binds the exchange to an outer channel: `application_data` is the channel-binding data (for
  // TLS, RFC 5929's "tls-server-end-point:" and the certificate hash). Without it the
  // MsvAvChannelBindings value is all zeros, as CredSSP, which binds the TLS key itself, wants.
  void set_channel_bindings(std::vector<std::uint8_t> application_data) {
    channel_bindings_ = std::move(application_data);
  }
  // The time (Windows FILETIME) put into the blob when the server sends none.
  void set_clock(std::function<std::uint64_t()> clock) { clock_ = std::move(clock); }

  AuthResult<std::vector<std::uint8_t>> negotiate();
  // Answers the server's CHALLENGE; afterwards `security` is available.
  AuthResult<std::vector<std::uint8_t>> authenticate(core::Bytes challenge);

  NtlmSecurity* security() { return security_ ? &*security_ : nullptr; }

 private:
  enum class Step { Negotiate, Authenticate, Done };

  AuthIdentity identity_;
  std::string target_name_;
  std::optional<std::string> workstation_;
  std::optional<std::vector<std::uint8_t>> channel_bindings_;
  RandomSource random_;
  std::function<std::uint64_t()> clock_;
  Step step_ = Step::Negotiate;
  std::vector<std::uint8_t> negotiate_message_;
  std::optional<NtlmSecurity> security_;
};

}  // namespace tessel::auth::ntlm
