// The RDStillway connect path: a WebSocket to the proxy, one request (the destination, the proxy
// token and the connector's X.224 Connection Request, or a VM console blob) and one answer (the
// server's Connection Confirm and certificate chain), then the rest of the connection sequence
// over the WebSocket. The client does no TLS of its own on the RDP stream: the proxy has done it,
// and CredSSP binds to the public key of the chain's first certificate.
//
// wss is checked like any TLS connection of the client: the system roots, the URL's host as
// server name and SNI. ws is used only when the URL says so, with a warning, since the token then
// travels unencrypted.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "tessel/async/connector.hpp"
#include "tessel/client/config.hpp"
#include "tessel/client/connection.hpp"
#include "tessel/client/connector_builder.hpp"
#include "tessel/pdu/pdu.hpp"
#include "tessel/rdstillway/rdstillway.hpp"

namespace tessel::client {

namespace asio = boost::asio;
using connector::ConnectorResult;

// The largest answer the client buffers; a proxy's answer is a few kilobytes of certificates.
inline constexpr std::size_t kMaxRdstillwayResponse = 1024 * 1024;

// Frames the proxy's answer: its length from the outer header and the version element. An answer
// that cannot be an RDStillway PDU, or one longer than kMaxRdstillwayResponse, is a decode error
// (context "RDStillwayHint", Other "detection failed" or "response too large") before anything
// is buffered for it.
class RDStillwayHint final : public pdu::PduHint {
 public:
  std::string debug() const override { return "RDStillwayHint"; }
  core::DecodeResult<std::optional<pdu::HintMatch>> find_size(core::Bytes bytes) const override;
};

// Steps the new connector (it must be in ConnectionInitiationSendRequest, else General "invalid
// connector state (send request)") into `output` for its X.224 Connection Request and builds the
// request around it. Errors: the connector's step, unchanged; Custom "new RDStillway request"
// with the encoder's error as cause.
ConnectorResult<rdstillway::RDStillwayPdu> build_ordinary_rdstillway_request(connector::ClientConnector& connector,
                                                                             core::WriteBuf& output,
                                                                             std::string destination,
                                                                             const auth::SecretString& proxy_token);

// Connects through the proxy of `rdstillway` (its URL and token) and runs the connection sequence
// to its result, all within `time_limit`. Errors (ConnectorError; Custom ones carry the lower
// error as cause): General "host missing from the URL"; Custom "TCP connect", "set TCP_NODELAY",
// "get socket local address", "WS connect" (also for a scheme other than ws and wss, and a wss
// certificate that fails verification); "build VMConnect RDStillway request", "new RDStillway
// request", "encode RDStillway request", "couldn't write RDStillway request", "read RDStillway
// response" (the proxy closed early, or its answer cannot be framed), "decode RDStillway
// response", "invalid RDStillway PDU", General "received unexpected RDStillway type (request)",
// Custom "received RDStillway error" (the proxy's `RDStillwayErr` as cause), Negotiation "RDP
// negotiation failed" (the server's failure code), General "received RDStillway negotiation
// error", "response from RDStillway includes X.224 for a VMConnect request", "response from
// RDStillway is missing X.224 for an ordinary request", "server cert chain missing from
// rdstillway response", Custom "server cert decode", General "subject public key BIT STRING is
// not aligned", "invalid connector state (wait confirm)", "connection sequence timed out"; those
// of the connector builder, the connector, the VM console front and the sequence, unchanged.
asio::awaitable<ConnectorResult<EstablishedConnection>> connect_rdstillway_transport(
    const Config& config, const Transport::RDStillway& rdstillway, const RdpInputSender& input,
    CliprdrBackendFactory* cliprdr_factory, RdpdrBackendFactory* rdpdr_factory,
    const std::optional<pdu::ServerAutoReconnect>& auto_reconnect_cookie,
    std::chrono::steady_clock::duration time_limit = async::kDefaultConnectTimeLimit);

}  // namespace tessel::client
