/*
 * Turns text into connection targets: a gateway address into host, port and authority, and the
 * proxy environment variables into an optional proxy configuration. proxy_from_environment is
 * where the parts meet: it reads both variables, lets the NO_PROXY list rule the proxy out for
 * this gateway, and only then parses the proxy URL. Boost.URL checks the overall grammar, while
 * ports, credentials and list entries go through the stricter helpers here. Hosts taken from
 * bracketed IPv6 text are stored without brackets, and code that writes or compares them relies on
 * that.
 */
#include "tessel/mstsgu/packet_io/endpoint.hpp"

#include <boost/url/grammar/parse.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/ipv4_address_rule.hpp>
#include <boost/url/rfc/ipv6_address_rule.hpp>
#include <cstdlib>
#include <span>

#include "tessel/pdu/utils.hpp"

namespace tessel::mstsgu {

namespace {

namespace urls = boost::urls;

GwError invalid_target() { return GwError(ctx::connect, {GwErrorKind::InvalidGwTarget{}}); }
GwError invalid_proxy_url() { return GwError(ctx::invalid_proxy_url, {GwErrorKind::Connect{}}); }
GwError unsupported_scheme() { return GwError(ctx::unsupported_proxy_url_scheme, {GwErrorKind::Connect{}}); }

bool is_valid_utf8(std::string_view text) {
  return pdu::is_valid_utf8(core::Bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// A port as written: decimal digits with an optional leading '+', at most 65535.
std::optional<std::uint16_t> parse_port_text(std::string_view text) {
  // One sign is dropped, so "+443" gives 443, while "+" alone is left empty and refused.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Testing after each digit keeps the sum from overflowing however long the text is: the
    // largest value reached is 65535 * 10 + 9 = 655359.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

bool is_ip_address(std::string_view text) {
  return urls::grammar::parse(text, urls::ipv4_address_rule).has_value() ||
         urls::grammar::parse(text, urls::ipv6_address_rule).has_value();
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string to_ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool equal_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool is_unicode_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// The code point encoded by `bytes` (one whole UTF-8 sequence), or nothing.
std::optional<std::uint32_t> decode_one(std::string_view bytes) {
  // Validating first lets the shifts below trust the lead and continuation bits. The caller must
  // pass a single sequence, since two ASCII letters would also be valid and have size 2. For E3 80
  // 80 the result is 0x3 << 12 = 0x3000, the ideographic space.
  if (!is_valid_utf8(bytes)) return std::nullopt;
  const auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
  switch (bytes.size()) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    case 4:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    default:
      return std::nullopt;
  }
}

std::size_t utf8_sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  // A continuation byte or a lead of 0xF8 and above starts no sequence; 0 tells trim_unicode to
  // stop.
  return 0;
}

// Trims Unicode white space from both ends; bytes that are not UTF-8 stop the trimming.
std::string_view trim_unicode(std::string_view text) {
  while (!text.empty()) {
    const std::size_t n = utf8_sequence_length(static_cast<unsigned char>(text.front()));
    if (n == 0 || n > text.size()) break;
    const auto cp = decode_one(text.substr(0, n));
    if (!cp || !is_unicode_space(*cp)) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    // Steps back over continuation bytes (10xxxxxx) to the lead byte, looking at no more than four
    // bytes. For text ending in C2 A0 it moves from A0 to C2, decodes U+00A0 and removes both
    // bytes together.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const auto cp = decode_one(text.substr(start));
    if (!cp || !is_unicode_space(*cp)) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

std::string_view strip_trailing_dots(std::string_view text) {
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  return text;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Tests one trimmed, non-empty NO_PROXY entry. The host to compare must already be lower case and
// without brackets. The entry is split into host and optional port, a differing port rules it out,
// and then addresses are compared whole and names by domain suffix.
bool entry_matches(std::string_view entry, std::string_view comparison_host, bool gateway_is_address,
                   std::uint16_t gateway_port) {
  if (entry == "*") return true;

  std::string_view entry_host = entry;
  std::optional<std::string_view> port_text;
  bool one_colon_form = false;
  // "[::1]:443" has its "]:" at index 4, which gives the host "::1" and the port text "443".
  if (const auto close = entry.find("]:"); !entry.empty() && entry.front() == '[' && close != std::string_view::npos) {
    entry_host = entry.substr(1, close - 1);
    port_text = entry.substr(close + 2);
  } else if (is_ip_address(entry)) {
    entry_host = entry;
  } else if (const auto colon = entry.find(':');
             colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos) {
    // Only an entry with exactly one colon is split here, as "example.com:8443" is; with more
    // colons the text stays whole as the host.
    entry_host = entry.substr(0, colon);
    port_text = entry.substr(colon + 1);
    one_colon_form = true;
  }
  if (port_text) {
    if (const auto port = parse_port_text(*port_text)) {
      if (*port != gateway_port) return false;
    } else if (one_colon_form) {
      // What follows the colon is no port, so the whole entry, such as "host:abc", is compared as
      // a name.
      entry_host = entry;
    }
  }

  // Addresses must match as whole text. The suffix rule below would let the entry "0.0.1" match
  // the gateway 10.0.0.1.
  if (gateway_is_address) return equal_ignore_ascii_case(entry_host, comparison_host);

  const std::string host = to_ascii_lower(strip_trailing_dots(entry_host));
  const std::string_view target = strip_trailing_dots(comparison_host);
  // A leading dot asks for subdomains only: ".example.com" matches "a.example.com" but not
  // "example.com" itself.
  if (!host.empty() && host.front() == '.') return target.size() > host.size() && ends_with(target, host);
  if (target == host) return true;
  // The character before the suffix must be a dot, so "example.com" matches "a.example.com" but
  // not "notexample.com". An entry made only of dots is empty by now and cannot match a non-empty
  // target, whose trailing dots are gone too.
  return target.size() > host.size() && ends_with(target, host) && target[target.size() - host.size() - 1] == '.';
}

std::uint16_t default_port(ProxyScheme scheme) {
  switch (scheme) {
    case ProxyScheme::Http:
      return 80;
    case ProxyScheme::Https:
      return 443;
    case ProxyScheme::Socks5:
    case ProxyScheme::Socks5h:
      return 1080;
  }
  return 0;
}

std::optional<ProxyScheme> scheme_from_text(std::string_view text) {
  const std::string lower = to_ascii_lower(text);
  if (lower == "http") return ProxyScheme::Http;
  if (lower == "https") return ProxyScheme::Https;
  if (lower == "socks5") return ProxyScheme::Socks5;
  if (lower == "socks5h") return ProxyScheme::Socks5h;
  return std::nullopt;
}

}  // namespace

GwResult<GatewayEndpoint> parse_gateway_endpoint(std::string_view address) {
  // The authority grammar accepts user information before '@', so "user@host" would parse; a
  // gateway address may not carry any.
  if (address.find('@') != std::string_view::npos) return std::unexpected(invalid_target());
  auto parsed = urls::parse_authority(address);
  // The emptiness test is separate because an empty string is a valid authority to the parser.
  if (!parsed || address.empty()) return std::unexpected(invalid_target());
  const urls::authority_view& authority = *parsed;

  const bool bracketed =
      authority.host_type() == urls::host_type::ipv6 || authority.host_type() == urls::host_type::ipvfuture;
  std::string host(authority.encoded_host());
  if (bracketed) {
    // An IPv6 address; "[v1.x]" forms are no address this client can reach.
    if (authority.host_type() != urls::host_type::ipv6) return std::unexpected(invalid_target());
    // encoded_host keeps the brackets around an IPv6 address; this form drops them, and
    // gateway_authority puts them back.
    host = std::string(authority.encoded_host_address());
  } else if (host.find('%') != std::string::npos) {
    // Percent escapes in a name are refused, not decoded, so the host kept is exactly the host
    // written.
    return std::unexpected(invalid_target());
  }
  if (host.empty()) return std::unexpected(invalid_target());
  // The host is copied unchanged into the authority string, so spaces, control characters and DEL
  // are kept out here.
  for (const char c : host) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F) return std::unexpected(invalid_target());
  }

  // The default holds only when no port is written. A written port that fails to parse, such as
  // 65536, is an error and does not fall back to 443.
  std::uint16_t port = 443;
  if (authority.has_port()) {
    const auto written = parse_port_text(authority.port());
    if (!written) return std::unexpected(invalid_target());
    port = *written;
  }

  GatewayEndpoint endpoint{std::move(host), {}, port};
  // Filled in second because it is built from the host and port already stored in the endpoint.
  endpoint.authority = gateway_authority(endpoint);
  return endpoint;
}

std::string gateway_authority(const GatewayEndpoint& endpoint) {
  std::string out;
  // A colon can only mean an IPv6 address here, so "::1" with port 443 becomes "[::1]:443". The
  // port is written even when it is the default.
  if (endpoint.host.find(':') != std::string::npos) {
    out = "[" + endpoint.host + "]";
  } else {
    out = endpoint.host;
  }
  out += ':';
  out += std::to_string(endpoint.port);
  return out;
}

const char* proxy_scheme_name(ProxyScheme scheme) {
  switch (scheme) {
    case ProxyScheme::Http:
      return "Http";
    case ProxyScheme::Https:
      return "Https";
    case ProxyScheme::Socks5:
      return "Socks5";
    case ProxyScheme::Socks5h:
      return "Socks5h";
  }
  return "?";
}

std::string ProxyConfig::debug() const {
  std::string out = "ProxyConfig { scheme: ";
  out += proxy_scheme_name(scheme);
  out += ", host: \"" + host + "\", port: " + std::to_string(port) + ", credentials: ";
  // Shows whether credentials are present but neither of their values, so the text does not reveal
  // the user name either.
  out += credentials ? "Some(ProxyCredentials { username: \"***\", password: \"***\" })" : "None";
  out += " }";
  return out;
}

// The upper-case name wins whenever it is set, even to an empty string, and the lower-case one is
// then not read. Text that is not UTF-8 is an error and does not lead to trying the other name. An
// empty optional means that neither is set.
GwResult<std::optional<std::string>> environment_value(const char* upper_name, const char* lower_name) {
  for (const char* name : {upper_name, lower_name}) {
    if (const char* value = std::getenv(name)) {
      std::string text(value);
      if (!is_valid_utf8(text))
        return std::unexpected(GwError(ctx::proxy_environment_not_unicode, {GwErrorKind::Connect{}}));
      return std::optional<std::string>(std::move(text));
    }
  }
  return std::optional<std::string>();
}

// An empty optional means connecting without a proxy, which differs from an error. Both variables
// are read before anything is decided, so a NO_PROXY that is not UTF-8 fails the call even when no
// proxy is set.
GwResult<std::optional<ProxyConfig>> proxy_from_environment(const GatewayEndpoint& endpoint) {
  auto proxy_url = environment_value("HTTPS_PROXY", "https_proxy");
  if (!proxy_url) return std::unexpected(std::move(proxy_url.error()));
  auto no_proxy = environment_value("NO_PROXY", "no_proxy");
  if (!no_proxy) return std::unexpected(std::move(no_proxy.error()));
  if (!*proxy_url) return std::optional<ProxyConfig>();
  // Runs before the URL is parsed, so a malformed proxy URL does not fail a gateway that bypasses
  // the proxy.
  if (*no_proxy && no_proxy_matches(endpoint, **no_proxy)) return std::optional<ProxyConfig>();
  // The result owns copies of its strings, so the URL text can be overwritten before the result is
  // examined, whether parsing succeeded or not.
  auto config = parse_proxy_url(**proxy_url);
  // The URL may carry the proxy password.
  auth::wipe(**proxy_url);
  if (!config) return std::unexpected(std::move(config.error()));
  return std::optional<ProxyConfig>(std::move(*config));
}

GwResult<ProxyConfig> parse_proxy_url(std::string_view url) {
  auto parsed = urls::parse_uri(url);
  if (!parsed || !parsed->has_authority()) {
    // "host:port" alone is a proxy without a scheme.
    if (auto bare = urls::parse_authority(url); bare && !bare->encoded_host().empty()) {
      return std::unexpected(unsupported_scheme());
    }
    return std::unexpected(invalid_proxy_url());
  }
  const urls::url_view& uri = *parsed;
  const auto scheme = scheme_from_text(uri.scheme());
  if (!scheme) return std::unexpected(unsupported_scheme());

  const std::string_view authority = uri.encoded_authority();
  if (authority.empty()) return std::unexpected(invalid_proxy_url());
  if ((uri.encoded_path() != "" && uri.encoded_path() != "/") || uri.has_query() || uri.has_fragment()) {
    return std::unexpected(invalid_proxy_url());
  }

  ProxyConfig config;
  config.scheme = *scheme;
  std::string_view host_port = authority;
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    // A second '@' is refused, so one inside a password has to be written as %40.
    if (authority.find('@') != at || at + 1 == authority.size()) return std::unexpected(invalid_proxy_url());
    const std::string_view userinfo = authority.substr(0, at);
    // The split is at the first colon and before decoding: "u:a:b" gives the user "u" and the
    // password "a:b", and a user name can contain a colon written as %3A.
    const auto colon = userinfo.find(':');
    if (colon == std::string_view::npos) return std::unexpected(invalid_proxy_url());
    auto username = percent_decode(userinfo.substr(0, colon));
    if (!username) return std::unexpected(std::move(username.error()));
    auto password = percent_decode(userinfo.substr(colon + 1));
    if (!password) return std::unexpected(std::move(password.error()));
    auth::SecretString secret(std::move(*password));
    // Checked after decoding; both parts must be non-empty once an '@' is present.
    if (username->empty() || secret.expose().empty()) return std::unexpected(invalid_proxy_url());
    config.credentials = ProxyCredentials{std::move(*username), std::move(secret)};
    // Leaves the user information out, so that its colons are not counted in the port search
    // below.
    host_port = authority.substr(at + 1);
  }

  std::string host(uri.encoded_host());
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return std::unexpected(invalid_proxy_url());
  config.host = std::move(host);

  // Tells a missing port from an empty one: "proxy" takes the scheme's default, while "proxy:"
  // yields empty port text and is refused. Inside brackets colons belong to the address, so only
  // one directly after ']' starts a port.
  std::optional<std::string_view> port_text;
  if (!host_port.empty() && host_port.front() == '[') {
    const auto close = host_port.find(']');
    if (close != std::string_view::npos && close + 1 < host_port.size() && host_port[close + 1] == ':') {
      port_text = host_port.substr(close + 2);
    }
  } else if (const auto colon = host_port.find(':');
             colon != std::string_view::npos && host_port.find(':', colon + 1) == std::string_view::npos) {
    port_text = host_port.substr(colon + 1);
  }
  if (port_text) {
    const auto port = parse_port_text(*port_text);
    if (!port) return std::unexpected(invalid_proxy_url());
    config.port = *port;
  } else {
    config.port = default_port(config.scheme);
  }
  return config;
}

bool no_proxy_matches(const GatewayEndpoint& endpoint, std::string_view no_proxy) {
  // The endpoint's host may have been filled in with brackets; they are removed because address
  // recognition and the comparison with entries use the bare form.
  std::string_view trimmed = endpoint.host;
  while (!trimmed.empty() && (trimmed.front() == '[' || trimmed.front() == ']')) trimmed.remove_prefix(1);
  while (!trimmed.empty() && (trimmed.back() == '[' || trimmed.back() == ']')) trimmed.remove_suffix(1);
  const std::string comparison_host = to_ascii_lower(trimmed);
  const bool gateway_is_address = is_ip_address(comparison_host);

  while (true) {
    const auto comma = no_proxy.find(',');
    // Without a comma the count is npos, so substr takes the rest as the last entry. Blank
    // entries, as in "a,,b", are skipped.
    const std::string_view entry = trim_unicode(no_proxy.substr(0, comma));
    if (!entry.empty() && entry_matches(entry, comparison_host, gateway_is_address, endpoint.port)) return true;
    if (comma == std::string_view::npos) return false;
    no_proxy.remove_prefix(comma + 1);
  }
}

// Decodes user names and passwords, so the partial output is wiped before each error return. A '+'
// stays a '+', not a space.
GwResult<std::string> percent_decode(std::string_view text) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  // Decoding never lengthens the text, so this one reservation avoids regrowth, which would leave
  // partial copies in freed memory that the wipes cannot reach.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must lie inside the text: in "ab%4" the '%' is at 2 and 2 + 2 reaches the size
    // 4, so it is refused. "%41" passes and gives 4 * 16 + 1 = 65, 'A'.
    if (i + 2 >= text.size()) {
      auth::wipe(out);
      return std::unexpected(invalid_proxy_url());
    }
    const int high = hex(text[i + 1]);
    const int low = hex(text[i + 2]);
    if (high < 0 || low < 0) {
      auth::wipe(out);
      return std::unexpected(invalid_proxy_url());
    }
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  // Must follow decoding: "%FF" is plain ASCII as written and becomes an invalid byte only in the
  // output.
  if (!is_valid_utf8(out)) {
    auth::wipe(out);
    return std::unexpected(invalid_proxy_url());
  }
  return out;
}

}  // namespace tessel::mstsgu
