// The remote programs (RAIL) capability set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"
#include "tessel/core/flags.hpp"

namespace tessel::pdu::capability_sets {

// A valid level fits in the low byte and is 0 or includes SUPPORTED; unnamed low bits are kept.
struct RailSupportLevel : core::Flags<RailSupportLevel, std::uint32_t> {
  using Flags::Flags;
  // SUPPORTED is the base bit that the other seven depend on. Setting one of them alone still
  // builds a value, since the rule is applied only when a Rail is decoded or encoded.
  static const RailSupportLevel SUPPORTED, DOCKED_LANGBAR_SUPPORTED, SHELL_INTEGRATION_SUPPORTED,
      LANGUAGE_IME_SYNC_SUPPORTED, SERVER_TO_CLIENT_IME_SYNC_SUPPORTED, HIDE_MINIMIZED_APPS_SUPPORTED,
      WINDOW_CLOAKING_SUPPORTED, HANDSHAKE_EX_SUPPORTED;
};
inline constexpr RailSupportLevel RailSupportLevel::SUPPORTED{0x01};
inline constexpr RailSupportLevel RailSupportLevel::DOCKED_LANGBAR_SUPPORTED{0x02};
inline constexpr RailSupportLevel RailSupportLevel::SHELL_INTEGRATION_SUPPORTED{0x04};
inline constexpr RailSupportLevel RailSupportLevel::LANGUAGE_IME_SYNC_SUPPORTED{0x08};
inline constexpr RailSupportLevel RailSupportLevel::SERVER_TO_CLIENT_IME_SYNC_SUPPORTED{0x10};
inline constexpr RailSupportLevel RailSupportLevel::HIDE_MINIMIZED_APPS_SUPPORTED{0x20};
inline constexpr RailSupportLevel RailSupportLevel::WINDOW_CLOAKING_SUPPORTED{0x40};
// The eight names fill the low byte, so a further flag would start at 0x100, which decode and
// encode both refuse until their limit is raised.
inline constexpr RailSupportLevel RailSupportLevel::HANDSHAKE_EX_SUPPORTED{0x80};

// TS_RAIL_CAPABILITYSET.
struct Rail {
  // The level is a 32-bit field even though valid values need only its lowest byte.
  static constexpr std::size_t kSize = 4;

  // Empty by default, which is a valid level and encodes as four zero bytes.
  RailSupportLevel support_level;

  static core::DecodeResult<Rail> decode(core::ReadCursor& c);
  // Can fail on the value as well as on space, so a level built by hand must be checked through
  // the result.
  core::EncodeResult<void> encode(core::WriteCursor& c) const;
  const char* name() const { return "Rail"; }
  std::size_t size() const { return kSize; }
  std::string debug() const;
  bool operator==(const Rail&) const = default;
};

}  // namespace tessel::pdu::capability_sets
