/*
 * Joins address parsing, the proxy choice, TCP and TLS into one coroutine that ends in an open
 * transport. Both connections of a transport are made by the same helper, the second through a
 * closure handed on with the request. The first step that fails ends the run with its own error,
 * and the coroutine's locals release what was opened.
 */
#include "tessel/mstsgu/packet_io/transport_factory.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "tessel/mstsgu/http_auth/provider.hpp"

namespace tessel::mstsgu {
namespace {

namespace asio = boost::asio;

// TCP (through the proxy when one is chosen) and TLS to the gateway.
asio::awaitable<GwResult<GatewayConnection>> connect_once(GatewayEndpoint endpoint, std::optional<ProxyConfig> proxy,
                                                          std::string configured_address,
                                                          GatewayTransportSettings settings) {
  auto tcp = co_await open_gateway_tcp(endpoint, std::move(proxy), settings.connect_limits);
  if (!tcp) co_return std::unexpected(std::move(tcp).error());
  auto tls =
      co_await upgrade_gateway_tls_with_certificate(std::move(tcp->io), endpoint.host, std::move(configured_address),
                                                    settings.accept_any, settings.callback, settings.connect_limits);
  if (!tls) co_return std::unexpected(std::move(tls).error());
  // The bindings come from the certificate of this very connection. Only `io` was moved out of
  // `tcp`, so its local address can still be read.
  co_return GatewayConnection{std::move(tls->stream), tls_server_end_point(tls->server_certificate.native_handle()),
                              tcp->local_address};
}

}  // namespace

std::string new_connection_id() {
  // A generator per call: it seeds itself from the system's random source.
  boost::uuids::random_generator generate;
  return "{" + boost::uuids::to_string(generate()) + "}";
}

TransportFactory network_transport_factory(GwConnectTarget target, GatewayTransportSettings settings) {
  // The closure keeps its own copies and passes them by value, so each run has its own and a
  // running coroutine does not depend on the factory's lifetime.
  return [target = std::move(target), settings = std::move(settings)]() {
    return open_gateway_transport(target, settings);
  };
}

asio::awaitable<GwResult<OpenedTransport>> open_gateway_transport(GwConnectTarget target,
                                                                  GatewayTransportSettings settings) {
  auto endpoint = parse_gateway_endpoint(target.gw_endpoint);
  if (!endpoint) co_return std::unexpected(std::move(endpoint).error());
  // Two layers: the outer one holds the error, the inner optional is empty when no proxy is
  // chosen.
  auto proxy = proxy_from_environment(*endpoint);
  if (!proxy) co_return std::unexpected(std::move(proxy).error());

  // Copies, not moves: the closure for the second connection needs the same values again.
  auto first = co_await connect_once(*endpoint, *proxy, target.gw_endpoint, settings);
  if (!first) co_return std::unexpected(std::move(first).error());

  TransportRequest request;
  request.host = endpoint->host;
  request.connection_id = new_connection_id();
  request.credentials = target.credentials();
  request.target_name = "HTTP/" + endpoint->host;
  // A callback outweighs `accept_any` here: with both set, the trust is still Verified.
  request.trust = settings.accept_any && !settings.callback ? GatewayTrust::AcceptAny : GatewayTrust::Verified;
  // A maker instead of a provider, because each connection has its own bindings.
  request.make_provider = [kdc_url = settings.kdc_url](const std::optional<std::vector<std::uint8_t>>& bindings) {
    return make_auth_provider(ProviderSettings{bindings, kdc_url});
  };
  request.limits = settings.rdg_limits;

  // The second connection keeps this run's proxy decision.
  SecondConnectionOpener open_second = [endpoint = *endpoint, proxy = *proxy, address = target.gw_endpoint,
                                        settings]() { return connect_once(endpoint, proxy, address, settings); };
  co_return co_await open_transport_with_out_stream(std::move(*first), std::move(request), std::move(open_second));
}

}  // namespace tessel::mstsgu
