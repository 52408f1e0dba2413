/*
 * Opens a session to the destination over TCP, through an RD Gateway tunnel, or over TCP first
 * with the gateway as fallback. Both routes do the same work in the same order: get a byte stream,
 * build a connector for it, let the optional hook adjust the connector, then hand both to the
 * console handshake if a VM ID is set or to the security upgrade otherwise. The public functions
 * wrap these unlimited coroutines in a time limit. Failures travel as `std::unexpected` values
 * labelled with the step that failed.
 */
#include "tessel/client/rdp/direct.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/ip/tcp.hpp>

#include "tessel/client/rdp/gateway_policy.hpp"
#include "tessel/client/rdp/vmconnect_path.hpp"
#include "tessel/mstsgu/gw_client.hpp"
#include "tessel/netio/tcp.hpp"

namespace tessel::client {

using asio::ip::tcp;
using connector::ConnectorErrorExt;

namespace {

asio::awaitable<ConnectorResult<EstablishedConnection>> connect_direct_unlimited(
    const Config& config, const RdpInputSender& input, CliprdrBackendFactory* cliprdr_factory,
    RdpdrBackendFactory* rdpdr_factory, const std::optional<pdu::ServerAutoReconnect>& auto_reconnect_cookie,
    UdpBootstrap bootstrap, const ConnectorHook& adjust_connector) {
  async::IoResult<tcp::socket> socket =
      co_await netio::connect_tcp(config.destination.name, config.destination.port.value_or(kDefaultRdpPort));
  if (!socket) co_return std::unexpected(ConnectorErrorExt::custom("TCP connect", std::move(socket).error()));
  // The blob deadline starts once TCP is connected, so a slow connect doesn't use it up. Only the
  // console branch reads it.
  const auto deadline = std::chrono::steady_clock::now() + kPreconnectionBlobDeadline;

  // The error-code overloads turn a socket that has already dropped into a returned error; the
  // plain ones would throw out of the coroutine.
  boost::system::error_code ec;
  const tcp::endpoint local = socket->local_endpoint(ec);
  if (ec)
    co_return std::unexpected(ConnectorErrorExt::custom("get socket local address", async::IoError::from_code(ec)));
  // Its presence is the single switch for UDP: it sets the connector's UDP flag and also gives the
  // upgrade its address, which keeps the two in step.
  std::optional<connector::SocketAddress> udp_server_addr;
  if (config.udp_multitransport && !config.connector.enable_standard_rdp_security && !config.vmconnect_vm_id) {
    // Taken from the connected socket instead of resolving the name again. If a name has two
    // addresses and TCP reached the second, UDP goes to the second too.
    const tcp::endpoint peer = socket->remote_endpoint(ec);
    if (ec)
      co_return std::unexpected(ConnectorErrorExt::custom("get socket peer address", async::IoError::from_code(ec)));
    udp_server_addr = socket_address(peer);
  }

  // Drives are allowed without conditions here, whereas the gateway route passes what its policy
  // decided in the same position.
  ConnectorResult<connector::ClientConnector> connector =
      build_connector(config, socket_address(local), input, cliprdr_factory, rdpdr_factory, true,
                      udp_server_addr.has_value(), auto_reconnect_cookie);
  if (!connector) co_return std::unexpected(std::move(connector).error());
  // The hook may be empty. It runs on the finished connector before the handshake starts, so its
  // changes apply from the first message.
  if (adjust_connector) adjust_connector(*connector);

  // The socket is moved away here, so both of its addresses must have been read by now.
  async::Framed framed(async::make_stream(std::move(*socket)));
  if (config.vmconnect_vm_id)
    co_return co_await vmconnect_handshake_and_finalize(std::move(framed), std::move(*connector), config, deadline);
  co_return co_await security_upgrade_and_finalize(std::move(framed), std::move(*connector), config, udp_server_addr,
                                                   std::move(bootstrap));
}

asio::awaitable<ConnectorResult<EstablishedConnection>> connect_gateway_unlimited(
    const Config& config, const Transport::Gateway& gateway, const RdpInputSender& input,
    CliprdrBackendFactory* cliprdr_factory, RdpdrBackendFactory* rdpdr_factory,
    const std::optional<pdu::ServerAutoReconnect>& auto_reconnect_cookie, const ConnectorHook& adjust_connector) {
  mstsgu::GwConnectTarget target;
  // Two hosts are involved: the gateway, with its own credentials, is the one contacted, and
  // `target.server` is the machine it is asked to reach.
  target.gw_endpoint = gateway.host;
  target.gw_user = gateway.username;
  target.gw_pass = gateway.password;
  target.server = config.destination.name;
  // A console VM's destination already carries its port (2179) from the configuration build.
  const std::uint16_t port = config.destination.port.value_or(kDefaultRdpPort);

  mstsgu::GatewayTransportSettings settings;
  // The gateway connection follows the same certificate policy and callback as the configuration
  // sets for the session.
  settings.accept_any = config.dangerous_certificate_policy;
  settings.callback = config.certificate_validation_callback;
  auto tunnel = co_await mstsgu::GwClient::connect_with_port_and_certificate_validation(
      std::move(target), config.connector.client_name, port, std::move(settings));
  if (!tunnel) co_return std::unexpected(ConnectorErrorExt::custom("GW connect", std::move(tunnel).error()));

  // The flags arrive with the opened tunnel, so this can't be decided earlier, and the connector
  // must be built from the result. Using the original factories below would bypass the gateway's
  // restrictions.
  const GatewayRedirection redirection =
      gateway_redirection_policy(tunnel->redir_flags, cliprdr_factory, rdpdr_factory);
  ConnectorResult<connector::ClientConnector> connector =
      build_connector(config, socket_address(tunnel->local_address), input, redirection.cliprdr_factory,
                      redirection.rdpdr_factory, redirection.drives_allowed, false, auto_reconnect_cookie);
  if (!connector) co_return std::unexpected(std::move(connector).error());
  if (adjust_connector) adjust_connector(*connector);

  // Moves the client out of `tunnel`; the flags and local address were needed before this.
  async::Framed framed(async::make_stream(std::move(tunnel->client)));
  if (config.vmconnect_vm_id) {
    // Started only after the tunnel is up, so the time spent on the gateway doesn't count against
    // the blob.
    const auto deadline = std::chrono::steady_clock::now() + kPreconnectionBlobDeadline;
    co_return co_await vmconnect_handshake_and_finalize(std::move(framed), std::move(*connector), config, deadline);
  }
  // Without a UDP server address every multitransport request is declined: the session stays on
  // the tunnel.
  co_return co_await security_upgrade_and_finalize(std::move(framed), std::move(*connector), config, std::nullopt);
}

}  // namespace

asio::awaitable<ConnectorResult<EstablishedConnection>> connect_direct(
    const Config& config, const RdpInputSender& input, CliprdrBackendFactory* cliprdr_factory,
    RdpdrBackendFactory* rdpdr_factory, const std::optional<pdu::ServerAutoReconnect>& auto_reconnect_cookie,
    std::chrono::steady_clock::duration time_limit, UdpBootstrap bootstrap, ConnectorHook adjust_connector) {
  // One limit covers everything from the TCP connect to the end of the sequence. The hook is
  // passed on by reference and stays valid because this frame holds it while awaiting.
  co_return co_await async::within_time_limit(
      connect_direct_unlimited(config, input, cliprdr_factory, rdpdr_factory, auto_reconnect_cookie,
                               std::move(bootstrap), adjust_connector),
      time_limit);
}

asio::awaitable<ConnectorResult<EstablishedConnection>> connect_gateway(
    const Config& config, const Transport::Gateway& gateway, const RdpInputSender& input,
    CliprdrBackendFactory* cliprdr_factory, RdpdrBackendFactory* rdpdr_factory,
    const std::optional<pdu::ServerAutoReconnect>& auto_reconnect_cookie) {
  co_return co_await connect_gateway_with(config, gateway, input, cliprdr_factory, rdpdr_factory, auto_reconnect_cookie,
                                          GatewayPathOptions{});
}

asio::awaitable<ConnectorResult<EstablishedConnection>> connect_gateway_with(
    const Config& config, const Transport::Gateway& gateway, const RdpInputSender& input,
    CliprdrBackendFactory* cliprdr_factory, RdpdrBackendFactory* rdpdr_factory,
    const std::optional<pdu::ServerAutoReconnect>& auto_reconnect_cookie, GatewayPathOptions options) {
  // `options` is owned by this frame, which keeps the hook alive for the inner coroutine that
  // refers to it.
  co_return co_await async::within_time_limit(
      connect_gateway_unlimited(config, gateway, input, cliprdr_factory, rdpdr_factory, auto_reconnect_cookie,
                                options.adjust_connector),
      options.time_limit);
}

// The outer error means `close` was signalled; the inner result says how the last attempt went.
// Callers must check the outer one first.
asio::awaitable<std::expected<ConnectorResult<EstablishedConnection>, Cancelled>> connect_preferring_direct(
    const Config& config, const Transport::Gateway& gateway, const RdpInputSender& input,
    CliprdrBackendFactory* cliprdr_factory, RdpdrBackendFactory* rdpdr_factory,
    const std::optional<pdu::ServerAutoReconnect>& auto_reconnect_cookie, SignalReceiver& close,
    GatewayConnect gateway_connect) {
  std::expected<ConnectorResult<EstablishedConnection>, Cancelled> direct = co_await cancelable_operation(
      close, connect_direct(config, input, cliprdr_factory, rdpdr_factory, auto_reconnect_cookie));
  // Returns when cancelled (no outer value) or connected (inner value present). Only an attempt
  // that ran and failed goes on, so a user's close never starts a gateway attempt.
  if (!direct || *direct) co_return direct;
  // Logged here because the direct error is lost afterwards: the caller receives only the
  // gateway's outcome.
  spdlog::info("Direct connection failed; falling back to RD Gateway target=tessel_client::rdp error={}",
               tessel::error::report(direct->error()));
  // Watches the same `close` receiver, so the user can stop the second attempt as well.
  auto through_gateway = co_await cancelable_operation(
      close, gateway_connect(config, gateway, input, cliprdr_factory, rdpdr_factory, auto_reconnect_cookie));
  co_return through_gateway;
}

}  // namespace tessel::client
