// A TCP peer on a free 127.0.0.1 port that plays a script against each connection: the faults and
// corner cases of proxies and gateways that real peers do not produce on demand (answers one byte
// at a time, HTTP/1.0, a refusal, bytes after the answer, silence).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace orvex::test_gateway {

class ScriptedPeer {
 public:
  using Script = std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket&, ScriptedPeer&)>;

  ScriptedPeer(boost::asio::io_context& io, Script script);

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int connections() const { return connections_; }
  // Everything the script read, over all connections.
  const std::string& received() const { return received_; }

  // Script steps.
  // Reads up to and including the first empty line; what was read is kept in `received()`.
  boost::asio::awaitable<bool> read_header(boost::asio::ip::tcp::socket& socket);
  // Reads exactly `n` bytes.
  boost::asio::awaitable<std::vector<std::uint8_t>> read_exactly(boost::asio::ip::tcp::socket& socket, std::size_t n);
  // Writes `bytes` in one write, or one byte per write.
  static boost::asio::awaitable<void> send(boost::asio::ip::tcp::socket& socket, std::string bytes,
                                           bool byte_by_byte = false);
  // Relays the connection both ways to 127.0.0.1:`port` until either side ends.
  static boost::asio::awaitable<void> relay(boost::asio::ip::tcp::socket& socket, std::uint16_t port);
  // Holds the connection open without a word until the client goes.
  static boost::asio::awaitable<void> stay_silent(boost::asio::ip::tcp::socket& socket);

 private:
  boost::asio::awaitable<void> accept_loop();
  boost::asio::awaitable<void> run(boost::asio::ip::tcp::socket socket);

  boost::asio::ip::tcp::acceptor acceptor_;
  Script script_;
  int connections_ = 0;
  std::string received_;
};

}  // namespace orvex::test_gateway
