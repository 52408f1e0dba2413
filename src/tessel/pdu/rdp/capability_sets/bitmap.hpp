// The bitmap capability set: colour depth, desktop size and drawing options.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"
#include "tessel/core/flags.hpp"

namespace tessel::pdu::capability_sets {

struct BitmapDrawingFlags : core::Flags<BitmapDrawingFlags, std::uint8_t> {
  using Flags::Flags;
  // Only declared here: the struct is still incomplete inside its own braces, so constants of its
  // own type have to be defined after it.
  static const BitmapDrawingFlags ALLOW_DYNAMIC_COLOR_FIDELITY, ALLOW_COLOR_SUBSAMPLING, ALLOW_SKIP_ALPHA, UNUSED_FLAG;
};
inline constexpr BitmapDrawingFlags BitmapDrawingFlags::ALLOW_DYNAMIC_COLOR_FIDELITY{0x02};
inline constexpr BitmapDrawingFlags BitmapDrawingFlags::ALLOW_COLOR_SUBSAMPLING{0x04};
inline constexpr BitmapDrawingFlags BitmapDrawingFlags::ALLOW_SKIP_ALPHA{0x08};
inline constexpr BitmapDrawingFlags BitmapDrawingFlags::UNUSED_FLAG{0x10};

// TS_BITMAP_CAPABILITYSET. The receive flags, compression and multiple-rectangle fields are
// always sent as 1.
struct Bitmap {
  // Body length without the 4-byte set header: seven fields take the first 18 bytes when the three
  // receive flags count as one, then come two single bytes and 4 more that decode skips.
  static constexpr std::size_t kSize = 24;

  std::uint16_t pref_bits_per_pix = 0;
  std::uint16_t desktop_width = 0;
  std::uint16_t desktop_height = 0;
  // Any nonzero wire value reads as true and goes back out as 1, so a received 2 is not preserved.
  bool desktop_resize_flag = false;
  BitmapDrawingFlags drawing_flags;

  static core::DecodeResult<Bitmap> decode(core::ReadCursor& c);
  core::EncodeResult<void> encode(core::WriteCursor& c) const;
  const char* name() const { return "Bitmap"; }
  std::size_t size() const { return kSize; }
  std::string debug() const;
  bool operator==(const Bitmap&) const = default;
};

}  // namespace tessel::pdu::capability_sets
