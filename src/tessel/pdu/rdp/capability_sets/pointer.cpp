/*
 * Converts the pointer capability set between its 6-byte wire form and Pointer, which holds the
 * two cache sizes but not the leading colour flag.
 */
#include "tessel/pdu/rdp/capability_sets/pointer.hpp"

#include <fmt/format.h>

namespace tessel::pdu::capability_sets {

core::DecodeResult<Pointer> Pointer::decode(core::ReadCursor& c) {
  TESSEL_TRY(core::require_remaining("tessel_pdu::rdp::capability_sets::pointer::Pointer::decode", c, kSize));
  // The flag is dropped unchecked, so a set received with 0 here decodes normally and is sent
  // again with 1.
  c.advance(2);  // colorPointerFlag
  Pointer p;
  p.color_pointer_cache_size = c.read_u16();
  p.pointer_cache_size = c.read_u16();
  return p;
}

core::EncodeResult<void> Pointer::encode(core::WriteCursor& c) const {
  // The long form is required in both directions: a buffer of 4 bytes, without room for the second
  // cache size, is refused.
  TESSEL_TRY(core::require_remaining("tessel_pdu::rdp::capability_sets::pointer::Pointer::encode", c, kSize));
  c.write_u16(1);  // colorPointerFlag
  c.write_u16(color_pointer_cache_size);
  c.write_u16(pointer_cache_size);
  return {};
}

std::string Pointer::debug() const {
  return fmt::format("Pointer {{ color_pointer_cache_size: {}, pointer_cache_size: {} }}", color_pointer_cache_size,
                     pointer_cache_size);
}

}  // namespace tessel::pdu::capability_sets
