// SPNEGO's server token, and the negotiation's refusals that need no server.
#include "tessel/auth/spnego.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "tessel/auth/test_support.hpp"

namespace tessel::auth {
namespace {

// A file that cannot be opened gives an empty vector, which `decode` refuses, so missing test data
// shows up as a failing test.
std::vector<std::uint8_t> fixture(const char* name) {
  std::ifstream in(std::string(TESSEL_TESTDATA_DIR) + "/" + name, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

TEST(NegTokenResp, DecodesAndReencodesTheAcceptorsAnswer) {
  // MIT's acceptor after a Kerberos AP-REQ: accept-completed, Kerberos, the AP-REP, no MIC.
  const std::vector<std::uint8_t> bytes = fixture("spnego_accept_completed_krb5.bin");
  spnego::NegTokenResp resp = spnego::NegTokenResp::decode(bytes).value();
  EXPECT_EQ(resp.neg_state, spnego::NegState::AcceptCompleted);
  EXPECT_EQ(resp.supported_mech, spnego::kKerberosOid);
  ASSERT_TRUE(resp.response_token.has_value());
  EXPECT_EQ(resp.response_token->at(0), 0x60);
  EXPECT_FALSE(resp.mech_list_mic.has_value());
  // Byte equality also covers the OID, which `decode` takes apart and wraps again.
  EXPECT_EQ(resp.encode(), bytes);

  // Sets all four fields. The 300-byte MIC is past the 127 bytes that a one-byte DER length can
  // express, so its length is written as 82 01 2C and the long form is tested in both directions.
  spnego::NegTokenResp full{spnego::NegState::RequestMic, spnego::kNtlmOid, std::vector<std::uint8_t>{1, 2},
                            std::vector<std::uint8_t>(300, 7)};
  spnego::NegTokenResp back = spnego::NegTokenResp::decode(full.encode()).value();
  EXPECT_EQ(back.neg_state, full.neg_state);
  EXPECT_EQ(back.supported_mech, full.supported_mech);
  EXPECT_EQ(back.response_token, full.response_token);
  EXPECT_EQ(back.mech_list_mic, full.mech_list_mic);
}

TEST(NegTokenResp, RefusesMalformedTokens) {
  struct Case {
    const char* name;
    const char* hex;
  };
  // The first case fails on its outer tag, A0 where A1 is required. The second nests correctly
  // down to 0A 01 04, a state one above the highest, 3. The truncated one announces seven bytes
  // after A1 but has only six.
  const Case cases[] = {
      {"a NegTokenInit", "a0053003a0010a"},
      {"negState out of range", "a1073005a0030a0104"},
      {"unknown field", "a1073005a4030a0100"},
      {"truncated", "a1073005a0030a01"},
      {"empty", ""},
  };
  for (const Case& c : cases) EXPECT_FALSE(spnego::NegTokenResp::decode(test::unhex(c.hex)).has_value()) << c.name;
}

TEST(NegotiateClient, RefusesAServerThatRejectsOrPicksAnUnofferedMechanism) {
  // Builds a new client for each case, because `start` works only once and `accept` can set the
  // mechanism even when it then fails.
  auto make = [] {
    NegotiateClient client(AuthIdentity::from_user_name("alice", "TESSEL", SecretString("pw")).value(), "TERMSRV/rdp01",
                           std::nullopt, "ws01");
    // Without a KDC only NTLM is offered, and the first token needs no network.
    auto first = client.start();
    EXPECT_TRUE(std::get<AuthResult<std::vector<std::uint8_t>>>(first).has_value());
    return client;
  };
  struct Case {
    const char* name;
    spnego::NegTokenResp resp;
    AuthErrorCode code;
  };
  // The cases stop at successive points in `accept`: the reject state, the choice of mechanism
  // (unoffered, then missing), and the missing challenge after NTLM has been chosen.
  const Case cases[] = {
      {"reject", {spnego::NegState::Reject, std::nullopt, std::nullopt, std::nullopt}, AuthErrorCode::Unsupported},
      {"Kerberos never offered",
       {spnego::NegState::AcceptIncomplete, spnego::kKerberosOid, std::vector<std::uint8_t>{0x60}, std::nullopt},
       AuthErrorCode::Unsupported},
      {"no mechanism",
       {spnego::NegState::AcceptIncomplete, std::nullopt, std::nullopt, std::nullopt},
       AuthErrorCode::InvalidToken},
      {"NTLM without a challenge",
       {spnego::NegState::AcceptIncomplete, spnego::kNtlmOid, std::nullopt, std::nullopt},
       AuthErrorCode::InvalidToken},
  };
  for (const Case& c : cases) {
    NegotiateClient client = make();
    auto answer = client.accept(c.resp.encode());
    // An ASSERT, not an EXPECT, because the next line reads the error and that requires one to be
    // present.
    ASSERT_FALSE(answer.has_value()) << c.name;
    EXPECT_EQ(answer.error().kind().code, c.code) << c.name;
    EXPECT_FALSE(client.established());
  }
}

}  // namespace
}  // namespace tessel::auth
