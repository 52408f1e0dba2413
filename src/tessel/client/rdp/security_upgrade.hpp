// From a freshly opened connection to a connected one: the X.224 negotiation, the security upgrade
// the connection sequence leaves to its caller (TLS under the configured certificate policy, or
// none for a configuration that offers standard RDP security alone), then CredSSP and the rest of
// the sequence, answering multitransport requests by trying the reliable UDP transport.
//
// The returned framed stream is what the active session reads: bytes that arrived with the last
// PDU of the sequence stay in it, and over TLS a reader task frames the stream so that a read may
// be abandoned without losing a record.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "tessel/async/connector.hpp"
#include "tessel/async/framed.hpp"
#include "tessel/client/config.hpp"
#include "tessel/client/connection.hpp"
#include "tessel/connector/connection.hpp"
#include "tessel/pdu/rdp/multitransport.hpp"
#include "tessel/tls/certificate.hpp"

namespace tessel::client {

namespace asio = boost::asio;
using connector::ConnectorResult;

// Brings up the reliable UDP transport for one multitransport request.
using UdpBootstrap = std::function<asio::awaitable<ConnectorResult<std::unique_ptr<UdpTransport>>>(
    UdpBootstrapConfig settings, pdu::MultitransportRequestPdu request)>;

// The client's bootstrap (udp_bootstrap.hpp) under the standard phase limits.
asio::awaitable<ConnectorResult<std::unique_ptr<UdpTransport>>> bootstrap_udp_transport(
    UdpBootstrapConfig settings, pdu::MultitransportRequestPdu request);

// The answer to one multitransport request; never fails. A protocol already tried on this
// connection is declined at once; otherwise it is recorded as tried, declined without Soft-Sync
// (warning "Rejecting multitransport request without Soft-Sync"), and else put to `bootstrap`:
// its transport replaces the tunnel's and the request is accepted, its failure is logged
// ("Reliable UDP bootstrap failed; continuing with TCP") and the request declined. Every decline
// is E_ABORT.
asio::awaitable<async::MultitransportAnswer> answer_multitransport_request(UdpTunnel& tunnel,
                                                                           const pdu::MultitransportRequestPdu& request,
                                                                           bool soft_sync,
                                                                           const UdpBootstrap& bootstrap);

// The key CredSSP binds: the octets of the certificate's subjectPublicKey. Fails (General,
// "unable to extract tls server public key") when the key is not a whole number of octets.
ConnectorResult<std::vector<std::uint8_t>> server_public_key(const tls::Certificate& certificate);

// A socket's address in the connector's form.
connector::SocketAddress socket_address(const asio::ip::tcp::endpoint& endpoint);

// The framed stream of an upgraded connection, handed to the active session: the same buffered
// bytes, the stream read through a frame reader.
async::Framed framed_for_session(async::Framed framed);

// Runs the sequence over `framed` (consumed, with whatever it buffered). With `udp_server_addr`
// (only over TLS) multitransport requests during the sequence go to `bootstrap`; without it they
// are declined. Errors: those of the negotiation and of the rest of the sequence, unchanged;
// "TLS upgrade" (Custom, the TLS layer's I/O error as cause); the public key's error above.
asio::awaitable<ConnectorResult<EstablishedConnection>> security_upgrade_and_finalize(
    async::Framed framed, connector::ClientConnector connector, const Config& config,
    std::optional<connector::SocketAddress> udp_server_addr, UdpBootstrap bootstrap = bootstrap_udp_transport);

}  // namespace tessel::client
