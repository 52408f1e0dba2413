// The tunnel against the test gateway's tunnel side, relaying to a TLS echo on loopback: the
// gateway's packets travel over an in-memory link, everything above is the product's.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <random>
#include <string>
#include <vector>

#include "gateway/run_op.hpp"
#include "gateway/test_ca.hpp"
#include "gateway/tls_listener.hpp"
#include "gateway/tsgu_server.hpp"
#include "tessel/async/stream.hpp"
#include "tessel/mstsgu/gw_client.hpp"
#include "tessel/mstsgu/testing/fake_packet_io.hpp"

namespace tessel::mstsgu {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using orvex::test_gateway::TsguRecord;
using orvex::test_gateway::TsguScript;
using orvex::test_gateway::TsguServer;

// A plain TCP echo on loopback, for the tests that read the tunnel's bytes directly.
class PlainEcho {
 public:
  // Port 0 lets the system pick a free port, which `port()` reads back. The accept loop uses
  // `this` and makes progress only while `io` is being run.
  explicit PlainEcho(asio::io_context& io) : acceptor_(io, {asio::ip::address_v4::loopback(), 0}) {
    asio::co_spawn(io, accept(), asio::detached);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> accept() {
    while (true) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Each connection is served by its own coroutine, so a second client need not wait for the
      // first to finish.
      asio::co_spawn(acceptor_.get_executor(), serve(std::move(socket)), asio::detached);
    }
  }
  asio::awaitable<void> serve(asio::ip::tcp::socket socket) {
    std::array<char, 4096> buffer;
    while (true) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Writes back exactly the bytes read before reading again, which keeps the order and lets
      // one buffer serve the whole connection.
      auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(buffer, n), asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
    }
  }
  asio::ip::tcp::acceptor acceptor_;
};

struct Relay {
  // The members are built in declaration order: `io` before both echoes that run on it, and `ca`
  // before the certificate it issues.
  Relay() : certificate(ca.issue("127.0.0.1", "IP:127.0.0.1")), echo(io, certificate), plain(io) {}

  // Every transport the client opens gets a gateway of its own, sharing the record.
  TransportFactory factory() {
    // The factory holds `this`, so the `Relay` must outlive every client that may still open a
    // transport. Client packets go through the link and `pump` to the server; the server's packets
    // come back through `link->put`.
    return [this]() -> asio::awaitable<GwResult<OpenedTransport>> {
      auto link = std::make_shared<testing::FakeLink>(io.get_executor());
      auto server = std::make_shared<TsguServer>(
          io.get_executor(), script, record, [link](orvex::test_gateway::Packet p) { link->put(std::move(p)); },
          [link] { link->end_stream(); });
      // Kept in order of opening, so `front()` is the gateway of the first tunnel and a
      // reauthentication adds its own behind it.
      servers.push_back(server);
      asio::co_spawn(io, pump(link, server), asio::detached);
      co_return OpenedTransport{testing::fake_packet_io(link, io.get_executor()), false, {}};
    };
  }

  // Takes the shared pointers by value so that the coroutine itself keeps both ends alive. When
  // `take` yields no packet, the loop stops and the server is told that its input has ended.
  static asio::awaitable<void> pump(std::shared_ptr<testing::FakeLink> link, std::shared_ptr<TsguServer> server) {
    while (auto packet = co_await link->take(std::chrono::hours(1))) server->on_packet(std::move(*packet));
    server->on_end();
  }

  GwConnected connect_with(std::uint16_t port, ConsentCallback consent = {}) {
    GwConnectTarget target;
    target.gw_endpoint = "gw.example";
    target.server = "127.0.0.1";
    auto connected = orvex::test_gateway::run_op(
        io, GwClient::connect_ws_with_reauth(std::move(target), "mac", port, std::move(consent), factory(), times));
    // The streamed message is evaluated only when the check fails, so `error()` is not touched on
    // a successful connect.
    EXPECT_TRUE(connected) << connected.error().to_string();
    return std::move(*connected);
  }
  GwClient connect(std::uint16_t port) { return connect_with(port).client; }

  asio::io_context io;
  orvex::test_gateway::TestCa ca;
  orvex::test_gateway::IssuedCertificate certificate;
  orvex::test_gateway::TlsListener echo;
  PlainEcho plain;
  TsguScript script;
  // Shared by all the servers, so the entries of a first tunnel and of its reauthentication end up
  // in the same lists, in order.
  std::shared_ptr<TsguRecord> record = std::make_shared<TsguRecord>();
  std::vector<std::shared_ptr<TsguServer>> servers;
  TunnelTimes times{std::chrono::hours(1), 1s};
};

// The same size and seed give the same bytes on every run, and the values cover the full byte
// range, zeros included.
std::string pattern(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(random());
  return out;
}

// Runs TLS with the tunnel client as its lower layer. Reading alongside writing lets the echo
// drain as it goes, so the buffers on the way need not hold the whole mebibyte.
TEST(GwTunnelRelay, TlsOverTheTunnelCarriesAMebibyteBothWaysAtOnce) {
  Relay relay;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.load_verify_file(relay.ca.ca_file());
  ctx.set_verify_mode(asio::ssl::verify_peer);
  // The name checked here has to match the one `Relay` issued the certificate for, or the
  // handshake fails.
  ctx.set_verify_callback(asio::ssl::host_name_verification("127.0.0.1"));
  asio::ssl::stream<GwClient> tls(relay.connect(relay.echo.port()), ctx);

  const std::string sent = pattern(1 << 20, 1);
  std::string received(sent.size(), '\0');
  // The coroutine uses the closure's captures by reference, so the closure must stay alive until
  // `run_op` returns; a named local does.
  auto exchange = [&]() -> asio::awaitable<boost::system::error_code> {
    using namespace asio::experimental::awaitable_operators;
    auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (hec) co_return hec;
    auto writer = [&]() -> asio::awaitable<boost::system::error_code> {
      // 1,048,576 bytes in blocks of 65,536 make 16 writes. The block size is not clamped at the
      // end, so the total must remain a multiple of it.
      for (std::size_t at = 0; at < sent.size(); at += 64 * 1024) {
        auto [ec, n] = co_await asio::async_write(tls, asio::buffer(sent.data() + at, 64 * 1024),
                                                  asio::as_tuple(asio::use_awaitable));
        if (ec) co_return ec;
      }
      co_return boost::system::error_code();
    };
    auto reader = [&]() -> asio::awaitable<boost::system::error_code> {
      // Completes only when `received` is full or the stream fails, so a short echo cannot pass as
      // success.
      auto [ec, n] = co_await asio::async_read(tls, asio::buffer(received), asio::as_tuple(asio::use_awaitable));
      co_return ec;
    };
    // Both sides return their error as a value, and `&&` cancels the other side only on an
    // exception, so a failure in one still waits for the other to finish.
    auto [w, r] = co_await (writer() && reader());
    co_return w ? w : r;
  };
  const auto ec = orvex::test_gateway::run_op(relay.io, exchange());
  ASSERT_FALSE(ec) << ec.message();
  // Compared inside `EXPECT_TRUE` so that a mismatch does not print a mebibyte of binary data.
  EXPECT_TRUE(received == sent);
  EXPECT_EQ(relay.record->channel_requests, std::vector<std::string>{"127.0.0.1:" + std::to_string(relay.echo.port())});
  EXPECT_EQ(relay.record->client_names, std::vector<std::string>{"mac"});
  EXPECT_EQ(relay.record->malformed, 0);
}

// An error is not reported but shows as a shorter string, so callers must compare the result with
// what they expect.
asio::awaitable<std::string> read_exactly(GwClient& client, std::size_t n) {
  std::string out(n, '\0');
  auto [ec, got] = co_await asio::async_read(client, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
  out.resize(got);
  co_return out;
}

// Takes the bytes by value: they live in the coroutine's frame until the write is done, even when
// the caller passes a literal.
asio::awaitable<boost::system::error_code> write_all(GwClient& client, std::string bytes) {
  auto [ec, n] = co_await asio::async_write(client, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

TEST(GwTunnelRelay, ChannelCloseDeliversTheDataBeforeItThenEnds) {
  Relay relay;
  GwClient client = relay.connect(relay.plain.port());
  ASSERT_FALSE(orvex::test_gateway::run_op(relay.io, write_all(client, "hello")));
  EXPECT_EQ(orvex::test_gateway::run_op(relay.io, read_exactly(client, 5)), "hello");
  // The echo's answer comes before the close.
  ASSERT_FALSE(orvex::test_gateway::run_op(relay.io, write_all(client, "bye")));
  auto tail = orvex::test_gateway::run_op(relay.io, read_exactly(client, 3));
  EXPECT_EQ(tail, "bye");
  relay.servers.front()->channel_close(0x800759DD);
  std::array<char, 16> buffer;
  auto [ec, n] = orvex::test_gateway::run_op(
      relay.io, client.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable)));
  // The echoed bytes were all read before the close, so this read has no data left to return and
  // reports the close itself.
  EXPECT_EQ(ec, GwStreamErrc::tunnel_closed);
  EXPECT_EQ(relay.record->close_responses, 1);
}

TEST(GwTunnelRelay, ReauthenticationOpensASecondTunnelWhileDataFlows) {
  Relay relay;
  GwClient client = relay.connect(relay.plain.port());
  std::mt19937 random(7);
  std::string expected;
  for (int i = 0; i < 200; ++i) {
    // The request arrives after 50 chunks, leaving 150 to be written while the second tunnel is
    // set up; each `run_op` drives both.
    if (i == 50) relay.servers.front()->reauth(0x77);
    // Sizes run from 0 to 2999 and each chunk has its own seed, so lost, repeated or swapped data
    // changes the result. Nothing is read until the loop ends, so up to 599,800 echoed bytes wait
    // on the way.
    const std::string chunk = pattern(random() % 3000, static_cast<unsigned>(i));
    expected += chunk;
    ASSERT_FALSE(orvex::test_gateway::run_op(relay.io, write_all(client, chunk)));
  }
  EXPECT_TRUE(orvex::test_gateway::run_op(relay.io, read_exactly(client, expected.size())) == expected);
  ASSERT_EQ(relay.record->tunnel_contexts.size(), 2u);
  EXPECT_EQ(relay.record->tunnel_contexts[0], std::nullopt);
  EXPECT_EQ(relay.record->tunnel_contexts[1], 0x77u);
  // The second request is 8 bytes longer than the first, the size of the 64-bit reauthentication
  // context it carries.
  EXPECT_EQ(relay.record->tunnel_request_sizes, (std::vector<std::size_t>{16, 24}));
}

TEST(GwTunnelRelay, TheClientReadsWhatTheGatewayWrote) {
  // The two sides' records are written independently: the consent text and the authorisation's
  // fields must come out as the gateway put them in.
  Relay relay;
  // "Hi" in little-endian UTF-16 with a two-byte terminator; the callback must get it converted
  // and without the terminator.
  relay.script.consent = {'H', 0, 'i', 0, 0, 0};
  relay.script.redir_flags = 0x8;
  relay.script.idle_timeout = 77;
  std::string consent;
  GwConnected connected = relay.connect_with(relay.plain.port(), [&](std::string_view text) {
    // Copies the text, as the view need not stay valid after the callback returns.
    consent = text;
    return true;
  });
  EXPECT_EQ(consent, "Hi");
  EXPECT_EQ(connected.redir_flags, 0x8u);
  EXPECT_EQ(connected.idle_timeout, 77u);
  // The stream behind the project's stream interface, as the connect path will hold it.
  async::AnyStream stream = async::make_stream(std::move(connected.client));
  // The closure is a temporary that the coroutine still refers to; it lasts until the end of this
  // full expression, by which time `run_op` has finished.
  auto echoed = orvex::test_gateway::run_op(relay.io, [&]() -> asio::awaitable<std::string> {
    co_await asio::async_write(stream, asio::buffer(std::string_view("ping")), asio::as_tuple(asio::use_awaitable));
    std::string back(4, '\0');
    co_await asio::async_read(stream, asio::buffer(back), asio::as_tuple(asio::use_awaitable));
    co_return back;
  }());
  EXPECT_EQ(echoed, "ping");
}

TEST(GwTunnelRelay, AChannelToAnUnknownTargetIsRefused) {
  Relay relay;
  GwConnectTarget target;
  target.server = "elsewhere.example";
  // Calls the client directly because `connect_with` expects a connection, while here the refusal
  // is the result wanted.
  auto connected = orvex::test_gateway::run_op(
      relay.io, GwClient::connect_ws_with_reauth(std::move(target), "mac", 3389, {}, relay.factory(), relay.times));
  // Must stop the test on success, since `error()` below is valid only for a failed result.
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().to_string(), "[ChannelCreate] gateway error 0x800759dd (E_PROXY_TS_CONNECTFAILED)");
}

}  // namespace
}  // namespace tessel::mstsgu
