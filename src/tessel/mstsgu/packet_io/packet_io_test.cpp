// The packet transports against the test gateway, whose HTTP, WebSocket and chunked framing are
// its own: both transports opened through the transport factory's sequence, packets both ways,
// the gateway's faults, and every authentication it offers.
#include "tessel/mstsgu/packet_io/packet_io.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/steady_timer.hpp>
#include <list>
#include <random>

#include "gateway/http_gateway.hpp"
#include "gateway/run_op.hpp"
#include "gateway/test_ca.hpp"
#include "tessel/error/error.hpp"
#include "tessel/mstsgu/packet_io/transport_factory.hpp"
#include "tessel/tls/test_pki.hpp"

namespace tessel::mstsgu {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using orvex::test_gateway::GatewayScript;
using orvex::test_gateway::HttpGateway;
using orvex::test_gateway::PacketHandler;
using orvex::test_gateway::PacketHandlerFactory;
using orvex::test_gateway::PacketSender;
using orvex::test_gateway::TestCa;
using orvex::test_gateway::TransportInfo;
using orvex::test_gateway::TransportMode;
using Buf = std::vector<std::uint8_t>;
using ReadResult = GwResult<std::optional<Buf>>;

constexpr const char* kPassword = "Tr0ub4dor&3";

// A Data-typed packet of `size` bytes (header included), its body numbered from `seed`.
Buf packet(std::size_t size, std::uint32_t seed = 0) {
  Buf out(size);
  out[0] = 10;
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<std::uint8_t>(size >> (8 * i));
  for (std::size_t i = 8; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 31);
  return out;
}

// Sends `first` as soon as the transport opens, then echoes.
PacketHandlerFactory greeting_then_echo(std::vector<Buf> first) {
  struct Handler final : PacketHandler {
    explicit Handler(PacketSender s) : sender(std::move(s)) {}
    void on_packet(Buf p) override { sender.send(std::move(p)); }
    PacketSender sender;
  };
  return [first](PacketSender sender, const TransportInfo&) -> std::unique_ptr<PacketHandler> {
    for (const auto& p : first) sender.send(p);
    return std::make_unique<Handler>(std::move(sender));
  };
}

// Sends `bytes` when the transport opens, then ends its side.
PacketHandlerFactory sends_then_ends(Buf bytes) {
  struct Quiet final : PacketHandler {
    void on_packet(Buf) override {}
  };
  return [bytes](PacketSender sender, const TransportInfo&) -> std::unique_ptr<PacketHandler> {
    sender.send(bytes);
    sender.end();
    return std::make_unique<Quiet>();
  };
}

std::string text(const GwError& error) { return tessel::error::report(error); }

class Transport : public ::testing::TestWithParam<TransportMode> {
 protected:
  asio::io_context io;
  TestCa ca;
  tls::testing::ScopedEnv roots{"SSL_CERT_FILE", ca.ca_file()};
  tls::testing::ScopedEnv no_proxy{"NO_PROXY", "*"};
  orvex::test_gateway::IssuedCertificate certificate = ca.issue("gateway", "IP:127.0.0.1");
  // Alive until every operation of the test has ended (see TearDown).
  std::list<HttpGateway> gateways;

  HttpGateway& start(GatewayScript script) { return gateways.emplace_back(io, certificate, std::move(script)); }

  // The test's transports are gone by now; their aborted operations end before the gateways and
  // the context go.
  void TearDown() override {
    io.restart();
    while (io.poll() > 0) {
    }
  }

  GatewayScript basic_script(TransportMode mode = GetParam()) {
    GatewayScript script{{R"(Basic realm="gw")"}, {{"alice", kPassword}}, std::nullopt};
    script.transport = mode;
    return script;
  }

  GwConnectTarget target(const HttpGateway& gateway, std::string user = "alice") {
    return GwConnectTarget{"127.0.0.1:" + std::to_string(gateway.port()), std::move(user),
                           auth::SecretString(kPassword), "rdp.example", nullptr};
  }

  GwResult<OpenedTransport> open(const HttpGateway& gateway, std::string user = "alice") {
    return run(open_gateway_transport(target(gateway, std::move(user)), {}));
  }

  // Runs `op` on the test's context until it completes (the gateway's loops never do).
  template <class T>
  T run(asio::awaitable<T> op) {
    std::optional<T> out;
    orvex::test_gateway::run_op(io, store(std::move(op), &out));
    return std::move(*out);
  }
  template <class T>
  static asio::awaitable<bool> store(asio::awaitable<T> op, std::optional<T>* out) {
    out->emplace(co_await std::move(op));
    co_return true;
  }

  ReadResult read(PacketIo& transport) { return run(transport.read_packet_buf()); }

  GwResult<void> send(PacketIo& transport, const Buf& bytes) {
    return run([&]() -> asio::awaitable<GwResult<void>> { co_return co_await transport.send_bytes(bytes); }());
  }

  // Runs the context until `done` holds; false after `limit`.
  template <class Pred>
  bool run_until(Pred done, std::chrono::milliseconds limit = 10s) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < give_up) io.run_one_for(limit < 100ms ? limit : 100ms);
    return done();
  }
};

INSTANTIATE_TEST_SUITE_P(Both, Transport, ::testing::Values(TransportMode::WebSocket, TransportMode::DualHttp),
                         [](const auto& info) {
                           return info.param == TransportMode::WebSocket ? "WebSocket" : "DualHttp";
                         });

TEST_P(Transport, AThousandPacketsOfRandomSizesEachWayArriveInOrder) {
  HttpGateway& gateway = start(basic_script());
  auto opened = open(gateway);
  ASSERT_TRUE(opened) << text(opened.error());
  PacketIo& transport = opened->io;
  EXPECT_EQ(transport.kind(),
            GetParam() == TransportMode::WebSocket ? PacketIo::Kind::WebSocket : PacketIo::Kind::DualHttp);

  std::mt19937 random(46);
  std::vector<Buf> sent;
  for (int i = 0; i < 1000; ++i) {
    // Mostly small, now and then up to 100 KiB.
    const std::size_t size = 8 + (i % 50 == 0 ? random() % 100000 : random() % 3000);
    sent.push_back(packet(size, static_cast<std::uint32_t>(i)));
  }
  std::size_t matched = 0;
  std::string failure;
  run([&]() -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    auto writer = [&]() -> asio::awaitable<void> {
      for (const auto& p : sent) {
        if (auto r = co_await transport.send_bytes(p); !r) {
          failure = "send: " + text(r.error());
          co_return;
        }
      }
    };
    auto reader = [&]() -> asio::awaitable<void> {
      while (matched < sent.size()) {
        auto got = co_await transport.read_packet_buf();
        if (!got || !*got) {
          failure = got ? "end of stream" : "read: " + text(got.error());
          co_return;
        }
        if (**got != sent[matched]) {
          failure = "packet " + std::to_string(matched) + " differs";
          co_return;
        }
        ++matched;
        transport.recycle(std::move(**got));
      }
    };
    co_await (writer() && reader());
    co_return true;
  }());
  EXPECT_EQ(failure, "");
  EXPECT_EQ(matched, sent.size());
  EXPECT_EQ(gateway.transports(), 1);
  // Dual HTTP: the data request came on the second connection with the first one's id and cookie.
  EXPECT_EQ(gateway.in_refused(), 0);
  EXPECT_EQ(gateway.requests().back().connection, GetParam() == TransportMode::DualHttp ? 1 : 0);

  // The orderly end: the gateway answers and the client's side is over.
  auto closed = run(transport.close());
  EXPECT_TRUE(closed) << text(closed.error());
  if (GetParam() == TransportMode::DualHttp) {
    auto after = send(transport, packet(8));
    ASSERT_FALSE(after);
    EXPECT_EQ(std::string(after.error().context()), "dual-http in stream closed");
  }
}

// The gateway's bytes a byte per chunk or frame, and pings between its messages: nothing of it
// reaches the packets.
TEST_P(Transport, PacketsCutIntoSingleBytesAndPingsBetweenThemComeOutWhole) {
  GatewayScript script = basic_script();
  script.faults.max_piece = 1;
  script.faults.ping_between_packets = true;
  HttpGateway& gateway = start(script);
  auto opened = open(gateway);
  ASSERT_TRUE(opened) << text(opened.error());
  for (std::size_t size : {8u, 9u, 300u, 1000u}) {
    ASSERT_TRUE(send(opened->io, packet(size, 5)));
    auto got = read(opened->io);
    ASSERT_TRUE(got && *got) << (got ? "end" : text(got.error()));
    EXPECT_EQ(**got, packet(size, 5));
  }
}

// A read abandoned at its wait (here for a timer) leaves every byte for the next read. The gateway
// holds the 7-byte pieces of its packets and lets the next 1 to 12 go in turn at an abandoned read,
// once its writer has taken those let go before, so that reads are abandoned for certain: before
// the first byte, inside the first packet, and wherever the pieces let go end short of a whole
// packet.
TEST_P(Transport, AbandonedReadsLoseNoBytes) {
  GatewayScript script = basic_script();
  script.faults.max_piece = 7;
  script.faults.pieces_on_release = true;
  std::optional<PacketSender> gateway_side;
  script.handler = [&gateway_side](PacketSender sender, const TransportInfo& info) {
    gateway_side.emplace(sender);
    return orvex::test_gateway::echo_handler()(std::move(sender), info);
  };
  HttpGateway& gateway = start(script);
  auto opened = open(gateway);
  ASSERT_TRUE(opened) << text(opened.error());
  ASSERT_TRUE(gateway_side);
  PacketIo& transport = opened->io;
  std::vector<Buf> sent;
  std::size_t pieces = 0;
  for (std::uint32_t i = 0; i < 40; ++i) {
    sent.push_back(packet(8 + i * 13, i));
    pieces += (sent.back().size() + 6) / 7;
  }
  std::size_t abandoned = 0;
  std::size_t releases = 0;
  std::size_t released = 0;
  std::vector<Buf> got;
  run([&]() -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    for (const auto& p : sent)
      if (!co_await transport.send_bytes(p)) co_return false;
    // A generous limit for bytes that never come.
    while (got.size() < sent.size() && abandoned < pieces + 10000) {
      asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
      auto outcome = co_await (transport.read_packet_buf() || timer.async_wait(asio::use_awaitable));
      if (outcome.index() == 1) {
        ++abandoned;
        if (gateway_side->released() == 0) {
          const std::size_t n = 1 + releases++ % 12;
          released += n;
          gateway_side->release_pieces(n);
        }
        continue;
      }
      auto& result = std::get<0>(outcome);
      if (!result || !*result) co_return false;
      got.push_back(std::move(**result));
    }
    co_return true;
  }());
  EXPECT_EQ(got, sent);
  // No piece went before it was let go.
  EXPECT_GE(released, pieces);
}

TEST_P(Transport, TheEndOfTheGatewaysSideBetweenPacketsIsNoPacketAndNoError) {
  GatewayScript script = basic_script();
  script.handler = sends_then_ends(packet(20));
  HttpGateway& gateway = start(script);
  auto opened = open(gateway);
  ASSERT_TRUE(opened) << text(opened.error());
  auto first = read(opened->io);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, packet(20));
  auto end = read(opened->io);
  ASSERT_TRUE(end) << text(end.error());
  EXPECT_FALSE(*end);
}

TEST_P(Transport, ReleasingTheTransportClosesItsConnections) {
  HttpGateway& gateway = start(basic_script());
  {
    auto opened = open(gateway);
    ASSERT_TRUE(opened) << text(opened.error());
    ASSERT_TRUE(send(opened->io, packet(8)));
    EXPECT_GT(gateway.open_connections(), 0);
  }
  EXPECT_TRUE(run_until([&] { return gateway.open_connections() == 0; })) << gateway.open_connections();
}

// The transport does not judge a packet's length: the tunnel compares it with what arrived.
TEST_P(Transport, APacketWhoseHeaderMisstatesItsLengthIsHandedOverAsItCame) {
  GatewayScript script = basic_script();
  Buf lying = packet(30);
  lying[4] = 40;
  Buf next = packet(12, 1);
  script.handler = greeting_then_echo({lying, next});
  HttpGateway& gateway = start(script);
  auto opened = open(gateway);
  ASSERT_TRUE(opened) << text(opened.error());
  auto got = read(opened->io);
  ASSERT_TRUE(got && *got) << (got ? "end" : text(got.error()));
  if (GetParam() == TransportMode::WebSocket) {
    // One message, one packet, whatever its header says.
    EXPECT_EQ(**got, lying);
  } else {
    // In the body, the header's length decides where the packet ends.
    Buf expected = lying;
    expected.insert(expected.end(), next.begin(), next.begin() + 10);
    EXPECT_EQ(**got, expected);
  }
}

// Every authentication the gateway offers, on both transports; SSPI_NTLM leaves the NTLM exchange
// to the tunnel and says so.
TEST_P(Transport, EveryAuthenticationOpensTheTransport) {
  struct Case {
    const char* name;
    std::vector<std::string> offered;
    std::string user;
    bool extended;
  };
  const std::string account = "EXAMPLE:alice:" + std::string(kPassword);
  for (const Case& c : std::vector<Case>{{"Basic", {R"(Basic realm="gw")"}, "alice", false},
                                         {"NTLM", {"NTLM"}, "EXAMPLE\\alice", false},
                                         {"Negotiate", {"Negotiate"}, "EXAMPLE\\alice", false},
                                         {"SSPI_NTLM", {"Negotiate", "SSPI_NTLM"}, "EXAMPLE\\alice", true}}) {
    GatewayScript script{c.offered, {{"alice", kPassword}}, account};
    script.transport = GetParam();
    HttpGateway& gateway = start(script);
    auto opened = open(gateway, c.user);
    ASSERT_TRUE(opened) << c.name << ": " << text(opened.error());
    EXPECT_EQ(opened->extended_auth, c.extended) << c.name;
    // Both connections of dual HTTP authenticated.
    EXPECT_EQ(gateway.authenticated().size(), GetParam() == TransportMode::DualHttp ? 2u : 1u) << c.name;
    EXPECT_EQ(gateway.in_refused(), 0) << c.name;
    ASSERT_TRUE(send(opened->io, packet(64, 3))) << c.name;
    auto got = read(opened->io);
    ASSERT_TRUE(got && *got) << c.name;
    EXPECT_EQ(**got, packet(64, 3)) << c.name;
  }
}

class WebSocketTransport : public Transport {};

// A gateway that writes its first packet together with the 101: the bytes the HTTP reader took
// beyond the 101 are the packet's.
TEST_F(WebSocketTransport, BytesRightBehindThe101ReachTheTunnel) {
  GatewayScript script = basic_script(TransportMode::WebSocket);
  script.faults.packets_behind_101 = true;
  script.handler = greeting_then_echo({packet(40, 9), packet(8)});
  HttpGateway& gateway = start(script);
  auto opened = open(gateway);
  ASSERT_TRUE(opened) << text(opened.error());
  for (const Buf& expected : {packet(40, 9), packet(8)}) {
    auto got = read(opened->io);
    ASSERT_TRUE(got && *got) << (got ? "end" : text(got.error()));
    EXPECT_EQ(**got, expected);
  }
}

// A client frame, masked, its length in the form asked for (0: the shortest).
Buf masked_frame(std::uint8_t first, const Buf& payload, int length_form = 0) {
  const std::uint64_t n = payload.size();
  const int form = length_form != 0 ? length_form : n < 126 ? 1 : n < 65536 ? 126 : 127;
  Buf out = {first};
  if (form == 1) {
    out.push_back(static_cast<std::uint8_t>(0x80 | n));
  } else {
    out.push_back(static_cast<std::uint8_t>(0x80 | form));
    for (int i = form == 126 ? 1 : 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  }
  const std::uint8_t key[4] = {0x37, 0xfa, 0x21, 0x3d};
  out.insert(out.end(), key, key + 4);
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(payload[i] ^ key[i & 3]));
  return out;
}

// The gateway's reading of the client's frames, against a client of the test's own: whole messages
// however the writes cut them, a Ping answered between them, a message in fragments put together,
// and a length not in its shortest form refused with a Close (protocol error) and no packet.
TEST_F(WebSocketTransport, TheGatewayTakesTheClientsFramesHoweverTheyComeAndRefusesAMisstatedLength) {
  using tcp = asio::ip::tcp;
  GatewayScript script = basic_script(TransportMode::WebSocket);
  std::vector<Buf> got;
  struct Recorder final : PacketHandler {
    explicit Recorder(std::vector<Buf>& g) : got(g) {}
    void on_packet(Buf p) override { got.push_back(std::move(p)); }
    std::vector<Buf>& got;
  };
  script.handler = [&got](PacketSender, const TransportInfo&) -> std::unique_ptr<PacketHandler> {
    return std::make_unique<Recorder>(got);
  };
  HttpGateway& gateway = start(script);

  asio::ssl::context context(asio::ssl::context::tls_client);
  asio::ssl::stream<tcp::socket> tls(io, context);
  const std::string request =
      "RDG_OUT_DATA /remoteDesktopGateway/ HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Rdg-Connection-Id: {11111111-2222-3333-4444-555555555555}\r\nAccept: */*\r\nCache-Control: no-cache\r\n"
      "Pragma: no-cache\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
      "Authorization: Basic YWxpY2U6VHIwdWI0ZG9yJjM=\r\n\r\n";
  const auto kTuple = asio::as_tuple(asio::use_awaitable);
  auto write = [&](Buf bytes) -> asio::awaitable<bool> {
    auto [ec, n] = co_await asio::async_write(tls, asio::buffer(bytes), kTuple);
    co_return !ec;
  };
  auto read_n = [&](std::size_t n) -> asio::awaitable<Buf> {
    Buf out(n);
    auto [ec, got_n] = co_await asio::async_read(tls, asio::buffer(out), kTuple);
    out.resize(got_n);
    co_return out;
  };
  ASSERT_TRUE(run([&]() -> asio::awaitable<bool> {
    auto [cec] = co_await tls.next_layer().async_connect({asio::ip::address_v4::loopback(), gateway.port()}, kTuple);
    if (cec) co_return false;
    auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::client, kTuple);
    if (hec) co_return false;
    auto [wec, wn] = co_await asio::async_write(tls, asio::buffer(request), kTuple);
    std::string head;
    auto [rec, rn] = co_await asio::async_read_until(tls, asio::dynamic_buffer(head), "\r\n\r\n", kTuple);
    co_return !wec && !rec && head.starts_with("HTTP/1.1 101") && rn == head.size();
  }()));

  const Buf a = packet(100, 1), b = packet(3000, 2), c = packet(70000, 3), d = packet(300, 4);
  Buf first = masked_frame(0x82, a);
  for (const Buf& frame : {masked_frame(0x89, Buf{'h', 'i'}), masked_frame(0x02, Buf(b.begin(), b.begin() + 1000)),
                           masked_frame(0x80, Buf(b.begin() + 1000, b.end()))})
    first.insert(first.end(), frame.begin(), frame.end());
  const Buf frame_c = masked_frame(0x82, c);
  first.insert(first.end(), frame_c.begin(), frame_c.begin() + 3);
  Buf second(frame_c.begin() + 3, frame_c.end());
  const Buf frame_d = masked_frame(0x82, d, 126);
  second.insert(second.end(), frame_d.begin(), frame_d.end());
  const Buf pong = run([&]() -> asio::awaitable<Buf> {
    if (!co_await write(first) || !co_await write(second)) co_return Buf{};
    co_return co_await read_n(4);
  }());
  EXPECT_EQ(pong, (Buf{0x8a, 2, 'h', 'i'}));
  ASSERT_TRUE(run_until([&] { return got.size() >= 4; }));
  EXPECT_EQ(got, (std::vector<Buf>{a, b, c, d}));

  const Buf close = run([&]() -> asio::awaitable<Buf> {
    if (!co_await write(masked_frame(0x82, packet(10, 5), 126))) co_return Buf{};
    co_return co_await read_n(4);
  }());
  EXPECT_EQ(close, (Buf{0x88, 2, 0x03, 0xea}));
  EXPECT_EQ(got.size(), 4u);
}

class DualHttpTransport : public Transport {};

// The seed's 10 bytes and the first packet, cut by the gateway's first chunks.
TEST_F(DualHttpTransport, TheSeedIsSkippedHoweverTheFirstChunksSplitIt) {
  for (const std::vector<std::size_t>& cuts :
       std::vector<std::vector<std::size_t>>{{14}, {3, 7}, {3, 9}, {10}, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}}) {
    GatewayScript script = basic_script(TransportMode::DualHttp);
    script.faults.first_chunks = cuts;
    script.handler = greeting_then_echo({packet(16, 4)});
    HttpGateway& gateway = start(script);
    auto opened = open(gateway);
    ASSERT_TRUE(opened) << text(opened.error());
    auto got = read(opened->io);
    ASSERT_TRUE(got && *got) << cuts.size() << " " << (got ? "end" : text(got.error()));
    EXPECT_EQ(**got, packet(16, 4)) << cuts.size();
  }
}

TEST_F(DualHttpTransport, AnInChannelRefusedWith500FailsTheOpeningBeforeAnyDataRequest) {
  GatewayScript script = basic_script(TransportMode::DualHttp);
  script.faults.in_status = 500;
  HttpGateway& gateway = start(script);
  auto opened = open(gateway);
  ASSERT_FALSE(opened);
  EXPECT_EQ(std::string(opened.error().context()), "rdg in data");
  ASSERT_TRUE(opened.error().kind().is<GwErrorKind::HttpStatus>());
  EXPECT_EQ(opened.error().kind().get<GwErrorKind::HttpStatus>()->status, 500);
  // RDG_OUT_DATA twice (401, then 200) and RDG_IN_DATA twice (401, then 500): no data request.
  ASSERT_EQ(gateway.requests().size(), 4u);
  EXPECT_EQ(gateway.requests()[3].method, "RDG_IN_DATA");
  EXPECT_EQ(gateway.transports(), 0);
  EXPECT_TRUE(run_until([&] { return gateway.open_connections() == 0; })) << gateway.open_connections();
}

TEST_F(DualHttpTransport, ABodyThatEndsInsideAPacketIsTruncation) {
  for (const auto& [bytes, context] :
       std::vector<std::pair<Buf, std::string>>{{Buf{10, 0, 0, 0, 100, 0, 0, 0, 1, 2, 3}, "dual-http packet truncated"},
                                                {Buf{10, 0, 0, 0, 8}, "dual-http packet header truncated"}}) {
    GatewayScript script = basic_script(TransportMode::DualHttp);
    script.handler = sends_then_ends(bytes);
    HttpGateway& gateway = start(script);
    auto opened = open(gateway);
    ASSERT_TRUE(opened) << text(opened.error());
    auto got = read(opened->io);
    ASSERT_FALSE(got) << context;
    EXPECT_EQ(std::string(got.error().context()), context);
    EXPECT_TRUE(got.error().kind().is<GwErrorKind::PacketEof>());
    // The outcome stays.
    auto again = read(opened->io);
    ASSERT_FALSE(again);
    EXPECT_EQ(std::string(again.error().context()), context);
  }
}

// The gateway answers the data request early: the next operation reports the answer once, and the
// IN channel is over after it.
TEST_F(DualHttpTransport, AnAnsweredDataRequestIsReportedOnceThenSendsFail) {
  GatewayScript script = basic_script(TransportMode::DualHttp);
  script.faults.data_request_status = 403;
  HttpGateway& gateway = start(script);
  auto opened = open(gateway);
  ASSERT_TRUE(opened) << text(opened.error());
  GwResult<void> sent;
  for (int i = 0; i < 1000 && sent; ++i) {
    sent = send(opened->io, packet(8));
    if (sent) run_until([] { return false; }, 10ms);
  }
  ASSERT_FALSE(sent);
  EXPECT_EQ(std::string(sent.error().context()), "rdg in data");
  ASSERT_TRUE(sent.error().kind().is<GwErrorKind::HttpStatus>());
  EXPECT_EQ(sent.error().kind().get<GwErrorKind::HttpStatus>()->status, 403);
  auto again = send(opened->io, packet(8));
  ASSERT_FALSE(again);
  EXPECT_EQ(std::string(again.error().context()), "dual-http send");
  EXPECT_TRUE(opened->io.check_in_response());
}

}  // namespace
}  // namespace tessel::mstsgu
