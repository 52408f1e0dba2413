// What a server sends during network level authentication: the TS request around its tokens, the
// NTLM CHALLENGE and its target information, answered by a client as a logon would; SPNEGO's
// answer token, alone and as the negotiating client takes it after offering NTLM; and what a KDC
// or KDC proxy sends back to the Kerberos client.
#include <cstddef>
#include <cstdint>

#include "tessel/auth/kerberos/kdc_proxy.hpp"
#include "tessel/auth/kerberos/kerberos.hpp"
#include "tessel/auth/ntlm/messages.hpp"
#include "tessel/auth/ntlm/ntlm.hpp"
#include "tessel/auth/spnego.hpp"
#include "tessel/auth/ts_request.hpp"

namespace {

using namespace tessel;

void answer_challenge(core::Bytes challenge) {
  auto identity = auth::AuthIdentity::from_user_name("user", "DOMAIN", auth::SecretString("password"));
  if (!identity) return;
  auth::ntlm::NtlmClient client(std::move(*identity), "TERMSRV/server", "WORKSTATION");
  // Fixed choices keep a run reproducible.
  client.set_random_source([](core::MutBytes out) -> auth::AuthResult<void> {
    for (std::uint8_t& b : out) b = 0xAA;
    return {};
  });
  client.set_clock([] { return std::uint64_t{0}; });
  if (!client.negotiate()) return;
  if (!client.authenticate(challenge)) return;
  if (auth::ntlm::NtlmSecurity* security = client.security()) (void)security->unseal(challenge);
}

// The bytes as the server's SPNEGO answer to a client that offered NTLM alone (no KDC).
void answer_negotiate(core::Bytes token) {
  auto identity = auth::AuthIdentity::from_user_name("user", "DOMAIN", auth::SecretString("password"));
  if (!identity) return;
  auth::NegotiateClient client(std::move(*identity), "TERMSRV/server", std::nullopt, "WORKSTATION");
  client.set_random_source([](core::MutBytes out) -> auth::AuthResult<void> {
    for (std::uint8_t& b : out) b = 0xAA;
    return {};
  });
  auto first = client.start();
  if (!std::holds_alternative<auth::AuthResult<std::vector<std::uint8_t>>>(first)) return;
  if (!client.accept(token)) return;
  if (client.established()) (void)client.unwrap(token);
}

// The bytes as a KDC's answer to the first AS-REQ, in the TCP framing and through the proxy.
void answer_kdc(core::Bytes reply) {
  auto identity = auth::AuthIdentity::from_user_name("user", "REALM.TEST", auth::SecretString("password"));
  if (!identity) return;
  for (const char* url : {"tcp://127.0.0.1:88", "https://127.0.0.1/KdcProxy"}) {
    auto client = auth::KerberosClient::create(*identity, "TERMSRV/server", std::string(url));
    if (!client) return;
    auto first = (*client)->start();
    if (!std::holds_alternative<auth::NetworkRequest>(first)) return;
    (void)(*client)->resume(std::vector<std::uint8_t>(reply.begin(), reply.end()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const core::Bytes input(data, size);
  (void)auth::ntlm::ChallengeMessage::decode(input);
  (void)auth::ntlm::decode_av_pairs(input);
  answer_challenge(input);

  core::ReadCursor c(input);
  if (auto request = auth::TsRequest::decode(c)) {
    for (const auto& token : request->nego_tokens) answer_challenge(token);
  }
  (void)auth::TsCredentials::decode(input);
  (void)auth::TsSmartCardCreds::decode(input);
  (void)auth::spnego::NegTokenResp::decode(input);
  answer_negotiate(input);
  (void)auth::decode_kdc_proxy_reply(input);
  answer_kdc(input);
  return 0;
}
