// The gateway address, the proxy URL, percent-decoding and NO_PROXY matching on arbitrary text.
// The input's first line is taken as an address and a URL, the rest as a NO_PROXY list. An address
// that parses parses again from its own authority to the same host and port; a proxy URL that
// parses has a host and, if any, non-empty credentials.
// Seeds: tests/data/fuzz/gateway_endpoint_fuzz
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tessel/mstsgu/packet_io/endpoint.hpp"

using namespace tessel::mstsgu;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto newline = text.find('\n');
  const std::string_view first = text.substr(0, newline);
  const std::string_view rest = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);

  if (auto endpoint = parse_gateway_endpoint(first)) {
    if (endpoint->host.empty() || endpoint->authority != gateway_authority(*endpoint)) std::abort();
    auto again = parse_gateway_endpoint(endpoint->authority);
    if (!again || again->host != endpoint->host || again->port != endpoint->port) std::abort();
    (void)no_proxy_matches(*endpoint, rest);
  }

  if (auto proxy = parse_proxy_url(first)) {
    if (proxy->host.empty()) std::abort();
    if (proxy->credentials && (proxy->credentials->username.empty() || proxy->credentials->password.expose().empty())) {
      std::abort();
    }
    (void)proxy->debug();
  }

  if (auto decoded = percent_decode(first); decoded && decoded->size() > first.size()) std::abort();

  for (const char* gateway : {"gw.corp.example", "10.1.2.3:8443", "[2001:db8::1]"}) {
    (void)no_proxy_matches(parse_gateway_endpoint(gateway).value(), text);
  }
  return 0;
}
