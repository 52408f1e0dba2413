// CredSSP with Negotiate against a real realm: MIT's KDC reached over TCP, UDP and an HTTPS KDC
// proxy, and a CredSSP acceptor on MIT GSSAPI that checks every token, the binding and the
// delegated credentials.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <map>
#include <string>

#include "gss_credssp_acceptor.hpp"
#include "kdc_test_transport.hpp"
#include "tessel/auth/credssp.hpp"
#include "tessel/auth/spnego.hpp"

// gss-ntlmssp keeps some allocations of each context past gss_delete_sec_context; they are not
// this project's to fix. OpenSSL has no frame pointers: only full unwinding shows those frames.
extern "C" const char* __lsan_default_suppressions() { return "leak:gssntlmssp.so\n"; }
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

namespace tessel::auth {
namespace {

std::map<std::string, std::string> fixture_env() {
  std::map<std::string, std::string> env;
  std::ifstream in(std::string(KDC_STATE_DIR) + "/env");
  for (std::string line; std::getline(in, line);) {
    if (auto eq = line.find('='); eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return env;
}

std::vector<std::uint8_t> server_key() {
  std::vector<std::uint8_t> key = {0x30, 0x82, 0x01, 0x0a, 0x02, 0x82, 0x01, 0x01, 0x00};
  for (int i = 0; i < 261; ++i) key.push_back(static_cast<std::uint8_t>(i * 13 + 5));
  return key;
}

std::string text_of(core::Bytes utf16) {
  std::string out;
  for (std::size_t i = 0; i + 1 < utf16.size(); i += 2) out += static_cast<char>(utf16[i]);
  return out;
}

struct Outcome {
  bool finished = false;
  std::string error;
  std::vector<NetworkProtocol> kdc_requests;
};

class KerberosCredssp : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = fixture_env();
    if (env_.empty()) GTEST_SKIP() << "the KDC fixture is not running (krb5-kdc or python3-kdcproxy absent)";
    setenv("KRB5_CONFIG", env_["KRB5_CONFIG"].c_str(), 1);
  }

  std::string url(const std::string& scheme) const {
    if (scheme == "https") return "https://127.0.0.1:" + env_.at("KDC_PROXY_PORT") + "/KdcProxy";
    if (scheme.empty()) return "127.0.0.1:" + env_.at("KDC_PORT");
    return scheme + "://127.0.0.1:" + env_.at("KDC_PORT");
  }

  CredsspClient client(std::optional<std::string> kdc_url, const std::string& password, std::string_view user = "alice",
                       std::optional<std::string_view> domain = "TESSEL.TEST") {
    auto identity = AuthIdentity::from_user_name(user, domain, SecretString(password)).value();
    return CredsspClient::create(server_key(), std::move(identity),
                                 NegotiateConfig{{std::move(kdc_url), "ws01"}, "ws01"},
                                 "TERMSRV/" + env_.at("KDC_HOST"))
        .value();
  }

  test::GssCredsspAcceptor acceptor(test::GssCredsspAcceptor::Offer offer) {
    return test::GssCredsspAcceptor(env_.at("KDC_KEYTAB"), "TESSEL.TEST:alice:" + env_.at("KDC_PASSWORD"), offer,
                                    server_key());
  }

  // Runs the exchange to its end, carrying every KDC request.
  Outcome run(CredsspClient& client, test::GssCredsspAcceptor& server) {
    Outcome outcome;
    TsRequest current;
    for (int round = 0; round < 8; ++round) {
      CredsspGenerator generator = client.process(current);
      CredsspGenerator::Step step = generator.start();
      while (const auto* request = std::get_if<NetworkRequest>(&step)) {
        outcome.kdc_requests.push_back(request->protocol);
        auto reply = test::send_kdc(*request, env_.at("KDC_PROXY_CA"));
        if (!reply) {
          outcome.error = "no KDC reply";
          return outcome;
        }
        step = generator.resume(std::move(*reply));
      }
      auto& result = std::get<AuthResult<ProcessResult>>(step);
      if (!result) {
        outcome.error = result.error().to_string();
        for (const tessel::error::Source* s = result.error().source(); s != nullptr; s = s->source()) {
          outcome.error += ", caused by: ";
          s->write_text(outcome.error, false);
        }
        return outcome;
      }
      auto answer = server.answer(result->ts_request);
      if (result->state == ClientState::FinalMessage) {
        outcome.finished = server.credentials.has_value();
        if (!outcome.finished) outcome.error = "server: " + server.failure();
        return outcome;
      }
      if (!answer) {
        outcome.error = "server: " + server.failure();
        return outcome;
      }
      current = std::move(*answer);
    }
    outcome.error = "no end after 8 rounds";
    return outcome;
  }

  std::map<std::string, std::string> env_;
};

TEST_F(KerberosCredssp, LogsOnWithTicketsFromEveryKdcTransport) {
  struct Case {
    std::string scheme;
    NetworkProtocol protocol;
  };
  for (const Case& c : {Case{"tcp", NetworkProtocol::Tcp}, Case{"udp", NetworkProtocol::Udp},
                        Case{"", NetworkProtocol::Tcp}, Case{"https", NetworkProtocol::Https}}) {
    SCOPED_TRACE("KDC URL " + url(c.scheme));
    auto server = acceptor(test::GssCredsspAcceptor::Offer::KerberosAndNtlm);
    ASSERT_TRUE(server.ready());
    CredsspClient credssp = client(url(c.scheme), env_.at("KDC_PASSWORD"));
    Outcome outcome = run(credssp, server);
    ASSERT_TRUE(outcome.finished) << outcome.error;
    EXPECT_EQ(server.mech(), "krb5");
    EXPECT_EQ(server.client_name(), "alice@TESSEL.TEST");
    // Pre-authentication asked for, the AS exchange again with it, then the service ticket.
    EXPECT_EQ(outcome.kdc_requests, std::vector<NetworkProtocol>(3, c.protocol));
    EXPECT_EQ(text_of(server.credentials->user_name.bytes()), "alice");
    EXPECT_EQ(text_of(server.credentials->domain_name.bytes()), "TESSEL.TEST");
    EXPECT_EQ(text_of(server.credentials->password.bytes()), env_.at("KDC_PASSWORD"));
  }
}

TEST_F(KerberosCredssp, TakesTheRealmFromAUserPrincipalName) {
  auto server = acceptor(test::GssCredsspAcceptor::Offer::KerberosAndNtlm);
  CredsspClient credssp = client(url("tcp"), env_.at("KDC_PASSWORD"), "alice@tessel.test", std::nullopt);
  Outcome outcome = run(credssp, server);
  ASSERT_TRUE(outcome.finished) << outcome.error;
  EXPECT_EQ(server.client_name(), "alice@TESSEL.TEST");
}

TEST_F(KerberosCredssp, AWrongPasswordFailsNamingKerberosWithoutThePassword) {
  auto server = acceptor(test::GssCredsspAcceptor::Offer::KerberosAndNtlm);
  const std::string wrong = "Not-The-Password-7";
  CredsspClient credssp = client(url("tcp"), wrong);
  Outcome outcome = run(credssp, server);
  EXPECT_FALSE(outcome.finished);
  EXPECT_EQ(outcome.error.rfind("[Kerberos AS exchange] the KDC refused the user name or password", 0), 0u)
      << outcome.error;
  EXPECT_EQ(outcome.error.find(wrong), std::string::npos);
}

TEST_F(KerberosCredssp, FallsBackToNtlm) {
  struct Case {
    const char* name;
    std::optional<std::string> kdc_url;
    test::GssCredsspAcceptor::Offer offer;
    std::size_t kdc_requests;
  };
  const Case cases[] = {
      // The server passes over the Kerberos token.
      {"server offers NTLM only", url("tcp"), test::GssCredsspAcceptor::Offer::NtlmOnly, 3},
      // No KDC to ask: Kerberos is not offered at all.
      {"no KDC configured", std::nullopt, test::GssCredsspAcceptor::Offer::KerberosAndNtlm, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = acceptor(c.offer);
    ASSERT_TRUE(server.ready());
    CredsspClient credssp = client(c.kdc_url, env_.at("KDC_PASSWORD"));
    Outcome outcome = run(credssp, server);
    ASSERT_TRUE(outcome.finished) << outcome.error;
    EXPECT_EQ(server.mech(), "ntlm");
    EXPECT_EQ(outcome.kdc_requests.size(), c.kdc_requests);
  }
}

TEST_F(KerberosCredssp, RequiresTheServersProofOfTheServiceKey) {
  struct Case {
    const char* name;
    bool drop_ap_rep;
  };
  for (const Case& c : {Case{"AP-REP altered", false}, Case{"AP-REP missing", true}}) {
    SCOPED_TRACE(c.name);
    auto server = acceptor(test::GssCredsspAcceptor::Offer::KerberosAndNtlm);
    CredsspClient credssp = client(url("tcp"), env_.at("KDC_PASSWORD"));
    CredsspGenerator generator = credssp.process(TsRequest{});
    CredsspGenerator::Step step = generator.start();
    while (const auto* request = std::get_if<NetworkRequest>(&step))
      step = generator.resume(test::send_kdc(*request, "").value());
    ProcessResult first = std::move(std::get<AuthResult<ProcessResult>>(step)).value();
    std::vector<std::uint8_t> answer = server.accept(first.ts_request.nego_tokens.at(0)).value();
    auto resp = spnego::NegTokenResp::decode(answer).value();
    ASSERT_TRUE(resp.response_token.has_value());
    if (c.drop_ap_rep)
      resp.response_token.reset();
    else
      resp.response_token->back() ^= 0x01;
    TsRequest forged;
    forged.nego_tokens.push_back(resp.encode());
    CredsspGenerator next = credssp.process(forged);
    auto result = std::get<AuthResult<ProcessResult>>(next.start());
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().to_string().find("Kerberos mutual authentication"), std::string::npos)
        << result.error().to_string();
  }
}

}  // namespace
}  // namespace tessel::auth
