// CredSSP with Negotiate against a real realm: MIT's KDC reached over TCP, UDP and an HTTPS KDC
// proxy, and a CredSSP acceptor on MIT GSSAPI that checks every token, the binding and the
// delegated credentials. Smart-card logon runs against the same realm: PKINIT with the card's
// certificate and key, then the same service ticket and AP exchange, then the delegated card.
#include "tessel/auth/kerberos/kerberos.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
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
#include "tessel/connector/credssp.hpp"
#include "tessel/connector/test_server.hpp"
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
        if (on_kdc_request) on_kdc_request();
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
        outcome.finished = server.delegated();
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
  // Called before each KDC request goes out.
  std::function<void()> on_kdc_request;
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

// A connector that has selected HYBRID and upgraded to TLS, run through CredSSP against the acceptor
// over a socket pair, with every log record at trace level captured.
struct ConnectorLogon {
  connector::ConnectorResult<void> result;
  std::string log;
  std::vector<std::vector<std::uint8_t>> client_tokens;
};

// The system's KDC client, with a look around before each request.
class WatchedKdc final : public async::NetworkClient {
 public:
  explicit WatchedKdc(std::function<void()> before) : before_(std::move(before)) {}
  asio::awaitable<connector::ConnectorResult<std::vector<std::uint8_t>>> send(const NetworkRequest& request) override {
    if (before_) before_();
    co_return co_await inner_.send(request);
  }

 private:
  std::function<void()> before_;
  netio::HttpNetworkClient inner_;
};

ConnectorLogon log_on_through_connector(connector::ClientConnector& c, test::GssCredsspAcceptor& server,
                                        const std::string& host, connector::KerberosConfig kerberos,
                                        std::function<void()> on_kdc_request = {}) {
  core::WriteBuf out;
  EXPECT_TRUE(c.step({}, std::nullopt, out));
  // The server's confirm selects HYBRID.
  std::vector<std::uint8_t> confirm{0x03, 0x00, 0x00, 0x13, 0x0E, 0xD0, 0x00, 0x00, 0x12, 0x34,
                                    0x00, 0x02, 0x00, 0x08, 0x00, 0x02, 0x00, 0x00, 0x00};
  out.clear();
  EXPECT_TRUE(c.step(confirm, std::nullopt, out));
  c.mark_security_upgrade_as_done();

  std::ostringstream captured;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
  auto logger = spdlog::default_logger();
  const auto level = logger->level();
  logger->sinks().push_back(sink);
  logger->set_level(spdlog::level::trace);

  ConnectorLogon logon;
  asio::io_context io;
  asio::local::stream_protocol::socket client_end(io);
  asio::local::stream_protocol::socket server_end(io);
  asio::local::connect_pair(client_end, server_end);
  std::thread far_end([&] {
    const int fd = server_end.native_handle();
    while (auto bytes = read_ts_request(fd)) {
      core::ReadCursor cursor(*bytes);
      auto request = TsRequest::decode(cursor);
      if (!request) break;
      for (const auto& token : request->nego_tokens) logon.client_tokens.push_back(token);
      auto answer = server.answer(*request);
      if (!answer) break;
      std::vector<std::uint8_t> reply = core::encode_vec(*answer).value();
      if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size())) break;
    }
    ::shutdown(fd, SHUT_RDWR);
  });

  async::Framed framed(async::make_stream(std::move(client_end)));
  WatchedKdc kdc(std::move(on_kdc_request));
  logon.result = async::testing::run(
      io, async::within_time_limit(async::perform_credssp_step(framed, c, out, connector::sanitize_server_name(host),
                                                               server_key(), kdc, std::move(kerberos)),
                                   std::chrono::seconds(30)));
  far_end.join();
  logger->sinks().pop_back();
  logger->set_level(level);
  logon.log = captured.str();
  return logon;
}

// Neither 16 bytes from the middle of `bytes` nor their hexadecimal form show in the text.
::testing::AssertionResult shows_none_of(const std::string& text, core::Bytes bytes) {
  const std::size_t n = std::min<std::size_t>(bytes.size(), 16);
  const core::Bytes middle = bytes.subspan((bytes.size() - n) / 2, n);
  char hex[33] = {};
  for (std::size_t i = 0; i < n; ++i) std::snprintf(hex + 2 * i, 3, "%02x", middle[i]);
  if (text.find(hex) != std::string::npos) return ::testing::AssertionFailure() << "hex " << hex << " shows";
  if (text.find(std::string(middle.begin(), middle.end())) != std::string::npos)
    return ::testing::AssertionFailure() << "raw bytes show";
  return ::testing::AssertionSuccess();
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
  ConnectorLogon logon =
      log_on_through_connector(c, server, env_.at("KDC_HOST"), connector::KerberosConfig{"ws01", url("https")});

  ASSERT_TRUE(logon.result.has_value()) << tessel::error::report(logon.result.error());
  EXPECT_EQ(server.mech(), "krb5");
  ASSERT_TRUE(server.credentials.has_value());
  EXPECT_FALSE(c.should_perform_credssp());
  EXPECT_NE(logon.log.find("SPNEGO"), std::string::npos) << logon.log;
  EXPECT_EQ(logon.log.find(password), std::string::npos);
  // No token shows in the log, in hex or raw.
  for (const auto& token : logon.client_tokens) EXPECT_TRUE(shows_none_of(logon.log, token));
}

// Smart-card logon against the realm. The client trusts both of the fixture's CAs (as a system
// store would), the KDC only the first; the card's private files go to a folder of the test's own.
class SmartCardLogon : public KerberosCredssp {
 protected:
  static constexpr const char* kPin = "2468-13579";

  void SetUp() override {
    KerberosCredssp::SetUp();
    if (IsSkipped()) return;
    setenv("SSL_CERT_FILE", env_.at("KDC_CARD_ANCHORS").c_str(), 1);
    std::string folder = (std::filesystem::temp_directory_path() / "orvex-runtime-XXXXXX").string();
    ASSERT_NE(mkdtemp(folder.data()), nullptr);
    runtime_ = folder;
    setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    // While the AS exchange runs, the card is a private folder holding the certificate and the key
    // locked under the PIN.
    on_kdc_request = [this] {
      for (const auto& entry : std::filesystem::directory_iterator(runtime_)) {
        ++card_folders_seen_;
        EXPECT_EQ(std::filesystem::status(entry).permissions(), std::filesystem::perms::owner_all);
        for (const auto& file : std::filesystem::directory_iterator(entry.path())) {
          EXPECT_EQ(std::filesystem::status(file).permissions(),
                    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
          std::ifstream in(file.path());
          std::string first_line;
          std::getline(in, first_line);
          EXPECT_TRUE(first_line == "-----BEGIN CERTIFICATE-----" ||
                      first_line == "-----BEGIN ENCRYPTED PRIVATE KEY-----")
              << first_line;
        }
      }
    };
  }
  void TearDown() override {
    if (runtime_.empty()) return;
    unsetenv("XDG_RUNTIME_DIR");
    std::filesystem::remove_all(runtime_);
  }

  std::vector<std::uint8_t> card_file(const std::string& name) const {
    std::ifstream in(env_.at("KDC_CARD_DIR") + "/" + name, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
  }
  // The fixture's card `name` ("card-upn", ...) as the configuration carries it.
  connector::SmartCardIdentity card(const std::string& name) const {
    return {card_file(name + ".der"), "Orvex Reader 0", "orvex-container-7", "Orvex Software CSP",
            card_file(name + ".key.der")};
  }
  // The card's private files were there during the exchange and are gone now.
  void expect_card_files_come_and_go() {
    EXPECT_GT(card_folders_seen_, 0u);
    EXPECT_TRUE(std::filesystem::is_empty(runtime_));
    card_folders_seen_ = 0;
  }

  std::filesystem::path runtime_;
  std::size_t card_folders_seen_ = 0;
};

std::vector<std::uint8_t> utf16(std::string_view text) {
  std::vector<std::uint8_t> out;
  for (char ch : text) out.insert(out.end(), {static_cast<std::uint8_t>(ch), 0});
  return out;
}

TEST_F(SmartCardLogon, TheUserComesFromTheCertificateAndTheKdcJudgesIt) {
  struct Case {
    const char* card;
    // Empty: the logon succeeds as carol.
    std::string error;
    std::string kdc_says;
  };
  const Case cases[] = {
      {"card-upn", "", ""},
      {"card-cn", "", ""},
      // No name at all: the KDC knows no such user.
      {"card-none", "[Kerberos AS exchange] the KDC refused the smart card", "not found in Kerberos database"},
      // The same names from a CA the KDC does not trust.
      {"card-other", "[Kerberos AS exchange] the KDC refused the smart card", "Can't verify certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.card);
    auto server = acceptor(test::GssCredsspAcceptor::Offer::KerberosAndNtlm);
    ASSERT_TRUE(server.ready());
    // The domain plays no part in smart-card logon.
    auto init = connector::CredsspSequence::init(connector::Credentials{connector::SmartCard{kPin, card(c.card)}},
                                                 "IGNORED", pdu::SecurityProtocol::HYBRID,
                                                 connector::sanitize_server_name(env_.at("KDC_HOST")), server_key(),
                                                 connector::KerberosConfig{"ws01", url("tcp")});
    ASSERT_TRUE(init.has_value()) << tessel::error::report(init.error());
    Outcome outcome = run(init->first.client(), server);
    expect_card_files_come_and_go();
    EXPECT_EQ(outcome.error.find(kPin), std::string::npos);
    if (!c.error.empty()) {
      EXPECT_FALSE(outcome.finished);
      EXPECT_EQ(outcome.error.rfind(c.error, 0), 0u) << outcome.error;
      EXPECT_NE(outcome.error.find(c.kdc_says), std::string::npos) << outcome.error;
      continue;
    }
    ASSERT_TRUE(outcome.finished) << outcome.error;
    EXPECT_EQ(server.mech(), "krb5");
    EXPECT_EQ(server.client_name(), "carol@TESSEL.TEST");
    ASSERT_TRUE(server.smart_card_credentials.has_value());
    const TsSmartCardCreds& creds = *server.smart_card_credentials;
    EXPECT_EQ(text_of(creds.pin.bytes()), kPin);
    EXPECT_EQ(creds.csp_data.key_spec, 1u);
    EXPECT_FALSE(creds.csp_data.card_name.has_value());
    EXPECT_EQ(creds.csp_data.reader_name, utf16("Orvex Reader 0"));
    EXPECT_EQ(creds.csp_data.container_name, utf16("orvex-container-7"));
    EXPECT_EQ(creds.csp_data.csp_name, utf16("Orvex Software CSP"));
    EXPECT_FALSE(creds.user_hint.has_value());
    EXPECT_FALSE(creds.domain_hint.has_value());
  }
}

// The emulated card opens its key only for its own PIN: another PIN is refused by the card, before
// the KDC sees a signed request.
TEST_F(SmartCardLogon, AWrongPinIsRefusedByTheCard) {
  const std::string entered = "1111-00000";
  const connector::SmartCardIdentity config = card("card-upn");
  AuthIdentity identity;
  identity.user = env_.at("KDC_CARD_USER") + "@" + env_.at("KDC_REALM");
  identity.password = SecretString(entered);
  identity.smart_card.emplace();
  identity.smart_card->certificate = config.certificate;
  identity.smart_card->private_key = SecretBytes(config.private_key);
  identity.smart_card->pin = SecretString(kPin);
  auto server = acceptor(test::GssCredsspAcceptor::Offer::KerberosAndNtlm);
  CredsspClient credssp =
      CredsspClient::create(server_key(), std::move(identity), NegotiateConfig{{url("tcp"), "ws01"}, "ws01"},
                            "TERMSRV/" + env_.at("KDC_HOST"))
          .value();
  Outcome outcome = run(credssp, server);
  EXPECT_FALSE(outcome.finished);
  EXPECT_EQ(outcome.error.rfind("[Kerberos AS exchange] the smart card refused the PIN, caused by: ", 0), 0u)
      << outcome.error;
  EXPECT_EQ(outcome.error.find(entered), std::string::npos);
  EXPECT_EQ(outcome.error.find(kPin), std::string::npos);
  expect_card_files_come_and_go();
}

// Through the connector: CredSSP delegates the card, the trace log holds neither the PIN nor the
// card's bytes, and the Client Info that follows still carries the PIN, flagged as one.
TEST_F(SmartCardLogon, TheConnectorLogsOnWithTheCardAndSendsThePinInTheClientInfo) {
  auto server = acceptor(test::GssCredsspAcceptor::Offer::KerberosAndNtlm);
  ASSERT_TRUE(server.ready());
  const connector::SmartCardIdentity identity = card("card-upn");
  connector::Config config;
  config.desktop_size = {1024, 768};
  config.enable_tls = true;
  config.enable_credssp = true;
  config.credentials.value = connector::SmartCard{kPin, identity};
  connector::ClientConnector c(std::move(config), connector::SocketAddress::v4({127, 0, 0, 1}, 50000));
  ConnectorLogon logon = log_on_through_connector(c, server, env_.at("KDC_HOST"),
                                                  connector::KerberosConfig{"ws01", url("tcp")}, on_kdc_request);

  ASSERT_TRUE(logon.result.has_value()) << tessel::error::report(logon.result.error());
  expect_card_files_come_and_go();
  ASSERT_TRUE(server.smart_card_credentials.has_value());
  EXPECT_EQ(text_of(server.smart_card_credentials->pin.bytes()), kPin);
  EXPECT_NE(logon.log.find("SPNEGO"), std::string::npos) << logon.log;
  EXPECT_EQ(logon.log.find(kPin), std::string::npos);
  EXPECT_TRUE(shows_none_of(logon.log, utf16(kPin)));
  EXPECT_TRUE(shows_none_of(logon.log, identity.private_key));
  EXPECT_TRUE(shows_none_of(logon.log, identity.certificate));

  namespace t = connector::testing;
  EXPECT_TRUE(t::step(c).written);  // Connect Initial
  EXPECT_TRUE(t::step(c, t::connect_response(t::server_blocks({}, {}, {}, 0x8))).written);
  t::step(c);  // Erect Domain
  t::step(c);  // Attach User
  EXPECT_TRUE(t::step(c, t::attach_user_confirm(1007)).written);
  t::StepOutput info = t::step(c);
  ASSERT_TRUE(info.written) << t::report(info.written.error());
  const t::V data = t::user_data(t::read_request(info.bytes));
  const std::uint32_t flags = core::ReadCursor(core::Bytes(data).subspan(8, 4)).read_u32();
  EXPECT_EQ(flags & 0x40000u, 0x40000u);         // PASSWORD_IS_SC_PIN
  EXPECT_EQ(data.at(14) | data.at(15) << 8, 0);  // no user name
  const std::vector<std::uint8_t> pin = utf16(kPin);
  EXPECT_EQ(static_cast<std::size_t>(data.at(16) | data.at(17) << 8), pin.size());
  EXPECT_NE(std::search(data.begin(), data.end(), pin.begin(), pin.end()), data.end());
}

}  // namespace
}  // namespace tessel::auth
