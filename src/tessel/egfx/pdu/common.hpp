// The small encodings shared by the graphics pipeline PDUs: colours, points, the one-byte pixel
// format, the packed frame timestamp, the client's queue depth and cache-import entries.
//
// All integers are little-endian. Each record reads or writes exactly its own bytes and checks the
// room first; the enumerations fail on codes they do not know.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"

namespace tessel::egfx {

// The pixel format of a surface or a bitmap (one byte on the wire).
enum class PixelFormat : std::uint8_t {
  XRgb = 0x20,
  ARgb = 0x21,
};

// Fails with InvalidField "PixelFormat" / "invalid pixel format" on any other code.
core::DecodeResult<PixelFormat> pixel_format_from_u8(std::uint8_t value, const char* context, core::Offset offset);

// A colour as the wire orders it: blue, green, red, then alpha or padding (kept as received).
struct Color {
  static constexpr std::size_t kSize = 4;
  std::uint8_t b = 0;
  std::uint8_t g = 0;
  std::uint8_t r = 0;
  std::uint8_t xa = 0;

  static core::DecodeResult<Color> decode(core::ReadCursor& c);
  core::EncodeResult<void> encode(core::WriteCursor& c) const;
  const char* name() const { return "GfxColor"; }
  std::size_t size() const { return kSize; }
  bool operator==(const Color&) const = default;
};

struct Point {
  static constexpr std::size_t kSize = 4;
  std::uint16_t x = 0;
  std::uint16_t y = 0;

  static core::DecodeResult<Point> decode(core::ReadCursor& c);
  core::EncodeResult<void> encode(core::WriteCursor& c) const;
  const char* name() const { return "GfxPoint"; }
  std::size_t size() const { return kSize; }
  bool operator==(const Point&) const = default;
};

// The time of a frame packed into 32 bits: milliseconds (10 bits), seconds (6), minutes (6) and
// hours (10), least significant first. The encoder expects each field within its width.
struct Timestamp {
  static constexpr std::size_t kSize = 4;
  std::uint16_t milliseconds = 0;
  std::uint8_t seconds = 0;
  std::uint8_t minutes = 0;
  std::uint16_t hours = 0;

  static Timestamp from_u32(std::uint32_t packed);
  std::uint32_t to_u32() const;
  static core::DecodeResult<Timestamp> decode(core::ReadCursor& c);
  core::EncodeResult<void> encode(core::WriteCursor& c) const;
  const char* name() const { return "GfxTimestamp"; }
  std::size_t size() const { return kSize; }
  bool operator==(const Timestamp&) const = default;
};

// What the client tells the server of its decode queue: 0 means unavailable, 0xFFFFFFFF asks the
// server to suspend frame acknowledgement, anything else is a byte count.
class QueueDepth {
 public:
  enum class Kind : std::uint8_t { Unavailable, AvailableBytes, Suspend };

  static constexpr QueueDepth unavailable() { return QueueDepth(Kind::Unavailable, 0); }
  static constexpr QueueDepth suspend() { return QueueDepth(Kind::Suspend, 0xFFFFFFFF); }
  // A byte count; 0 and 0xFFFFFFFF are the two other kinds.
  static constexpr QueueDepth available_bytes(std::uint32_t n) { return from_u32(n); }
  static constexpr QueueDepth from_u32(std::uint32_t value) {
    if (value == 0) return unavailable();
    if (value == 0xFFFFFFFF) return suspend();
    return QueueDepth(Kind::AvailableBytes, value);
  }

  constexpr Kind kind() const { return kind_; }
  constexpr std::uint32_t to_u32() const { return value_; }
  bool operator==(const QueueDepth&) const = default;

 private:
  constexpr QueueDepth(Kind kind, std::uint32_t value) : kind_(kind), value_(value) {}
  Kind kind_;
  std::uint32_t value_;
};

// One entry of a cache-import offer.
struct CacheEntryMetadata {
  static constexpr std::size_t kSize = 12;
  std::uint64_t cache_key = 0;
  std::uint32_t bitmap_length = 0;

  static core::DecodeResult<CacheEntryMetadata> decode(core::ReadCursor& c);
  core::EncodeResult<void> encode(core::WriteCursor& c) const;
  const char* name() const { return "CacheEntryMetadata"; }
  std::size_t size() const { return kSize; }
  bool operator==(const CacheEntryMetadata&) const = default;
};

}  // namespace tessel::egfx
