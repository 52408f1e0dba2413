// What a server sends during network level authentication: the TS request around its tokens, the
// NTLM CHALLENGE and its target information, answered by a client as a logon would.
#include <cstddef>
#include <cstdint>

#include "tessel/auth/ntlm/messages.hpp"
#include "tessel/auth/ntlm/ntlm.hpp"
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
  return 0;
}
