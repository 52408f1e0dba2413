/*
 * Splits an absolute URL into scheme, host, port and the rest, and names the kind of the first
 * fault it meets. Parsing cuts from the left: scheme, then authority up to the path, query or
 * fragment, then host and port within the authority. The parts are stored only after the checks on
 * them pass, along with a rebuilt text that parses to an equal Url. The default port is worked out
 * on request and is not stored.
 */
#include "tessel/client/url.hpp"

#include <algorithm>
#include <cctype>

#include "tessel/cfg/target_addr.hpp"

namespace tessel::client {

void UrlError::write_text(std::string& out, bool) const {
  switch (kind) {
    case Kind::MissingScheme:
      out += "relative URL without a base";
      break;
    case Kind::MissingHost:
      out += "empty host";
      break;
    case Kind::InvalidHost:
      out += "invalid domain character";
      break;
    case Kind::InvalidPort:
      out += "invalid port number";
      break;
    case Kind::InvalidCharacter:
      out += "invalid URL character";
      break;
  }
}

void UrlError::write_debug(std::string& out) const {
  // Indexed by the numeric value of Kind, so the order here must match the enum's.
  static constexpr const char* names[] = {"MissingScheme", "MissingHost", "InvalidHost", "InvalidPort",
                                          "InvalidCharacter"};
  out += names[static_cast<int>(kind)];
}

namespace {

bool is_host_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  // Bytes from 0x80 up pass, so a UTF-8 name is accepted and kept unconverted; a percent sign is
  // refused.
  return std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~' || u >= 0x80;
}

}  // namespace

std::expected<Url, UrlError> Url::parse(std::string_view text) {
  using K = UrlError::Kind;
  if (std::any_of(text.begin(), text.end(),
                  [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F; })) {
    return std::unexpected(UrlError{K::InvalidCharacter});
  }
  const auto colon = text.find(':');
  // A bare "host:8080" gets past this check, since "host" looks like a scheme, and fails below for
  // want of "//".
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0]))) {
    return std::unexpected(UrlError{K::MissingScheme});
  }
  Url url;
  for (char c : text.substr(0, colon)) {
    const auto u = static_cast<unsigned char>(c);
    if (!std::isalnum(u) && c != '+' && c != '-' && c != '.') return std::unexpected(UrlError{K::MissingScheme});
    url.scheme_ += static_cast<char>(std::tolower(u));
  }
  auto rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return std::unexpected(UrlError{K::MissingScheme});
  rest.remove_prefix(2);
  const auto authority_end = rest.find_first_of("/?#");
  auto authority = rest.substr(0, authority_end);
  const auto tail = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  // Cut at the last '@', so "a@b@host" gives "host". The authority already ends before the path,
  // so an '@' further on has no effect.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  std::string_view host;
  std::string_view port_text;
  bool has_port = false;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected(UrlError{K::InvalidHost});
    host = authority.substr(1, close - 1);
    const auto ip = cfg::IpAddr::parse(host);
    if (!ip || !ip->is_v6()) return std::unexpected(UrlError{K::InvalidHost});
    const auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::unexpected(UrlError{K::InvalidHost});
      has_port = true;
      port_text = after.substr(1);
    }
  } else {
    // The last colon splits off the port: an unbracketed "::1" leaves ":" as host, which the
    // character check refuses.
    const auto port_colon = authority.rfind(':');
    host = authority.substr(0, port_colon);
    if (port_colon != std::string_view::npos) {
      has_port = true;
      port_text = authority.substr(port_colon + 1);
    }
    if (!std::all_of(host.begin(), host.end(), is_host_char)) return std::unexpected(UrlError{K::InvalidHost});
  }
  if (host.empty()) return std::unexpected(UrlError{K::MissingHost});
  // A colon with no digits after it, as in "host:", counts as no port given.
  if (has_port && !port_text.empty()) {
    std::uint32_t port = 0;
    for (char c : port_text) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::unexpected(UrlError{K::InvalidPort});
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      // Checked after each digit, so a long run of digits cannot overflow the 32-bit sum: 65536
      // fails on its last digit, as 6553 * 10 + 6.
      if (port > 65535) return std::unexpected(UrlError{K::InvalidPort});
    }
    url.port_ = static_cast<std::uint16_t>(port);
  }
  url.host_ = std::string(host);
  url.rest_ = tail.empty() ? std::string("/") : std::string(tail);
  url.text_ = url.scheme_ + "://" + std::string(rest.substr(0, authority_end)) +
              (tail.empty() ? std::string("/") : std::string(tail));
  return url;
}

// A port written in the URL wins, even 0. The plain comparisons suffice because parse has lowered
// the scheme; other schemes give nullopt.
std::optional<std::uint16_t> Url::port_or_known_default() const {
  if (port_) return port_;
  if (scheme_ == "http" || scheme_ == "ws") return 80;
  if (scheme_ == "https" || scheme_ == "wss") return 443;
  return std::nullopt;
}

}  // namespace tessel::client
