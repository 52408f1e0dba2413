// XCRUSH (with its level-2 MPPC) over a sequence of PDUs sharing one context.
#include <cstddef>
#include <cstdint>

#include "tessel/bulk/fuzz_input.hpp"
#include "tessel/bulk/xcrush.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One context for the whole run: building a 2 MB history per input would dominate. Each input
  // starts from the state of a new context: the outer flush clears the level-1 history and the
  // level-2 flush (with no level-2 data) clears the MPPC history; the empty level-1 data then fail.
  static tessel::bulk::XCrushContext xcrush;
  static constexpr std::uint8_t kReset[] = {0x00, 0xA0};
  (void)xcrush.decompress(kReset, 0xA3);
  tessel::bulk::for_each_fuzz_pdu({data, size}, [&](std::uint8_t flags, std::span<const std::uint8_t> pdu) {
    auto out = xcrush.decompress(pdu, flags);
    if (out) tessel::bulk::consume_fuzz_output(*out);
  });
  return 0;
}
