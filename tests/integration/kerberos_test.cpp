// CredSSP with Negotiate against a real realm: MIT's KDC reached over TCP, UDP and an HTTPS KDC
// proxy, and a CredSSP acceptor on MIT GSSAPI that checks every token, the binding and the
// delegated credentials.
#include "tessel/auth/kerberos/kerberos.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "gss_credssp_acceptor.hpp"
#include "tessel/async/connector.hpp"
#include "tessel/async/credssp.hpp"
#include "tessel/async/test_support.hpp"
#include "tessel/auth/credssp.hpp"
#include "tessel/auth/spnego.hpp"
#include "tessel/core/decode.hpp"
#include "tessel/core/encode.hpp"
#include "tessel/netio/http_client.hpp"

// gss-ntlmssp keeps some allocations of each context past gss_delete_sec_context; they are not
// this project's to fix. OpenSSL has no frame pointers: only full unwinding shows those frames.
extern "C" const char* __lsan_default_suppressions() { return "leak:gssntlmssp.so\n"; }
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

namespace tessel::auth {
namespace {

namespace asio = boost::asio;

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
    // The KDC proxy's certificate chains to the fixture's CA, which stands in for the system roots.
    setenv("SSL_CERT_FILE", env_["KDC_PROXY_CA"].c_str(), 1);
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

  // Carries one KDC request through the system's network client.
  static connector::ConnectorResult<std::vector<std::uint8_t>> send_kdc(netio::HttpNetworkClient& kdc,
                                                                        const NetworkRequest& request) {
    asio::io_context io;
    return async::testing::run(io, kdc.send(request));
  }

  // Runs the exchange to its end, carrying every KDC request.
  Outcome run(CredsspClient& client, test::GssCredsspAcceptor& server) {
    Outcome outcome;
    netio::HttpNetworkClient kdc;
    TsRequest current;
    for (int round = 0; round < 8; ++round) {
      CredsspGenerator generator = client.process(current);
      CredsspGenerator::Step step = generator.start();
      while (const auto* request = std::get_if<NetworkRequest>(&step)) {
        outcome.kdc_requests.push_back(request->protocol);
        auto reply = send_kdc(kdc, *request);
        if (!reply) {
          outcome.error = tessel::error::report(reply.error());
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
    netio::HttpNetworkClient kdc;
    while (const auto* request = std::get_if<NetworkRequest>(&step))
      step = generator.resume(send_kdc(kdc, *request).value());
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

// The AP-REQ binds to an outer TLS channel when given its bindings: MIT's acceptor takes it with
// the same bindings and refuses it with another channel's (a relay), and the AP-REP still proves
// the server.
TEST_F(KerberosCredssp, TheApReqCarriesTheChannelBindingsItIsGiven) {
  const std::vector<std::uint8_t> ours = {'t', 'l', 's', '-', 'o', 'u', 'r', 's'};
  const std::vector<std::uint8_t> relay = {'t', 'l', 's', '-', 'r', 'e', 'l', 'a', 'y'};
  struct Case {
    const char* name;
    const std::vector<std::uint8_t>* acceptor;
    bool accepted;
  };
  for (const Case& c : {Case{"same channel", &ours, true}, Case{"another channel", &relay, false}}) {
    SCOPED_TRACE(c.name);
    setenv("KRB5_KTNAME", env_.at("KDC_KEYTAB").c_str(), 1);
    auto identity = AuthIdentity::from_user_name("alice", "TESSEL.TEST", SecretString(env_.at("KDC_PASSWORD"))).value();
    auto kerberos = KerberosClient::create(identity, "TERMSRV/" + env_.at("KDC_HOST"), url("tcp"), ours).value();
    netio::HttpNetworkClient kdc;
    KerberosClient::Step step = kerberos->start();
    while (const auto* request = std::get_if<NetworkRequest>(&step))
      step = kerberos->resume(send_kdc(kdc, *request).value());
    std::vector<std::uint8_t> ap_req = std::move(std::get<AuthResult<std::vector<std::uint8_t>>>(step)).value();

    gss_channel_bindings_struct bindings{};
    bindings.application_data = {c.acceptor->size(), const_cast<std::uint8_t*>(c.acceptor->data())};
    OM_uint32 minor = 0;
    gss_ctx_id_t ctx = GSS_C_NO_CONTEXT;
    gss_buffer_desc in{ap_req.size(), ap_req.data()};
    gss_buffer_desc out{0, nullptr};
    const OM_uint32 major = gss_accept_sec_context(&minor, &ctx, GSS_C_NO_CREDENTIAL, &in, &bindings, nullptr, nullptr,
                                                   &out, nullptr, nullptr, nullptr);
    EXPECT_EQ(major == GSS_S_COMPLETE, c.accepted) << std::hex << major;
    if (c.accepted) {
      std::vector<std::uint8_t> ap_rep(static_cast<std::uint8_t*>(out.value),
                                       static_cast<std::uint8_t*>(out.value) + out.length);
      EXPECT_TRUE(kerberos->finish(ap_rep).has_value());
      EXPECT_TRUE(kerberos->established());
    } else {
      EXPECT_EQ(GSS_ROUTINE_ERROR(major), static_cast<OM_uint32>(GSS_S_BAD_BINDINGS));
    }
    gss_release_buffer(&minor, &out);
    if (ctx != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &ctx, GSS_C_NO_BUFFER);
  }
}

bool read_exact(int fd, std::uint8_t* out, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::recv(fd, out, n, 0);
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// Reads one DER SEQUENCE from a blocking socket.
std::optional<std::vector<std::uint8_t>> read_ts_request(int fd) {
  std::vector<std::uint8_t> head(2);
  if (!read_exact(fd, head.data(), 2)) return std::nullopt;
  std::size_t length = head[1];
  if (head[1] & 0x80) {
    const std::size_t count = head[1] & 0x7F;
    head.resize(2 + count);
    if (count > 2 || !read_exact(fd, head.data() + 2, count)) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < count; ++i) length = length << 8 | head[2 + i];
  }
  std::vector<std::uint8_t> all = head;
  all.resize(head.size() + length);
  if (!read_exact(fd, all.data() + head.size(), length)) return std::nullopt;
  return all;
}

TEST_F(KerberosCredssp, TheConnectorLogsOnWithKerberosAndLogsNoSecret) {
  auto server = acceptor(test::GssCredsspAcceptor::Offer::KerberosAndNtlm);
  ASSERT_TRUE(server.ready());
  const std::string password = env_.at("KDC_PASSWORD");

  connector::Config config;
  config.desktop_size = {1024, 768};
  config.enable_tls = true;
  config.enable_credssp = true;
  config.credentials.value = connector::UsernamePassword{"alice", password};
  config.domain = "TESSEL.TEST";
  connector::ClientConnector c(std::move(config), connector::SocketAddress::v4({127, 0, 0, 1}, 50000));
  core::WriteBuf out;
  ASSERT_TRUE(c.step({}, std::nullopt, out));
  // The server's confirm selects HYBRID.
  std::vector<std::uint8_t> confirm{0x03, 0x00, 0x00, 0x13, 0x0E, 0xD0, 0x00, 0x00, 0x12, 0x34,
                                    0x00, 0x02, 0x00, 0x08, 0x00, 0x02, 0x00, 0x00, 0x00};
  out.clear();
  ASSERT_TRUE(c.step(confirm, std::nullopt, out));
  c.mark_security_upgrade_as_done();

  std::ostringstream captured;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
  auto logger = spdlog::default_logger();
  const auto level = logger->level();
  logger->sinks().push_back(sink);
  logger->set_level(spdlog::level::trace);

  asio::io_context io;
  asio::local::stream_protocol::socket client_end(io);
  asio::local::stream_protocol::socket server_end(io);
  asio::local::connect_pair(client_end, server_end);
  std::vector<std::vector<std::uint8_t>> client_tokens;
  std::thread far_end([&] {
    const int fd = server_end.native_handle();
    while (auto bytes = read_ts_request(fd)) {
      core::ReadCursor cursor(*bytes);
      auto request = TsRequest::decode(cursor);
      if (!request) break;
      for (const auto& token : request->nego_tokens) client_tokens.push_back(token);
      auto answer = server.answer(*request);
      if (!answer) break;
      std::vector<std::uint8_t> reply = core::encode_vec(*answer).value();
      if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size())) break;
    }
    ::shutdown(fd, SHUT_RDWR);
  });

  async::Framed framed(async::make_stream(std::move(client_end)));
  netio::HttpNetworkClient kdc;
  auto result = async::testing::run(
      io, async::within_time_limit(
              async::perform_credssp_step(framed, c, out, connector::sanitize_server_name(env_.at("KDC_HOST")),
                                          server_key(), kdc, connector::KerberosConfig{"ws01", url("https")}),
              std::chrono::seconds(30)));
  far_end.join();
  logger->sinks().pop_back();
  logger->set_level(level);

  ASSERT_TRUE(result.has_value()) << tessel::error::report(result.error());
  EXPECT_EQ(server.mech(), "krb5");
  ASSERT_TRUE(server.credentials.has_value());
  EXPECT_FALSE(c.should_perform_credssp());
  const std::string log = captured.str();
  EXPECT_NE(log.find("SPNEGO"), std::string::npos) << log;
  EXPECT_EQ(log.find(password), std::string::npos);
  // No token shows in the log, in hex or raw.
  for (const auto& token : client_tokens) {
    char hex[33];
    for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", token[8 + i]);
    EXPECT_EQ(log.find(hex), std::string::npos);
    EXPECT_EQ(log.find(std::string(token.begin() + 8, token.begin() + 24)), std::string::npos);
  }
}

}  // namespace
}  // namespace tessel::auth
