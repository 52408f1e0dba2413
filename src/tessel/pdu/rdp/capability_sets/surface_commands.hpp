// The surface commands capability set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"
#include "tessel/core/flags.hpp"

namespace tessel::pdu::capability_sets {

// Decode keeps the 32 bits as they come, without checking for values that have no name here.
struct CmdFlags : core::Flags<CmdFlags, std::uint32_t> {
  using Flags::Flags;
  // Separate bits, meant to be combined: all three together are 0x02 | 0x10 | 0x40 = 0x52, sent as
  // 52 00 00 00.
  static const CmdFlags SET_SURFACE_BITS, FRAME_MARKER, STREAM_SURFACE_BITS;
};
inline constexpr CmdFlags CmdFlags::SET_SURFACE_BITS{0x02};
inline constexpr CmdFlags CmdFlags::FRAME_MARKER{0x10};
inline constexpr CmdFlags CmdFlags::STREAM_SURFACE_BITS{0x40};

// TS_SURFCMDS_CAPABILITYSET.
struct SurfaceCommands {
  // Counts the body only: four bytes of flags and four reserved. The reserved ones have no field,
  // so a nonzero value there is lost between decode and encode.
  static constexpr std::size_t kSize = 8;

  CmdFlags flags;

  static core::DecodeResult<SurfaceCommands> decode(core::ReadCursor& c);
  core::EncodeResult<void> encode(core::WriteCursor& c) const;
  const char* name() const { return "SurfaceCommands"; }
  std::size_t size() const { return kSize; }
  std::string debug() const;
  bool operator==(const SurfaceCommands&) const = default;
};

}  // namespace tessel::pdu::capability_sets
