/*
 * Converts the brush support level between its 32-bit wire form and the enum, and formats it for
 * debug output. Decoding checks the range before the cast, so a decoded level is a named one;
 * encoding writes the field as it stands.
 */
#include "tessel/pdu/rdp/capability_sets/brush.hpp"

#include <fmt/format.h>

namespace tessel::pdu::capability_sets {

core::DecodeResult<Brush> Brush::decode(core::ReadCursor& c) {
  constexpr const char* ctx = "tessel_pdu::rdp::capability_sets::brush::Brush::decode";
  TESSEL_TRY(core::require_remaining(ctx, c, kSize));
  const std::uint32_t level = c.read_u32();
  // Level 2 passes and 3 is refused. The error offset is taken after the read, so it points just
  // past the field.
  if (level > static_cast<std::uint32_t>(BrushSupportLevel::ColorFull))
    return core::fail(
        core::invalid_field_err<core::DecodeError>(ctx, "supportLevel", "invalid brush support level", c.pos()));
  return Brush{static_cast<BrushSupportLevel>(level)};
}

core::EncodeResult<void> Brush::encode(core::WriteCursor& c) const {
  TESSEL_TRY(core::require_remaining("tessel_pdu::rdp::capability_sets::brush::Brush::encode", c, kSize));
  c.write_u32(static_cast<std::uint32_t>(support_level));
  return {};
}

std::string Brush::debug() const {
  static constexpr const char* kNames[] = {"Default", "Color8x8", "ColorFull"};
  const auto level = static_cast<std::uint32_t>(support_level);
  // An out-of-range level prints "?" instead of indexing past the table.
  return fmt::format("Brush {{ support_level: {} }}", level < 3 ? kNames[level] : "?");
}

}  // namespace tessel::pdu::capability_sets
