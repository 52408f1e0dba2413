// Opening a packet transport on a TLS connection to the gateway.
//
// The client sends RDG_OUT_DATA asking for a WebSocket upgrade (after authentication rounds, see
// rdg_request.hpp). The gateway's answer chooses the transport: 101, the same connection carries
// WebSocket messages; 200, the response body is the gateway's packet stream (after a 10-byte seed)
// and a second connection carries the client's packets in an RDG_IN_DATA request; anything else
// fails. Beast parses the HTTP on the caller's stream: no task of its own owns the connection,
// so the bytes Beast read beyond a response stay in hand and go on to the transport.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tessel/mstsgu/error.hpp"
#include "tessel/mstsgu/http_auth/http_auth.hpp"
#include "tessel/mstsgu/http_auth/rdg_request.hpp"
#include "tessel/mstsgu/packet_io/gateway_io.hpp"
#include "tessel/mstsgu/packet_io/out_body.hpp"
#include "tessel/mstsgu/packet_io/packet_io.hpp"

namespace tessel::mstsgu {

// The first bytes of the RDG_OUT_DATA body on the dual HTTP transport, which are not packets.
inline constexpr std::size_t kOutSeedSize = 10;

// A TLS connection to the gateway and what its authentication binds to.
struct GatewayConnection {
  GatewayIo io;
  // RFC 5929 tls-server-end-point data of the certificate this connection's TLS saw.
  std::optional<std::vector<std::uint8_t>> channel_bindings;
  // The local address of the connection's TCP socket (to the gateway, or to the proxy).
  boost::asio::ip::tcp::endpoint local_address;
};

// Opens the second connection of a dual HTTP transport.
using SecondConnectionOpener = std::function<boost::asio::awaitable<GwResult<GatewayConnection>>()>;

// Makes the authentication provider of one connection from its channel bindings.
using AuthProviderMaker =
    std::function<std::shared_ptr<AuthProvider>(const std::optional<std::vector<std::uint8_t>>& channel_bindings)>;

// What every request of one transport shares.
struct TransportRequest {
  // The Host value: the gateway host, without port.
  std::string host;
  // Rdg-Connection-Id of both connections' requests.
  std::string connection_id;
  GatewayCredentials credentials;
  // "HTTP/" + host, for Negotiate.
  std::optional<std::string> target_name;
  GatewayTrust trust = GatewayTrust::Verified;
  AuthProviderMaker make_provider;
  // One jar for both connections: cookies set on RDG_OUT_DATA ride on RDG_IN_DATA.
  std::shared_ptr<GatewayCookies> cookies = std::make_shared<GatewayCookies>();
  RdgTimeLimits limits;
};

struct OpenedTransport {
  PacketIo io;
  // The RDG_OUT_DATA rounds ended with SSPI_NTLM: the tunnel handshake offers extended
  // authentication.
  bool extended_auth = false;
  // The local address of the first connection's TCP socket: the client's address as the RDP
  // server is told it.
  boost::asio::ip::tcp::endpoint local_address;
};

// RDG_OUT_DATA on `first`, then the transport the answer chooses. 101: WebSocket over the same
// connection, the bytes read beyond the 101 replayed first. 200: the seed is skipped however the
// body's chunks split it, `open_second` opens the second connection (only then), and
// `open_in_channel` follows.
// Errors: those of `authenticated_rdg_request`; Custom "read rdg out seed" (cause: the body read
// error); Custom "drain rdg out response body" / Decode "http response body too large" for a body
// that cannot be read away; HttpStatus "rdg out data" for a status other than 101 and 200; the
// errors of `open_second` and of `open_in_channel`.
boost::asio::awaitable<GwResult<OpenedTransport>> open_transport_with_out_stream(GatewayConnection first,
                                                                                 TransportRequest request,
                                                                                 SecondConnectionOpener open_second);

// The OUT side of a dual HTTP transport, as the RDG_OUT_DATA step leaves it: its body read up to
// the end of the seed.
struct DualHttpOut {
  std::unique_ptr<detail::OutBody> body;
};

// RDG_IN_DATA on `second`: the authentication rounds (SSPI_NTLM as the RDG_OUT_DATA rounds
// ended), then the data request with a chunked body fed by `send_bytes`, without Authorization.
// Errors: those of `authenticated_rdg_request`; HttpStatus "rdg in data" for a status other than
// 200 (no data request is sent then); Custom "drain rdg in response body" / "drain rdg in
// authentication body" and Decode "http response body too large" for a body that cannot be read
// away; Custom "build rdg request".
boost::asio::awaitable<GwResult<PacketIo>> open_in_channel(GatewayConnection second, const TransportRequest& request,
                                                           bool extended_auth, DualHttpOut out);

}  // namespace tessel::mstsgu
