// XCRUSH (with its level-2 MPPC) over a sequence of PDUs sharing one context.
#include <cstddef>
#include <cstdint>

#include "tessel/bulk/fuzz_input.hpp"
#include "tessel/bulk/xcrush.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tessel::bulk::XCrushContext xcrush;
  tessel::bulk::for_each_fuzz_pdu({data, size}, [&](std::uint8_t flags, std::span<const std::uint8_t> pdu) {
    auto out = xcrush.decompress(pdu, flags);
    if (out) tessel::bulk::consume_fuzz_output(*out);
  });
  return 0;
}
