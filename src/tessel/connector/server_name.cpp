/*
 * Reduces a configured destination to its host by looking at the last colon. An address with a
 * port is tried first, then a bare IPv6 address, and any other text is cut at that colon. The
 * address tests rely on the system's own parser, so a failed parse just moves on to the next step.
 */
#include "tessel/connector/server_name.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

namespace tessel::connector {

namespace {

bool is_port(std::string_view s) {
  if (s.empty() || s.size() > 5 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  // At most five digits get here, so the conversion cannot throw; 65535 passes and 65536 does not.
  return std::stoul(std::string(s)) <= 65535;
}

// The canonical text of an address of `family`, or none when `s` is not one.
std::optional<std::string> canonical_ip(int family, std::string_view s) {
  std::array<unsigned char, 16> raw{};
  const std::string text(s);
  if (inet_pton(family, text.c_str(), raw.data()) != 1) return std::nullopt;
  std::array<char, INET6_ADDRSTRLEN> out{};
  if (inet_ntop(family, raw.data(), out.data(), out.size()) == nullptr) return std::nullopt;
  return std::string(out.data());
}

// "a.b.c.d:port" or "[v6]:port": the address alone.
std::optional<std::string> socket_address_host(std::string_view s, std::size_t last_colon) {
  const std::string_view host = s.substr(0, last_colon);
  if (!is_port(s.substr(last_colon + 1))) return std::nullopt;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return canonical_ip(AF_INET6, host.substr(1, host.size() - 2));
  return canonical_ip(AF_INET, host);
}

}  // namespace

ServerName sanitize_server_name(std::string s) {
  const std::size_t last_colon = s.rfind(':');
  if (last_colon == std::string::npos) return ServerName(std::move(s));
  if (auto host = socket_address_host(s, last_colon)) return ServerName(std::move(*host));
  // For "2001:db8::1" the last piece "1" passes as a port, but "2001:db8:" is not IPv4, so the
  // whole text is kept here.
  if (canonical_ip(AF_INET6, s)) return ServerName(std::move(s));
  s.resize(last_colon);
  return ServerName(std::move(s));
}

}  // namespace tessel::connector
