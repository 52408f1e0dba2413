/*
 * Accepts connections in a loop and runs the script on each in a coroutine of its own, so several
 * can be in progress at once. The script drives its socket through the step functions, and the
 * reading steps append to one buffer shared by all connections. Network errors come back as values
 * and end a step early instead of throwing. The coroutines use the peer's members, so it must
 * outlive them.
 */
#include "scripted_peer.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace orvex::test_gateway {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> pump(tcp::socket& from, tcp::socket& to) {
  std::array<char, 4096> buffer{};
  while (true) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buffer), kTuple);
    if (ec) break;
    auto [wec, written] = co_await asio::async_write(to, asio::buffer(buffer.data(), n), kTuple);
    if (wec) break;
  }
  // Closing both sockets makes the opposite pump's pending read fail, so it ends too. The errors
  // are ignored because that pump may have closed them already.
  boost::system::error_code ignored;
  from.close(ignored);
  to.close(ignored);
}
}  // namespace

ScriptedPeer::ScriptedPeer(asio::io_context& io, Script script)
    : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), script_(std::move(script)) {
  asio::co_spawn(io, accept_loop(), asio::detached);
}

asio::awaitable<void> ScriptedPeer::accept_loop() {
  while (true) {
    auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
    if (ec) co_return;
    ++connections_;
    asio::co_spawn(acceptor_.get_executor(), run(std::move(socket)), asio::detached);
  }
}

// The socket lives in this coroutine's frame, so it closes when the script returns.
asio::awaitable<void> ScriptedPeer::run(tcp::socket socket) { co_await script_(socket, *this); }

asio::awaitable<bool> ScriptedPeer::read_header(tcp::socket& socket) {
  // One byte at a time, so that nothing after the empty line is taken.
  std::string header;
  char c = 0;
  while (header.size() < 65536) {
    auto [ec, n] = co_await asio::async_read(socket, asio::buffer(&c, 1), kTuple);
    if (ec) break;
    header += c;
    if (header.ends_with("\r\n\r\n")) {
      received_ += header;
      co_return true;
    }
  }
  // Reached on a read error or at 64 KiB without an empty line; the partial header is still kept.
  received_ += header;
  co_return false;
}

asio::awaitable<std::vector<std::uint8_t>> ScriptedPeer::read_exactly(tcp::socket& socket, std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  auto [ec, got] = co_await asio::async_read(socket, asio::buffer(bytes), kTuple);
  // Shortens the result when the client closes early: 4 of 10 bytes give a vector of 4.
  bytes.resize(got);
  received_.append(bytes.begin(), bytes.end());
  co_return bytes;
}

asio::awaitable<void> ScriptedPeer::send(tcp::socket& socket, std::string bytes, bool byte_by_byte) {
  if (!byte_by_byte) {
    co_await asio::async_write(socket, asio::buffer(bytes), kTuple);
    co_return;
  }
  for (const char c : bytes) {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(&c, 1), kTuple);
    if (ec) co_return;
  }
}

asio::awaitable<void> ScriptedPeer::relay(tcp::socket& socket, std::uint16_t port) {
  tcp::socket backend(socket.get_executor());
  auto [ec] = co_await backend.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), kTuple);
  if (ec) co_return;
  using namespace asio::experimental::awaitable_operators;
  // Waits for both directions.
  co_await (pump(socket, backend) && pump(backend, socket));
}

asio::awaitable<void> ScriptedPeer::stay_silent(tcp::socket& socket) {
  char c = 0;
  while (true) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(&c, 1), kTuple);
    if (ec) co_return;
  }
}

}  // namespace orvex::test_gateway
