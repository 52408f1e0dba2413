// The dual HTTP framer on arbitrary RDG_OUT_DATA body bytes, cut into chunks whose sizes the
// first bytes choose (empty chunks included). Every packet that comes out is exactly what its
// header declares, the bytes out and the bytes held add up to the bytes in until an error, and
// no packet's buffer grows past the 16 MiB limit.
// Seeds: tests/data/fuzz/gateway_dual_http_framer_fuzz
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tessel/mstsgu/packet_io/dual_http_framer.hpp"
#include "tessel/mstsgu/packet_io/packet_io.hpp"

using namespace tessel::mstsgu;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // Chunk sizes 0..63, cycling through the first bytes.
  const std::size_t pattern = std::size_t{data[0]} % 8 + 1;
  if (size < 1 + pattern) return 0;
  const std::uint8_t* cuts = data + 1;
  const tessel::core::Bytes body(data + 1 + pattern, size - 1 - pattern);
  // A pattern of empty chunks only would never get through the body.
  if (std::all_of(cuts, cuts + pattern, [](std::uint8_t c) { return c % 64 == 0; })) return 0;

  DualHttpFramer framer;
  std::vector<std::vector<std::uint8_t>> packets;
  std::size_t fed = 0;
  std::size_t out = 0;
  for (std::size_t i = 0; fed < body.size(); ++i) {
    const std::size_t n = std::min<std::size_t>(cuts[i % pattern] % 64, body.size() - fed);
    auto fedd = framer.feed(body.subspan(fed, n), packets);
    fed += n;
    for (const auto& p : packets) {
      if (p.size() < 8 || p.size() > kMaxPacketSize) std::abort();
      const std::uint32_t declared = p[4] | p[5] << 8 | p[6] << 16 | static_cast<std::uint32_t>(p[7]) << 24;
      if (declared != p.size()) std::abort();
      out += p.size();
    }
    packets.clear();
    if (!fedd) return 0;
    if (out + framer.buffered() != fed) std::abort();
  }
  (void)framer.finish();
  return 0;
}
