// What the connection drivers hand to the CredSSP exchange: the server's name and public key,
// the optional Kerberos settings and the client that carries the authentication provider's
// network requests.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tessel/async/framed.hpp"
#include "tessel/connector/connection.hpp"
#include "tessel/connector/server_name.hpp"

namespace tessel::async {

// Kerberos settings of CredSSP.
struct KerberosConfig {
  std::optional<std::string> kdc_proxy_url;
  std::optional<std::string> client_computer_name;
};

enum class NetworkProtocol { Tcp, Udp, Http, Https };

// A request the authentication provider needs sent (to a KDC, for Kerberos).
struct NetworkRequest {
  NetworkProtocol protocol;
  std::string url;
  std::vector<std::uint8_t> data;
};

class NetworkClient {
 public:
  virtual ~NetworkClient() = default;
  virtual asio::awaitable<connector::ConnectorResult<std::vector<std::uint8_t>>> send(
      const NetworkRequest& request) = 0;
};

// Runs the CredSSP exchange over `framed` and marks it done on the connector. This build carries
// no CredSSP implementation yet: the step fails with a General error saying so.
asio::awaitable<connector::ConnectorResult<void>> perform_credssp_step(
    Framed& framed, connector::ClientConnector& connector, core::WriteBuf& output, connector::ServerName server_name,
    std::vector<std::uint8_t> server_public_key, NetworkClient& network_client, std::optional<KerberosConfig> kerberos);

}  // namespace tessel::async
