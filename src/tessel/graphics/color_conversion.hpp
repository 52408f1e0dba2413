// Colour conversions: high-colour pixels widened to 8-bit channels, and the YCbCr to RGBA
// conversion of decoded RemoteFX tiles.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "tessel/error/error.hpp"
#include "tessel/graphics/image_processing.hpp"
#include "tessel/graphics/simd.hpp"

namespace tessel::graphics {

// 5 bits to 8 bits; 0 stays 0 and 31 becomes 255.
constexpr std::uint8_t widen_5bit(std::uint32_t x) { return static_cast<std::uint8_t>((x * 527 + 23) >> 6); }
// 6 bits to 8 bits; 0 stays 0 and 63 becomes 255.
constexpr std::uint8_t widen_6bit(std::uint32_t x) { return static_cast<std::uint8_t>((x * 259 + 33) >> 6); }

// Red in bits 10-14, green in bits 5-9, blue in bits 0-4. Result: red, green, blue.
constexpr std::array<std::uint8_t, 3> rdp_15bit_to_rgb(std::uint16_t pixel) {
  return {widen_5bit((pixel >> 10) & 0x1F), widen_5bit((pixel >> 5) & 0x1F), widen_5bit(pixel & 0x1F)};
}

// Red in bits 11-15, green in bits 5-10, blue in bits 0-4. Result: red, green, blue.
constexpr std::array<std::uint8_t, 3> rdp_16bit_to_rgb(std::uint16_t pixel) {
  return {widen_5bit((pixel >> 11) & 0x1F), widen_6bit((pixel >> 5) & 0x3F), widen_5bit(pixel & 0x1F)};
}

}  // namespace tessel::graphics

namespace tessel::graphics::color_conversion {

// The I/O-style error of the conversion: a kind and the error that caused it. Like a stream error
// wrapping a foreign one, it prints as its cause.
enum class IoErrorKind { Other };

class IoError {
 public:
  template <tessel::error::SourceLike S>
  static IoError other(S cause) {
    return IoError(IoErrorKind::Other, std::make_shared<tessel::error::BoxedSource<S>>(std::move(cause)));
  }

  IoErrorKind kind() const { return kind_; }
  const tessel::error::Source* inner() const { return cause_.get(); }

  void write_text(std::string& out, bool alternate) const { cause_->write_text(out, alternate); }
  void write_debug(std::string& out) const {
    out += "Custom { kind: Other, error: ";
    cause_->write_debug(out);
    out += " }";
  }
  const tessel::error::Source* source() const { return cause_->source(); }

 private:
  IoError(IoErrorKind kind, std::shared_ptr<const tessel::error::Source> cause)
      : kind_(kind), cause_(std::move(cause)) {}

  IoErrorKind kind_;
  std::shared_ptr<const tessel::error::Source> cause_;
};

// The conversion's own failure: a plane holds fewer samples than the output has pixels.
struct YuvError {
  std::size_t needed;
  std::size_t available;

  void write_text(std::string& out, bool) const {
    out += "source plane holds " + std::to_string(available) + " samples, " + std::to_string(needed) + " needed";
  }
  void write_debug(std::string& out) const {
    out += "YuvError { needed: " + std::to_string(needed) + ", available: " + std::to_string(available) + " }";
  }
  const tessel::error::Source* source() const { return nullptr; }
};

// Converts output.size() / 4 pixels of 11.5 fixed-point samples (Y centred on 0) to bytes R, G, B,
// A = 255. Planes shorter than the pixel count fail with the conversion error as cause; an output
// longer than 4294967295 bytes fails with the integer-conversion error as cause.
std::expected<void, IoError> ycbcr_to_rgba(std::span<const std::int16_t> y, std::span<const std::int16_t> cb,
                                           std::span<const std::int16_t> cr, std::span<std::uint8_t> output);

// The same into the byte order of a 32-bit `format` (255 in the alpha or filler byte), at a
// chosen instruction-set level (lowered to what the CPU supports).
std::expected<void, IoError> ycbcr_to_pixels(SimdLevel level, PixelFormat format, std::span<const std::int16_t> y,
                                             std::span<const std::int16_t> cb, std::span<const std::int16_t> cr,
                                             std::span<std::uint8_t> output);

// The same at a chosen instruction-set level (lowered to what the CPU supports).
std::expected<void, IoError> ycbcr_to_rgba(SimdLevel level, std::span<const std::int16_t> y,
                                           std::span<const std::int16_t> cb, std::span<const std::int16_t> cr,
                                           std::span<std::uint8_t> output);

}  // namespace tessel::graphics::color_conversion
