// Pointer records that the server sends to move the pointer or change its shape, and the pointer
// update that the fast and slow paths both produce. Masks point into the decoded input.
#pragma once

#include <cstdint>
#include <variant>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"

namespace tessel::pdu {

// TS_POINT16.
struct Point16 {
  std::uint16_t x = 0;
  std::uint16_t y = 0;

  bool operator==(const Point16&) const = default;
  static core::DecodeResult<Point16> decode(core::ReadCursor& c);
};

// TS_CACHEDPOINTERATTRIBUTE.
struct CachedPointerAttribute {
  std::uint16_t cache_index = 0;

  bool operator==(const CachedPointerAttribute&) const = default;
  static core::DecodeResult<CachedPointerAttribute> decode(core::ReadCursor& c);
};

// TS_COLORPOINTERATTRIBUTE. The XOR mask is 24 bits per pixel.
struct ColorPointerAttribute {
  std::uint16_t cache_index = 0;
  Point16 hot_spot;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  core::Bytes xor_mask;
  core::Bytes and_mask;

  static core::DecodeResult<ColorPointerAttribute> decode(core::ReadCursor& c);
};

// TS_POINTERATTRIBUTE: a colour pointer whose XOR mask has `xor_bpp` bits per pixel.
struct PointerAttribute {
  std::uint16_t xor_bpp = 0;
  ColorPointerAttribute color_pointer;

  static core::DecodeResult<PointerAttribute> decode(core::ReadCursor& c);
};

// TS_LARGEPOINTERATTRIBUTE: as the new pointer, with 32-bit mask lengths.
struct LargePointerAttribute {
  std::uint16_t xor_bpp = 0;
  std::uint16_t cache_index = 0;
  Point16 hot_spot;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  core::Bytes xor_mask;
  core::Bytes and_mask;

  static core::DecodeResult<LargePointerAttribute> decode(core::ReadCursor& c);
};

struct HiddenPointer {
  bool operator==(const HiddenPointer&) const = default;
};
struct DefaultPointer {
  bool operator==(const DefaultPointer&) const = default;
};

// A pointer change from either path: hidden, default, position, colour, cached, new or large.
using PointerUpdate = std::variant<HiddenPointer, DefaultPointer, Point16, ColorPointerAttribute,
                                   CachedPointerAttribute, PointerAttribute, LargePointerAttribute>;

}  // namespace tessel::pdu
