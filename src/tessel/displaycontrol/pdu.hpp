// The PDUs of the display control channel: the server's capabilities and the client's monitor
// layouts, each behind the 8-byte header (Type, Length). Decoders check the limits below; encoders
// write what they hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"

namespace tessel::displaycontrol {

inline constexpr std::uint32_t kMaxMonitors = 1024;
inline constexpr std::uint32_t kMaxMonitorAreaFactor = 16384;
inline constexpr std::uint32_t kMinMonitorSize = 200;
inline constexpr std::uint32_t kMaxMonitorSize = 8192;

struct DisplayControlCapabilities {
  std::uint32_t max_num_monitors = 0;
  std::uint32_t max_monitor_area_factor_a = 0;
  std::uint32_t max_monitor_area_factor_b = 0;
  // Derived on decode: the product of the three words.
  std::uint64_t max_monitor_area = 0;

  static core::DecodeResult<DisplayControlCapabilities> decode(core::ReadCursor& cursor);
  core::EncodeResult<void> encode(core::WriteCursor& cursor) const;
  std::size_t size() const { return 12; }
  std::string debug() const;
  bool operator==(const DisplayControlCapabilities&) const = default;
};

struct MonitorLayoutEntry {
  bool is_primary = false;
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t physical_width = 0;
  std::uint32_t physical_height = 0;
  std::uint32_t orientation = 0;
  std::uint32_t desktop_scale_factor = 0;
  std::uint32_t device_scale_factor = 0;

  static constexpr std::size_t kSize = 40;

  // An entry at (0, 0); an odd width is rounded down (with a warning). Fails with invalid field
  // "Width" or "Height" ("Monitor ... is out of range") outside 200..8192.
  static core::EncodeResult<MonitorLayoutEntry> new_impl(std::uint32_t width, std::uint32_t height);
  // The nearest size `new_impl` accepts: the width made even, both clamped to 200..8192.
  static std::pair<std::uint32_t, std::uint32_t> adjust_display_size(std::uint32_t width, std::uint32_t height);

  static core::DecodeResult<MonitorLayoutEntry> decode(core::ReadCursor& cursor);
  core::EncodeResult<void> encode(core::WriteCursor& cursor) const;
  std::size_t size() const { return kSize; }
  bool operator==(const MonitorLayoutEntry&) const = default;
};

struct DisplayControlMonitorLayout {
  std::vector<MonitorLayoutEntry> monitors;

  // Fails with invalid field "NumMonitors" (above 1024) or "PrimaryMonitor" (not exactly one).
  static core::EncodeResult<DisplayControlMonitorLayout> new_(std::span<const MonitorLayoutEntry> entries);
  // One primary monitor at (0, 0); orientation 0 when the width given is above the height, else
  // 90. Fails as `new_impl`, or with invalid field "DesktopScaleFactor" (outside 100..500),
  // "PhysicalWidth" or "PhysicalHeight" (outside 10..10000).
  static core::EncodeResult<DisplayControlMonitorLayout> new_single_primary_monitor(
      std::uint32_t width, std::uint32_t height, std::optional<std::uint32_t> desktop_scale_factor,
      std::optional<std::pair<std::uint32_t, std::uint32_t>> physical_dims);

  static core::DecodeResult<DisplayControlMonitorLayout> decode(core::ReadCursor& cursor);
  core::EncodeResult<void> encode(core::WriteCursor& cursor) const;
  std::size_t size() const { return 8 + MonitorLayoutEntry::kSize * monitors.size(); }
  std::string debug() const;
  bool operator==(const DisplayControlMonitorLayout&) const = default;
};

struct DisplayControlPdu {
  std::variant<DisplayControlCapabilities, DisplayControlMonitorLayout> value;

  bool is_caps() const { return value.index() == 0; }

  // The whole payload: header and body filling it exactly. Fails with not enough bytes or invalid
  // field "Length", "Type", or a body's own error.
  static core::DecodeResult<DisplayControlPdu> decode(core::ReadCursor& cursor);
  core::EncodeResult<void> encode(core::WriteCursor& cursor) const;
  std::size_t size() const;
  const char* name() const { return "DISPLAYCONTROL_HEADER"; }
  bool operator==(const DisplayControlPdu&) const = default;
};

}  // namespace tessel::displaycontrol
