/*
 * Widens truncated sequence numbers by placing them in the reference's own span and moving one
 * span up or down when that is nearer.
 */
#include "tessel/rdpeudp/seq.hpp"

namespace tessel::rdpeudp {

std::uint64_t reconstruct_seq32(std::uint32_t value, std::uint64_t reference) {
  constexpr std::uint64_t kSpan = std::uint64_t{1} << 32;
  const std::uint64_t base = (reference & ~(kSpan - 1)) | value;
  auto distance = [&](std::uint64_t c) { return c > reference ? c - reference : reference - c; };
  // Candidates in ascending order; a later one wins only when strictly nearer.
  std::uint64_t best = base;
  // With reference 0x100000005 and value 0xFFFFFFFF, base is 0x1FFFFFFFF, and one span lower is
  // only 6 away. The guards here and below prevent wrapping past either end of 64 bits.
  if (reference >= kSpan && distance(base - kSpan) <= distance(base)) best = base - kSpan;
  if (reference <= ~std::uint64_t{0} - kSpan && distance(base + kSpan) < distance(best)) best = base + kSpan;
  return best;
}

std::uint64_t widen_seq16(std::uint16_t value, std::uint64_t reference) {
  std::uint64_t candidate = (reference & ~std::uint64_t{0xFFFF}) | value;
  // Below 0x10000 there is no lower span to step into, so the candidate stays.
  if (candidate > reference && candidate - reference > 0x8000 && reference >= 0x10000) {
    candidate -= 0x10000;
  } else if (candidate < reference && reference - candidate > 0x8000) {
    candidate += 0x10000;
  }
  return candidate;
}

}  // namespace tessel::rdpeudp
