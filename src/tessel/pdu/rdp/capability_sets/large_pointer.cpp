/*
 * Reads and writes the two-byte large pointer set, which is nothing but a flag word.
 */
#include "tessel/pdu/rdp/capability_sets/large_pointer.hpp"

#include <fmt/format.h>

namespace tessel::pdu::capability_sets {

core::DecodeResult<LargePointer> LargePointer::decode(core::ReadCursor& c) {
  TESSEL_TRY(
      core::require_remaining("tessel_pdu::rdp::capability_sets::large_pointer::LargePointer::decode", c, kSize));
  // Unknown bits are neither rejected nor masked, so 0x8003 survives a round trip.
  return LargePointer{LargePointerSupportFlags(c.read_u16())};
}

core::EncodeResult<void> LargePointer::encode(core::WriteCursor& c) const {
  TESSEL_TRY(
      core::require_remaining("tessel_pdu::rdp::capability_sets::large_pointer::LargePointer::encode", c, kSize));
  c.write_u16(flags.bits);
  return {};
}

// The width of 6 includes the 0x prefix, which gives four hex digits, such as 0x0003.
std::string LargePointer::debug() const { return fmt::format("LargePointer {{ flags: {:#06x} }}", flags.bits); }

}  // namespace tessel::pdu::capability_sets
