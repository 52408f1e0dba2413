// What a WebSocket server sends after the opening handshake, as the client stream reads it: frames
// of every opcode, fragmented messages, control frames between fragments, close, and whatever is
// cut off by the end of the connection. The first input byte sets the reader's buffer size; the
// rest is written raw by the server. A read must hand out no more than the buffer holds and never
// zero bytes without an error.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

#include "tessel/client/ws.hpp"

namespace {

using namespace tessel;
namespace asio = boost::asio;
namespace beast = boost::beast;
// An in-memory connection that closes the way a socket does, as the stream's close expects.
struct Connection : beast::test::stream {
  using beast::test::stream::close;
  using beast::test::stream::stream;
  void close(boost::system::error_code&) { close(); }
};
template <class Handler>
void async_teardown(beast::role_type role, Connection& c, Handler&& handler) {
  beast::test::async_teardown(role, static_cast<beast::test::stream&>(c), std::forward<Handler>(handler));
}
using Ws = beast::websocket::stream<Connection>;
using ClientWs = client::ws::Client<Connection>;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> serve(Ws& server, std::vector<std::uint8_t> raw) {
  if (auto [ec] = co_await server.async_accept(kTuple); ec) std::abort();
  // The bytes go under the server's framing, straight onto the connection.
  co_await asio::async_write(server.next_layer(), asio::buffer(raw), kTuple);
  server.next_layer().close();
}

asio::awaitable<void> read_all(ClientWs client, std::size_t capacity) {
  if (auto [ec] = co_await client.async_handshake("server", "/", kTuple); ec) std::abort();
  async::AnyStream stream = client::ws::make_ws_stream(std::move(client));
  std::vector<std::uint8_t> buffer(capacity);
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), kTuple);
    if (n > capacity) std::abort();
    if (ec) break;
    if (n == 0) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t capacity = 1 + data[0] % 64;
  asio::io_context io;
  Ws server(io);
  ClientWs client(io);
  client.next_layer().next_layer().connect(server.next_layer());
  asio::co_spawn(io, serve(server, std::vector<std::uint8_t>(data + 1, data + size)), asio::detached);
  asio::co_spawn(io, read_all(std::move(client), capacity), asio::detached);
  io.run();
  return 0;
}
