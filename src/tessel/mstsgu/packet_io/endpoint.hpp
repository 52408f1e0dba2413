// Where a gateway connection goes: the gateway's address as the user configured it, and the proxy
// (if any) that the environment names for it.
//
// Both decisions are made again at the start of every connection to the gateway, so a change of
// HTTPS_PROXY or NO_PROXY takes effect on the next attempt. Only HTTPS_PROXY/https_proxy and
// NO_PROXY/no_proxy are read; the upper-case name wins whenever it is set, even to an empty value.
// Nothing here opens a connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tessel/auth/secret.hpp"
#include "tessel/mstsgu/error.hpp"

namespace tessel::mstsgu {

struct GatewayEndpoint {
  // As written (case kept); an IPv6 literal without its brackets.
  std::string host;
  // "host:port", or "[host]:port" for an IPv6 literal; the port is always written.
  std::string authority;
  std::uint16_t port = 443;
};

// Parses a gateway address: a host name, an IPv4 address or a bracketed IPv6 address, optionally
// followed by ':' and a port (443 when none is given; 0 is taken as written).
// Errors: "connect" (InvalidGwTarget) for user information, a scheme, path, query or fragment, an
// empty host or port, a port that is not a number up to 65535, and a bracketed host that is not an
// IPv6 address.
GwResult<GatewayEndpoint> parse_gateway_endpoint(std::string_view address);

// The authority text of `host` and `port`: "host:port", or "[host]:port" when the host has a ':'.
std::string gateway_authority(const GatewayEndpoint& endpoint);

enum class ProxyScheme { Http, Https, Socks5, Socks5h };

// "Http", "Https", "Socks5", "Socks5h".
const char* proxy_scheme_name(ProxyScheme scheme);

struct ProxyCredentials {
  // Percent-decoded, never empty.
  std::string username;
  auth::SecretString password;
};

struct ProxyConfig {
  ProxyScheme scheme = ProxyScheme::Http;
  // As written in the URL (not percent-decoded); an IPv6 literal without its brackets.
  std::string host;
  std::uint16_t port = 0;
  std::optional<ProxyCredentials> credentials;

  // The debug form; user name and password are masked.
  std::string debug() const;
};

// The value of the variable `upper_name`, or of `lower_name` only when `upper_name` is not set;
// nothing when neither is set. Errors: "proxy environment is not unicode" (Connect) for a value
// that is not valid UTF-8.
GwResult<std::optional<std::string>> environment_value(const char* upper_name, const char* lower_name);

// The proxy for a connection to `endpoint`: none when HTTPS_PROXY/https_proxy is unset or when
// NO_PROXY/no_proxy names the gateway (decided before the proxy URL is parsed), else the parsed
// proxy URL. Errors: those of `environment_value` (NO_PROXY is read even without a proxy);
// "unsupported proxy URL scheme" (Connect) for a URL without a scheme or with one other than http,
// https, socks5 and socks5h; "invalid proxy URL" (Connect) for anything else wrong with the URL.
GwResult<std::optional<ProxyConfig>> proxy_from_environment(const GatewayEndpoint& endpoint);

// Parses a proxy URL (scheme "://" [user ":" password "@"] host [":" port] ["/"]); the errors of
// `proxy_from_environment`.
GwResult<ProxyConfig> parse_proxy_url(std::string_view url);

// Whether `no_proxy` (a comma-separated list: "*", host names, ".domain", addresses, each
// optionally with ":port") says that `endpoint` is reached without the proxy.
bool no_proxy_matches(const GatewayEndpoint& endpoint, std::string_view no_proxy);

// Decodes %XX escapes ('+' stays '+'). Errors: "invalid proxy URL" (Connect) for a bad escape or a
// result that is not valid UTF-8.
GwResult<std::string> percent_decode(std::string_view text);

}  // namespace tessel::mstsgu
