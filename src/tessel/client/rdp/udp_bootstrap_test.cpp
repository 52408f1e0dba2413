// The bootstrap of the reliable UDP transport against the multitransport test peers on loopback:
// a transport that carries tunnel payloads both ways, and each failure it can meet there, every
// one with its warning and label, the connector error the callers get, and nothing left open:
// the socket closed and every task it started ended.
#include "tessel/client/rdp/udp_bootstrap.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <functional>

#include "multitransport/multitransport_server.hpp"
#include "tessel/tls/test_pki.hpp"

namespace tessel::client {
namespace {

namespace asio = boost::asio;
namespace mt = orvex::test_multitransport;
using namespace std::chrono_literals;

const mt::Cookie kCookie = {0xc0, 0x0c, 0x1e, 0x5e, 0xed, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
constexpr std::uint32_t kRequestId = 0x2A;

// Collects what the default logger writes while it lives.
class LogCapture {
 public:
  LogCapture() : level_(spdlog::default_logger()->level()) {
    spdlog::default_logger()->sinks().push_back(sink_);
    spdlog::default_logger()->set_level(spdlog::level::debug);
  }
  ~LogCapture() {
    std::erase(spdlog::default_logger()->sinks(), sink_);
    spdlog::default_logger()->set_level(level_);
  }
  std::size_t count(const std::string& text) const {
    std::size_t n = 0;
    for (const std::string& line : sink_->last_formatted()) n += line.find(text) != std::string::npos;
    return n;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256);
  spdlog::level::level_enum level_;
};

// The sockets this process holds open (the test peers' among them).
std::size_t open_sockets() {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    n += !ec && target.string().starts_with("socket:");
  }
  return n;
}

pdu::MultitransportRequestPdu request_for(pdu::RequestedProtocol protocol = pdu::RequestedProtocol::UdpFecR) {
  pdu::MultitransportRequestPdu request;
  request.request_id = kRequestId;
  request.requested_protocol = protocol;
  request.security_cookie = kCookie;
  return request;
}

UdpBootstrapConfig settings_for(const asio::ip::udp::endpoint& server) {
  UdpBootstrapConfig settings;
  const asio::ip::address address = server.address();
  settings.server_name = address.to_string();
  settings.endpoint = address.is_v6() ? "[" + address.to_string() + "]:" + std::to_string(server.port())
                                      : address.to_string() + ":" + std::to_string(server.port());
  settings.server_addr = address.is_v4() ? connector::SocketAddress::v4(address.to_v4().to_bytes(), server.port())
                                         : connector::SocketAddress::v6(address.to_v6().to_bytes(), server.port());
  return settings;
}

class UdpBootstrap : public ::testing::Test {
 protected:
  void SetUp() override { roots_.emplace("SSL_CERT_FILE", ca_.ca_file()); }

  // A TLS server with a certificate for both loopback addresses and a tunnel server that accepts
  // the request and echoes.
  mt::ServerConfig full_stack() {
    mt::ServerConfig config;
    config.stream.tls = mt::TlsServerConfig{&ca_};
    config.stream.tunnel = mt::TunnelServerConfig{kRequestId, kCookie};
    return config;
  }

  // Runs one bootstrap on a context of its own, hands a transport to `use`, releases it, and
  // expects that nothing the bootstrap started is left: the context runs out of work and the
  // process holds as many sockets as before.
  connector::ConnectorResult<void> bootstrap(
      const UdpBootstrapConfig& settings, rdpeudp_runtime::PhaseLimits limits = {},
      pdu::MultitransportRequestPdu request = request_for(),
      std::function<asio::awaitable<void>(rdpeudp_runtime::UdpTransport&)> use = {}) {
    const std::size_t sockets_before = open_sockets();
    asio::io_context io;
    std::optional<connector::ConnectorResult<void>> outcome;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto transport = co_await bootstrap_udp_transport_within(settings, request, limits);
          if (!transport) {
            outcome.emplace(std::unexpected(std::move(transport).error()));
            co_return;
          }
          EXPECT_NE(*transport, nullptr);
          if (use) co_await use(static_cast<ReliableUdpTransport&>(**transport).transport());
          outcome.emplace();
        },
        asio::detached);
    io.run_for(30s);
    EXPECT_TRUE(io.stopped()) << "a task of the bootstrap is still running";
    EXPECT_EQ(open_sockets(), sockets_before) << "a socket of the bootstrap is still open";
    if (!outcome) return std::unexpected(connector::ConnectorErrorExt::general("the bootstrap never finished"));
    return std::move(*outcome);
  }

  orvex::test_gateway::TestCa ca_;
  std::optional<tls::testing::ScopedEnv> roots_;
};

// Sends one payload through the tunnel and expects it back from the echoing tunnel server.
asio::awaitable<void> expect_echo(rdpeudp_runtime::UdpTransport& transport, std::size_t size) {
  rdpeudp_runtime::Payload payload(size);
  for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(i * 31 + 7);
  auto sent = co_await transport.send(payload);
  EXPECT_TRUE(sent) << (sent ? "" : sent.error().to_string());
  auto echoed = co_await transport.recv();
  EXPECT_EQ(echoed, payload);
}

TEST_F(UdpBootstrap, CarriesTunnelPayloadsBothWays) {
  for (const char* host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    mt::ServerConfig config = full_stack();
    config.ipv6 = std::string_view(host) == "::1";
    mt::MultitransportTestServer server(config);
    LogCapture log;
    auto result = bootstrap(settings_for(server.endpoint()), {}, request_for(),
                            [](rdpeudp_runtime::UdpTransport& transport) -> asio::awaitable<void> {
                              co_await expect_echo(transport, 65535);
                              // The largest payload goes through; one byte more is refused before
                              // it is queued, and the transport goes on.
                              auto refused = co_await transport.send(rdpeudp_runtime::Payload(65536));
                              EXPECT_FALSE(refused);
                              if (!refused) {
                                EXPECT_STREQ(refused.error().kind().label(), "payload-too-large");
                              }
                              co_await expect_echo(transport, 1);
                            });
    ASSERT_TRUE(result) << tessel::error::report(result.error());
    EXPECT_EQ(log.count("UDP multitransport bootstrap failed"), 0u);
    const mt::ServerObserved seen = server.observed();
    EXPECT_TRUE(seen.stream.request_matched);
    EXPECT_EQ(seen.stream.payloads, 2u);
  }
}

TEST_F(UdpBootstrap, PassesTheConnectionsCertificatePolicy) {
  // A certificate for another name: refused strictly, accepted when any certificate is, and put
  // to the validation callback with the endpoint text.
  mt::ServerConfig config = full_stack();
  config.stream.tls->san = "DNS:other.invalid";
  struct Case {
    const char* name;
    bool dangerous;
    bool callback;
    bool callback_accepts;
    bool succeeds;
  };
  const Case cases[] = {
      {"strict", false, false, false, false},
      {"accept any", true, false, false, true},
      {"callback accepts", false, true, true, true},
      {"callback refuses", false, true, false, false},
      // Accept-any together with a callback is refused by the TLS configuration itself.
      {"accept any with a callback", true, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mt::MultitransportTestServer server(config);
    UdpBootstrapConfig settings = settings_for(server.endpoint());
    settings.dangerous = c.dangerous;
    std::atomic<int> asked = 0;
    std::string endpoint_seen;
    if (c.callback) {
      settings.certificate_callback = std::make_shared<const tls::CertificateValidationCallback>(
          [&, accepts = c.callback_accepts](core::Bytes, std::string_view endpoint, std::string_view) {
            endpoint_seen = endpoint;
            ++asked;
            return accepts;
          });
    }
    LogCapture log;
    auto result = bootstrap(settings);
    EXPECT_EQ(result.has_value(), c.succeeds) << (result ? "" : tessel::error::report(result.error()));
    if (!c.succeeds) {
      EXPECT_EQ(log.count("failure=tls"), 1u);
    }
    if (c.callback && !c.dangerous) {
      EXPECT_EQ(asked, 1);
      EXPECT_EQ(endpoint_seen, settings.endpoint);
    }
  }
}

TEST_F(UdpBootstrap, EachFailureIsLabelledAndReleasesEverything) {
  struct Case {
    const char* label;
    std::function<void(mt::ServerConfig&)> script;
    rdpeudp_runtime::PhaseLimits limits;
    pdu::RequestedProtocol protocol = pdu::RequestedProtocol::UdpFecR;
    const char* cause;
  };
  const rdpeudp_runtime::PhaseLimits standard;
  const Case cases[] = {
      {"unsupported-protocol", [](mt::ServerConfig&) {}, standard, pdu::RequestedProtocol::UdpFecL,
       "requested transport protocol not supported: UdpFecL"},
      {"handshake-timeout",
       [](mt::ServerConfig& c) { c.udp.version.reset(); },
       {300ms, 130s, 10s},
       pdu::RequestedProtocol::UdpFecR,
       "RDP-UDP handshake timed out"},
      {"tls-timeout",
       [](mt::ServerConfig& c) { c.stream.tls->withhold_server_hello = true; },
       {10s, 300ms, 10s},
       pdu::RequestedProtocol::UdpFecR,
       "TLS handshake timed out"},
      {"tunnel-rejected", [](mt::ServerConfig& c) { c.stream.tunnel->hr_response = 0x80004005; }, standard,
       pdu::RequestedProtocol::UdpFecR, "tunnel creation rejected: HRESULT 0x80004005"},
      {"tunnel-timeout",
       [](mt::ServerConfig& c) { c.stream.tunnel->answer = mt::TunnelAnswer::Withhold; },
       {10s, 130s, 300ms},
       pdu::RequestedProtocol::UdpFecR,
       "multitransport tunnel handshake timed out"},
      {"rdpemt", [](mt::ServerConfig& c) { c.stream.tunnel->answer = mt::TunnelAnswer::Malformed; }, standard,
       pdu::RequestedProtocol::UdpFecR, "multitransport tunnel error"},
      {"tls", [](mt::ServerConfig& c) { c.stream.tunnel->answer = mt::TunnelAnswer::CloseTls; }, standard,
       pdu::RequestedProtocol::UdpFecR, "connection closed before tunnel response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    mt::ServerConfig config = full_stack();
    c.script(config);
    mt::MultitransportTestServer server(config);
    LogCapture log;
    auto result = bootstrap(settings_for(server.endpoint()), c.limits, request_for(c.protocol));
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().kind().is<connector::ConnectorErrorKind::Custom>());
    EXPECT_STREQ(result.error().context(), "UDP multitransport bootstrap");
    EXPECT_NE(tessel::error::report(result.error()).find(c.cause), std::string::npos)
        << tessel::error::report(result.error());
    EXPECT_EQ(log.count("UDP multitransport bootstrap failed"), 1u);
    EXPECT_EQ(log.count(std::string("failure=") + c.label), 1u);
    if (c.protocol != pdu::RequestedProtocol::UdpFecR) {
      EXPECT_EQ(server.observed().datagrams, 0u);
    }
  }
}

}  // namespace
}  // namespace tessel::client
