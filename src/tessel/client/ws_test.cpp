#include "tessel/client/ws.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tessel/async/frame_reader.hpp"
#include "tessel/async/framed.hpp"

namespace tessel::client::ws {
namespace {

using tcp = asio::ip::tcp;
using ServerWs = websocket::stream<tcp::socket>;
using ClientWs = Client<tcp::socket>;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// A loopback WebSocket server that runs `script` on the one connection it accepts, and a client
// connected to it, wrapped in the stream under test.
class WsStreamTest : public ::testing::Test {
 protected:
  using Script = std::function<asio::awaitable<void>(ServerWs&)>;

  async::AnyStream connect(Script script, std::chrono::milliseconds close_wait = kCloseWait) {
    tcp::acceptor acceptor(io_, {asio::ip::make_address("127.0.0.1"), 0});
    const auto endpoint = acceptor.local_endpoint();
    asio::co_spawn(
        io_,
        [](tcp::acceptor acceptor, Script script, std::unique_ptr<ServerWs>& out) -> asio::awaitable<void> {
          auto [ec, socket] = co_await acceptor.async_accept(kTuple);
          if (ec) co_return;
          // Held by the test, so the connection stays open until the test ends.
          out = std::make_unique<ServerWs>(std::move(socket));
          auto [accept_ec] = co_await out->async_accept(kTuple);
          if (accept_ec) co_return;
          co_await script(*out);
        }(std::move(acceptor), std::move(script), server_),
        asio::detached);
    auto opened = run(io_, [](asio::io_context& io, tcp::endpoint ep) -> asio::awaitable<std::unique_ptr<ClientWs>> {
      auto ws = std::make_unique<ClientWs>(io);
      auto [ec] = co_await ws->next_layer().next_layer().async_connect(ep, kTuple);
      EXPECT_FALSE(ec) << ec.message();
      auto [hs] = co_await ws->async_handshake("127.0.0.1", "/", kTuple);
      EXPECT_FALSE(hs) << hs.message();
      co_return ws;
    }(io_, endpoint));
    client_socket_ = opened->next_layer().next_layer().native_handle();
    return make_ws_stream(std::move(*opened), nullptr, close_wait);
  }

  // One read of at most `capacity` bytes; the end of the stream shows as an empty result with eof.
  std::pair<error_code, std::vector<std::uint8_t>> read(async::AnyStream& stream, std::size_t capacity) {
    return run(io_,
               [](async::AnyStream& s,
                  std::size_t capacity) -> asio::awaitable<std::pair<error_code, std::vector<std::uint8_t>>> {
                 std::vector<std::uint8_t> buffer(capacity);
                 auto [ec, n] = co_await s.async_read_some(asio::buffer(buffer), kTuple);
                 buffer.resize(n);
                 co_return std::pair{ec, buffer};
               }(stream, capacity));
  }

  error_code write(async::AnyStream& stream, std::string_view payload) {
    return run(io_, [](async::AnyStream& s, std::string_view payload) -> asio::awaitable<error_code> {
      auto [ec, n] = co_await s.async_write_some(asio::buffer(payload.data(), payload.size()), kTuple);
      (void)n;
      co_return ec;
    }(stream, payload));
  }

  // The kernel's state of the client's connection: TCP_CLOSE once the peer's reset has come.
  int client_tcp_state() const {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(client_socket_, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return -1;
    return info.tcpi_state;
  }

  static asio::awaitable<void> send(ServerWs& ws, std::string_view payload, bool text = false) {
    ws.text(text);
    co_await ws.async_write(asio::buffer(payload.data(), payload.size()), kTuple);
  }

  // Runs the io_context until `op` completes (the server may still have work).
  template <class T>
  static T run(asio::io_context& io, asio::awaitable<T> op) {
    std::optional<T> result;
    asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T value) {
      if (e) std::rethrow_exception(e);
      result.emplace(std::move(value));
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!result && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(10));
    if (!result) throw std::runtime_error("operation did not complete");
    return std::move(*result);
  }

  void run_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < deadline) io_.run_one_for(std::chrono::milliseconds(10));
  }

  asio::io_context io_;
  // The context never runs out of work between two steps of a test.
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::unique_ptr<ServerWs> server_;
  int client_socket_ = -1;
};

TEST_F(WsStreamTest, AMessageLargerThanTheBufferIsHandedOutOverSeveralReadsWithoutWaiting) {
  auto stream = connect([](ServerWs& ws) -> asio::awaitable<void> { co_await send(ws, "0123456789"); });
  EXPECT_EQ(read(stream, 4).second, bytes("0123"));
  EXPECT_EQ(read(stream, 4).second, bytes("4567"));
  // The rest comes at once, though no further message is on its way.
  EXPECT_EQ(read(stream, 4).second, bytes("89"));
}

TEST_F(WsStreamTest, TwoMessagesAreNeverJoinedAndControlAndEmptyMessagesAreInvisible) {
  auto stream = connect([](ServerWs& ws) -> asio::awaitable<void> {
    co_await send(ws, "abc");
    co_await ws.async_ping({}, kTuple);
    co_await send(ws, "");
    co_await send(ws, "def", /*text=*/true);
    co_await ws.async_pong({}, kTuple);
    co_await send(ws, "ghi");
  });
  EXPECT_EQ(read(stream, 64).second, bytes("abc"));
  EXPECT_EQ(read(stream, 64).second, bytes("def"));
  EXPECT_EQ(read(stream, 64).second, bytes("ghi"));
}

TEST_F(WsStreamTest, ThePeersCloseIsTheEndOfTheStream) {
  auto stream = connect([](ServerWs& ws) -> asio::awaitable<void> {
    co_await send(ws, "last");
    co_await ws.async_close(websocket::close_code::normal, kTuple);
  });
  EXPECT_EQ(read(stream, 64).second, bytes("last"));
  for (int i = 0; i < 2; ++i) {
    auto [ec, got] = read(stream, 64);
    EXPECT_EQ(ec, asio::error::eof) << ec.message();
    EXPECT_TRUE(got.empty());
  }
}

TEST_F(WsStreamTest, TheEndOfTheConnectionIsTheEndOfTheStream) {
  auto stream = connect([](ServerWs& ws) -> asio::awaitable<void> {
    ws.next_layer().close();
    co_return;
  });
  auto [ec, got] = read(stream, 64);
  EXPECT_EQ(ec, asio::error::eof) << ec.message();
  EXPECT_TRUE(got.empty());
}

// A write that meets the end of the connection fails, and every write after it, but the reads still
// hand out what the peer sent before its end, and then the end. The peer closes the TCP connection
// as the test proxy does: with a FIN, or with a reset when bytes of the client's are still unread.
TEST_F(WsStreamTest, AWriteThatMeetsTheEndOfTheConnectionLeavesTheReadsWhatCameBeforeIt) {
  for (const bool unread : {false, true}) {
    SCOPED_TRACE(unread ? "reset" : "FIN");
    std::size_t server_read = 0;
    auto stream = connect([&](ServerWs& ws) -> asio::awaitable<void> {
      boost::beast::flat_buffer buffer;
      while (!unread) {
        auto [ec, n] = co_await ws.async_read(buffer, kTuple);
        if (ec) co_return;
        server_read += n;
        buffer.consume(n);
      }
    });
    ASSERT_FALSE(write(stream, "first"));
    run_until([&] { return (unread ? server_->next_layer().available() : server_read) > 0; });
    run(io_, [](ServerWs& ws) -> asio::awaitable<bool> {
      co_await send(ws, "last");
      co_return true;
    }(*server_));
    error_code ignored;
    server_->next_layer().close(ignored);
    // After a FIN a write still goes out, and the peer's kernel answers it with a reset.
    if (!unread) {
      EXPECT_FALSE(write(stream, "second"));
    }
    run_until([&] { return client_tcp_state() == TCP_CLOSE; });
    ASSERT_EQ(client_tcp_state(), TCP_CLOSE);
    for (int i = 0; i < 2; ++i) {
      const error_code failed = write(stream, "more");
      EXPECT_TRUE(failed == asio::error::broken_pipe || failed == asio::error::connection_reset) << failed.message();
    }
    EXPECT_EQ(read(stream, 64).second, bytes("last"));
    auto [ec, got] = read(stream, 64);
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
    EXPECT_TRUE(got.empty());
  }
}

TEST_F(WsStreamTest, WritesLeaveAsBinaryMessagesOfAtMostTheBoundWithTheBytesUnchanged) {
  // A small write is one message; a large one (a channel's answer) leaves as messages no larger
  // than a proxy takes, which join to the same bytes.
  auto small = std::vector<std::uint8_t>(1000, 0x5A);
  std::vector<std::uint8_t> big(3 * kMaxMessageBytes + 100);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  std::vector<std::pair<bool, std::vector<std::uint8_t>>> received;
  std::size_t total = 0;
  auto stream = connect([&](ServerWs& ws) -> asio::awaitable<void> {
    while (total < small.size() + big.size()) {
      boost::beast::flat_buffer buffer;
      auto [ec, n] = co_await ws.async_read(buffer, kTuple);
      if (ec) co_return;
      const auto* p = static_cast<const std::uint8_t*>(buffer.data().data());
      received.emplace_back(ws.got_binary(), std::vector<std::uint8_t>(p, p + n));
      total += n;
    }
  });
  async::Framed framed(std::move(stream));
  ASSERT_TRUE(run(io_, framed.write_all(small)).has_value());
  ASSERT_TRUE(run(io_, framed.write_all(big)).has_value());
  run_until([&] { return total == small.size() + big.size(); });
  ASSERT_EQ(received.size(), 5u);
  EXPECT_TRUE(received[0].first);
  EXPECT_EQ(received[0].second, small);
  std::vector<std::uint8_t> joined;
  for (std::size_t i = 1; i < received.size(); ++i) {
    EXPECT_TRUE(received[i].first);
    EXPECT_LE(received[i].second.size(), kMaxMessageBytes);
    joined.insert(joined.end(), received[i].second.begin(), received[i].second.end());
  }
  EXPECT_EQ(joined, big);
}

TEST_F(WsStreamTest, ReleasingASessionsConnectionSendsANormalClose) {
  std::optional<std::uint16_t> code;
  bool server_done = false;
  auto stream = connect([&](ServerWs& ws) -> asio::awaitable<void> {
    boost::beast::flat_buffer buffer;
    auto [ec, n] = co_await ws.async_read(buffer, kTuple);
    (void)n;
    // Beast answers the close frame before it reports it.
    if (ec == websocket::error::closed) code = ws.reason().code;
    server_done = true;
  });
  {
    // The session's reader, with its read always in flight, released as a session ends.
    async::AnyStream session = async::start_frame_reader(std::move(stream));
    io_.poll();
  }
  run_until([&] { return server_done; });
  ASSERT_TRUE(server_done);
  EXPECT_EQ(code, std::uint16_t{websocket::close_code::normal});
}

TEST_F(WsStreamTest, APeerThatNeverAnswersTheCloseIsDroppedAfterTheWait) {
  std::vector<std::uint8_t> raw;
  bool server_saw_end = false;
  auto stream = connect(
      [&](ServerWs& ws) -> asio::awaitable<void> {
        // Reads below the WebSocket layer, so nothing answers the close frame.
        std::array<std::uint8_t, 64> chunk;
        for (;;) {
          auto [ec, n] = co_await ws.next_layer().async_read_some(asio::buffer(chunk), kTuple);
          if (ec) {
            server_saw_end = true;
            co_return;
          }
          raw.insert(raw.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
        }
      },
      std::chrono::milliseconds(200));
  bool read_ended = false;
  std::vector<std::uint8_t> buffer(64);
  stream.async_read_some(asio::buffer(buffer), [&](error_code, std::size_t) { read_ended = true; });
  io_.poll();
  stream.close();
  run_until([&] { return server_saw_end && read_ended; });
  EXPECT_TRUE(server_saw_end) << "the connection stayed up";
  EXPECT_TRUE(read_ended) << "the pending read never ended";
  // A masked close frame: FIN and opcode 8, then the status code 1000.
  ASSERT_GE(raw.size(), 8u);
  EXPECT_EQ(raw[0], 0x88);
  EXPECT_EQ(raw[1] & 0x7F, 2);
  EXPECT_EQ((raw[6] ^ raw[2]) << 8 | (raw[7] ^ raw[3]), 1000);
  // Later reads report the end of the stream.
  auto [ec, got] = read(stream, 64);
  EXPECT_EQ(ec, asio::error::eof) << ec.message();
}

}  // namespace
}  // namespace tessel::client::ws
