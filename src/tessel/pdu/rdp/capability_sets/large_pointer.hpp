// The large pointer capability set: pointer shapes beyond 32x32.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"
#include "tessel/core/flags.hpp"

namespace tessel::pdu::capability_sets {

// A set of independent bits, so both sizes can be announced together as 0x0003.
struct LargePointerSupportFlags : core::Flags<LargePointerSupportFlags, std::uint16_t> {
  using Flags::Flags;
  // Only declared here, since constants of the struct's own type cannot be initialised until it is
  // complete; the definitions follow below.
  static const LargePointerSupportFlags UP_TO_96X96_PIXELS, UP_TO_384X384_PIXELS;
};
inline constexpr LargePointerSupportFlags LargePointerSupportFlags::UP_TO_96X96_PIXELS{0x0001};
inline constexpr LargePointerSupportFlags LargePointerSupportFlags::UP_TO_384X384_PIXELS{0x0002};

// TS_LARGE_POINTER_CAPABILITYSET.
struct LargePointer {
  // Covers the body alone, the single 16-bit flag word.
  static constexpr std::size_t kSize = 2;

  // With no bits set, neither of the larger pointer sizes is announced.
  LargePointerSupportFlags flags;

  static core::DecodeResult<LargePointer> decode(core::ReadCursor& c);
  core::EncodeResult<void> encode(core::WriteCursor& c) const;
  const char* name() const { return "LargePointer"; }
  std::size_t size() const { return kSize; }
  std::string debug() const;
  bool operator==(const LargePointer&) const = default;
};

}  // namespace tessel::pdu::capability_sets
