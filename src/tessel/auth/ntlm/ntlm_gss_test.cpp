// The NTLM client against gss-ntlmssp as the accepting side.
#include <gtest/gtest.h>

#include "tessel/auth/gss_acceptor_test_support.hpp"
#include "tessel/auth/ntlm/messages.hpp"
#include "tessel/auth/ntlm/ntlm.hpp"
#include "tessel/auth/test_support.hpp"

// gss-ntlmssp keeps some allocations of each context (its own and OpenSSL objects it made) past
// gss_delete_sec_context; they are not this project's to fix.
extern "C" const char* __lsan_default_suppressions() { return "leak:gssntlmssp.so\n"; }
// OpenSSL is built without frame pointers: only full unwinding reaches the gss-ntlmssp frames
// below its allocations, which the suppression needs to see.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

namespace tessel::auth::ntlm {
namespace {

struct Outcome {
  bool accepted = false;
  std::string source_name;
};

// A full logon followed by traffic, with an independent implementation at the other end, so
// agreement here does not rest on this client's own reading of the protocol.
TEST(NtlmAgainstGssNtlmssp, CompletesTheExchangeAndExchangesSealedMessagesBothWays) {
  test::GssNtlmAcceptor acceptor("EXAMPLE", "alice", "Tr0ub4dor&3");
  ASSERT_TRUE(acceptor.ready());

  // The domain is given inside the user name and no separate one is passed; the source name
  // checked below shows that the acceptor saw both parts.
  NtlmClient client(AuthIdentity::from_user_name("EXAMPLE\\alice", std::nullopt, SecretString("Tr0ub4dor&3")).value(),
                    "TERMSRV/rdp01", std::string("WORKSTATION"));
  // Both sides are stateful: the acceptor takes the NEGOTIATE message first and its answer feeds
  // authenticate.
  auto challenge = acceptor.accept(client.negotiate().value());
  ASSERT_TRUE(challenge.has_value());
  // The acceptor checks the NTLMv2 response and the MIC.
  auto done = acceptor.accept(client.authenticate(*challenge).value());
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(acceptor.complete());
  EXPECT_EQ(acceptor.source_name(), "EXAMPLE\\alice");

  // The pointer is null until authenticate has succeeded, so it is fetched only now.
  NtlmSecurity& security = *client.security();
  // Several rounds are needed to show that state carries over: sequence numbers run 0, 1, 2 in
  // each direction, and the RC4 streams continue from message to message instead of restarting.
  for (int round = 0; round < 3; ++round) {
    std::vector<std::uint8_t> message = test::bytes_of("client message " + std::to_string(round));
    auto unwrapped = acceptor.unwrap(security.seal(message));
    ASSERT_TRUE(unwrapped.has_value()) << round;
    EXPECT_EQ(*unwrapped, message);

    std::vector<std::uint8_t> reply = test::bytes_of("server reply " + std::to_string(round));
    auto wrapped = acceptor.wrap(reply);
    ASSERT_TRUE(wrapped.has_value());
    EXPECT_EQ(security.unseal(*wrapped).value(), reply);
  }
}

// Each refusal starts from a complete exchange with one thing wrong, and uses a fresh acceptor and
// client because neither side is reused after a run.
TEST(NtlmAgainstGssNtlmssp, TheAcceptorRefusesAWrongPasswordOrAnAlteredMic) {
  {
    test::GssNtlmAcceptor acceptor("EXAMPLE", "alice", "right");
    ASSERT_TRUE(acceptor.ready());
    NtlmClient client(AuthIdentity::from_user_name("alice", "EXAMPLE", SecretString("wrong")).value(), "TERMSRV/x",
                      std::nullopt);
    auto challenge = acceptor.accept(client.negotiate().value());
    ASSERT_TRUE(challenge.has_value());
    // The client cannot tell that its password is wrong: authenticate still succeeds and the
    // refusal comes from the acceptor.
    EXPECT_FALSE(acceptor.accept(client.authenticate(*challenge).value()).has_value());
  }
  {
    test::GssNtlmAcceptor acceptor("EXAMPLE", "alice", "right");
    NtlmClient client(AuthIdentity::from_user_name("alice", "EXAMPLE", SecretString("right")).value(), "TERMSRV/x",
                      std::nullopt);
    auto challenge = acceptor.accept(client.negotiate().value());
    ASSERT_TRUE(challenge.has_value());
    std::vector<std::uint8_t> authenticate = client.authenticate(*challenge).value();
    // Flips the lowest bit of the first MIC byte. The password is right and the rest of the
    // message is untouched, so the refusal comes down to the MIC.
    authenticate[kMicOffset] ^= 1;
    EXPECT_FALSE(acceptor.accept(authenticate).has_value());
  }
}

// The client's bindings are hashed into its attribute list, and the acceptor compares them with
// the ones it is given.
TEST(NtlmAgainstGssNtlmssp, ChannelBindingsMatchTheAcceptorsOrTheExchangeIsRefused) {
  const std::vector<std::uint8_t> ours = test::bytes_of("tls-server-end-point:ours");
  const std::vector<std::uint8_t> relay = test::bytes_of("tls-server-end-point:relay");
  struct Case {
    const char* name;
    std::optional<std::vector<std::uint8_t>> client;
    const std::vector<std::uint8_t>* acceptor;
    bool accepted;
  };
  // In the last case a null pointer means the acceptor has no bindings to compare with, and the
  // exchange is accepted although the client sent some.
  const Case cases[] = {
      {"same channel", ours, &ours, true},
      {"another channel (a relay)", ours, &relay, false},
      {"bound client, acceptor without bindings", ours, nullptr, true},
  };
  for (const auto& c : cases) {
    test::GssNtlmAcceptor acceptor("EXAMPLE", "alice", "pw");
    ASSERT_TRUE(acceptor.ready());
    NtlmClient client(AuthIdentity::from_user_name("alice", "EXAMPLE", SecretString("pw")).value(), "HTTP/gw",
                      std::nullopt);
    if (c.client) client.set_channel_bindings(*c.client);
    // The same acceptor bindings go into both accept calls.
    auto challenge = acceptor.accept(client.negotiate().value(), c.acceptor);
    ASSERT_TRUE(challenge.has_value()) << c.name;
    EXPECT_EQ(acceptor.accept(client.authenticate(*challenge).value(), c.acceptor).has_value(), c.accepted) << c.name;
  }
}

}  // namespace
}  // namespace tessel::auth::ntlm
