#include "tessel/async/credssp.hpp"

namespace tessel::async {

asio::awaitable<connector::ConnectorResult<void>> perform_credssp_step(Framed&, connector::ClientConnector&,
                                                                       core::WriteBuf&, connector::ServerName,
                                                                       std::vector<std::uint8_t>, NetworkClient&,
                                                                       std::optional<KerberosConfig>) {
  co_return std::unexpected(connector::ConnectorErrorExt::general(
      "the server requires network level authentication (CredSSP), which this client does not support yet"));
}

}  // namespace tessel::async
