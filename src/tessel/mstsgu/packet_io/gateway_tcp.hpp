// The road to a TLS stream on the gateway: TCP straight to the gateway or to a proxy, the proxy's
// tunnel (HTTP CONNECT over TCP or TLS, or SOCKS5), then TLS to the gateway.
//
// Calling order for one connection: `open_gateway_tcp`, then `upgrade_gateway_tls` on its stream.
// Nothing is shared between two connections. Nagle's algorithm is off, as on the direct path: the
// tunnel carries each write in Data packets of at most 8182 bytes, and with Nagle on the short last
// packet of a write waited for the acknowledgement of the ones before it (uploads through a
// WebSocket tunnel ran at a quarter of their speed).
//
// Bounds: the proxy's exchange (CONNECT or SOCKS5) and each TLS handshake (to an HTTPS proxy, to
// the gateway) end with a "timed out" cause once their limit passes; the
// caller's deadline on the whole attempt covers the rest. On failure, and when abandoned, every
// socket opened so far is closed.
//
// Secrets: the proxy password is sent only to an HTTPS proxy whose certificate verified (system
// roots and the proxy's host name) or over plain TCP as configured, where one warning per
// connection says that it travels unencrypted. Neither the password nor the Proxy-Authorization
// value is ever logged; trace events show lengths only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "tessel/mstsgu/error.hpp"
#include "tessel/mstsgu/packet_io/endpoint.hpp"
#include "tessel/mstsgu/packet_io/gateway_io.hpp"
#include "tessel/tls/tls.hpp"
#include "tessel/tls/tls_verifier.hpp"

namespace tessel::mstsgu {

struct GatewayConnectLimits {
  // The CONNECT request and its answer, or the SOCKS5 exchange.
  std::chrono::steady_clock::duration proxy_exchange = std::chrono::seconds(20);
  // A TLS handshake: to an HTTPS proxy, and to the gateway.
  std::chrono::steady_clock::duration tls_handshake = std::chrono::seconds(20);
};

struct GatewayTcp {
  GatewayIo io;
  // The local address of the one TCP socket opened: to the gateway, or to the proxy.
  boost::asio::ip::tcp::endpoint local_address;
};

// TCP to the gateway's authority, or `open_proxy_tunnel` when a proxy is given.
// Errors: "tcp connect" (Custom, the I/O error; "could not resolve to any address" when the name
// has none), "get socket local address" (Custom), and those of `open_proxy_tunnel`.
boost::asio::awaitable<GwResult<GatewayTcp>> open_gateway_tcp(GatewayEndpoint endpoint,
                                                              std::optional<ProxyConfig> proxy,
                                                              GatewayConnectLimits limits = {});

// TCP to the proxy, then its tunnel by scheme. Errors: "proxy tcp connect" (Custom), "get socket
// local address" (Custom), "proxy tls connect" (Custom, the TLS error: a certificate that does not
// verify for the proxy's host, a failed or timed-out handshake; nothing has been sent then), and
// those of `connect_http_proxy` and `connect_socks_proxy`.
boost::asio::awaitable<GwResult<GatewayTcp>> open_proxy_tunnel(GatewayEndpoint endpoint, ProxyConfig proxy,
                                                               GatewayConnectLimits limits = {});

// Sends the CONNECT request for `endpoint` (with Basic Proxy-Authorization when `proxy` has
// credentials) and reads the answer. Errors: "proxy connect request" (Custom, write failure),
// "proxy connect response" (Custom: a read failure, or a timed-out exchange), and those of
// `read_http_connect_response`.
boost::asio::awaitable<GwResult<GatewayIo>> connect_http_proxy(GatewayIo stream, const GatewayEndpoint& endpoint,
                                                               const ProxyConfig& proxy,
                                                               GatewayConnectLimits limits = {});

// Reads the CONNECT answer in reads of at most 1024 bytes. Returns the stream itself, or a
// `BufferedGatewayStream` that first delivers the bytes after the answer's header. Errors: "proxy
// connect response" (Custom, read failure), "proxy connect response truncated" (Connect), "proxy
// connect response too large" (Connect), and those of `validate_http_connect_response`.
boost::asio::awaitable<GwResult<GatewayIo>> read_http_connect_response(GatewayIo stream);

// The SOCKS5 CONNECT: to the address the client resolved (socks5) or to the gateway's name
// (socks5h; an IP literal goes as an address). Errors: "socks proxy connect" (Custom, the SOCKS5
// error or the I/O error, "timed out" included) and those of `resolve_socks_target`.
boost::asio::awaitable<GwResult<GatewayIo>> connect_socks_proxy(GatewayIo stream, const GatewayEndpoint& endpoint,
                                                                const ProxyConfig& proxy,
                                                                GatewayConnectLimits limits = {});

// The first address of the gateway. Errors: "resolve gateway for socks proxy" (Custom with the
// resolver's error; Connect when it returns none).
boost::asio::awaitable<GwResult<boost::asio::ip::tcp::endpoint>> resolve_socks_target(const GatewayEndpoint& endpoint);

// TLS to the gateway over `stream`. With `callback`, strict validation that the callback may
// overrule, told `configured_address` as the endpoint (`accept_any` is then unused); otherwise
// strict, or no validation when `accept_any`. `server_name` is the endpoint's host. Errors: "tls
// connect" (Custom, the I/O error: a configuration, name, certificate or handshake failure, or a
// handshake that timed out).
boost::asio::awaitable<GwResult<GatewayIo>> upgrade_gateway_tls(GatewayIo stream, std::string server_name,
                                                                std::string configured_address, bool accept_any,
                                                                tls::SharedCertificateValidationCallback callback,
                                                                GatewayConnectLimits limits = {});

// `upgrade_gateway_tls`, keeping the gateway's certificate (what HTTP authentication binds to).
boost::asio::awaitable<GwResult<tls::TlsUpgrade>> upgrade_gateway_tls_with_certificate(
    GatewayIo stream, std::string server_name, std::string configured_address, bool accept_any,
    tls::SharedCertificateValidationCallback callback, GatewayConnectLimits limits = {});

}  // namespace tessel::mstsgu
