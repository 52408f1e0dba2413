// What every connect path hands the session once a connection is established: the result of the
// connection sequence, the framed stream after its security upgrade (with any bytes read but not
// consumed), and what the client knows about the reliable UDP transport of this connection.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tessel/async/framed.hpp"
#include "tessel/connector/connection.hpp"
#include "tessel/tls/tls_verifier.hpp"

namespace tessel::client {

// A reliable UDP transport established for a connection. Releasing it stops its tasks.
class UdpTransport {
 public:
  virtual ~UdpTransport() = default;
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
