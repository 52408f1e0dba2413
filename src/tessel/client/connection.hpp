// What every connect path hands the session once a connection is established: the result of the
// connection sequence, the framed stream after its security upgrade (with any bytes read but not
// consumed), and what the client knows about the reliable UDP transport of this connection.
#pragma once

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tessel/async/framed.hpp"
#include "tessel/connector/connection.hpp"
#include "tessel/rdpeudp_runtime/error.hpp"
#include "tessel/tls/tls_verifier.hpp"

namespace tessel::client {

// A reliable UDP transport established for a connection: tunnel payloads in and out. Releasing it
// stops its tasks; `shut_down` also waits until they have ended.
class UdpTransport {
 public:
  virtual ~UdpTransport() = default;

  // The next payload from the tunnel; nothing once the tunnel has ended (or when the wait is
  // cancelled, which the caller tells apart by its own cancellation state).
  virtual boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> recv() = 0;
  // Queues one payload for the tunnel, waiting for room (cancellable).
  virtual boost::asio::awaitable<rdpeudp_runtime::UdpTransportResult<void>> send(std::vector<std::uint8_t> payload) = 0;
  // Stops the transport and returns once its tasks have ended and its socket is closed. The
  // transport carries nothing afterwards.
  virtual boost::asio::awaitable<void> shut_down() = 0;
};

// What bringing up the reliable UDP transport needs, copied into each bootstrap.
struct UdpBootstrapConfig {
  std::string server_name;  // the destination host, without port: the TLS server name
  std::string endpoint;     // the destination's display text, as the certificate callback sees it
  tls::SharedCertificateValidationCallback certificate_callback;  // shared, never copied
  bool dangerous = false;                                         // accept any certificate
  connector::SocketAddress server_addr;
};

struct UdpTunnel {
  // The requested protocols (1 reliable, 2 lossy) of the multitransport requests already handled
  // on this connection, in the connection sequence and then in the session.
  std::vector<std::uint16_t> attempted_protocols;
  std::optional<UdpBootstrapConfig> bootstrap;
  std::unique_ptr<UdpTransport> transport;

  bool attempted(std::uint16_t protocol) const {
    return std::find(attempted_protocols.begin(), attempted_protocols.end(), protocol) != attempted_protocols.end();
  }
};

// The connection record every connect path returns.
struct EstablishedConnection {
  connector::ConnectionResult result;
  async::Framed framed;
  UdpTunnel udp;
};

}  // namespace tessel::client
