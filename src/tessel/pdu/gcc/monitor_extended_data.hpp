// The client monitor extended data block (TS_UD_CS_MONITOR_EX): physical size, orientation and
// scale of each monitor, in the order of the monitor data block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"

namespace tessel::pdu {

enum class MonitorOrientation : std::uint32_t { Landscape = 0, Portrait = 90, LandscapeFlipped = 180, PortraitFlipped = 270 };

struct ExtendedMonitorInfo {
  std::uint32_t physical_width = 0;
  std::uint32_t physical_height = 0;
  MonitorOrientation orientation = MonitorOrientation::Landscape;
  std::uint32_t desktop_scale_factor = 0;
  std::uint32_t device_scale_factor = 0;

  core::EncodeResult<void> encode(core::WriteCursor& c) const;
  const char* name() const { return "ExtendedMonitorInfo"; }
  std::size_t size() const { return 20; }
  bool operator==(const ExtendedMonitorInfo&) const = default;
};

struct ClientMonitorExtendedData {
  static constexpr std::size_t kMaxMonitors = 16;
  std::vector<ExtendedMonitorInfo> extended_monitors_info;

  core::EncodeResult<void> encode(core::WriteCursor& c) const;
  const char* name() const { return "ClientMonitorExtendedData"; }
  std::size_t size() const { return 12 + 20 * extended_monitors_info.size(); }
};

}  // namespace tessel::pdu
