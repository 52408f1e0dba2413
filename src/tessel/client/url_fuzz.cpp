// The URL reader as the configuration meets it (RDStillway and KDC proxy addresses from a
// connection file or the command line). A URL that reads must read again from its own text to the
// same parts, and keep a host.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tessel/client/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto url = tessel::client::Url::parse(text);
  if (!url) return 0;
  if (url->host().empty() || url->path_and_query().empty()) std::abort();
  (void)url->port_or_known_default();
  const auto again = tessel::client::Url::parse(url->as_str());
  if (!again || *again != *url) std::abort();
  return 0;
}
