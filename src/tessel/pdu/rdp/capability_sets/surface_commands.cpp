/*
 * Converts the surface commands body, four bytes of flags and four reserved ones, to and from its
 * record, and prints it. Room for all eight is checked before the first access.
 */
#include "tessel/pdu/rdp/capability_sets/surface_commands.hpp"

#include <fmt/format.h>

namespace tessel::pdu::capability_sets {

core::DecodeResult<SurfaceCommands> SurfaceCommands::decode(core::ReadCursor& c) {
  TESSEL_TRY(
      core::require_remaining("tessel_pdu::rdp::capability_sets::surface_commands::SurfaceCommands::decode", c, kSize));
  SurfaceCommands s{CmdFlags(c.read_u32())};
  // Skipped unread, yet it must be stepped over so that the cursor ends after the whole body.
  c.advance(4);  // reserved
  return s;
}

core::EncodeResult<void> SurfaceCommands::encode(core::WriteCursor& c) const {
  TESSEL_TRY(
      core::require_remaining("tessel_pdu::rdp::capability_sets::surface_commands::SurfaceCommands::encode", c, kSize));
  c.write_u32(flags.bits);
  c.write_u32(0);  // reserved
  return {};
}

std::string SurfaceCommands::debug() const { return fmt::format("SurfaceCommands {{ flags: {:#x} }}", flags.bits); }

}  // namespace tessel::pdu::capability_sets
