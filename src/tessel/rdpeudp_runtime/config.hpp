// What bringing up one reliable UDP transport needs: where the server is, how its certificate is
// judged, the engine's settings, the time limit of each phase and the tunnel request that ties the
// transport to its RDP connection.
#pragma once

#include <array>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <string>

#include "tessel/rdpemt/tunnel.hpp"
#include "tessel/rdpeudp/connection.hpp"
#include "tessel/tls/tls_verifier.hpp"

namespace tessel::rdpeudp_runtime {

using ServerAddress = boost::asio::ip::udp::endpoint;

// How the TLS layer over the reliable stream judges the server's certificate, exactly as the TCP
// connection did: strict, strict with a callback for a certificate that fails, or accept-any.
struct UdpTlsConfig {
  // The host argument of the TLS configuration: the text the certificate callback receives.
  std::string server_addr;
  tls::SharedCertificateValidationCallback certificate_callback;
  bool dangerous_accept_any = false;
};

struct UdpTransportConfig {
  std::string server_name;  // the TLS server name
  UdpTlsConfig tls;
  rdpeudp::ConnectionConfig connection;
  std::chrono::steady_clock::duration handshake_timeout = std::chrono::seconds(10);
  std::chrono::steady_clock::duration tls_timeout = std::chrono::seconds(130);
  std::chrono::steady_clock::duration tunnel_timeout = std::chrono::seconds(10);
  ServerAddress server_addr;
  rdpemt::TunnelRequest tunnel_request;

  // The defaults: the address as text ("a.b.c.d:port", "[v6]:port"), strict validation of the
  // server name without a callback, the engine's connection defaults, and 10 s, 130 s and 10 s for
  // the handshake, TLS and the tunnel. `connect_udp` fills the engine's cookie hash itself.
  static UdpTransportConfig make(const ServerAddress& server_addr, std::string server_name,
                                 const rdpemt::TunnelRequest& tunnel_request);
};

// The engine's connection settings for a transport: idle timeout 65 s, keep-alive 8 s, ISN 0, MTUs
// 1232, version 0x0101, window 64 packets, no cookie hash.
rdpeudp::ConnectionConfig default_connection_config();

// The SHA-256 digest of the security cookie, which a version-3 SYN carries.
rdpeudp::CookieHash cookie_hash(const rdpemt::SecurityCookie& cookie);

// "a.b.c.d:port" or "[v6]:port".
std::string address_text(const ServerAddress& address);

}  // namespace tessel::rdpeudp_runtime
