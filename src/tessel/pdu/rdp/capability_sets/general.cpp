/*
 * Converts the general capability set between its fixed wire layout and the struct, and formats it
 * for debug output. Fields are read and written strictly in wire order, after one room check for
 * the whole body. Four reserved-to-zero fields have no member: decoding refuses a nonzero value in
 * them and encoding writes zeros.
 */
#include "tessel/pdu/rdp/capability_sets/general.hpp"

#include <fmt/format.h>

namespace tessel::pdu::capability_sets {

core::DecodeResult<General> General::decode(core::ReadCursor& c) {
  constexpr const char* ctx = "tessel_pdu::rdp::capability_sets::general::General::decode";
  TESSEL_TRY(core::require_remaining(ctx, c, kSize));
  // Takes the cursor position when called, so the offset is just past the refused field: 10 for
  // compressionTypes in a body starting at 0.
  auto invalid = [&](const char* field, const char* reason) {
    return core::fail(core::invalid_field_err<core::DecodeError>(ctx, field, reason, c.pos()));
  };
  General g;
  g.major_platform_type = MajorPlatformType{c.read_u16()};
  g.minor_platform_type = MinorPlatformType{c.read_u16()};
  // Kept as received, without a check; encode writes kProtocolVersion rather than this member.
  g.protocol_version = c.read_u16();
  c.advance(2);  // pad2octetsA
  if (c.read_u16() != 0) return invalid("compressionTypes", "invalid compression types");
  g.extra_flags = GeneralExtraFlags(c.read_u16());
  if (c.read_u16() != 0) return invalid("updateCapFlags", "invalid update cap flags");
  if (c.read_u16() != 0) return invalid("remoteUnshareFlags", "invalid remote unshare flag");
  if (c.read_u16() != 0) return invalid("compressionLevel", "invalid compression level");
  // Any nonzero byte counts as true, so a received 2 is written back as 1.
  g.refresh_rect_support = c.read_u8() != 0;
  g.suppress_output_support = c.read_u8() != 0;
  return g;
}

core::EncodeResult<void> General::encode(core::WriteCursor& c) const {
  TESSEL_TRY(core::require_remaining("tessel_pdu::rdp::capability_sets::general::General::encode", c, kSize));
  c.write_u16(major_platform_type.value);
  c.write_u16(minor_platform_type.value);
  c.write_u16(kProtocolVersion);
  // The padding is skipped unread when decoding, so whatever was received there goes out as zero.
  c.write_u16(0);  // pad2octetsA
  c.write_u16(0);  // generalCompressionTypes
  c.write_u16(extra_flags.bits);
  c.write_u16(0);  // updateCapabilityFlag
  c.write_u16(0);  // remoteUnshareFlag
  c.write_u16(0);  // generalCompressionLevel
  c.write_u8(refresh_rect_support ? 1 : 0);
  c.write_u8(suppress_output_support ? 1 : 0);
  return {};
}

std::string General::debug() const {
  return fmt::format(
      "General {{ major_platform_type: {}, minor_platform_type: {}, protocol_version: {:#06x}, extra_flags: {:#06x}, "
      "refresh_rect_support: {}, suppress_output_support: {} }}",
      major_platform_type.value, minor_platform_type.value, protocol_version, extra_flags.bits, refresh_rect_support,
      suppress_output_support);
}

}  // namespace tessel::pdu::capability_sets
