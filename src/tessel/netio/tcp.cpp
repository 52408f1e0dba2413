/*
 * Opens a TCP connection by one of two paths: an address literal is connected to directly, while a
 * name goes through the resolver and its endpoints are tried until one accepts. Both paths end by
 * turning Nagle's algorithm off, and a failure at any step comes back as an IoError value, not as
 * an exception.
 */
#include "tessel/netio/tcp.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tessel::netio {

namespace asio = boost::asio;
using asio::ip::tcp;
using async::IoError;
using async::IoErrorKind;
using async::IoResult;

async::IoResult<void> set_no_delay(tcp::socket& socket) {
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  if (ec) return std::unexpected(IoError::from_code(ec));
  return {};
}

// `host` is taken by value so that the coroutine owns it across its suspensions.
asio::awaitable<IoResult<tcp::socket>> connect_tcp(std::string host, std::uint16_t port) {
  constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
  auto executor = co_await asio::this_coro::executor;
  // An address literal needs no lookup: the resolver would hand it to a thread of its own and back.
  boost::system::error_code literal_error;
  const asio::ip::address literal = asio::ip::make_address(host, literal_error);
  if (!literal_error) {
    tcp::socket socket(executor);
    auto [connect_error] = co_await socket.async_connect(tcp::endpoint(literal, port), kTuple);
    if (connect_error) co_return std::unexpected(IoError::from_code(connect_error));
    // A socket that refuses the option is not handed out: it closes as the coroutine returns the
    // error.
    if (IoResult<void> nodelay = set_no_delay(socket); !nodelay) co_return std::unexpected(std::move(nodelay).error());
    co_return std::move(socket);
  }
  tcp::resolver resolver(executor);
  auto [resolve_error, endpoints] = co_await resolver.async_resolve(host, std::to_string(port), kTuple);
  // An empty name would resolve to this machine; it names no server.
  if (host.empty() || resolve_error == asio::error::host_not_found ||
      resolve_error == asio::error::host_not_found_try_again || (!resolve_error && endpoints.empty()))
    co_return async::io_fail(IoErrorKind::Other, "could not resolve to any address");
  // Other resolver failures keep their own code, so they stay distinct from a name that has no
  // address.
  if (resolve_error) co_return std::unexpected(IoError::from_code(resolve_error));

  tcp::socket socket(executor);
  auto [connect_error, endpoint] = co_await asio::async_connect(socket, endpoints, kTuple);
  if (connect_error) co_return std::unexpected(IoError::from_code(connect_error));
  if (IoResult<void> nodelay = set_no_delay(socket); !nodelay) co_return std::unexpected(std::move(nodelay).error());
  co_return std::move(socket);
}

}  // namespace tessel::netio
