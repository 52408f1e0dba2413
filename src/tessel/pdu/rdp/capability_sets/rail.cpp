/*
 * Converts the remote programs capability set between its 4-byte wire form and Rail, and applies
 * the same two rules in both directions: the level stays below 0x100, and any nonzero level
 * includes SUPPORTED.
 */
#include "tessel/pdu/rdp/capability_sets/rail.hpp"

#include <fmt/format.h>

namespace tessel::pdu::capability_sets {
namespace {

// Shared by decode and encode; the tests compare this text exactly.
constexpr const char* kRemotePrograms = "RAIL extension support requires remote programs support";

bool lacks_remote_programs(std::uint32_t level) {
  // Zero is allowed and means no support at all. 0x02 is an extension without its base bit and is
  // refused, while 0x83 includes 0x01 and passes.
  return level != 0 && (level & RailSupportLevel::SUPPORTED.bits) == 0;
}

}  // namespace

core::DecodeResult<Rail> Rail::decode(core::ReadCursor& c) {
  constexpr const char* ctx = "tessel_pdu::rdp::capability_sets::rail::Rail::decode";
  TESSEL_TRY(core::require_remaining(ctx, c, kSize));
  const std::uint32_t level = c.read_u32();
  // Comes before the base bit test, so 0x100, which breaks both rules, is reported as an invalid
  // level.
  if (level >= 0x100)
    return core::fail(core::invalid_field_err<core::DecodeError>(ctx, "railSupportLevel", "invalid RAIL support level",
                                                                 std::nullopt));
  if (lacks_remote_programs(level))
    return core::fail(
        core::invalid_field_err<core::DecodeError>(ctx, "railSupportLevel", kRemotePrograms, std::nullopt));
  return Rail{RailSupportLevel(level)};
}

core::EncodeResult<void> Rail::encode(core::WriteCursor& c) const {
  constexpr const char* ctx = "tessel_pdu::rdp::capability_sets::rail::Rail::encode";
  TESSEL_TRY(core::require_remaining(ctx, c, kSize));
  // Both rules share one reason here, unlike in decode, so 0x1FF is reported with the remote
  // programs text although it includes SUPPORTED. Checking before the write leaves the cursor
  // unmoved on refusal.
  if (support_level.bits >= 0x100 || lacks_remote_programs(support_level.bits))
    return core::fail(
        core::invalid_field_err<core::EncodeError>(ctx, "railSupportLevel", kRemotePrograms, std::nullopt));
  c.write_u32(support_level.bits);
  return {};
}

std::string Rail::debug() const { return fmt::format("Rail {{ support_level: {:#04x} }}", support_level.bits); }

}  // namespace tessel::pdu::capability_sets
