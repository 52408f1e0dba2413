// YCbCr to RGBA conversion of decoded RemoteFX tiles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "tessel/graphics/io_error.hpp"
#include "tessel/graphics/simd.hpp"

namespace tessel::graphics::color_conversion {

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

// The same at a chosen instruction-set level (lowered to what the CPU supports).
std::expected<void, IoError> ycbcr_to_rgba(SimdLevel level, std::span<const std::int16_t> y,
                                           std::span<const std::int16_t> cb, std::span<const std::int16_t> cr,
                                           std::span<std::uint8_t> output);

}  // namespace tessel::graphics::color_conversion
