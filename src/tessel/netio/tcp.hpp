// Opening TCP connections the way every connection of the client is opened: the name resolved by
// the runtime's resolver, the addresses tried in turn, and Nagle's algorithm off. The connection
// sequence and a KDC exchange are many small request/answer steps; with Nagle on, a small write
// that follows an unanswered one waits for the peer's delayed acknowledgement (tens of
// milliseconds per step).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <string>

#include "tessel/async/io_error.hpp"

namespace tessel::netio {

// A connected socket with TCP_NODELAY set. Errors: "could not resolve to any address" (kind
// Other) when the name resolves to nothing, else the resolver's or the last connect's error.
boost::asio::awaitable<async::IoResult<boost::asio::ip::tcp::socket>> connect_tcp(std::string host, std::uint16_t port);

// Turns Nagle's algorithm off on `socket`.
async::IoResult<void> set_no_delay(boost::asio::ip::tcp::socket& socket);

}  // namespace tessel::netio
