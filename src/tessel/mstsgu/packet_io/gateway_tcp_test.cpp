// The road to the gateway's TLS against in-process peers: a TLS listener standing in for the
// gateway and scripted proxies for what real proxies do not produce on demand.
#include "tessel/mstsgu/packet_io/gateway_tcp.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <sstream>

#include "gateway/run_op.hpp"
#include "gateway/scripted_peer.hpp"
#include "gateway/test_ca.hpp"
#include "gateway/tls_listener.hpp"
#include "tessel/error/error.hpp"
#include "tessel/tls/test_pki.hpp"

namespace tessel::mstsgu {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using orvex::test_gateway::ScriptedPeer;
using orvex::test_gateway::TestCa;
using orvex::test_gateway::TlsListener;
using tcp = asio::ip::tcp;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

class GatewayRoad : public ::testing::Test {
 protected:
  asio::io_context io;
  TestCa ca;
  tls::testing::ScopedEnv roots{"SSL_CERT_FILE", ca.ca_file()};
  TlsListener gateway{io, ca.issue("gateway", "IP:127.0.0.1")};

  GatewayEndpoint gateway_endpoint() {
    return parse_gateway_endpoint("127.0.0.1:" + std::to_string(gateway.port())).value();
  }

  // Runs `op` on the test's io_context until it completes (the peers' loops never do).
  template <class T>
  T run(asio::awaitable<T> op) {
    return orvex::test_gateway::run_op(io, std::move(op));
  }

  // TLS to the gateway over `io`, then "ping" there and back.
  asio::awaitable<std::string> tls_ping(GatewayIo io_stream, std::string server_name = "127.0.0.1",
                                        GatewayConnectLimits limits = {}) {
    auto tls = co_await upgrade_gateway_tls(std::move(io_stream), server_name, server_name, false, nullptr, limits);
    if (!tls) co_return "error: " + tessel::error::report(tls.error());
    co_await asio::async_write(*tls, asio::buffer("ping", 4), kTuple);
    std::string echo(4, '\0');
    auto [ec, n] = co_await asio::async_read(*tls, asio::buffer(echo), kTuple);
    if (ec) co_return "error: " + ec.message();
    co_return echo;
  }

  asio::awaitable<std::string> through_proxy(ProxyConfig proxy, GatewayConnectLimits limits = {}) {
    auto tcp = co_await open_gateway_tcp(gateway_endpoint(), std::move(proxy), limits);
    if (!tcp) co_return "error: " + tessel::error::report(tcp.error());
    co_return co_await tls_ping(std::move(tcp->io), "127.0.0.1", limits);
  }

  static ProxyConfig http_proxy(std::uint16_t port, bool with_credentials = false) {
    ProxyConfig proxy{ProxyScheme::Http, "127.0.0.1", port, std::nullopt};
    if (with_credentials) proxy.credentials = ProxyCredentials{"alice", auth::SecretString("s3cret-pw")};
    return proxy;
  }
};

TEST_F(GatewayRoad, DirectConnectionReachesTheGatewaysTls) {
  auto result = run([&]() -> asio::awaitable<std::string> {
    auto tcp = co_await open_gateway_tcp(gateway_endpoint(), std::nullopt);
    if (!tcp) co_return tessel::error::report(tcp.error());
    if (!tcp->local_address.address().is_loopback())
      co_return "local address " + tcp->local_address.address().to_string();
    co_return co_await tls_ping(std::move(tcp->io));
  }());
  EXPECT_EQ(result, "ping");
  EXPECT_EQ(gateway.received(), "ping");
}

TEST_F(GatewayRoad, ConnectionFailuresNameTheirStep) {
  std::uint16_t closed_port = 0;
  {
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closed_port = probe.local_endpoint().port();
  }
  const std::string closed = "127.0.0.1:" + std::to_string(closed_port);
  EXPECT_EQ(run([&]() -> asio::awaitable<std::string> {
              auto tcp = co_await open_gateway_tcp(parse_gateway_endpoint(closed).value(), std::nullopt);
              co_return tcp ? "connected" : tessel::error::report(tcp.error());
            }()),
            "[tcp connect] custom, caused by: Connection refused");
  EXPECT_EQ(run(through_proxy(http_proxy(closed_port))),
            "error: [proxy tcp connect] custom, caused by: Connection refused");

  // A name that cannot be a TLS server name fails before the handshake.
  EXPECT_EQ(run([&]() -> asio::awaitable<std::string> {
              auto tcp = co_await open_gateway_tcp(gateway_endpoint(), std::nullopt);
              if (!tcp) co_return tessel::error::report(tcp.error());
              co_return co_await tls_ping(std::move(tcp->io), "bad_name!");
            }()),
            "error: [tls connect] custom, caused by: invalid dns name");
}

TEST_F(GatewayRoad, ConnectAnswersThatOpenTheTunnel) {
  struct Case {
    const char* name;
    std::string answer;
    bool byte_by_byte;
  };
  const Case cases[] = {
      {"HTTP/1.1 one byte at a time", "HTTP/1.1 200 Connection established\r\nVia: scripted\r\n\r\n", true},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\n\r\n", false},
      {"no reason phrase", "HTTP/1.1 200\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    ScriptedPeer proxy(io, [&](tcp::socket& socket, ScriptedPeer& self) -> asio::awaitable<void> {
      if (!co_await self.read_header(socket)) co_return;
      co_await ScriptedPeer::send(socket, c.answer, c.byte_by_byte);
      co_await ScriptedPeer::relay(socket, gateway.port());
    });
    EXPECT_EQ(run(through_proxy(http_proxy(proxy.port()))), "ping") << c.name;
    const std::string authority = "127.0.0.1:" + std::to_string(gateway.port());
    EXPECT_EQ(proxy.received(), "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n") << c.name;
  }
}

TEST_F(GatewayRoad, ARefusalEndsTheAttemptWithItsStatus) {
  ScriptedPeer proxy(io, [&](tcp::socket& socket, ScriptedPeer& self) -> asio::awaitable<void> {
    if (!co_await self.read_header(socket)) co_return;
    co_await ScriptedPeer::send(socket,
                                "HTTP/1.1 407 Proxy Authentication Required\r\n"
                                "Proxy-Authenticate: Basic realm=\"x\"\r\nContent-Length: 1000000\r\n\r\nbody");
    co_await ScriptedPeer::stay_silent(socket);
  });
  const std::string result = run(through_proxy(http_proxy(proxy.port())));
  EXPECT_EQ(result, "error: [proxy connect] unexpected http status 407");
  EXPECT_EQ(proxy.received().find("Proxy-Authorization"), std::string::npos);
}

// Without the bytes after the header the handshake would wait for the silent proxy; with them it
// reads the alert they carry.
TEST_F(GatewayRoad, BytesAfterTheAnswerReachTheTlsHandshake) {
  ScriptedPeer proxy(io, [&](tcp::socket& socket, ScriptedPeer& self) -> asio::awaitable<void> {
    if (!co_await self.read_header(socket)) co_return;
    // A fatal handshake_failure alert record.
    co_await ScriptedPeer::send(socket, std::string("HTTP/1.1 200 OK\r\n\r\n\x15\x03\x03\x00\x02\x02\x28", 26));
    co_await ScriptedPeer::stay_silent(socket);
  });
  GatewayConnectLimits limits;
  limits.tls_handshake = 10s;
  const std::string result = run(through_proxy(http_proxy(proxy.port()), limits));
  EXPECT_NE(result.find("[tls connect] custom"), std::string::npos) << result;
  EXPECT_NE(result.find("handshake failure"), std::string::npos) << result;
}

TEST_F(GatewayRoad, SilentPeersEndInTimeOuts) {
  ScriptedPeer silent(io, [](tcp::socket& socket, ScriptedPeer&) -> asio::awaitable<void> {
    co_await ScriptedPeer::stay_silent(socket);
  });
  GatewayConnectLimits limits{200ms, 200ms};
  struct Case {
    ProxyScheme scheme;
    const char* expected;
  };
  const Case cases[] = {
      {ProxyScheme::Http,
       "error: [proxy connect response] custom, caused by: CONNECT exchange with the proxy timed out after 200 ms"},
      {ProxyScheme::Socks5,
       "error: [socks proxy connect] custom, caused by: SOCKS5 exchange with the proxy timed out after 200 ms"},
      {ProxyScheme::Https,
       "error: [proxy tls connect] custom, caused by: TLS handshake with the proxy timed out after 200 ms"},
  };
  for (const auto& c : cases) {
    ProxyConfig proxy{c.scheme, "127.0.0.1", silent.port(), std::nullopt};
    EXPECT_EQ(run(through_proxy(std::move(proxy), limits)), c.expected);
  }

  // A gateway that accepts and never answers the handshake.
  const std::string result = run([&]() -> asio::awaitable<std::string> {
    auto tcp = co_await open_gateway_tcp(parse_gateway_endpoint("127.0.0.1:" + std::to_string(silent.port())).value(),
                                         std::nullopt);
    if (!tcp) co_return tessel::error::report(tcp.error());
    co_return co_await tls_ping(std::move(tcp->io), "127.0.0.1", limits);
  }());
  EXPECT_EQ(result, "error: [tls connect] custom, caused by: TLS handshake with the gateway timed out after 200 ms");
}

// An HTTPS proxy: a TLS front before a scripted proxy that checks the credentials.
TEST_F(GatewayRoad, AnHttpsProxyMustProveItsNameBeforeCredentialsLeave) {
  ScriptedPeer backend(io, [&](tcp::socket& socket, ScriptedPeer& self) -> asio::awaitable<void> {
    if (!co_await self.read_header(socket)) co_return;
    co_await ScriptedPeer::send(socket, "HTTP/1.1 200 Connection established\r\n\r\n");
    co_await ScriptedPeer::relay(socket, gateway.port());
  });
  TlsListener good_front(io, ca.issue("proxy", "IP:127.0.0.1"), backend.port());
  TlsListener wrong_name_front(io, ca.issue("proxy", "DNS:proxy.other.invalid"), backend.port());

  ProxyConfig proxy{ProxyScheme::Https, "127.0.0.1", good_front.port(),
                    ProxyCredentials{"alice", auth::SecretString("s3cret-pw")}};
  EXPECT_EQ(run(through_proxy(proxy)), "ping");
  EXPECT_NE(backend.received().find("Proxy-Authorization: Basic YWxpY2U6czNjcmV0LXB3\r\n"), std::string::npos);
  EXPECT_EQ(backend.connections(), 1);

  proxy.port = wrong_name_front.port();
  const std::string refused = run(through_proxy(proxy));
  EXPECT_EQ(refused.rfind("error: [proxy tls connect] custom, caused by: invalid peer certificate", 0), 0u) << refused;
  EXPECT_EQ(wrong_name_front.handshakes(), 0);
  EXPECT_EQ(backend.connections(), 1);
}

TEST_F(GatewayRoad, LogsNeverHoldTheProxyPassword) {
  std::ostringstream captured;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
  auto previous = spdlog::default_logger();
  auto logger = std::make_shared<spdlog::logger>("capture", sink);
  logger->set_level(spdlog::level::trace);
  spdlog::set_default_logger(logger);

  ScriptedPeer proxy(io, [&](tcp::socket& socket, ScriptedPeer& self) -> asio::awaitable<void> {
    if (!co_await self.read_header(socket)) co_return;
    co_await ScriptedPeer::send(socket, "HTTP/1.1 200 OK\r\n\r\n");
    co_await ScriptedPeer::relay(socket, gateway.port());
  });
  EXPECT_EQ(run(through_proxy(http_proxy(proxy.port(), true))), "ping");
  // The same credentials refused, so that the failure's texts are seen too.
  ScriptedPeer refusing(io, [&](tcp::socket& socket, ScriptedPeer& self) -> asio::awaitable<void> {
    if (!co_await self.read_header(socket)) co_return;
    co_await ScriptedPeer::send(socket, "HTTP/1.1 407 No\r\n\r\n");
  });
  const std::string refused = run(through_proxy(http_proxy(refusing.port(), true)));
  spdlog::set_default_logger(previous);

  const std::string log = captured.str() + refused;
  // One warning per connection.
  std::size_t warnings = 0;
  for (auto at = log.find("The proxy password travels unencrypted"); at != std::string::npos;
       at = log.find("The proxy password travels unencrypted", at + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 2u) << log;
  EXPECT_NE(log.find("Sending CONNECT request bytes="), std::string::npos) << log;
  for (const char* secret : {"s3cret-pw", "YWxpY2U6czNjcmV0LXB3", "czNjcmV0LXB3"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(proxy.received().find("Proxy-Authorization: Basic YWxpY2U6czNjcmV0LXB3\r\n"), std::string::npos);
}

TEST(BufferedGatewayStream, ServesThePrefixBeforeTheInnerStream) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();
  asio::write(server, asio::buffer("inner", 5));

  std::vector<std::uint8_t> prefix = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
  GatewayIo stream = buffered_gateway_stream(prefix, async::make_stream(std::move(client)));
  std::vector<std::string> reads;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::array<char, 4> buffer{};
        for (int i = 0; i < 4; ++i) {
          auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), kTuple);
          reads.emplace_back(buffer.data(), n);
        }
      },
      asio::detached);
  io.run();
  EXPECT_EQ(reads, (std::vector<std::string>{"0123", "4567", "89", "inne"}));
}

}  // namespace
}  // namespace tessel::mstsgu
