// Where every gateway transport comes from: one fixed sequence from the gateway's address to an
// open `PacketIo`, and a factory that runs it again whenever the tunnel needs a fresh transport
// (each reauthentication).
//
// `open_gateway_transport`: parse the address, choose the proxy (the environment is read anew),
// TCP (through the proxy), TLS, a fresh "{uuid}" connection id, the principal "HTTP/<host>" and an
// empty cookie jar, then `open_transport_with_out_stream`. The second connection of a dual HTTP
// transport repeats TCP and TLS with the first one's proxy decision. Nothing is retried; a failed
// run leaves no connection behind.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>

#include "tessel/mstsgu/connect_target.hpp"
#include "tessel/mstsgu/error.hpp"
#include "tessel/mstsgu/packet_io/gateway_tcp.hpp"
#include "tessel/mstsgu/packet_io/transport_open.hpp"
#include "tessel/tls/tls_verifier.hpp"

namespace tessel::mstsgu {

// How the gateway's connections are made, beside the target.
struct GatewayTransportSettings {
  // TLS: no validation of the gateway's certificate (refused together with `callback` by the
  // tunnel before anything opens).
  bool accept_any = false;
  // Strict validation that this callback may overrule.
  tls::SharedCertificateValidationCallback callback;
  // Where Negotiate's Kerberos reaches its KDC (a KDC proxy URL); without it Negotiate uses NTLM.
  std::optional<std::string> kdc_url;
  GatewayConnectLimits connect_limits;
  RdgTimeLimits rdg_limits;
};

// Opens a fresh transport; does its work when awaited. Each call is independent of the others.
using TransportFactory = std::function<boost::asio::awaitable<GwResult<OpenedTransport>>()>;

// A factory over copies of `target` and `settings`. No I/O; cannot fail.
TransportFactory network_transport_factory(GwConnectTarget target, GatewayTransportSettings settings);

// One run of the sequence (see the file comment).
// Errors: those of `parse_gateway_endpoint`, `proxy_from_environment`, `open_gateway_tcp`,
// `upgrade_gateway_tls` (for either connection) and `open_transport_with_out_stream`, unchanged.
boost::asio::awaitable<GwResult<OpenedTransport>> open_gateway_transport(GwConnectTarget target,
                                                                         GatewayTransportSettings settings);

// "{" + a random version 4 UUID in lower-case hexadecimal 8-4-4-4-12 + "}".
std::string new_connection_id();

}  // namespace tessel::mstsgu
