/*
 * Takes an open stream through the X.224 negotiation, the optional TLS upgrade and the rest of the
 * connection sequence. security_upgrade_and_finalize drives it: the TLS configuration is built on
 * another thread while connect_begin runs, is collected for the handshake, and the server's public
 * key then goes to the finalizing step. When a UDP server address is given, multitransport
 * requests arriving during that step are answered by answer_multitransport_request, which keeps
 * its state in the UdpTunnel returned with the connection. The helpers for addresses and session
 * framing also serve the proxy path.
 */
#include "tessel/client/rdp/security_upgrade.hpp"

#include <spdlog/spdlog.h>

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "tessel/async/frame_reader.hpp"
#include "tessel/netio/http_client.hpp"
#include "tessel/tls/tls.hpp"

namespace tessel::client {

using connector::ConnectorErrorExt;

asio::awaitable<async::MultitransportAnswer> answer_multitransport_request(UdpTunnel& tunnel,
                                                                           const pdu::MultitransportRequestPdu& request,
                                                                           bool soft_sync,
                                                                           const UdpBootstrap& bootstrap) {
  const auto protocol = static_cast<std::uint16_t>(request.requested_protocol);
  if (tunnel.attempted(protocol)) co_return async::kHresultAbort;
  // Recorded before the Soft-Sync check and before the bootstrap, so each protocol gets one
  // attempt per connection: a request declined below uses it up, and a repeat is aborted at the
  // top.
  tunnel.attempted_protocols.push_back(protocol);
  if (!soft_sync) {
    spdlog::warn(
        "Rejecting multitransport request without Soft-Sync target=tessel_client::rdp request_id={} "
        "requested_protocol={}",
        request.request_id, protocol);
    co_return async::kHresultAbort;
  }
  // The settings are present only when the caller supplied a UDP server address.
  if (!tunnel.bootstrap) co_return async::kHresultAbort;
  ConnectorResult<std::unique_ptr<UdpTransport>> transport = co_await bootstrap(*tunnel.bootstrap, request);
  if (!transport) {
    spdlog::warn("Reliable UDP bootstrap failed; continuing with TCP target=tessel_client::rdp error={}",
                 tessel::error::report(transport.error()));
    co_return async::kHresultAbort;
  }
  // Destroys any earlier transport before the new one is stored, so the tunnel does not hold the
  // new one while the old is being torn down.
  tunnel.transport.reset();
  tunnel.transport = std::move(*transport);
  // An empty answer means the request is accepted; a value is the HRESULT of a refusal.
  co_return std::nullopt;
}

ConnectorResult<std::vector<std::uint8_t>> server_public_key(const tls::Certificate& certificate) {
  auto key = tls::subject_public_key(certificate.der());
  if (!key)
    return std::unexpected(
        ConnectorErrorExt::general("unable to extract tls server public key").with_source(std::move(key).error()));
  return std::move(*key);
}

connector::SocketAddress socket_address(const asio::ip::tcp::endpoint& endpoint) {
  const asio::ip::address address = endpoint.address();
  // An IPv4-mapped IPv6 address is not v4 to asio, so it is passed on in its 16-byte form.
  if (address.is_v4()) return connector::SocketAddress::v4(address.to_v4().to_bytes(), endpoint.port());
  return connector::SocketAddress::v6(address.to_v6().to_bytes(), endpoint.port());
}

async::Framed framed_for_session(async::Framed framed) {
  // The bytes already read are split off and given to the new Framed, because the frame reader
  // sees only what the stream delivers from now on. Dropping them would lose the start of the next
  // PDU.
  std::pair<async::AnyStream, std::vector<std::uint8_t>> parts = std::move(framed).into_parts();
  return async::Framed(async::start_frame_reader(std::move(parts.first)), parts.second);
}

namespace {

// Copies the destination and the certificate settings, so that the UDP transport is held to the
// same certificate policy as the TLS connection.
UdpBootstrapConfig bootstrap_settings(const Config& config, connector::SocketAddress server_addr) {
  return UdpBootstrapConfig{config.destination.name, config.destination.to_string(),
                            config.certificate_validation_callback, config.dangerous_certificate_policy, server_addr};
}

// The TLS configuration of the upgrade, with the certificate store it loads: strict validation
// (decided by the callback when there is one) or none under the dangerous policy.
async::IoResult<tls::TlsClientConfig> tls_config_for(bool dangerous, const std::string& server_name,
                                                     const std::string& endpoint,
                                                     const tls::SharedCertificateValidationCallback& callback) {
  // A callback takes precedence over the dangerous flag: with both set, validation stays strict
  // and the callback decides. It is given the endpoint string, whereas the branch below uses the
  // bare server name.
  if (callback) return tls::tls_client_config(false, endpoint, callback);
  return tls::tls_client_config(dangerous, server_name, nullptr);
}

// Builds the TLS configuration on a thread of its own while the Connection Request goes out and the
// server thinks about its answer. On the connection's own thread it would stand between that answer
// and the handshake whenever the server answers sooner than the configuration is made: the first
// connection of a process loads the certificate store and OpenSSL's algorithms, several
// milliseconds. Where no thread can be had, it is made at once. The future's destructor waits for
// the thread, which only builds a configuration.
std::future<async::IoResult<tls::TlsClientConfig>> prepare_tls_config(const Config& config) {
  // Everything is captured by value, so the thread holds no reference to the caller's
  // configuration.
  auto build = [dangerous = config.dangerous_certificate_policy, name = config.destination.name,
                endpoint = config.destination.to_string(), callback = config.certificate_validation_callback] {
    return tls_config_for(dangerous, name, endpoint, callback);
  };
  try {
    return std::async(std::launch::async, build);
  } catch (const std::system_error&) {
    // A promise that is already fulfilled gives the caller the same kind of future, so its get()
    // needs no second case.
    std::promise<async::IoResult<tls::TlsClientConfig>> now;
    now.set_value(build());
    return now.get_future();
  }
}

}  // namespace

asio::awaitable<ConnectorResult<EstablishedConnection>> security_upgrade_and_finalize(
    async::Framed framed, connector::ClientConnector connector, const Config& config,
    std::optional<connector::SocketAddress> udp_server_addr, UdpBootstrap bootstrap) {
  const connector::Config& settings = config.connector;
  // True only when standard RDP security is the sole offer. With standard security and CredSSP
  // enabled but TLS disabled it is false, and the TLS path is taken.
  const bool plain = settings.enable_standard_rdp_security && !settings.enable_tls && !settings.enable_credssp;
  std::future<async::IoResult<tls::TlsClientConfig>> prepared;
  // Started before connect_begin so that both run at the same time. On the plain path the future
  // stays empty and must not be read.
  if (!plain) prepared = prepare_tls_config(config);
  ConnectorResult<async::UpgradeRequired> begun = co_await async::connect_begin(framed, connector);
  if (!begun) co_return std::unexpected(std::move(begun).error());

  netio::HttpNetworkClient network;
  if (plain) {
    spdlog::debug("Skipping TLS upgrade (standard RDP security / plain transport) target=tessel_client::rdp");
    // No handshake takes place here; the token only lets the sequence go on past the point where
    // an upgrade would happen.
    async::Upgraded token = async::mark_as_upgraded(*std::move(begun), connector);
    // The stream and what it read ahead stay together: the sequence goes on over the same bytes.
    async::Framed plain = std::move(framed);
    // Here plain is the stream, hiding the flag of the same name. The key argument is empty
    // because without TLS there is no server certificate to take one from.
    ConnectorResult<connector::ConnectionResult> result = co_await async::connect_finalize(
        token, std::move(connector), plain, network, config.destination.server_name(), {}, config.kerberos);
    if (!result) co_return std::unexpected(std::move(result).error());
    co_return EstablishedConnection{std::move(*result), std::move(plain), UdpTunnel{}};
  }

  spdlog::debug("TLS upgrade target=tessel_client::rdp");
  // g++ 12 mishandles structured bindings and co_await inside ?: in coroutines: plain forms here.
  std::pair<async::AnyStream, std::vector<std::uint8_t>> parts = std::move(framed).into_parts();
  // Blocks this thread if the configuration is not finished yet. get() may be called only once,
  // and only here, where the plain case has already returned.
  async::IoResult<tls::TlsClientConfig> tls_config = prepared.get();
  if (!tls_config)
    co_return std::unexpected(ConnectorErrorExt::custom(
        "TLS upgrade", async::as_server_close(std::move(tls_config).error(), "the TLS handshake")));
  async::IoResult<tls::TlsUpgrade> upgraded =
      co_await tls::upgrade(std::move(parts.first), config.destination.name, *tls_config);
  if (!upgraded)
    co_return std::unexpected(ConnectorErrorExt::custom(
        "TLS upgrade", async::as_server_close(std::move(upgraded).error(), "the TLS handshake")));
  // The token is made only after the handshake has succeeded, so a failed upgrade cannot reach the
  // finalizing step.
  async::Upgraded token = async::mark_as_upgraded(*std::move(begun), connector);
  async::Framed secured(std::move(upgraded->stream), parts.second);
  ConnectorResult<std::vector<std::uint8_t>> key = server_public_key(upgraded->server_certificate);
  if (!key) co_return std::unexpected(std::move(key).error());

  UdpTunnel tunnel;
  ConnectorResult<connector::ConnectionResult> result;
  if (!udp_server_addr) {
    result = co_await async::connect_finalize(token, std::move(connector), secured, network,
                                              config.destination.server_name(), std::move(*key), config.kerberos);
  } else {
    tunnel.bootstrap = bootstrap_settings(config, *udp_server_addr);
    // The handler refers to tunnel and bootstrap, which live in this coroutine's frame. That holds
    // because the sequence using the handler is awaited here, and tunnel is moved out only after
    // it has ended.
    async::MultitransportHandler handler =
        [&tunnel, &bootstrap](pdu::MultitransportRequestPdu request,
                              bool soft_sync) -> asio::awaitable<ConnectorResult<async::MultitransportAnswer>> {
      co_return co_await answer_multitransport_request(tunnel, request, soft_sync, bootstrap);
    };
    result = co_await async::connect_finalize_with_multitransport(token, std::move(connector), secured, network,
                                                                  config.destination.server_name(), std::move(*key),
                                                                  config.kerberos, std::move(handler));
  }
  if (!result) co_return std::unexpected(std::move(result).error());
  // The tunnel goes along even when no transport was brought up: it then carries no transport, and
  // the session stays on TCP.
  co_return EstablishedConnection{std::move(*result), framed_for_session(std::move(secured)), std::move(tunnel)};
}

}  // namespace tessel::client
