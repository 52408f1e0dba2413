// The small share-data bodies of connection finalization and the active session: Synchronize,
// Control, Font List/Map, Monitor Layout, Suppress Output and Refresh Rect.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"
#include "tessel/core/flags.hpp"
#include "tessel/pdu/gcc/monitor_data.hpp"
#include "tessel/pdu/geometry.hpp"

namespace tessel::pdu {

// TS_SYNCHRONIZE_PDU; the share-data encoder writes it (messageType 1, then the target user).
struct SynchronizePdu {
  // messageType and the target user, two bytes each. The struct has no encode() or size(), so the
  // visitors in ShareDataPdu handle this body as a special case.
  static constexpr std::size_t kSize = 4;
  std::uint16_t target_user_id = 0;

  static core::DecodeResult<SynchronizePdu> decode(core::ReadCursor& c);
  bool operator==(const SynchronizePdu&) const = default;
};

// The enumerators are the wire values; decoding refuses 0 and 5, the values on either side of the
// range, as a bad "action".
enum class ControlAction : std::uint16_t { RequestControl = 1, GrantedControl = 2, Detach = 3, Cooperate = 4 };

// TS_CONTROL_PDU.
struct ControlPdu {
  static constexpr std::size_t kSize = 8;
  ControlAction action = ControlAction::Cooperate;
  std::uint16_t grant_id = 0;
  std::uint32_t control_id = 0;

  static core::DecodeResult<ControlPdu> decode(core::ReadCursor& c);
  core::EncodeResult<void> encode(core::WriteCursor& c) const;
  const char* name() const { return "ControlPdu"; }
  std::size_t size() const { return kSize; }
  bool operator==(const ControlPdu&) const = default;
};

struct SequenceFlags : core::Flags<SequenceFlags, std::uint16_t> {
  using Flags::Flags;
  // Only declared here because SequenceFlags is still incomplete inside its own body; the
  // constexpr definitions follow the struct.
  static const SequenceFlags FIRST, LAST;
};
inline constexpr SequenceFlags SequenceFlags::FIRST{0x1};
inline constexpr SequenceFlags SequenceFlags::LAST{0x2};

// TS_FONT_LIST_PDU and TS_FONT_MAP_PDU.
struct FontPdu {
  // size() reports 8 even for the value from default_font_map(), although no body was on the wire.
  // ShareControlHeader::decode has to allow for that when it compares lengths.
  static constexpr std::size_t kSize = 8;
  std::uint16_t number = 0;
  std::uint16_t total_number = 0;
  SequenceFlags flags;
  std::uint16_t entry_size = 0;

  // What an empty Font Map body stands for.
  static FontPdu default_font_map() { return FontPdu{0, 0, SequenceFlags::FIRST | SequenceFlags::LAST, 4}; }
  static core::DecodeResult<FontPdu> decode(core::ReadCursor& c);
  core::EncodeResult<void> encode(core::WriteCursor& c) const;
  const char* name() const { return "FontPdu"; }
  std::size_t size() const { return kSize; }
  bool operator==(const FontPdu&) const = default;
};

// TS_MONITOR_LAYOUT_PDU.
struct MonitorLayoutPdu {
  // An inclusive limit: a count of 64 decodes, while 65 is refused as "nMonitors".
  static constexpr std::uint32_t kMaxMonitors = 64;
  std::vector<Monitor> monitors;

  static core::DecodeResult<MonitorLayoutPdu> decode(core::ReadCursor& c);
  core::EncodeResult<void> encode(core::WriteCursor& c) const;
  const char* name() const { return "MonitorLayoutPdu"; }
  // A 4-byte count, then 20 bytes per monitor: two monitors take 44 bytes.
  std::size_t size() const { return 4 + 20 * monitors.size(); }
  bool operator==(const MonitorLayoutPdu&) const = default;
};

// TS_SUPPRESS_OUTPUT_PDU: no rectangle means "stop sending updates".
struct SuppressOutputPdu {
  std::optional<InclusiveRectangle> desktop_rect;

  static core::DecodeResult<SuppressOutputPdu> decode(core::ReadCursor& c);
  core::EncodeResult<void> encode(core::WriteCursor& c) const;
  const char* name() const { return "SuppressOutputPdu"; }
  // The 4-byte lead is present either way; a rectangle adds four 16-bit edges, so 0, 0, 1023, 767
  // encodes to 12 bytes ending in FF 03 FF 02.
  std::size_t size() const { return desktop_rect ? 12 : 4; }
  bool operator==(const SuppressOutputPdu&) const = default;
};

// TS_REFRESH_RECT_PDU.
struct RefreshRectanglePdu {
  std::vector<InclusiveRectangle> areas_to_refresh;

  static core::DecodeResult<RefreshRectanglePdu> decode(core::ReadCursor& c);
  core::EncodeResult<void> encode(core::WriteCursor& c) const;
  const char* name() const { return "RefreshRectanglePdu"; }
  // 4 bytes ahead of the list, then 8 per rectangle. Encoding refuses 256 areas as a bad "nAreas",
  // so a size computed here does not mean the value can be written.
  std::size_t size() const { return 4 + 8 * areas_to_refresh.size(); }
  bool operator==(const RefreshRectanglePdu&) const = default;
};

}  // namespace tessel::pdu
