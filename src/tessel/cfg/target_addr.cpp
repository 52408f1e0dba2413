/*
 * Turns address text into a host with an optional port and back, leaving the IP text forms to
 * inet_pton and inet_ntop. Parsing tries a bracketed IPv6 address, then the whole text as a bare
 * IP address, and only then splits at the last colon. Text that is no IP address becomes a host
 * name, so errors come only from brackets and ports. Writing nests the same way, from address to
 * host to host with port.
 */
#include "tessel/cfg/target_addr.hpp"

#include <arpa/inet.h>

#include "tessel/propertyset/decimal.hpp"

namespace tessel::cfg {

namespace {

// `Octets` must fit the family, 4 bytes for AF_INET and 16 for AF_INET6: inet_pton writes that
// many without being told the buffer's size.
template <class Octets>
std::optional<Octets> parse_family(int family, std::string_view text) {
  // inet_pton needs a terminated string; the longest standard IPv6 form has 45 characters.
  if (text.size() > 63 || text.find('\0') != std::string_view::npos) return std::nullopt;
  // An embedded NUL was refused above because c_str() would end there, and the characters after it
  // would go unnoticed.
  const std::string terminated(text);
  Octets octets{};
  if (inet_pton(family, terminated.c_str(), octets.data()) != 1) return std::nullopt;
  return octets;
}

std::expected<std::uint16_t, ParseTargetAddrError> parse_port(std::string_view text) {
  if (const auto port = propertyset::parse_decimal<std::uint16_t>(text)) return *port;
  return std::unexpected(ParseTargetAddrError{ParseTargetAddrError::Kind::InvalidPort});
}

TargetHost host_from(std::string_view text) {
  if (const auto ip = IpAddr::parse(text)) return TargetHost::ip(*ip);
  return TargetHost::name(std::string(text));
}

}  // namespace

// A new kind needs a case here and in write_debug; without one, nothing is appended.
void ParseTargetAddrError::write_text(std::string& out, bool) const {
  switch (kind) {
    case Kind::UnclosedBracket:
      out += "unclosed '[' in RDP address";
      break;
    case Kind::InvalidIpv6Addr:
      out += "invalid IPv6 address in RDP address";
      break;
    case Kind::InvalidPort:
      out += "invalid port in RDP address";
      break;
    case Kind::UnexpectedTrailing:
      out += "unexpected characters after ']' in RDP address";
      break;
  }
}

void ParseTargetAddrError::write_debug(std::string& out) const {
  switch (kind) {
    case Kind::UnclosedBracket:
      out += "UnclosedBracket";
      break;
    case Kind::InvalidIpv6Addr:
      out += "InvalidIpv6Addr";
      break;
    case Kind::InvalidPort:
      out += "InvalidPort";
      break;
    case Kind::UnexpectedTrailing:
      out += "UnexpectedTrailing";
      break;
  }
}

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
  if (const auto v4 = parse_family<V4>(AF_INET, text)) return IpAddr(*v4);
  if (const auto v6 = parse_family<V6>(AF_INET6, text)) return IpAddr(*v6);
  return std::nullopt;
}

std::string IpAddr::to_string() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  if (const auto* v4 = as_v4()) {
    inet_ntop(AF_INET, v4->data(), buffer, sizeof buffer);
  } else {
    // as_v6() cannot be null here, since the variant holds one of two types and V4 was ruled out.
    inet_ntop(AF_INET6, as_v6()->data(), buffer, sizeof buffer);
  }
  return buffer;
}

std::string TargetHost::to_string() const {
  if (const auto* name = as_name()) return *name;
  const IpAddr& ip = *as_ip();
  return ip.is_v6() ? "[" + ip.to_string() + "]" : ip.to_string();
}

std::string TargetAddr::to_string() const {
  std::string out = host.to_string();
  // Tests for presence, not value, so port 0 is written as ":0".
  if (port) {
    out += ':';
    out += std::to_string(*port);
  }
  return out;
}

std::expected<TargetAddr, ParseTargetAddrError> TargetAddr::from_str(std::string_view text) {
  using Kind = ParseTargetAddrError::Kind;
  if (text.starts_with('[')) {
    // For "[]" this finds index 1, and the empty text between the brackets is then refused as
    // InvalidIpv6Addr.
    const auto close = text.find(']', 1);
    if (close == std::string_view::npos) return std::unexpected(ParseTargetAddrError{Kind::UnclosedBracket});
    const auto v6 = parse_family<IpAddr::V6>(AF_INET6, text.substr(1, close - 1));
    if (!v6) return std::unexpected(ParseTargetAddrError{Kind::InvalidIpv6Addr});
    const TargetHost host = TargetHost::ip(IpAddr::v6(*v6));
    const std::string_view rest = text.substr(close + 1);
    if (rest.empty()) return TargetAddr{host, std::nullopt};
    if (rest.front() != ':') return std::unexpected(ParseTargetAddrError{Kind::UnexpectedTrailing});
    const auto port = parse_port(rest.substr(1));
    if (!port) return std::unexpected(port.error());
    return TargetAddr{host, *port};
  }
  // Must come before the colon split, which would cut "::1" into host ":" and port 1.
  if (const auto ip = IpAddr::parse(text)) return TargetAddr{TargetHost::ip(*ip), std::nullopt};
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return TargetAddr{TargetHost::name(std::string(text)), std::nullopt};
  const auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::unexpected(port.error());
  return TargetAddr{host_from(text.substr(0, colon)), *port};
}

}  // namespace tessel::cfg
