// The CONNECT answer reader on arbitrary proxy bytes, delivered in pieces whose size the first
// byte chooses. The reader never holds more than the header limit and one read; once the tunnel is
// open, the header and the leftover are exactly the bytes fed, none lost or repeated.
// Seeds: tests/data/fuzz/gateway_connect_response_fuzz
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tessel/mstsgu/packet_io/http_connect.hpp"

using namespace tessel::mstsgu;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = std::size_t{data[0]} % kConnectReadSize + 1;
  const tessel::core::Bytes input(data + 1, size - 1);

  (void)validate_http_connect_response(input);
  (void)find_header_end(input);

  HttpConnectReader reader;
  std::size_t fed = 0;
  while (fed < input.size()) {
    const std::size_t n = std::min(piece, input.size() - fed);
    auto progress = reader.feed(input.subspan(fed, n));
    fed += n;
    if (reader.buffered() > kConnectHeaderLimit + kConnectReadSize) std::abort();
    if (!progress) return 0;
    if (*progress == HttpConnectReader::Progress::Done) {
      const auto header_end = find_header_end(input);
      if (!header_end || *header_end > kConnectHeaderLimit) std::abort();
      const std::vector<std::uint8_t> leftover = reader.take_leftover();
      if (*header_end + leftover.size() != fed) std::abort();
      if (!std::equal(leftover.begin(), leftover.end(), input.begin() + static_cast<std::ptrdiff_t>(*header_end))) {
        std::abort();
      }
      if (!validate_http_connect_response(input.first(*header_end))) std::abort();
      return 0;
    }
  }
  return 0;
}
