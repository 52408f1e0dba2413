// The sound capability set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"
#include "tessel/core/flags.hpp"

namespace tessel::pdu::capability_sets {

// The 16-bit width must match the read_u16 and write_u16 of the codec.
struct SoundFlags : core::Flags<SoundFlags, std::uint16_t> {
  using Flags::Flags;
  // Only declared here, because the struct is still incomplete inside its own body; the constexpr
  // definition follows it.
  static const SoundFlags BEEPS;
};
inline constexpr SoundFlags SoundFlags::BEEPS{0x0001};

// TS_SOUND_CAPABILITYSET.
struct Sound {
  // Two bytes of flags plus two of padding, without the set's type and length header.
  static constexpr std::size_t kSize = 4;

  SoundFlags flags;

  static core::DecodeResult<Sound> decode(core::ReadCursor& c);
  core::EncodeResult<void> encode(core::WriteCursor& c) const;
  const char* name() const { return "Sound"; }
  std::size_t size() const { return kSize; }
  std::string debug() const;
  bool operator==(const Sound&) const = default;
};

}  // namespace tessel::pdu::capability_sets
