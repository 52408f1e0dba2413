/*
 * Takes a plain framed stream to an established VM console session, each step using what the one
 * before produced. After the blob is written, the stream is unwrapped for TLS and framed again,
 * and the key from the server's certificate serves both the console front and the finalization.
 * The first step to fail ends the attempt with its error.
 */
#include "tessel/client/rdp/vmconnect_path.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tessel/client/rdp/security_upgrade.hpp"
#include "tessel/netio/http_client.hpp"
#include "tessel/tls/tls.hpp"
#include "tessel/vmconnect/vmconnect.hpp"

namespace tessel::client {

using connector::ConnectorErrorExt;

asio::awaitable<ConnectorResult<EstablishedConnection>> vmconnect_handshake_and_finalize(
    async::Framed framed, connector::ClientConnector connector, const Config& config,
    std::chrono::steady_clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  // Both settings are checked before anything is written, as the blob dereferences them.
  if (!config.vmconnect_vm_id) co_return std::unexpected(ConnectorErrorExt::general("vmconnect path requires a VM ID"));
  if (!config.vmconnect_mode)
    co_return std::unexpected(ConnectorErrorExt::general("vmconnect path requires a console mode"));

  // An absolute time point, so time spent before this call counts too. It bounds only the blob
  // write; the later steps here do not consult it.
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  // Whichever finishes first cancels the other: index 0 is the writer, index 1 the timer. A write
  // that fails also finishes as index 0, so its result still needs the check below.
  auto written =
      co_await (vmconnect::send_preconnection_blob(framed, *config.vmconnect_vm_id, *config.vmconnect_mode) ||
                timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (written.index() == 1)
    co_return std::unexpected(ConnectorErrorExt::general("timed out writing preconnection blob"));
  if (!std::get<0>(written)) co_return std::unexpected(std::move(std::get<0>(written)).error());

  spdlog::debug("TLS upgrade target=tessel_client::rdp");
  std::pair<async::AnyStream, std::vector<std::uint8_t>> parts = std::move(framed).into_parts();
  async::IoResult<tls::TlsUpgrade> upgraded =
      co_await tls::upgrade_with_certificate_validation(std::move(parts.first), config.destination.name, true);
  if (!upgraded) co_return std::unexpected(ConnectorErrorExt::custom("TLS upgrade", std::move(upgraded).error()));
  // Passed by reference to connect_front and moved only into connect_finalize, its last use.
  ConnectorResult<std::vector<std::uint8_t>> key = server_public_key(upgraded->server_certificate);
  if (!key) co_return std::unexpected(std::move(key).error());
  async::Framed secured(std::move(upgraded->stream), parts.second);

  netio::HttpNetworkClient network;
  // The connector and stream are lent here, then the same connector is moved into connect_finalize
  // along with the value this returns.
  ConnectorResult<async::Upgraded> front = co_await vmconnect::connect_front(
      secured, connector, network, config.destination.server_name(), *key, config.kerberos);
  if (!front) co_return std::unexpected(std::move(front).error());
  ConnectorResult<connector::ConnectionResult> result =
      co_await async::connect_finalize(*front, std::move(connector), secured, network, config.destination.server_name(),
                                       std::move(*key), config.kerberos);
  if (!result) co_return std::unexpected(std::move(result).error());
  // The UdpTunnel stays empty because this path starts no UDP transport.
  co_return EstablishedConnection{std::move(*result), framed_for_session(std::move(secured)), UdpTunnel{}};
}

}  // namespace tessel::client
