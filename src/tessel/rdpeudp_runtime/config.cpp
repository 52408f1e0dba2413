/*
 * Builds the settings of one transport from a server address, a name and a tunnel request, on top
 * of fixed engine defaults. The cookie hash stays unset in what is built here; it is computed
 * separately from the security cookie.
 */
#include "tessel/rdpeudp_runtime/config.hpp"

#include <openssl/sha.h>

namespace tessel::rdpeudp_runtime {

rdpeudp::ConnectionConfig default_connection_config() {
  rdpeudp::ConnectionConfig config;
  config.idle_timeout = rdpeudp::Millis(65'000);
  config.keep_alive_interval = rdpeudp::Millis(8'000);
  config.syn_data = rdpeudp::SynDataPayload{0, rdpeudp::kMaxMtu, rdpeudp::kMaxMtu};
  config.version = rdpeudp::kUdpVersion3;
  // Left empty although version 3 is selected: the hash depends on the security cookie, which this
  // function is not given.
  config.cookie_hash.reset();
  config.log_window_size = 6;
  return config;
}

UdpTransportConfig UdpTransportConfig::make(const ServerAddress& server_addr, std::string server_name,
                                            const rdpemt::TunnelRequest& tunnel_request) {
  UdpTransportConfig config;
  config.server_name = std::move(server_name);
  config.tls = UdpTlsConfig{address_text(server_addr), nullptr, false};
  config.connection = default_connection_config();
  config.server_addr = server_addr;
  config.tunnel_request = tunnel_request;
  return config;
}

rdpeudp::CookieHash cookie_hash(const rdpemt::SecurityCookie& cookie) {
  rdpeudp::CookieHash out{};
  SHA256(cookie.data(), cookie.size(), out.data());
  return out;
}

std::string address_text(const ServerAddress& address) {
  const auto ip = address.address();
  // The brackets keep the colons of an IPv6 address apart from the one before the port.
  std::string text = ip.is_v6() ? "[" + ip.to_string() + "]" : ip.to_string();
  text += ':';
  text += std::to_string(address.port());
  return text;
}

}  // namespace tessel::rdpeudp_runtime
