/*
 * Reads and writes the multifragment update set, a single 32-bit size.
 */
#include "tessel/pdu/rdp/capability_sets/multifragment_update.hpp"

#include <fmt/format.h>

namespace tessel::pdu::capability_sets {

core::DecodeResult<MultifragmentUpdate> MultifragmentUpdate::decode(core::ReadCursor& c) {
  TESSEL_TRY(core::require_remaining(
      "tessel_pdu::rdp::capability_sets::multifragment_update::MultifragmentUpdate::decode", c, kSize));
  // The number is taken as it stands, without a lower or upper limit, so callers that allocate
  // from it must apply their own bound.
  return MultifragmentUpdate{c.read_u32()};
}

core::EncodeResult<void> MultifragmentUpdate::encode(core::WriteCursor& c) const {
  TESSEL_TRY(core::require_remaining(
      "tessel_pdu::rdp::capability_sets::multifragment_update::MultifragmentUpdate::encode", c, kSize));
  // Zero, the default of a fresh object, is written like any other size.
  c.write_u32(max_request_size);
  return {};
}

std::string MultifragmentUpdate::debug() const {
  return fmt::format("MultifragmentUpdate {{ max_request_size: {} }}", max_request_size);
}

}  // namespace tessel::pdu::capability_sets
