// The CredSSP drivers: they run the CredSSP sequence over a framed stream already upgraded to
// TLS, and carry the authentication provider's network requests through the caller's client.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tessel/async/framed.hpp"
#include "tessel/auth/credssp.hpp"
#include "tessel/connector/connection.hpp"
#include "tessel/connector/credssp.hpp"
#include "tessel/connector/server_name.hpp"

namespace tessel::async {

using auth::NetworkProtocol;
using auth::NetworkRequest;
using connector::KerberosConfig;

// Carries the provider's network requests (Kerberos KDC traffic) and returns the replies.
class NetworkClient {
 public:
  virtual ~NetworkClient() = default;
  virtual asio::awaitable<connector::ConnectorResult<std::vector<std::uint8_t>>> send(
      const NetworkRequest& request) = 0;
};

// Runs the provider's generator to completion, sending every network request it yields.
asio::awaitable<connector::ConnectorResult<auth::ProcessResult>> resolve_generator(auth::CredsspGenerator generator,
                                                                                   NetworkClient& network_client);

// Moves TSRequests between the sequence and the stream until the sequence is finished.
asio::awaitable<connector::ConnectorResult<void>> perform_credssp(Framed& framed, NetworkClient& network_client,
                                                                  core::WriteBuf& output,
                                                                  connector::CredsspSequence sequence,
                                                                  auth::TsRequest first_request);

// Runs the CredSSP exchange of a connector in its CredSSP phase and marks the phase done.
// Calling it in any other phase is a programming error and aborts.
asio::awaitable<connector::ConnectorResult<void>> perform_credssp_step(
    Framed& framed, connector::ClientConnector& connector, core::WriteBuf& output, connector::ServerName server_name,
    std::vector<std::uint8_t> server_public_key, NetworkClient& network_client, std::optional<KerberosConfig> kerberos);

}  // namespace tessel::async
