// The direct connect paths: a TCP connection straight to the destination, and the direct-first
// path that falls back to the remote desktop gateway when the direct attempt fails.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <optional>

#include "tessel/async/connector.hpp"
#include "tessel/client/cancel.hpp"
#include "tessel/client/config.hpp"
#include "tessel/client/connection.hpp"
#include "tessel/client/connector_builder.hpp"
#include "tessel/client/rdp/security_upgrade.hpp"
#include "tessel/client/signal.hpp"

namespace tessel::client {

// The time a console host is given to take the preconnection blob, from the TCP connection on.
inline constexpr std::chrono::seconds kPreconnectionBlobDeadline{10};

// Adjusts a freshly built connector before the sequence starts (tests use it to leave a channel
// out). Empty: the connector as built.
using ConnectorHook = std::function<void(connector::ClientConnector&)>;

// Opens TCP to the destination (port 3389 when it names none), Nagle off, builds the connector
// and runs the security upgrade and the sequence, or the console handshake when a VM is
// configured. The peer address is offered for reliable UDP only when the configuration turns UDP
// multitransport on, standard RDP security off and names no VM. The whole attempt runs within
// `time_limit`. Errors: Custom "TCP connect" (the I/O error as cause; "could not resolve to any
// address" when the name resolves to nothing), "get socket local address", "get socket peer
// address", "connection sequence timed out"; those of the connector builder and of the next
// stage, unchanged.
asio::awaitable<ConnectorResult<EstablishedConnection>> connect_direct(
    const Config& config, const RdpInputSender& input, CliprdrBackendFactory* cliprdr_factory,
    RdpdrBackendFactory* rdpdr_factory, const std::optional<pdu::ServerAutoReconnect>& auto_reconnect_cookie,
    std::chrono::steady_clock::duration time_limit = async::kDefaultConnectTimeLimit,
    UdpBootstrap bootstrap = bootstrap_udp_transport, ConnectorHook adjust_connector = {});

// The gateway path's shape, as the direct-first path calls it.
using GatewayConnect = std::function<asio::awaitable<ConnectorResult<EstablishedConnection>>(
    const Config& config, const Transport::Gateway& gateway, const RdpInputSender& input,
    CliprdrBackendFactory* cliprdr_factory, RdpdrBackendFactory* rdpdr_factory,
    const std::optional<pdu::ServerAutoReconnect>& auto_reconnect_cookie)>;

// What the gateway path's callers may change; the defaults are the product's.
struct GatewayPathOptions {
  // The whole attempt: gateway connection, tunnel, security upgrade and sequence inside it.
  std::chrono::steady_clock::duration time_limit = async::kDefaultConnectTimeLimit;
  ConnectorHook adjust_connector = {};
};

// The gateway path: a tunnel through the gateway to the destination (port 3389 when it names none),
// the gateway's redirection flags applied to the channel factories (gateway_policy.hpp), the
// connector built with the gateway connection's local address and no UDP offer, then the security
// upgrade and the sequence through the tunnel (multitransport requests declined), or the console
// handshake when a VM is configured. The whole attempt runs within the time limit.
// Errors: Custom "GW connect" (cause: the gateway error, whichever step of the gateway client
// failed); "connection sequence timed out"; those of the connector builder and of the next
// stage, unchanged.
asio::awaitable<ConnectorResult<EstablishedConnection>> connect_gateway(
    const Config& config, const Transport::Gateway& gateway, const RdpInputSender& input,
    CliprdrBackendFactory* cliprdr_factory, RdpdrBackendFactory* rdpdr_factory,
    const std::optional<pdu::ServerAutoReconnect>& auto_reconnect_cookie);
asio::awaitable<ConnectorResult<EstablishedConnection>> connect_gateway_with(
    const Config& config, const Transport::Gateway& gateway, const RdpInputSender& input,
    CliprdrBackendFactory* cliprdr_factory, RdpdrBackendFactory* rdpdr_factory,
    const std::optional<pdu::ServerAutoReconnect>& auto_reconnect_cookie, GatewayPathOptions options);

// `connect_direct`, and after its failure (logged at info level, "Direct connection failed;
// falling back to RD Gateway") `gateway_connect`, each raced against `close`. A close stops it
// with Cancelled and no gateway attempt follows; a gateway failure is reported with the gateway's
// error alone.
asio::awaitable<std::expected<ConnectorResult<EstablishedConnection>, Cancelled>> connect_preferring_direct(
    const Config& config, const Transport::Gateway& gateway, const RdpInputSender& input,
    CliprdrBackendFactory* cliprdr_factory, RdpdrBackendFactory* rdpdr_factory,
    const std::optional<pdu::ServerAutoReconnect>& auto_reconnect_cookie, SignalReceiver& close,
    GatewayConnect gateway_connect = connect_gateway);

}  // namespace tessel::client
