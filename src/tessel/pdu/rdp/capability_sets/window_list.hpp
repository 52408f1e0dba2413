// The window list capability set of remote programs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"

namespace tessel::pdu::capability_sets {

// The numbers go on the wire as they are. Decode takes SupportedEx as the upper bound, so the
// values must stay without gaps and a higher level needs that check changed.
enum class WindowSupportLevel : std::uint32_t { NotSupported = 0, Supported = 1, SupportedEx = 2 };

// TS_WINDOW_CAPABILITYSET.
struct WindowList {
  // 4 + 1 + 2 bytes on the wire; sizeof would not do, since alignment usually pads the struct.
  static constexpr std::size_t kSize = 7;

  WindowSupportLevel support_level = WindowSupportLevel::NotSupported;
  std::uint8_t num_icon_caches = 0;
  std::uint16_t num_icon_cache_entries = 0;

  static core::DecodeResult<WindowList> decode(core::ReadCursor& c);
  core::EncodeResult<void> encode(core::WriteCursor& c) const;
  const char* name() const { return "WindowList"; }
  std::size_t size() const { return kSize; }
  std::string debug() const;
  bool operator==(const WindowList&) const = default;
};

}  // namespace tessel::pdu::capability_sets
