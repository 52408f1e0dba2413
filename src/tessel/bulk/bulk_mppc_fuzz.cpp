// MPPC with either history size over a sequence of PDUs sharing one context.
#include <cstddef>
#include <cstdint>

#include "tessel/bulk/fuzz_input.hpp"
#include "tessel/bulk/mppc.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tessel::bulk::MppcContext mppc(1);
  tessel::bulk::for_each_fuzz_pdu({data, size}, [&](std::uint8_t flags, std::span<const std::uint8_t> pdu) {
    mppc.set_compression_level(flags & 0x01);
    auto out = mppc.decompress(pdu, flags);
    if (out) tessel::bulk::consume_fuzz_output(*out);
  });
  return 0;
}
