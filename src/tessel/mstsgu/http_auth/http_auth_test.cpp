/*
 * Checks the authentication logic without a network: the text helpers first, then the choice of
 * scheme, the later rounds and the final check, all driven through a fake provider. A FakeScript
 * tells the fake what to refuse or return and records what it was asked, so each case starts with
 * a fresh one. Successful steps are compared as header text and failures by their error context,
 * which makes the context strings part of what is tested. A context comes from from_challenges or
 * new_extended_auth_ntlm and is then stepped until complete.
 */
#include "tessel/mstsgu/http_auth/http_auth.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "tessel/mstsgu/http_auth/base64.hpp"
#include "tessel/mstsgu/http_auth/challenge.hpp"
#include "tessel/mstsgu/http_auth/fake_auth_provider.hpp"

namespace tessel::mstsgu {
namespace {

using test::bytes;
using test::FakeProvider;
using test::FakeScript;

// Lets the tables below name tokens by their plain text, such as CHAL, instead of by encoded
// strings.
std::string b64(std::string_view s) { return base64_encode(bytes(s)); }

// A strict decoder gives each byte string exactly one accepted encoding.
TEST(Base64, EncodesWithPaddingAndDecodesOnlyTheCanonicalForm) {
  // Lengths 0 to 6 meet each remainder modulo 3 twice, so no padding, one sign and two signs are
  // all covered.
  for (std::string_view plain : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    const std::string encoded = b64(plain);
    EXPECT_EQ(test::text(base64_decode(encoded).value()), plain);
  }
  EXPECT_EQ(b64("foobar"), "Zm9vYmFy");
  EXPECT_EQ(b64("fo"), "Zm8=");
  // The 16 bits split into 62, 63 and 60 (the last four bits, 1111, filled up with two zeros),
  // which are '+', '/' and '8'; one '=' completes the group.
  EXPECT_EQ(base64_encode(std::vector<std::uint8_t>{0xfb, 0xff}), "+/8=");
  // The refused forms are missing, early or excess padding, whitespace, the URL alphabet's '-',
  // and non-zero spare bits. In "Zh==" the h is 33, binary 100001, and its low four bits belong to
  // no byte; "Zg==" is the form that passes.
  for (std::string_view bad : {"Zm8", "Zm8=Zm8=", "Zg=a", "Zh==", "Zm9=", "Zm 9v", "Zm9v\n", "Z===", "Zm-v"}) {
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
  }
}

// Several challenges may share one header value, and a comma can also stand inside a quoted
// parameter, so splitting needs to follow quotes.
TEST(Challenges, SplitAtCommasOutsideQuotes) {
  struct Case {
    std::string_view value;
    std::vector<std::string> pieces;
  };
  // An escaped quote does not end the quoted text, so the comma after it still belongs to the
  // realm. Empty pieces are dropped, and a UTF-8 no-break space at the end is trimmed like
  // ordinary blanks.
  const Case cases[] = {
      {"Negotiate, NTLM", {"Negotiate", "NTLM"}},
      {R"(Basic realm="a, b", NTLM)", {R"(Basic realm="a, b")", "NTLM"}},
      {R"(Basic realm="x\", y", NTLM)", {R"(Basic realm="x\", y")", "NTLM"}},
      {" , ,  ,", {}},
      {"NTLM TlRMTVNTUAACAAAA\xC2\xA0", {"NTLM TlRMTVNTUAACAAAA"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_challenge_list(c.value), c.pieces) << c.value;
}

// The result has three states: no value for another scheme, an empty token for the bare scheme
// word, and otherwise the trimmed token.
TEST(Challenges, MatchTheSchemeWordOnly) {
  struct Case {
    std::string_view challenge;
    std::optional<std::string> token;
  };
  // Case is ignored and a space or tab may separate the token, but a separator is required: a
  // longer word that merely begins with the scheme does not match, nor does a shortened one.
  const Case cases[] = {
      {"  negotiate   YWJj ", "YWJj"}, {"Negotiate", ""},          {"Negotiate\tYWJj", "YWJj"},
      {"NegotiateYWJj", std::nullopt}, {"Negotiat", std::nullopt}, {"NTLM YWJj", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(split_auth_challenge(c.challenge, "Negotiate"), c.token) << c.challenge;
}

// Restores one environment variable at scope end, so a test that changes it leaves the process as
// it was.
struct Env {
  const char* name;
  // Empty means the variable was unset, which differs from set to an empty string. The text is
  // copied because a later setenv may invalidate getenv's pointer.
  std::optional<std::string> saved;
  explicit Env(const char* n) : name(n) {
    if (const char* v = getenv(n)) saved = v;
  }
  ~Env() {
    if (saved) {
      setenv(name, saved->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
};

TEST(Workstation, ComputerNameThenHostNameThenDefault) {
  Env computer("COMPUTERNAME"), host("HOSTNAME");
  struct Case {
    const char* computer;
    const char* host;
    std::string expected;
  };
  // An empty COMPUTERNAME still counts as set and gives an empty name. One that is not valid UTF-8
  // is passed over in favour of HOSTNAME.
  const Case cases[] = {
      {"PC1", "host1", "PC1"}, {nullptr, "host1", "host1"},    {nullptr, nullptr, "TESSEL"},
      {"", "host1", ""},       {"\xff\xfe", "host1", "host1"},
  };
  for (const auto& c : cases) {
    // A null entry removes the variable, so a value from the previous case cannot leak into this
    // one.
    c.computer ? setenv("COMPUTERNAME", c.computer, 1) : unsetenv("COMPUTERNAME");
    c.host ? setenv("HOSTNAME", c.host, 1) : unsetenv("HOSTNAME");
    EXPECT_EQ(workstation_name(), c.expected);
  }
}

GatewayCredentials credentials(std::string user = "EXAMPLE\\alice") {
  return GatewayCredentials{std::move(user), auth::SecretString("secret"), nullptr};
}

// Folds a step into one comparable string. A step that is neither a header nor Basic reads as
// "<done>", so a table can expect any outcome as text.
std::string header_of(const AuthStep& step) {
  if (const auto* h = std::get_if<AuthStep::Header>(&step.value)) return h->value.expose();
  return step.is<AuthStep::Basic>() ? "<basic>" : "<done>";
}

// Preference does not depend on the order of the offers, even within one header value.
TEST(FromChallenges, PrefersNegotiateThenNtlmThenBasic) {
  struct Case {
    const char* name;
    std::vector<std::string> values;
    bool negotiate_fails;
    std::string expected;  // the header, "<basic>", or the error context
  };
  // A failing Negotiate start falls back to NTLM when that is offered, but an undecodable
  // Negotiate token ends the attempt even though NTLM is there. A token in the first challenge is
  // answered at once: CHAL gives AUTHENTICATE(CHAL) with no NEGOTIATE round before it.
  const Case cases[] = {
      {"basic with realm and bare ntlm", {R"(Basic realm="gw")", "NTLM"}, false, "NTLM " + b64("NEGOTIATE")},
      {"bare negotiate", {"Negotiate"}, false, "Negotiate " + b64("SPNEGO-INIT")},
      {"negotiate beats ntlm in one value", {"NTLM, Negotiate"}, false, "Negotiate " + b64("SPNEGO-INIT")},
      {"negotiate falls back to ntlm", {"Negotiate", "NTLM"}, true, "NTLM " + b64("NEGOTIATE")},
      {"negotiate alone fails", {"Negotiate"}, true, "negotiate initialize security context"},
      {"basic alone", {R"(Basic realm="a, b")"}, false, "<basic>"},
      {"other scheme", {"Digest realm=x"}, false, "websocket upgrade auth challenge"},
      {"no values", {}, false, "websocket upgrade auth challenge"},
      {"SSPI_NTLM is not a scheme here", {"SSPI_NTLM"}, false, "websocket upgrade auth challenge"},
      {"bad negotiate token, ntlm offered", {"Negotiate %%%%", "NTLM"}, false, "decode negotiate challenge"},
      {"bad ntlm token", {"NTLM YWJ"}, false, "decode ntlm challenge"},
      {"ntlm token given", {"NTLM " + b64("CHAL")}, false, "NTLM " + b64("AUTHENTICATE(CHAL)")},
  };
  for (const auto& c : cases) {
    FakeScript script;
    script.negotiate_fails = c.negotiate_fails;
    auto result = GatewayHttpAuth::from_challenges(std::make_shared<FakeProvider>(script), credentials(),
                                                   std::string("HTTP/gw.example"), c.values);
    if (result) {
      EXPECT_EQ(header_of(result->second), c.expected) << c.name;
      // Basic has no rounds to continue, so it comes back without a context; the token schemes
      // bring one along.
      EXPECT_EQ(result->first.has_value(), c.expected != "<basic>") << c.name;
    } else {
      EXPECT_STREQ(result.error().context(), c.expected.c_str()) << c.name;
    }
  }
}

TEST(FromChallenges, RefusalsNameTheFailingStep) {
  // The script is taken by reference so that a test can read what the fake recorded after the
  // call.
  auto run = [](FakeScript& script, GatewayCredentials creds, std::vector<std::string> values) {
    return GatewayHttpAuth::from_challenges(std::make_shared<FakeProvider>(script), creds, std::nullopt, values);
  };
  {
    FakeScript script;
    GatewayCredentials creds = credentials();
    // Only a non-null pointer is needed here. The deleter does nothing because the object is the
    // script on the stack, not a real identity.
    creds.smart_card = std::shared_ptr<const connector::SmartCardIdentity>(
        reinterpret_cast<const connector::SmartCardIdentity*>(&script), [](const connector::SmartCardIdentity*) {});
    // The token is malformed as well, so getting the smart-card error shows that this check comes
    // before decoding.
    auto r = run(script, std::move(creds), {"Negotiate %%%"});
    EXPECT_STREQ(r.error().context(), "smart-card gateway authentication requires the `smartcard` feature");
    EXPECT_TRUE(r.error().kind().is<GwErrorKind::UnsupportedFeature>());
  }
  {
    FakeScript script;
    script.refuse_parse = true;
    // With both the parser and its fallback refusing, the caller sees the parsing context.
    script.refuse_make = true;
    EXPECT_STREQ(run(script, credentials(), {"NTLM"}).error().context(), "parse gateway username");
  }
  {
    // The parser refuses; the whole text becomes the account name.
    FakeScript script;
    script.refuse_parse = true;
    ASSERT_TRUE(run(script, credentials("odd\\name\\x"), {"NTLM"}).has_value());
    // The leading backslash shows an empty domain: no part of the text was split off as one.
    EXPECT_EQ(script.identities, std::vector<std::string>{"\\odd\\name\\x"});
  }
  {
    FakeScript script;
    script.refuse_credentials = true;
    EXPECT_STREQ(run(script, credentials(), {"NTLM"}).error().context(), "acquire ntlm credentials");
    // Refused credentials end the attempt although NTLM is offered, unlike a failed Negotiate
    // start, which falls back.
    EXPECT_STREQ(run(script, credentials(), {"Negotiate", "NTLM"}).error().context(), "acquire negotiate credentials");
  }
  {
    FakeScript script;
    // The fake returns a status that is neither success nor continue, here SEC_E_LOGON_DENIED.
    script.forced_status = 0x8009030C;
    auto r = run(script, credentials(), {"NTLM"});
    EXPECT_STREQ(r.error().context(), "http auth security status");
    EXPECT_TRUE(r.error().kind().is<GwErrorKind::Connect>());
    // The context is generic; the status name is found in the source error's text.
    std::string cause;
    r.error().source()->write_text(cause, false);
    EXPECT_NE(cause.find("unexpected auth status: SEC_E_LOGON_DENIED"), std::string::npos) << cause;
  }
}

TEST(FromChallenges, NegotiateCarriesKdcRequestsThroughTheProvider) {
  FakeScript script;
  // Two KDC exchanges have to be sent and answered before the first token exists, and the caller
  // still receives just one header.
  script.kdc_requests = 2;
  auto r = GatewayHttpAuth::from_challenges(std::make_shared<FakeProvider>(script), credentials(), std::nullopt,
                                            {"Negotiate"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(script.kdc_sent, 2);
  EXPECT_EQ(header_of(r->second), "Negotiate " + b64("SPNEGO-INIT"));
}

// Returns a context that has already taken its first step. The offer must lead to a token scheme:
// an error makes value() throw, and Basic would leave no context to take. Keep the script alive
// while the context is in use.
GatewayHttpAuth started(FakeScript& script, std::vector<std::string> offer) {
  return std::move(
      *GatewayHttpAuth::from_challenges(std::make_shared<FakeProvider>(script), credentials(), std::nullopt, offer)
           .value()
           .first);
}

TEST(StepWwwAuthenticate, AnswersTheContextsSchemeOrFallsToBasic) {
  struct Case {
    const char* name;
    std::vector<std::string> values;
    std::string expected;
  };
  // The context answers under its own scheme even when the token arrived under Negotiate. Of the
  // tokens A and B the later one counts, and the bare NTLM after them does not clear it.
  const Case cases[] = {
      {"ntlm challenge", {"NTLM " + b64("CHAL")}, "NTLM " + b64("AUTHENTICATE(CHAL)")},
      {"ntlm context takes a negotiate token", {"Negotiate " + b64("CHAL")}, "NTLM " + b64("AUTHENTICATE(CHAL)")},
      {"the last token wins", {"NTLM " + b64("A"), "NTLM " + b64("B"), "NTLM"}, "NTLM " + b64("AUTHENTICATE(B)")},
      {"basic only", {R"(Basic realm="gw")"}, "<basic>"},
      {"nothing usable", {"Digest x"}, "websocket upgrade auth challenge"},
      {"bad token", {"NTLM %%%%"}, "decode auth challenge"},
  };
  for (const auto& c : cases) {
    FakeScript script;
    // A bare offer leaves the context waiting for a challenge, with its NEGOTIATE already
    // produced.
    GatewayHttpAuth auth = started(script, {"NTLM"});
    auto step = auth.step_www_authenticate(c.values);
    EXPECT_EQ(step ? header_of(*step) : std::string(step.error().context()), c.expected) << c.name;
  }
  // A complete context is done without reading the headers.
  FakeScript script;
  // Here the offer carries the challenge, so the context is complete at once. The malformed value
  // below would fail if it were decoded.
  GatewayHttpAuth auth = started(script, {"NTLM " + b64("CHAL")});
  ASSERT_TRUE(auth.complete());
  EXPECT_EQ(header_of(auth.step_www_authenticate({"NTLM %%%%"}).value()), "<done>");
}

// Covers the check made on the successful response, after the last request has been sent.
TEST(FinishWwwAuthenticate, AFinalTokenMustCompleteAndKerberosWithoutOneNeedsAVerifiedGateway) {
  struct Case {
    const char* name;
    bool kerberos;
    std::vector<std::string> values;
    GatewayTrust trust;
    std::optional<std::string> error;
  };
  // Kerberos without a final token passes only under Verified, since nothing else then proves who
  // the gateway is. A token that completes the context passes even under AcceptAny; one that does
  // not complete it fails even under Verified.
  const Case cases[] = {
      {"kerberos, no token, strict or callback", true, {}, GatewayTrust::Verified, std::nullopt},
      {"kerberos, bare scheme, strict", true, {"Negotiate"}, GatewayTrust::Verified, std::nullopt},
      {"kerberos, no token, accept-any", true, {}, GatewayTrust::AcceptAny, "websocket upgrade mutual auth incomplete"},
      {"ntlm in spnego, no token, accept-any", false, {}, GatewayTrust::AcceptAny, std::nullopt},
      {"final token completes", true, {"Negotiate " + b64("final-ok")}, GatewayTrust::AcceptAny, std::nullopt},
      {"final token does not complete",
       true,
       {"Negotiate " + b64("final-bad")},
       GatewayTrust::Verified,
       "websocket upgrade mutual auth incomplete"},
      {"bad final token", true, {"Negotiate %%%%"}, GatewayTrust::Verified, "decode auth challenge"},
  };
  for (const auto& c : cases) {
    FakeScript script;
    script.kerberos = c.kerberos;
    GatewayHttpAuth auth = started(script, {"Negotiate"});
    auto r = auth.finish_www_authenticate(c.values, c.trust);
    // Success is folded to no value, so one comparison covers both outcomes.
    EXPECT_EQ(r ? std::nullopt : std::optional<std::string>(r.error().context()), c.error) << c.name;
  }
}

// Extended authentication exchanges raw tokens rather than headers, and each step returns the
// token with a flag that says whether the context is complete.
TEST(ExtendedAuth, StepsWithoutTargetUntilComplete) {
  FakeScript script;
  auto auth =
      GatewayHttpAuth::new_extended_auth_ntlm(std::make_shared<FakeProvider>(script), "alice", auth::SecretString("pw"))
          .value();
  // No input stands for the first step, which yields a token but leaves the exchange open.
  auto first = auth.step_extended_auth(std::nullopt).value();
  EXPECT_EQ(test::text(first.first), "NEGOTIATE");
  EXPECT_FALSE(first.second);
  auto second = auth.step_extended_auth(core::Bytes(bytes("CHAL"))).value();
  EXPECT_EQ(test::text(second.first), "AUTHENTICATE(CHAL)");
  EXPECT_TRUE(second.second);
  // An empty token still formats as the scheme word and its space, with nothing encoded after it.
  EXPECT_EQ(auth.format_authorization({}).expose(), "NTLM ");
}

}  // namespace
}  // namespace tessel::mstsgu
