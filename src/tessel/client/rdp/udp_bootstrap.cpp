/*
 * Turns a multitransport request into a running UDP transport that the session can use. The
 * runtime connects into a pending request, and the transport left there is moved into a
 * ReliableUdpTransport. That wrapper forwards payloads until shut_down releases the transport;
 * from then on recv yields nullopt and send a connection-closed error.
 */
#include "tessel/client/rdp/udp_bootstrap.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/ip/udp.hpp>

#include "tessel/client/rdp/security_upgrade.hpp"

namespace tessel::client {

namespace asio = boost::asio;
using connector::ConnectorErrorExt;
using connector::ConnectorResult;

namespace {

// The address variant holds the v4 bytes at index 0 and the v6 bytes at index 1, so is_v4 must
// decide which one is read.
rdpeudp_runtime::ServerAddress udp_address(const connector::SocketAddress& address) {
  if (address.is_v4()) return {asio::ip::address_v4(std::get<0>(address.address)), address.port};
  return {asio::ip::address_v6(std::get<1>(address.address)), address.port};
}

// Tests the flag before each wait, so a task that has already ended returns at once and a wake-up
// before the end just waits again.
template <class T>
asio::awaitable<void> ended(rdpeudp_runtime::TaskState<T>& task) {
  while (!task.ended()) co_await task.ended_bell().wait();
}

}  // namespace

asio::awaitable<std::optional<std::vector<std::uint8_t>>> ReliableUdpTransport::recv() {
  if (!transport_) co_return std::nullopt;
  co_return co_await transport_->recv();
}

asio::awaitable<rdpeudp_runtime::UdpTransportResult<void>> ReliableUdpTransport::send(
    std::vector<std::uint8_t> payload) {
  if (!transport_) {
    co_return std::unexpected(rdpeudp_runtime::UdpTransportErrorExt::driver(
        "send", rdpeudp_runtime::DriverErrorExt::connection_closed("send")));
  }
  co_return co_await transport_->send(std::move(payload));
}

asio::awaitable<void> ReliableUdpTransport::shut_down() {
  if (!transport_) co_return;
  // Taken before the reset, because the waits below still need the task states once the transport
  // is gone.
  const rdpeudp_runtime::UdpTransport::Watch watch = transport_->watch();
  // Releasing the transport stops its three tasks; the socket closes with the driver.
  transport_.reset();
  // All three must end before this returns, so the order of the waits does not matter.
  co_await ended(*watch.driver);
  co_await ended(*watch.data_loop);
  co_await ended(*watch.write_pump);
}

asio::awaitable<ConnectorResult<std::unique_ptr<UdpTransport>>> bootstrap_udp_transport_within(
    UdpBootstrapConfig settings, pdu::MultitransportRequestPdu request, rdpeudp_runtime::PhaseLimits limits) {
  const rdpeudp_runtime::MultitransportBootstrap bootstrap{
      std::move(settings.server_name),
      rdpeudp_runtime::UdpTlsConfig{std::move(settings.endpoint), std::move(settings.certificate_callback),
                                    settings.dangerous},
      udp_address(settings.server_addr), limits};
  // An output of connect as well as its input: the result only tells success or failure, while the
  // transport arrives in `pending.transport`.
  rdpeudp_runtime::PendingMultitransportRequest pending = rdpeudp_runtime::PendingMultitransportRequest::from(request);
  rdpeudp_runtime::UdpTransportResult<void> connected = co_await bootstrap.connect(pending);
  if (!connected) {
    // Logged first, since the return below moves the error into the connector error as its cause.
    spdlog::warn("UDP multitransport bootstrap failed target=tessel_client::rdp failure={}",
                 connected.error().kind().label());
    co_return std::unexpected(ConnectorErrorExt::custom("UDP multitransport bootstrap", std::move(connected).error()));
  }
  // Keeps a null transport out of the wrapper, whose transport() dereferences it unchecked.
  if (!pending.transport)
    co_return std::unexpected(ConnectorErrorExt::general("successful UDP bootstrap did not produce a transport"));
  co_return std::make_unique<ReliableUdpTransport>(std::move(pending.transport));
}

// Runs with default-constructed phase limits.
asio::awaitable<ConnectorResult<std::unique_ptr<UdpTransport>>> bootstrap_udp_transport(
    UdpBootstrapConfig settings, pdu::MultitransportRequestPdu request) {
  co_return co_await bootstrap_udp_transport_within(std::move(settings), request, rdpeudp_runtime::PhaseLimits{});
}

}  // namespace tessel::client
