// Monitor definitions (TS_MONITOR_DEF) and the client monitor data block (TS_UD_CS_MONITOR).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"
#include "tessel/core/flags.hpp"

namespace tessel::pdu {

// Carried in the last 4 bytes of each monitor definition.
struct MonitorFlags : core::Flags<MonitorFlags, std::uint32_t> {
  using Flags::Flags;
  static const MonitorFlags PRIMARY;
};
inline constexpr MonitorFlags MonitorFlags::PRIMARY{0x1};

// Inclusive desktop coordinates.
struct Monitor {
  // Signed, because monitors placed left of or above the desktop origin have negative coordinates.
  std::int32_t left = 0;
  std::int32_t top = 0;
  // Being inclusive, the right edge of a 1920 pixel wide monitor at left 0 is 1919.
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  MonitorFlags flags;

  core::EncodeResult<void> encode(core::WriteCursor& c) const;
  static core::DecodeResult<Monitor> decode(core::ReadCursor& c);
  const char* name() const { return "Monitor"; }
  std::size_t size() const { return 20; }
  bool operator==(const Monitor&) const = default;
};

struct ClientMonitorData {
  // Checked by encode, not when monitors are added.
  static constexpr std::size_t kMaxMonitors = 16;
  std::vector<Monitor> monitors;

  core::EncodeResult<void> encode(core::WriteCursor& c) const;
  const char* name() const { return "ClientMonitorData"; }
  // Two header words plus 20 bytes for each monitor: 48 for two, 328 for the full 16.
  std::size_t size() const { return 8 + 20 * monitors.size(); }
};

}  // namespace tessel::pdu
