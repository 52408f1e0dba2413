// The gateway path against the test gateway on loopback: its HTTP side (authentication, WebSocket
// or dual HTTP) and its tunnel side, which dials the scripted RDP server named in the channel
// request. Strict TLS throughout: the gateway's and the RDP server's certificates chain to the
// test's CA, trusted through SSL_CERT_FILE.
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "gateway/http_gateway.hpp"
#include "gateway/test_ca.hpp"
#include "gateway/tsgu_server.hpp"
#include "tessel/client/rdp/direct.hpp"
#include "tessel/client/rdp/test_server.hpp"
#include "tessel/client/rdp_client.hpp"
#include "tessel/connector/test_server.hpp"
#include "tessel/session/test_support.hpp"
#include "tessel/tls/test_pki.hpp"

namespace tessel::client {
namespace {

namespace tg = orvex::test_gateway;
using asio::ip::tcp;
using V = std::vector<std::uint8_t>;
using namespace std::chrono_literals;
using testing::LoopbackRdpServer;

constexpr const char* kPassword = "Gateway-pw1";
constexpr std::uint8_t kPointerPosition = 8, kSessionEnded = 23;
constexpr std::uint32_t kDeclined = 0x80004004;

std::string chain(const connector::ConnectorError& e) { return tessel::error::report(e); }

// The client's answer to a multitransport request as it appears in the request's body.
V multitransport_answer(std::uint32_t request_id, std::uint32_t hresult) {
  V v;
  connector::testing::put_u32(v, request_id);
  connector::testing::put_u32(v, hresult);
  return v;
}

bool contains(const V& haystack, const V& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// The UDP sockets this process has open (IPv4 and IPv6).
std::size_t open_udp_sockets() {
  std::set<std::string> udp_inodes;
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string field;
      for (int i = 0; i < 10 && fields >> field; ++i) {
      }
      udp_inodes.insert("socket:[" + field + "]");
    }
  }
  std::size_t n = 0;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(fd.path(), ec);
    n += !ec && udp_inodes.contains(target.string());
  }
  return n;
}

// Collects what the default logger writes while it lives.
class LogCapture {
 public:
  LogCapture() : level_(spdlog::default_logger()->level()) {
    spdlog::default_logger()->sinks().push_back(sink_);
    spdlog::default_logger()->set_level(spdlog::level::debug);
  }
  ~LogCapture() {
    spdlog::default_logger()->sinks().pop_back();
    spdlog::default_logger()->set_level(level_);
  }
  std::vector<std::string> lines_with(const std::string& text) const {
    std::vector<std::string> out;
    for (const std::string& line : sink_->last_formatted())
      if (line.find(text) != std::string::npos) out.push_back(line);
    return out;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256);
  spdlog::level::level_enum level_;
};

struct NoClipboard final : CliprdrBackendFactory {
  std::unique_ptr<CliprdrBackend> build_cliprdr_backend() override {
    ADD_FAILURE() << "the clipboard factory was used";
    return nullptr;
  }
};
struct FailingDevices final : RdpdrBackendFactory {
  std::expected<RdpdrBackendProduct, rdpdr::RdpdrBackendBuildError> build_rdpdr_backend() override {
    return std::unexpected(rdpdr::RdpdrBackendBuildError(tessel::error::MessageSource{"no devices here"}));
  }
};

enum class Auth { Basic, Ntlm };

class GatewayPath : public ::testing::Test {
 protected:
  // The attempt's own operations are gone by now; the gateway's aborted ones end before it goes.
  void TearDown() override {
    io.restart();
    while (io.poll() > 0) {
    }
  }

  tg::HttpGateway& start(tg::TransportMode mode, Auth auth = Auth::Basic, unsigned final_status = 200) {
    tg::GatewayScript script;
    if (auth == Auth::Basic) {
      script.offered = {R"(Basic realm="gw")"};
      script.basic_users = {{"alice", kPassword}};
    } else {
      script.offered = {"NTLM"};
      script.ntlm_account = std::string("EXAMPLE:alice:") + kPassword;
    }
    script.final_status = final_status;
    script.transport = mode;
    script.handler = [this](tg::PacketSender sender, const tg::TransportInfo&) -> std::unique_ptr<tg::PacketHandler> {
      return std::make_unique<tg::TsguPacketHandler<tg::PacketHandler, tg::PacketSender>>(io.get_executor(), tsgu,
                                                                                          record, sender);
    };
    return gateways.emplace_back(io, gateway_cert, std::move(script));
  }

  Transport::Gateway settings(std::uint16_t gateway_port, Auth auth = Auth::Basic) const {
    return Transport::Gateway{"127.0.0.1:" + std::to_string(gateway_port),
                              auth == Auth::Basic ? "alice" : "EXAMPLE\\alice", auth::SecretString(kPassword),
                              GatewayUsage::Always};
  }

  // An RDP server for one connection; it lives as long as the test's context runs.
  LoopbackRdpServer& rdp_server(std::vector<V> script = testing::sequence_after_confirm()) {
    LoopbackRdpServer::Settings s;
    s.script = std::move(script);
    s.cert = rdp_cert.cert.get();
    s.key = rdp_cert.key.get();
    return servers.emplace_back(io, std::move(s));
  }

  static Config config_for(std::string name, std::optional<std::uint16_t> port) {
    ConfigBuilder b;
    b = std::move(b).with_destination(Destination{std::move(name), port}).with_username("bob");
    b = std::move(b).with_password(auth::SecretString("pw")).with_client_dir("d").with_credssp(false);
    b.client_build = 1;
    b.platform = 3;
    b.client_name = "mac";
    Config config = std::move(b).build().value();
    config.dangerous_certificate_policy = false;
    return config;
  }

  // The runner's configuration for a session through the gateway on `gateway_port`.
  static Config session_config(std::uint16_t port, std::uint16_t gateway_port) {
    ConfigBuilder b;
    b = std::move(b).with_destination(Destination{"127.0.0.1", port}).with_username("bob");
    b = std::move(b).with_password(auth::SecretString("pw")).with_client_dir("d").with_credssp(false);
    b = std::move(b).with_transport(
        TransportKind{TransportKind::Gateway{"127.0.0.1:" + std::to_string(gateway_port), GatewayUsage::Always}});
    b = std::move(b).with_gateway_username("alice").with_gateway_password(auth::SecretString(kPassword));
    b.client_build = 1;
    b.platform = 3;
    b.client_name = "mac";
    Config config = std::move(b).build().value();
    config.dangerous_certificate_policy = false;
    return config;
  }

  template <class T>
  T run(asio::awaitable<T> op) {
    std::optional<T> out;
    auto into = [](asio::awaitable<T> op, std::optional<T>& out) -> asio::awaitable<void> {
      out.emplace(co_await std::move(op));
    };
    asio::co_spawn(io, into(std::move(op), out), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    io.restart();
    while (!out && std::chrono::steady_clock::now() < give_up) io.run_one_for(100ms);
    if (!out) throw std::runtime_error("the attempt did not end within 30 s");
    return std::move(*out);
  }

  ConnectorResult<EstablishedConnection> connect(const Config& config, const Transport::Gateway& gateway,
                                                 GatewayPathOptions options = {},
                                                 CliprdrBackendFactory* cliprdr = nullptr,
                                                 RdpdrBackendFactory* rdpdr = nullptr) {
    return run(connect_gateway_with(config, gateway, channel.first, cliprdr, rdpdr, std::nullopt, std::move(options)));
  }

  V first_session_pdu(EstablishedConnection& connection) {
    auto pdu = run(connection.framed.read_pdu());
    if (!pdu) return {};
    return V(pdu->bytes.bytes().begin(), pdu->bytes.bytes().end());
  }

  // Runs the context until `done` holds; false after 10 s.
  template <class Pred>
  bool run_until(Pred done) {
    io.restart();
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < give_up) io.run_one_for(50ms);
    return done();
  }

  asio::io_context io;
  tg::TestCa ca;
  tls::testing::ScopedEnv roots{"SSL_CERT_FILE", ca.ca_file()};
  tls::testing::ScopedEnv no_proxy{"NO_PROXY", "*"};
  tg::IssuedCertificate gateway_cert = ca.issue("gateway", "IP:127.0.0.1");
  tg::IssuedCertificate rdp_cert = ca.issue("127.0.0.1", "IP:127.0.0.1,DNS:localhost");
  tg::TsguScript tsgu;
  std::shared_ptr<tg::TsguRecord> record = std::make_shared<tg::TsguRecord>();
  std::list<tg::HttpGateway> gateways;
  std::list<LoopbackRdpServer> servers;
  std::pair<RdpInputSender, InputReceivers> channel = RdpInputSender::channel_with_close_signal(8);
};

TEST_F(GatewayPath, ReachesTheServerThroughTheTunnelOnBothTransports) {
  struct Case {
    tg::TransportMode mode;
    Auth auth;
  };
  for (const Case c :
       {Case{tg::TransportMode::WebSocket, Auth::Ntlm}, Case{tg::TransportMode::DualHttp, Auth::Basic}}) {
    SCOPED_TRACE(c.mode == tg::TransportMode::WebSocket ? "WebSocket, NTLM" : "dual HTTP, Basic");
    *record = {};
    tg::HttpGateway& gateway = start(c.mode, c.auth);
    LoopbackRdpServer& server = rdp_server();
    auto connected = connect(config_for("127.0.0.1", server.port()), settings(gateway.port(), c.auth));
    ASSERT_TRUE(connected) << chain(connected.error());
    EXPECT_TRUE(server.upgraded());
    EXPECT_EQ(connected->result.io_channel_id, testing::kServerIo);
    // No UDP offer through a gateway.
    EXPECT_FALSE(connected->udp.bootstrap.has_value());
    EXPECT_EQ(first_session_pdu(*connected), testing::kFirstSessionPdu);
    EXPECT_EQ(gateway.transports(), 1);
    EXPECT_EQ(record->client_names, std::vector<std::string>{"mac"});
    EXPECT_EQ(record->channel_requests, std::vector<std::string>{"127.0.0.1:" + std::to_string(server.port())});
  }
}

// The texts here are what the session's failure reports; the desktop client keys its messages on
// them (a gateway's 403, a time-out), so they are checked whole.
TEST_F(GatewayPath, FailuresNameTheGatewayStep) {
  {
    // The gateway refuses the request.
    tg::HttpGateway& gateway = start(tg::TransportMode::None, Auth::Basic, 403);
    auto refused = connect(config_for("127.0.0.1", 3389), settings(gateway.port()));
    ASSERT_FALSE(refused);
    EXPECT_EQ(chain(refused.error()),
              "[GW connect] custom error, caused by: [rdg out data] unexpected http status 403");
  }
  {
    // A resource the gateway cannot reach; without a port the channel asks for 3389.
    tg::HttpGateway& gateway = start(tg::TransportMode::DualHttp);
    auto unreachable = connect(config_for("rdp.invalid", std::nullopt), settings(gateway.port()));
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(chain(unreachable.error()),
              "[GW connect] custom error, caused by: [ChannelCreate] gateway error 0x800759dd "
              "(E_PROXY_TS_CONNECTFAILED)");
    EXPECT_EQ(record->channel_requests, std::vector<std::string>{"rdp.invalid:3389"});
  }
  {
    // A gateway that accepts and says nothing: the attempt's limit ends it.
    tcp::acceptor silent(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::optional<tcp::socket> held;
    silent.async_accept([&](boost::system::error_code ec, tcp::socket s) {
      if (!ec) held.emplace(std::move(s));
    });
    auto stalled = connect(config_for("127.0.0.1", 3389), settings(silent.local_endpoint().port()), {300ms});
    ASSERT_FALSE(stalled);
    EXPECT_EQ(chain(stalled.error()),
              "[connection sequence timed out] custom error, caused by: the server did not complete the connection "
              "sequence within 300 ms");
  }
}

TEST_F(GatewayPath, AServerSilentInsideTheTunnelTimesOutAndTheTunnelGoes) {
  tg::HttpGateway& gateway = start(tg::TransportMode::WebSocket);
  // The RDP server accepts the gateway's connection and never answers the X.224 request.
  tcp::acceptor silent(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::optional<tcp::socket> held;
  silent.async_accept([&](boost::system::error_code ec, tcp::socket s) {
    if (!ec) held.emplace(std::move(s));
  });
  // The limit covers the gateway's set-up too, which takes over a second on a loaded machine: it
  // must leave room for the tunnel to reach the server.
  const auto start_time = std::chrono::steady_clock::now();
  auto stalled = connect(config_for("127.0.0.1", silent.local_endpoint().port()), settings(gateway.port()), {3s});
  ASSERT_FALSE(stalled);
  EXPECT_STREQ(stalled.error().context(), "connection sequence timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - start_time, 20s);
  // The tunnel was up (the channel reached the server) and the abandoned attempt released it.
  EXPECT_TRUE(held.has_value());
  EXPECT_TRUE(run_until([&] { return gateway.open_connections() == 0; }));
}

TEST_F(GatewayPath, TheGatewaysRedirectionFlagsDecideTheFactoriesTheConnectorGets) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> flags;
    bool clipboard_given;
    // The device factory always fails: an attempt that reaches it fails with "build RDPDR backend".
    bool devices_used;
    std::vector<std::string> logged;
  };
  const Case cases[] = {
      {"no flags", std::nullopt, false, true, {}},
      {"disable all", 0x40000000, true, false, {"Suppressing CLIPRDR", "Suppressing RDPDR due"}},
      {"disable clipboard", 0x8, true, true, {"Suppressing CLIPRDR"}},
      {"disable drives", 0x1, false, true, {"Suppressing RDPDR drive redirection"}},
  };
  tg::HttpGateway& gateway = start(tg::TransportMode::WebSocket);
  NoClipboard clipboard;
  FailingDevices devices;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tsgu.redir_flags = c.flags;
    LoopbackRdpServer& server = rdp_server();
    LogCapture log;
    auto outcome = connect(config_for("127.0.0.1", server.port()), settings(gateway.port()), {},
                           c.clipboard_given ? &clipboard : nullptr, &devices);
    if (c.devices_used) {
      ASSERT_FALSE(outcome);
      EXPECT_STREQ(outcome.error().context(), "build RDPDR backend");
    } else {
      EXPECT_TRUE(outcome) << chain(outcome.error());
    }
    const auto suppressed = log.lines_with("Suppressing");
    ASSERT_EQ(suppressed.size(), c.logged.size());
    for (std::size_t i = 0; i < suppressed.size(); ++i) EXPECT_NE(suppressed[i].find(c.logged[i]), std::string::npos);
  }
}

TEST_F(GatewayPath, DirectFirstFallsBackToTheGatewayOnce) {
  tg::HttpGateway& gateway = start(tg::TransportMode::DualHttp);
  LoopbackRdpServer& server = rdp_server();
  // The direct attempt goes to a port where nothing listens; the gateway reaches the server.
  tcp::acceptor closed(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t nothing = closed.local_endpoint().port();
  closed.close();
  tsgu.names = {{"localhost", server.port()}};
  Transport::Gateway gw = settings(gateway.port());
  gw.usage = GatewayUsage::PreferDirect;
  Config config = config_for("localhost", nothing);

  LogCapture log;
  auto [close, receiver] = make_signal();
  auto outcome = run(connect_preferring_direct(config, gw, channel.first, nullptr, nullptr, std::nullopt, receiver));
  ASSERT_TRUE(outcome.has_value());
  ASSERT_TRUE(outcome->has_value()) << chain(outcome->error());
  EXPECT_EQ(log.lines_with("Direct connection failed; falling back to RD Gateway").size(), 1u);
  EXPECT_EQ(record->channel_requests, std::vector<std::string>{"localhost:" + std::to_string(nothing)});
  EXPECT_EQ(first_session_pdu(**outcome), testing::kFirstSessionPdu);
}

// A close request while the tunnel is being opened: the runner ends as the user asked, the
// gateway sees every connection of the attempt close, and nothing of the client stays behind on
// its context (it runs out of work on its own).
TEST_F(GatewayPath, ACloseWhileTheTunnelOpensLeavesNothingBehind) {
  for (const tg::TransportMode mode : {tg::TransportMode::WebSocket, tg::TransportMode::DualHttp}) {
    SCOPED_TRACE(mode == tg::TransportMode::WebSocket ? "WebSocket" : "dual HTTP");
    *record = {};
    tsgu.withhold_tunnel_response = true;
    tg::HttpGateway& gateway = start(mode);

    asio::io_context client_io;
    auto [output_sender, output] = output_channel(16);
    RdpClient client(session_config(3389, gateway.port()), std::move(output_sender));
    const RdpInputSender input = client.input_sender();
    bool ended = false;
    asio::co_spawn(client_io, std::move(client).run(), [&](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
      ended = true;
    });
    // The gateway and the client each on their own context, taken in turns.
    auto turns_until = [&](auto done) {
      const auto give_up = std::chrono::steady_clock::now() + 10s;
      while (!done() && std::chrono::steady_clock::now() < give_up) {
        io.restart();
        io.run_one_for(1ms);
        if (!client_io.stopped()) client_io.run_one_for(1ms);
      }
      return done();
    };

    ASSERT_TRUE(turns_until([&] { return !record->tunnel_contexts.empty(); })) << "no tunnel request";
    ASSERT_GT(gateway.open_connections(), 0);
    input.request_close();
    EXPECT_TRUE(turns_until([&] { return ended && client_io.stopped() && gateway.open_connections() == 0; }))
        << "runner ended " << ended << ", client context idle " << client_io.stopped() << ", gateway connections "
        << gateway.open_connections();

    auto event = output.queue().try_recv();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->tag(), kSessionEnded);
    EXPECT_EQ(record->channel_requests.size(), 0u);
  }
}

// Through a gateway there is no UDP path: multitransport requests during the sequence and in the
// session are declined, no UDP socket is opened, and the session goes on through the tunnel, also
// with UDP multitransport turned on.
TEST_F(GatewayPath, MultitransportRequestsAreDeclinedAndTheSessionStaysOnTheTunnel) {
  namespace ct = connector::testing;
  namespace st = session::testing;
  for (const tg::TransportMode mode : {tg::TransportMode::WebSocket, tg::TransportMode::DualHttp}) {
    SCOPED_TRACE(mode == tg::TransportMode::WebSocket ? "WebSocket" : "dual HTTP");
    tg::HttpGateway& gateway = start(mode);
    // Reliable UDP after licensing, lossy UDP in the session, then a pointer move.
    std::vector<V> script = testing::sequence_after_confirm(
        {ct::indication(ct::kServerUserId, testing::kServerMessage, ct::multitransport_request(0x42, 1))}, true);
    script.back() = ct::indication(ct::kServerUserId, testing::kServerMessage, ct::multitransport_request(0x43, 2));
    V position;
    st::put_u16(position, 3);
    st::put_u16(position, 4);
    script.push_back(st::fp_pdu(st::fp_update(8, 0, position)));
    LoopbackRdpServer& server = rdp_server(std::move(script));

    Config config = session_config(server.port(), gateway.port());
    config.udp_multitransport = true;
    auto [output_sender, output] = output_channel(16);
    RdpClient client(std::move(config), std::move(output_sender));
    const RdpInputSender input = client.input_sender();
    bool ended = false;
    const std::size_t udp_before = open_udp_sockets();
    asio::co_spawn(io, std::move(client).run(), [&](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
      ended = true;
    });

    // The pointer move arrives after both requests were answered.
    bool moved = false;
    ASSERT_TRUE(run_until([&] {
      auto latest = output.drain_latest_or_close();
      if (auto* event = std::get_if<RdpOutputEvent>(&latest)) moved = moved || event->tag() == kPointerPosition;
      return moved || ended;
    }));
    ASSERT_TRUE(moved) << "the session ended before the pointer moved";
    EXPECT_EQ(open_udp_sockets(), udp_before);
    EXPECT_TRUE(run_until([&] {
      return contains(server.received(), multitransport_answer(0x42, kDeclined)) &&
             contains(server.received(), multitransport_answer(0x43, kDeclined));
    }));
    EXPECT_EQ(gateway.transports(), 1);

    input.request_close();
    EXPECT_TRUE(run_until([&] { return ended && gateway.open_connections() == 0; }));
  }
}

}  // namespace
}  // namespace tessel::client
