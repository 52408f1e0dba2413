// The console of a virtual machine behind a Hyper-V host, reached in place of the security
// upgrade: the preconnection blob naming the VM (plain, before anything else), TLS accepting any
// certificate (CredSSP, which the console requires, binds the server's key), CredSSP before the
// X.224 exchange, then the rest of the sequence with multitransport declined.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "tessel/async/framed.hpp"
#include "tessel/client/config.hpp"
#include "tessel/client/connection.hpp"
#include "tessel/connector/connection.hpp"

namespace tessel::client {

// `framed` and `connector` are consumed. Errors: General "vmconnect path requires a VM ID",
// "vmconnect path requires a console mode", "timed out writing preconnection blob" (the blob not
// written by `deadline`), "unable to extract tls server public key"; Custom "TLS upgrade" (the
// TLS layer's I/O error as cause); the blob writer's, the console front's and the sequence's
// errors unchanged.
boost::asio::awaitable<connector::ConnectorResult<EstablishedConnection>> vmconnect_handshake_and_finalize(
    async::Framed framed, connector::ClientConnector connector, const Config& config,
    std::chrono::steady_clock::time_point deadline);

}  // namespace tessel::client
