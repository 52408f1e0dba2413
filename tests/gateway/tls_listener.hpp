// A TLS listener on a free 127.0.0.1 port, on the test's io_context.
//
// As the gateway's stand-in it records what arrives after each handshake and echoes it back, so a
// test can prove that bytes written after a proxy's answer reach the gateway's TLS. As the front of
// an HTTPS proxy it relays every connection's plain bytes to a TCP backend (a real proxy).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "test_ca.hpp"

namespace orvex::test_gateway {

class TlsListener {
 public:
  // The gateway's stand-in: echoes.
  TlsListener(boost::asio::io_context& io, const IssuedCertificate& certificate);
  // A TLS front relaying to 127.0.0.1:`backend_port`.
  TlsListener(boost::asio::io_context& io, const IssuedCertificate& certificate, std::uint16_t backend_port);

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int handshakes() const { return handshakes_; }
  // Bytes received after a completed handshake, over all connections.
  const std::string& received() const { return received_; }

 private:
  boost::asio::awaitable<void> accept_loop();
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket);

  boost::asio::ssl::context ctx_{boost::asio::ssl::context::tls_server};
  boost::asio::ip::tcp::acceptor acceptor_;
  std::optional<std::uint16_t> backend_port_;
  int handshakes_ = 0;
  std::string received_;
};

}  // namespace orvex::test_gateway
