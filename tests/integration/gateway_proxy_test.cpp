// The gateway's road through real proxies to an in-process TLS stand-in for the gateway, which
// echoes what arrives after the handshake: proof that the tunnel carries the gateway's TLS.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <fstream>

#include "gateway/run_op.hpp"
#include "gateway/test_ca.hpp"
#include "gateway/tls_listener.hpp"
#include "tessel/error/error.hpp"
#include "tessel/mstsgu/packet_io/endpoint.hpp"
#include "tessel/mstsgu/packet_io/gateway_tcp.hpp"
#include "tessel/tls/test_pki.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace tessel::mstsgu;
using orvex::test_gateway::TestCa;
using orvex::test_gateway::TlsListener;

// Sends four bytes through a tunnel that a proxy opens and expects them back from a TLS listener
// in the same process. A test gets a ProxyConfig by hand or from the environment and gives it to
// ping(), which opens the TCP road, upgrades it to TLS and returns either the echo or a text that
// begins with "error: ". The proxies' ports and credentials are one-line files in the state
// directory, read when a test asks for them. Client and listener share one io_context, so neither
// moves except while run() drives it.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
const std::filesystem::path kState = GATEWAY_PROXY_STATE_DIR;

// A missing file and an empty one both give "", because a failed getline leaves the string empty.
// The callers rely on this to test for a marker file.
std::string state_file(const char* name) {
  std::ifstream in(kState / name);
  std::string value;
  std::getline(in, value);
  return value;
}

class GatewayProxies : public ::testing::Test {
 protected:
  void SetUp() override {
    // The marker's text is the reason for the skip. It is looked at before the port, so a machine
    // without the proxies skips while a fixture that failed to start is an error.
    if (const std::string why = state_file("absent"); !why.empty()) GTEST_SKIP() << why;
    ASSERT_FALSE(state_file("tinyproxy_port").empty()) << "the proxy fixture did not start";
  }

  // The order of these members matters: the roots and the listener's certificate come from `ca`,
  // and the listener runs on `io`, so both must be built first and destroyed last.
  asio::io_context io;
  TestCa ca;
  tessel::tls::testing::ScopedEnv roots{"SSL_CERT_FILE", ca.ca_file()};
  TlsListener gateway{io, ca.issue("gateway", "DNS:localhost,IP:127.0.0.1")};

  // std::stoi throws on empty text, so a port file that is missing ends the test instead of giving
  // port 0.
  static std::uint16_t port_of(const char* name) { return static_cast<std::uint16_t>(std::stoi(state_file(name))); }
  static ProxyConfig proxy(ProxyScheme scheme, const char* port_file, bool with_credentials,
                           const std::string& password = state_file("password")) {
    ProxyConfig config{scheme, "127.0.0.1", port_of(port_file), std::nullopt};
    if (with_credentials)
      config.credentials = ProxyCredentials{state_file("user"), tessel::auth::SecretString(password)};
    return config;
  }

  // Runs `op` on the test's io_context until it completes (the peers' loops never do).
  template <class T>
  T run(asio::awaitable<T> op) {
    return orvex::test_gateway::run_op(io, std::move(op));
  }

  // The gateway's TLS through `proxy` to `gateway_host`, then "ping" there and back.
  std::string ping(std::optional<ProxyConfig> proxy, const std::string& gateway_host = "127.0.0.1") {
    // The closure is a temporary that lives until the end of this full expression, so its captures
    // stay valid for as long as run() drives the coroutine.
    return run([&]() -> asio::awaitable<std::string> {
      auto endpoint = parse_gateway_endpoint(gateway_host + ":" + std::to_string(gateway.port())).value();
      auto tcp = co_await open_gateway_tcp(endpoint, std::move(proxy));
      if (!tcp) co_return "error: " + tessel::error::report(tcp.error());
      auto tls = co_await upgrade_gateway_tls(std::move(tcp->io), endpoint.host, gateway_host, false, nullptr);
      if (!tls) co_return "error: " + tessel::error::report(tls.error());
      // The length is given because the literal has a fifth byte, its terminating zero, which must
      // not be sent.
      co_await asio::async_write(*tls, asio::buffer("ping", 4), kTuple);
      std::string echo(4, '\0');
      // async_read completes only with all four bytes or with an error, so a connection closed
      // early cannot pass for a short echo.
      auto [ec, n] = co_await asio::async_read(*tls, asio::buffer(echo), kTuple);
      co_return ec ? "error: " + ec.message() : echo;
    }());
  }
};

TEST_F(GatewayProxies, TinyproxyConnectFromTheEnvironment) {
  tessel::tls::testing::ScopedEnv upper("HTTPS_PROXY", "http://127.0.0.1:" + state_file("tinyproxy_port"));
  // The exemption names another host, so the proxy still applies to the gateway's address.
  tessel::tls::testing::ScopedEnv no_proxy("NO_PROXY", "other.example");
  auto endpoint = parse_gateway_endpoint("127.0.0.1:" + std::to_string(gateway.port())).value();
  auto from_env = proxy_from_environment(endpoint);
  // Two layers are checked: that reading the environment succeeded, and that it yielded a proxy.
  ASSERT_TRUE(from_env && *from_env);
  EXPECT_EQ(ping(std::move(**from_env)), "ping");
  EXPECT_EQ(gateway.received(), "ping");
}

TEST_F(GatewayProxies, TinyproxyWithBasicAuthentication) {
  EXPECT_EQ(ping(proxy(ProxyScheme::Http, "tinyproxy_auth_port", true)), "ping");
  // The refusal comes in answer to CONNECT, before any TLS with the gateway begins.
  EXPECT_EQ(ping(proxy(ProxyScheme::Http, "tinyproxy_auth_port", false)),
            "error: [proxy connect] unexpected http status 407");
}

// tinyproxy behind a TLS front: an HTTPS proxy. A front whose certificate names another host is
// refused before the CONNECT request (and its credentials) is written.
TEST_F(GatewayProxies, TinyproxyBehindATlsFront) {
  TlsListener front(io, ca.issue("proxy", "IP:127.0.0.1"), port_of("tinyproxy_auth_port"));
  TlsListener other_front(io, ca.issue("proxy", "DNS:proxy.other.invalid"), port_of("tinyproxy_auth_port"));

  ProxyConfig config = proxy(ProxyScheme::Https, "tinyproxy_auth_port", true);
  // proxy() filled in tinyproxy's own plain port; the TLS handshake has to go to the front, which
  // forwards to it.
  config.port = front.port();
  EXPECT_EQ(ping(config), "ping");
  EXPECT_EQ(front.handshakes(), 1);

  config.port = other_front.port();
  const std::string refused = ping(config);
  // rfind with position 0 is a prefix test: it gives 0 only when the text starts this way, and
  // what follows is left open.
  EXPECT_EQ(refused.rfind("error: [proxy tls connect] custom, caused by: invalid peer certificate", 0), 0u) << refused;
  // The client breaks off at the certificate, so the front never completes a handshake.
  EXPECT_EQ(other_front.handshakes(), 0);
}

TEST_F(GatewayProxies, DantedSocks5) {
  EXPECT_EQ(ping(proxy(ProxyScheme::Socks5, "danted_port", false)), "ping");
  // The name goes to the proxy, which resolves it.
  EXPECT_EQ(ping(proxy(ProxyScheme::Socks5h, "danted_port", false), "localhost"), "ping");
}

TEST_F(GatewayProxies, DantedSocks5WithPassword) {
  // The server with passwords has a marker of its own, so its absence skips this test and not the
  // one above.
  if (const std::string why = state_file("danted_auth_absent"); !why.empty()) GTEST_SKIP() << why;
  EXPECT_EQ(ping(proxy(ProxyScheme::Socks5, "danted_auth_port", true)), "ping");
  EXPECT_EQ(ping(proxy(ProxyScheme::Socks5h, "danted_auth_port", true), "localhost"), "ping");
  EXPECT_EQ(ping(proxy(ProxyScheme::Socks5, "danted_auth_port", true, "wrong-password")),
            "error: [socks proxy connect] custom, caused by: the proxy refused the user name and password");
  // Without credentials the exchange already fails at the choice of a method, before a password
  // could be refused.
  EXPECT_EQ(ping(proxy(ProxyScheme::Socks5, "danted_auth_port", false)),
            "error: [socks proxy connect] custom, caused by: no acceptable authentication method");
}

}  // namespace
