// Widening of wire sequence numbers to the engine's 64-bit counters, against a reference value
// near which the true number is known to lie.
#pragma once

#include <cstdint>

namespace tessel::rdpeudp {

// The 64-bit value nearest to `reference` whose low 32 bits are `value` (the smaller on a tie).
std::uint64_t reconstruct_seq32(std::uint32_t value, std::uint64_t reference);

// The value whose low 16 bits are `value`, taken within half the 16-bit range of `reference`.
std::uint64_t widen_seq16(std::uint16_t value, std::uint64_t reference);

}  // namespace tessel::rdpeudp
