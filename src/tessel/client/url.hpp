// Absolute URLs of the forms the client meets: "scheme://[user@]host[:port][/path][?query][#frag]"
// (RDStillway proxies, KDC proxies). The host is a name or a bracketed IPv6 address; the scheme is
// kept in lower case; the rest is kept as written. Texts holding white space or control
// characters are refused rather than repaired.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tessel/error/error.hpp"

namespace tessel::client {

struct UrlError {
  enum class Kind : std::uint8_t { MissingScheme, MissingHost, InvalidHost, InvalidPort, InvalidCharacter };
  Kind kind;
  bool operator==(const UrlError&) const = default;
  void write_text(std::string& out, bool = false) const;
  void write_debug(std::string& out) const;
  const error::Source* source() const { return nullptr; }
};

class Url {
 public:
  // Errors: MissingScheme (no "scheme:" or no "//" after it), MissingHost, InvalidHost (a
  // character a host cannot hold, or a bracketed text that is no IPv6 address), InvalidPort (not
  // a number up to 65535), InvalidCharacter (white space or a control character anywhere).
  static std::expected<Url, UrlError> parse(std::string_view text);

  const std::string& scheme() const { return scheme_; }
  // The host as written, an IPv6 address without its brackets.
  const std::string& host() const { return host_; }
  std::optional<std::uint16_t> port() const { return port_; }
  // The port, else 80 for http and ws, 443 for https and wss.
  std::optional<std::uint16_t> port_or_known_default() const;
  // Path, query and fragment as written; "/" when the URL has none.
  const std::string& path_and_query() const { return rest_; }
  // The whole URL.
  const std::string& as_str() const { return text_; }

  bool operator==(const Url&) const = default;

 private:
  std::string text_;
  std::string scheme_;
  std::string host_;
  std::optional<std::uint16_t> port_;
  std::string rest_;
};

}  // namespace tessel::client
