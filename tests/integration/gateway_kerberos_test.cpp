// Negotiate with Kerberos against the test gateway: the client gets its ticket for HTTP/localhost
// through the fixture's KDC proxy, MIT's SPNEGO acceptor checks the AP-REQ against the gateway's
// own certificate bindings, and the client checks the AP-REP the gateway returns with its 200.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <filesystem>
#include <fstream>
#include <map>

#include "gateway/http_gateway.hpp"
#include "gateway/test_ca.hpp"
#include "gateway/tls_listener.hpp"
#include "tessel/error/error.hpp"
#include "tessel/mstsgu/http_auth/provider.hpp"
#include "tessel/mstsgu/http_auth/rdg_request.hpp"
#include "tessel/mstsgu/packet_io/transport_factory.hpp"

// MIT's and gss-ntlmssp's acceptors keep some allocations past their contexts' end.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:gssntlmssp.so\nleak:libgssapi_krb5\nleak:libkrb5\n";
}

namespace tessel::mstsgu {
namespace {

using orvex::test_gateway::GatewayScript;
using orvex::test_gateway::HttpGateway;
using orvex::test_gateway::TestCa;
using orvex::test_gateway::TlsListener;
using orvex::test_gateway::TransportMode;
using tcp = asio::ip::tcp;

std::map<std::string, std::string> fixture_env() {
  std::map<std::string, std::string> env;
  std::ifstream in(std::string(KDC_STATE_DIR) + "/env");
  for (std::string line; std::getline(in, line);)
    if (auto eq = line.find('='); eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
  return env;
}

struct Outcome {
  std::optional<unsigned> status;
  std::string error;
};

class GatewayKerberos : public ::testing::Test {
 protected:
  void SetUp() override {
    env = fixture_env();
    if (env.empty()) GTEST_SKIP() << "the KDC fixture is not running (krb5-kdc or python3-kdcproxy absent)";
    setenv("KRB5_CONFIG", env["KRB5_CONFIG"].c_str(), 1);
    // The acceptor's key; set before the gateway acquires its credential.
    setenv("KRB5_KTNAME", env["KDC_HTTP_KEYTAB"].c_str(), 1);
    // The KDC proxy's certificate chains to the fixture's CA, which stands in for the system roots.
    setenv("SSL_CERT_FILE", env["KDC_PROXY_CA"].c_str(), 1);
  }

  Outcome run(std::uint16_t port, const std::string& password, GatewayTrust trust = GatewayTrust::Verified) {
    Outcome outcome;
    bool done = false;
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.load_verify_file(ca.ca_file());
    ctx.set_verify_mode(asio::ssl::verify_peer);
    const GatewayCredentials creds{"TESSEL.TEST\\alice", auth::SecretString(password), nullptr};
    const std::string kdc = "https://127.0.0.1:" + env.at("KDC_PROXY_PORT") + "/KdcProxy";
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          asio::ssl::stream<tcp::socket> tls(io, ctx);
          co_await tls.next_layer().async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                                  asio::use_awaitable);
          auto [hs] = co_await tls.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
          if (hs) {
            outcome.error = "handshake: " + hs.message();
            co_return;
          }
          X509* peer = SSL_get1_peer_certificate(tls.native_handle());
          ProviderSettings settings{tls_server_end_point(peer), kdc};
          X509_free(peer);
          RdgAuth auth{make_auth_provider(std::move(settings)), trust, std::string("HTTP/localhost")};
          boost::beast::flat_buffer buffer;
          GatewayCookies cookies;
          RdgRequestParams params{"RDG_OUT_DATA", "localhost", "{6f1c2a3b-0d4e-4f50-9a61-72b83c94d0e5}", &creds, true};
          auto result = co_await authenticated_rdg_request(tls, buffer, params, cookies, auth, ExtendedAuthSetting::No);
          if (result) {
            outcome.status = result->head().result_int();
          } else {
            outcome.error = tessel::error::report(result.error());
          }
          boost::system::error_code ignored;
          tls.next_layer().close(ignored);
        },
        [&](std::exception_ptr) { done = true; });
    io.restart();
    while (!done) io.run_one();
    return outcome;
  }

  std::map<std::string, std::string> env;
  asio::io_context io;
  TestCa ca;
};

TEST_F(GatewayKerberos, NegotiateCompletesWithTheGatewaysFinalToken) {
  // The NTLM account is only there to give the gateway its SPNEGO acceptor.
  HttpGateway gateway(io, ca.issue("gateway", "DNS:localhost,IP:127.0.0.1"),
                      GatewayScript{{"Negotiate"}, {}, "EXAMPLE:nobody:unused"});
  const Outcome ok = run(gateway.port(), env.at("KDC_PASSWORD"));
  EXPECT_EQ(ok.status, 200u) << ok.error;
  // One round to learn the scheme, one with the AP-REQ.
  EXPECT_EQ(gateway.requests().size(), 2u);
  ASSERT_EQ(gateway.authenticated().size(), 1u);
  EXPECT_EQ(gateway.authenticated()[0], "alice@TESSEL.TEST");

  // Under accept-any only a context that the gateway's AP-REP completed counts.
  const Outcome proven = run(gateway.port(), env.at("KDC_PASSWORD"), GatewayTrust::AcceptAny);
  EXPECT_EQ(proven.status, 200u) << proven.error;

  const Outcome wrong = run(gateway.port(), "not-the-password");
  EXPECT_EQ(wrong.status, std::nullopt);
  EXPECT_FALSE(wrong.error.empty());
  EXPECT_EQ(gateway.authenticated().size(), 2u) << wrong.error;
}

// Through a relay with a certificate of its own the AP-REQ carries the relay's bindings, and the
// gateway's acceptor refuses it.
TEST_F(GatewayKerberos, ThroughARelayWithAnotherCertificateTheAcceptorRefuses) {
  GatewayScript script{{"Negotiate"}, {}, "EXAMPLE:nobody:unused"};
  script.plain = true;
  HttpGateway gateway(io, ca.issue("gateway", "DNS:localhost,IP:127.0.0.1"), script);
  TlsListener relay(io, ca.issue("relay", "DNS:localhost,IP:127.0.0.1"), gateway.port());
  const Outcome relayed = run(relay.port(), env.at("KDC_PASSWORD"));
  EXPECT_EQ(relayed.status, std::nullopt) << relayed.error;
  // The AP-REQ reached the acceptor, which refused it.
  EXPECT_EQ(gateway.requests().size(), 2u) << relayed.error;
  EXPECT_TRUE(gateway.authenticated().empty());
  EXPECT_FALSE(relayed.error.empty());
}

// The whole transport opening with Kerberos: on dual HTTP each of the two connections gets a ticket
// bound to its own TLS.
TEST_F(GatewayKerberos, NegotiateOpensBothTransports) {
  // The KDC proxy's roots and the gateway's, in one file.
  const std::string roots =
      (std::filesystem::temp_directory_path() / ("orvex-gateway-roots-" + std::to_string(getpid()) + ".pem")).string();
  {
    std::ofstream out(roots);
    out << std::ifstream(env.at("KDC_PROXY_CA")).rdbuf() << std::ifstream(ca.ca_file()).rdbuf();
  }
  setenv("SSL_CERT_FILE", roots.c_str(), 1);
  setenv("NO_PROXY", "*", 1);
  const auto certificate = ca.issue("gateway", "DNS:localhost,IP:127.0.0.1");
  for (TransportMode mode : {TransportMode::WebSocket, TransportMode::DualHttp}) {
    GatewayScript script{{"Negotiate"}, {}, "EXAMPLE:nobody:unused"};
    script.transport = mode;
    HttpGateway gateway(io, certificate, script);
    GwConnectTarget target{"localhost:" + std::to_string(gateway.port()), "TESSEL.TEST\\alice",
                           auth::SecretString(env.at("KDC_PASSWORD")), "rdp.example", nullptr};
    GatewayTransportSettings settings;
    settings.kdc_url = "https://127.0.0.1:" + env.at("KDC_PROXY_PORT") + "/KdcProxy";
    std::optional<GwResult<OpenedTransport>> opened;
    std::vector<std::uint8_t> echo;
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          opened.emplace(co_await open_gateway_transport(target, settings));
          if (!*opened) co_return;
          const std::vector<std::uint8_t> keepalive = {13, 0, 0, 0, 8, 0, 0, 0};
          if (!co_await (*opened)->io.send_bytes(keepalive)) co_return;
          auto got = co_await (*opened)->io.read_packet_buf();
          if (got && *got) echo = std::move(**got);
        },
        [&](std::exception_ptr) { done = true; });
    io.restart();
    while (!done) io.run_one();
    ASSERT_TRUE(*opened) << tessel::error::report(opened->error());
    EXPECT_EQ((*opened)->io.kind(),
              mode == TransportMode::WebSocket ? PacketIo::Kind::WebSocket : PacketIo::Kind::DualHttp);
    EXPECT_EQ(echo, (std::vector<std::uint8_t>{13, 0, 0, 0, 8, 0, 0, 0}));
    EXPECT_EQ(gateway.authenticated(),
              std::vector<std::string>(mode == TransportMode::DualHttp ? 2 : 1, "alice@TESSEL.TEST"));
    // The transport's aborted operations end while the gateway is still there.
    opened.reset();
    io.restart();
    while (io.poll() > 0) {
    }
  }
  std::filesystem::remove(roots);
}

}  // namespace
}  // namespace tessel::mstsgu
