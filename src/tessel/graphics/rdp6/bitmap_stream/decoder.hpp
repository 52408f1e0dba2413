// Decoding of RDP 6.0 planar bitmap streams: into the colour planes, which a row writer turns
// into an image's 32-bit pixels in one pass, or into three-byte pixels red, green, blue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "tessel/core/error.hpp"
#include "tessel/graphics/pixel_rows.hpp"
#include "tessel/graphics/rdp6/rle.hpp"

namespace tessel::graphics {

struct BitmapDecodeError {
  struct Decode {
    explicit Decode(core::DecodeError e) : error(std::move(e)) {}
    tessel::error::BoxedSource<core::DecodeError> error;
  };
  struct Rle {
    explicit Rle(RleDecodeError e) : error(std::move(e)) {}
    tessel::error::BoxedSource<RleDecodeError> error;
  };
  struct InvalidUncompressedDataSize {};

  std::variant<Decode, Rle, InvalidUncompressedDataSize> value;

  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
  void write_text(std::string& out, bool alternate = false) const;
  void write_debug(std::string& out) const;
  const tessel::error::Source* source() const;
  std::string to_string() const {
    std::string out;
    write_text(out);
    return out;
  }
};

// The colour planes of one decoded stream, rows in the order the stream stores them. The planes
// view the decoder's scratch buffer or the stream itself: valid until the decoder's next call and
// while the stream lives.
struct PlanarPicture {
  std::size_t width = 0;
  std::size_t height = 0;
  // Red, green, blue; or luma, orange and green chroma when `ycocg`.
  const std::uint8_t* planes[3] = {nullptr, nullptr, nullptr};
  bool ycocg = false;
  // For YCoCg: chroma planes of ceil(width / 2) × ceil(height / 2) samples when subsampled.
  bool subsampled = false;
  unsigned color_loss_level = 0;
};

// Writes the picture's rows, `columns` (at most its width) pixels each, into `out`; the alpha or
// filler byte is 255 (an alpha plane only has to decode).
void write_planar_rows(const PlanarPicture& picture, const PixelRows& out, std::size_t columns,
                       SimdLevel level = detected_simd_level());

// One decoder per caller; it keeps the scratch buffer of run-length decoded planes between calls.
class BitmapStreamDecoder {
 public:
  // Checks and decodes `input` (the whole stream) into width × height planes.
  std::expected<PlanarPicture, BitmapDecodeError> decode_planes(std::span<const std::uint8_t> input, std::size_t width,
                                                                std::size_t height);

  // Appends width × height pixels (red, green, blue; rows in the order the planes store them, no
  // padding) to `out`. `input` is the whole stream: the format byte, the planes and, for raw
  // planes, the padding byte. On failure nothing is appended.
  std::expected<void, BitmapDecodeError> decode_bitmap_stream_to_rgb24(std::span<const std::uint8_t> input,
                                                                       std::vector<std::uint8_t>& out,
                                                                       std::size_t width, std::size_t height);

 private:
  std::vector<std::uint8_t> color_planes_;
  std::vector<std::uint8_t> row_;
};

}  // namespace tessel::graphics
