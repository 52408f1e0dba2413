// A server address as .rdp files write it ("full address", "alternate full address"): a host name
// or an IP address, and an optional port.
//
// `TargetAddr::from_str` accepts "[v6]" and "[v6]:port", a bare IPv4 or IPv6 address (an
// unbracketed IPv6 address takes no port), "host" and "host:port" split at the last colon. A port
// is decimal with an optional "+", 0 to 65535.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tessel/cfg/errors.hpp"

namespace tessel::cfg {

// An IPv4 or IPv6 address in network byte order.
class IpAddr {
 public:
  using V4 = std::array<std::uint8_t, 4>;
  using V6 = std::array<std::uint8_t, 16>;

  static IpAddr v4(V4 octets) { return IpAddr(octets); }
  static IpAddr v6(V6 octets) { return IpAddr(octets); }
  // The standard text forms only: dotted decimal, or IPv6 without brackets or zone.
  static std::optional<IpAddr> parse(std::string_view text);

  bool is_v6() const { return std::holds_alternative<V6>(octets_); }
  const V4* as_v4() const { return std::get_if<V4>(&octets_); }
  const V6* as_v6() const { return std::get_if<V6>(&octets_); }
  // Dotted decimal, or the standard IPv6 text form (lower case, longest zero run as "::").
  std::string to_string() const;

  bool operator==(const IpAddr&) const = default;

 private:
  explicit IpAddr(V4 octets) : octets_(octets) {}
  explicit IpAddr(V6 octets) : octets_(octets) {}
  std::variant<V4, V6> octets_;
};

// An IP address or a host name (any text, possibly empty).
struct TargetHost {
  std::variant<IpAddr, std::string> value;

  static TargetHost ip(IpAddr addr) { return TargetHost{addr}; }
  static TargetHost name(std::string text) { return TargetHost{std::move(text)}; }

  const IpAddr* as_ip() const { return std::get_if<IpAddr>(&value); }
  const std::string* as_name() const { return std::get_if<std::string>(&value); }
  // The host name unchanged, an IPv4 address dotted, an IPv6 address inside "[" and "]".
  std::string to_string() const;

  bool operator==(const TargetHost&) const = default;
};

struct TargetAddr {
  TargetHost host;
  std::optional<std::uint16_t> port;

  // Errors: UnclosedBracket ("[" without "]"), InvalidIpv6Addr (the bracketed text is no IPv6
  // address), UnexpectedTrailing (something other than ":" after "]"), InvalidPort (the text
  // after the colon is not a port).
  static std::expected<TargetAddr, ParseTargetAddrError> from_str(std::string_view text);

  // The host's text form, then ":" and the port when there is one.
  std::string to_string() const;

  bool operator==(const TargetAddr&) const = default;
};

}  // namespace tessel::cfg
