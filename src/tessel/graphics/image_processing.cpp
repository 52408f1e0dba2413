/*
 * Validates and names the 32-bit pixel format codes, and reads or copies pixels through the byte
 * positions that channel_layout gives. A copy moves whole rows when both sides share a byte layout
 * and otherwise converts pixel by pixel. Either way the bounds are checked as the copy proceeds,
 * source before destination, so an error can follow a partial copy.
 */
#include "tessel/graphics/image_processing.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace tessel::graphics {

std::optional<PixelFormat> pixel_format_from_code(std::uint32_t code) {
  // Valid codes lie 0x8000 apart, so the remainder test rejects anything between them: 0x20038889
  // leaves 1. The lower bound is tested first, which keeps the unsigned subtraction from wrapping.
  if (code < 0x20010888 || code > 0x20048888 || (code - 0x20010888) % 0x8000 != 0) return std::nullopt;
  return static_cast<PixelFormat>(code);
}

std::string to_string(PixelFormat format) {
  switch (format) {
    case PixelFormat::XRgb32:
      return "XRgb32";
    case PixelFormat::ARgb32:
      return "ARgb32";
    case PixelFormat::XBgr32:
      return "XBgr32";
    case PixelFormat::ABgr32:
      return "ABgr32";
    case PixelFormat::RgbX32:
      return "RgbX32";
    case PixelFormat::RgbA32:
      return "RgbA32";
    case PixelFormat::BgrX32:
      return "BgrX32";
    case PixelFormat::BgrA32:
      return "BgrA32";
  }
  // Reached only by a value that matches no enumerator, for instance one made by a cast; it prints
  // as hex, such as 0x20050888.
  return fmt::format("{:#x}", static_cast<std::uint32_t>(format));
}

std::expected<Color, IoError> read_color(PixelFormat format, std::span<const std::uint8_t> pixel) {
  if (pixel.size() < 4) return std::unexpected(IoError{kInputTooSmall});
  const ChannelLayout l = channel_layout(format);
  return Color{pixel[l.red], pixel[l.green], pixel[l.blue], l.has_alpha ? pixel[l.alpha] : std::uint8_t{255}};
}

std::expected<void, IoError> ImageRegion::copy_to(const ImageRegionMut& destination) const {
  const std::size_t width = std::min(region.width(), destination.region.width());
  const std::size_t height = std::min(region.height(), destination.region.height());
  const std::size_t row_bytes = width * 4;

  // Formats differing only in the alpha flag also take this path, so a filler byte is carried over
  // as it is, even into an alpha format.
  if (same_layout(format, destination.format)) {
    for (std::size_t k = 0; k < height; ++k) {
      const std::size_t src_off = (region.top + k) * step + std::size_t{region.left} * 4;
      const std::size_t dst_off =
          (destination.region.top + k) * destination.step + std::size_t{destination.region.left} * 4;
      // Comparing the offset with the size first keeps the subtraction from wrapping below zero.
      if (src_off > data.size() || data.size() - src_off < row_bytes) return std::unexpected(IoError{kInputTooSmall});
      if (dst_off > destination.data.size() || destination.data.size() - dst_off < row_bytes)
        return std::unexpected(IoError{kOutputTooSmall});
      // memmove allows the two rows to overlap, and the zero test avoids passing it pointers from
      // empty spans.
      if (row_bytes != 0) std::memmove(destination.data.data() + dst_off, data.data() + src_off, row_bytes);
    }
    return {};
  }

  const ChannelLayout src = channel_layout(format);
  const ChannelLayout dst = channel_layout(destination.format);
  for (std::size_t k = 0; k < height; ++k) {
    std::size_t src_off = (region.top + k) * step + std::size_t{region.left} * 4;
    std::size_t dst_off = (destination.region.top + k) * destination.step + std::size_t{destination.region.left} * 4;
    for (std::size_t x = 0; x < width; ++x, src_off += 4, dst_off += 4) {
      // Tested for each pixel, so a failure can leave the current row partly written, whereas the
      // path above writes a row whole or not at all.
      if (src_off > data.size() || data.size() - src_off < 4) return std::unexpected(IoError{kInputTooSmall});
      if (dst_off > destination.data.size() || destination.data.size() - dst_off < 4)
        return std::unexpected(IoError{kOutputTooSmall});
      const std::uint8_t* s = data.data() + src_off;
      std::uint8_t* d = destination.data.data() + dst_off;
      // All source channels are read before any byte is written, so a pixel can be converted onto
      // itself.
      const std::uint8_t r = s[src.red], g = s[src.green], b = s[src.blue];
      const std::uint8_t a = src.has_alpha ? s[src.alpha] : std::uint8_t{255};
      d[dst.red] = r;
      d[dst.green] = g;
      d[dst.blue] = b;
      d[dst.alpha] = dst.has_alpha ? a : std::uint8_t{255};
    }
  }
  return {};
}

}  // namespace tessel::graphics
