// The 32-bit pixel layouts, reading one colour, and converting copies between pixel buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "tessel/error/error.hpp"
#include "tessel/pdu/geometry.hpp"

namespace tessel::graphics {

// A 32-bit layout: 32 << 24 | type << 16 | alpha bits << 12 | 0x888. Byte positions are memory
// order; an X layout ignores its filler byte when read and writes 255 into it.
enum class PixelFormat : std::uint32_t {
  XRgb32 = 0x20010888,  // filler, red, green, blue
  ARgb32 = 0x20018888,  // alpha, red, green, blue
  XBgr32 = 0x20020888,  // filler, blue, green, red
  ABgr32 = 0x20028888,  // alpha, blue, green, red
  RgbX32 = 0x20030888,  // red, green, blue, filler
  RgbA32 = 0x20038888,  // red, green, blue, alpha
  BgrX32 = 0x20040888,  // blue, green, red, filler
  BgrA32 = 0x20048888,  // blue, green, red, alpha
};

// The format a code names, or none for a code outside the eight layouts.
std::optional<PixelFormat> pixel_format_from_code(std::uint32_t code);

// Byte positions of the channels within one pixel, and whether alpha is significant.
struct ChannelLayout {
  std::uint8_t red;
  std::uint8_t green;
  std::uint8_t blue;
  std::uint8_t alpha;
  bool has_alpha;
};

constexpr ChannelLayout channel_layout(PixelFormat format) {
  switch (format) {
    case PixelFormat::XRgb32:
      return {1, 2, 3, 0, false};
    case PixelFormat::ARgb32:
      return {1, 2, 3, 0, true};
    case PixelFormat::XBgr32:
      return {3, 2, 1, 0, false};
    case PixelFormat::ABgr32:
      return {3, 2, 1, 0, true};
    case PixelFormat::RgbX32:
      return {0, 1, 2, 3, false};
    case PixelFormat::RgbA32:
      return {0, 1, 2, 3, true};
    case PixelFormat::BgrX32:
      return {2, 1, 0, 3, false};
    case PixelFormat::BgrA32:
      return {2, 1, 0, 3, true};
  }
  return {0, 1, 2, 3, true};
}

// Two formats that differ only in whether alpha is significant share one byte layout.
constexpr bool same_layout(PixelFormat a, PixelFormat b) {
  return (static_cast<std::uint32_t>(a) & 0x77FFF) == (static_cast<std::uint32_t>(b) & 0x77FFF);
}

std::string to_string(PixelFormat format);

struct Color {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  std::uint8_t a = 0;
  bool operator==(const Color&) const = default;
};

// A failed buffer access of the pixel routines; only a caller's mistake can cause one.
struct IoError {
  const char* message;
  void write_text(std::string& out, bool) const { out += message; }
  void write_debug(std::string& out) const {
    out += "Custom { kind: Other, error: \"";
    out += message;
    out += "\" }";
  }
  const tessel::error::Source* source() const { return nullptr; }
};

inline constexpr const char* kInputTooSmall = "input buffer is not large enough (this is a bug)";
inline constexpr const char* kOutputTooSmall = "output buffer is not large enough (this is a bug)";

// The colour of the pixel in the first four bytes; alpha 255 for the X layouts.
std::expected<Color, IoError> read_color(PixelFormat format, std::span<const std::uint8_t> pixel);

struct ImageRegionMut;

// A rectangle of read-only pixel memory. `step` is the number of bytes per buffer row.
struct ImageRegion {
  std::span<const std::uint8_t> data;
  pdu::InclusiveRectangle region;
  std::size_t step = 0;
  PixelFormat format = PixelFormat::RgbA32;

  // Copies this region's pixels to the destination's region, from both top-left corners, over the
  // smaller width and height, converting the layout. Rows copied before a failure stay written.
  std::expected<void, IoError> copy_to(const ImageRegionMut& destination) const;
};

// A rectangle of writable pixel memory.
struct ImageRegionMut {
  std::span<std::uint8_t> data;
  pdu::InclusiveRectangle region;
  std::size_t step = 0;
  PixelFormat format = PixelFormat::RgbA32;
};

}  // namespace tessel::graphics
