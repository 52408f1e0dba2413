/*
 * Converts the small shared records between wire bytes and structs, through cursors that advance
 * as fields are read or written. Each decode and encode first asks for kSize bytes and returns
 * early on a shortage, so a record that does not fit is never half read or half written. After
 * that check the order of the calls alone defines the layout, so a decode and its encode must
 * change together. The timestamp takes one more step and packs its four fields into a single
 * 32-bit word.
 */
#include "tessel/egfx/pdu/common.hpp"

namespace tessel::egfx {

using core::DecodeError;
using core::EncodeError;
using core::require_remaining;

core::DecodeResult<PixelFormat> pixel_format_from_u8(std::uint8_t value, const char* context, core::Offset offset) {
  switch (value) {
    case 0x20:
      return PixelFormat::XRgb;
    case 0x21:
      return PixelFormat::ARgb;
    default:
      return core::fail(core::invalid_field_err<DecodeError>(context, "PixelFormat", "invalid pixel format", offset));
  }
}

core::DecodeResult<Color> Color::decode(core::ReadCursor& c) {
  TESSEL_TRY(require_remaining("GfxColor::decode", c, kSize));
  Color out;
  out.b = c.read_u8();
  out.g = c.read_u8();
  out.r = c.read_u8();
  out.xa = c.read_u8();
  return out;
}

core::EncodeResult<void> Color::encode(core::WriteCursor& c) const {
  TESSEL_TRY(require_remaining("GfxColor::encode", c, kSize));
  c.write_u8(b);
  c.write_u8(g);
  c.write_u8(r);
  c.write_u8(xa);
  return {};
}

core::DecodeResult<Point> Point::decode(core::ReadCursor& c) {
  TESSEL_TRY(require_remaining("GfxPoint::decode", c, kSize));
  Point out;
  out.x = c.read_u16();
  out.y = c.read_u16();
  return out;
}

core::EncodeResult<void> Point::encode(core::WriteCursor& c) const {
  TESSEL_TRY(require_remaining("GfxPoint::encode", c, kSize));
  c.write_u16(x);
  c.write_u16(y);
  return {};
}

// Splits by shift and mask without range checks, so seconds of 60 to 63 pass through. For example
// 0x420C04 gives 1 hour, 2 minutes, 3 seconds and 4 milliseconds.
Timestamp Timestamp::from_u32(std::uint32_t packed) {
  Timestamp out;
  out.milliseconds = static_cast<std::uint16_t>(packed & 0x3FF);
  out.seconds = static_cast<std::uint8_t>((packed >> 10) & 0x3F);
  out.minutes = static_cast<std::uint8_t>((packed >> 16) & 0x3F);
  out.hours = static_cast<std::uint16_t>((packed >> 22) & 0x3FF);
  return out;
}

// The masks keep an oversized field from spilling into its neighbour: seconds of 64 are packed as
// 0 and leave the minutes intact.
std::uint32_t Timestamp::to_u32() const {
  return (std::uint32_t{milliseconds} & 0x3FF) | ((std::uint32_t{seconds} & 0x3F) << 10) |
         ((std::uint32_t{minutes} & 0x3F) << 16) | ((std::uint32_t{hours} & 0x3FF) << 22);
}

core::DecodeResult<Timestamp> Timestamp::decode(core::ReadCursor& c) {
  TESSEL_TRY(require_remaining("GfxTimestamp::decode", c, kSize));
  return from_u32(c.read_u32());
}

core::EncodeResult<void> Timestamp::encode(core::WriteCursor& c) const {
  TESSEL_TRY(require_remaining("GfxTimestamp::encode", c, kSize));
  c.write_u32(to_u32());
  return {};
}

core::DecodeResult<CacheEntryMetadata> CacheEntryMetadata::decode(core::ReadCursor& c) {
  TESSEL_TRY(require_remaining("CacheEntryMetadata::decode", c, kSize));
  CacheEntryMetadata out;
  out.cache_key = c.read_u64();
  out.bitmap_length = c.read_u32();
  return out;
}

core::EncodeResult<void> CacheEntryMetadata::encode(core::WriteCursor& c) const {
  TESSEL_TRY(require_remaining("CacheEntryMetadata::encode", c, kSize));
  c.write_u64(cache_key);
  c.write_u32(bitmap_length);
  return {};
}

}  // namespace tessel::egfx
