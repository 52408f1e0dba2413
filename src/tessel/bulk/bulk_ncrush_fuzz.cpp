// NCRUSH over a sequence of PDUs sharing one context.
#include <cstddef>
#include <cstdint>

#include "tessel/bulk/fuzz_input.hpp"
#include "tessel/bulk/ncrush.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tessel::bulk::NCrushContext ncrush;
  tessel::bulk::for_each_fuzz_pdu({data, size}, [&](std::uint8_t flags, std::span<const std::uint8_t> pdu) {
    auto out = ncrush.decompress(pdu, flags);
    // The callback ignores a refused PDU, so a following one meets the context in whatever state
    // the failure left it.
    if (out) tessel::bulk::consume_fuzz_output(*out);
  });
  return 0;
}
