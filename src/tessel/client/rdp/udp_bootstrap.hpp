// The client's bootstrap of the reliable UDP transport for one multitransport request, and the
// transport it hands the session.
//
// The bootstrap passes the connection's own settings on unchanged: the destination host as TLS
// server name, the endpoint text the certificate callback receives, and the certificate policy the
// TCP connection was checked with (strict, strict with the validation callback, or accept-any).
// Every failure is logged as the warning "UDP multitransport bootstrap failed" with the failure's
// label in the field `failure`, and returned; whatever the attempt started is released by then.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "tessel/client/connection.hpp"
#include "tessel/connector/connector.hpp"
#include "tessel/pdu/rdp/multitransport.hpp"
#include "tessel/rdpeudp_runtime/transport.hpp"

namespace tessel::client {

// The running reliable UDP transport, as the connection keeps it; releasing it stops its tasks.
class ReliableUdpTransport final : public UdpTransport {
 public:
  explicit ReliableUdpTransport(std::unique_ptr<rdpeudp_runtime::UdpTransport> transport)
      : transport_(std::move(transport)) {}

  rdpeudp_runtime::UdpTransport& transport() { return *transport_; }

  boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> recv() override;
  boost::asio::awaitable<rdpeudp_runtime::UdpTransportResult<void>> send(std::vector<std::uint8_t> payload) override;
  boost::asio::awaitable<void> shut_down() override;

 private:
  std::unique_ptr<rdpeudp_runtime::UdpTransport> transport_;
};

// `bootstrap_udp_transport`: brings up the transport for `request` under the phase limits `limits` (10 s, 130 s and 10
// s unless a test shortens them); must run on the session's executor, which then runs the transport's tasks. Only
// reliable UDP (protocol 1) is tried: any other protocol fails before a socket is opened. Errors: Custom "UDP
// multitransport bootstrap" with the transport's error as cause; General "successful UDP bootstrap did not produce a
// transport".
boost::asio::awaitable<connector::ConnectorResult<std::unique_ptr<UdpTransport>>> bootstrap_udp_transport_within(
    UdpBootstrapConfig settings, pdu::MultitransportRequestPdu request, rdpeudp_runtime::PhaseLimits limits);

}  // namespace tessel::client
