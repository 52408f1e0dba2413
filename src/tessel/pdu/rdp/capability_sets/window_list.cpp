/*
 * Converts the window list body to and from its record, refusing support levels outside the enum,
 * and prints it. The fields are packed on the wire in the order level, cache count, entry count,
 * which both directions must keep.
 */
#include "tessel/pdu/rdp/capability_sets/window_list.hpp"

#include <fmt/format.h>

namespace tessel::pdu::capability_sets {

core::DecodeResult<WindowList> WindowList::decode(core::ReadCursor& c) {
  constexpr const char* ctx = "tessel_pdu::rdp::capability_sets::window_list::WindowList::decode";
  // Covers all three fields, so the reads below need no checks of their own.
  TESSEL_TRY(core::require_remaining(ctx, c, kSize));
  const std::uint32_t level = c.read_u32();
  // Checked on the raw number before the cast, so the record cannot receive a level without a
  // name: 2 passes and 3 is refused. By then the four bytes of the level have been consumed.
  if (level > static_cast<std::uint32_t>(WindowSupportLevel::SupportedEx))
    return core::fail(core::invalid_field_err<core::DecodeError>(ctx, "wndSupportLevel", "invalid window support level",
                                                                 std::nullopt));
  WindowList w;
  w.support_level = static_cast<WindowSupportLevel>(level);
  w.num_icon_caches = c.read_u8();
  w.num_icon_cache_entries = c.read_u16();
  return w;
}

core::EncodeResult<void> WindowList::encode(core::WriteCursor& c) const {
  TESSEL_TRY(core::require_remaining("tessel_pdu::rdp::capability_sets::window_list::WindowList::encode", c, kSize));
  c.write_u32(static_cast<std::uint32_t>(support_level));
  c.write_u8(num_icon_caches);
  c.write_u16(num_icon_cache_entries);
  return {};
}

std::string WindowList::debug() const {
  return fmt::format("WindowList {{ support_level: {}, num_icon_caches: {}, num_icon_cache_entries: {} }}",
                     static_cast<std::uint32_t>(support_level), num_icon_caches, num_icon_cache_entries);
}

}  // namespace tessel::pdu::capability_sets
