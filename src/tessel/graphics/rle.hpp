// Interleaved run-length decoding of compressed bitmaps of 8, 15, 16 and 24 bits per pixel.
//
// The output holds width × height pixels of the input depth without row padding, in the row order
// of the stream (bottom-up for bitmap updates): 24-bit pixels as blue, green, red bytes, 15- and
// 16-bit pixels as little-endian 16-bit values, 8-bit pixels as palette indexes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/error/error.hpp"

namespace tessel::graphics::rle {

// The layout of the decoded pixels.
enum class RlePixelFormat : std::uint8_t {
  Bgr24 = 0,
  Rgb16 = 1,
  Rgb15 = 2,
  Rgb8 = 3,
};

// The largest bitmap decoded: the pixel bound of the desktop image and the graphics surfaces.
inline constexpr std::size_t kMaxPixels = 0x4000000;

struct RleError {
  enum class Kind : std::uint8_t {
    InvalidBpp,            // first: the bits per pixel given
    BadOrderCode,          //
    NotEnoughBytes,        // first: bytes expected, second: bytes present
    InvalidImageSize,      // first: bytes free in the output, second: bytes the order needs
    EmptyImage,            //
    UnexpectedZeroLength,  //
    ImageTooLarge,         // first: width, second: height
  };
  Kind kind;
  std::size_t first = 0;
  std::size_t second = 0;

  bool operator==(const RleError&) const = default;
  void write_text(std::string& out, bool alternate = false) const;
  void write_debug(std::string& out) const;
  const tessel::error::Source* source() const { return nullptr; }
  std::string to_string() const {
    std::string out;
    write_text(out);
    return out;
  }
};

template <class T>
using RleResult = std::expected<T, RleError>;

// The order codes of the stream, named as in the protocol.
enum class Code : std::uint8_t {
  RegularBgRun = 0x0,
  RegularFgRun = 0x1,
  RegularFgBgImage = 0x2,
  RegularColorRun = 0x3,
  RegularColorImage = 0x4,
  LiteSetFgFgRun = 0xC,
  LiteSetFgFgBgImage = 0xD,
  LiteDitheredRun = 0xE,
  MegaMegaBgRun = 0xF0,
  MegaMegaFgRun = 0xF1,
  MegaMegaFgBgImage = 0xF2,
  MegaMegaColorRun = 0xF3,
  MegaMegaColorImage = 0xF4,
  MegaMegaSetFgRun = 0xF6,
  MegaMegaSetFgBgImage = 0xF7,
  MegaMegaDitheredRun = 0xF8,
  SpecialFgBg1 = 0xF9,
  SpecialFgBg2 = 0xFA,
  White = 0xFD,
  Black = 0xFE,
};

// The order code of a header byte (not necessarily one of the codes above).
constexpr std::uint8_t code_of(std::uint8_t header) {
  if (header >= 0xF0) return header;
  if (header >= 0xC0) return header >> 4;
  return header >> 5;
}

// Reads the run length of an order whose header byte was just read; 0 for orders without one.
RleResult<std::size_t> extract_run_length(std::uint8_t code, std::uint8_t header, core::ReadCursor& source);

// Resizes `out` to width × height pixels of the depth and decodes into it. Pixels that no order
// writes keep what `out` held; the caller passes an emptied vector.
RleResult<RlePixelFormat> decompress(std::span<const std::uint8_t> source, std::vector<std::uint8_t>& out,
                                     std::size_t width, std::size_t height, std::size_t bpp);
RleResult<RlePixelFormat> decompress_8_bpp(std::span<const std::uint8_t> source, std::vector<std::uint8_t>& out,
                                           std::size_t width, std::size_t height);
RleResult<RlePixelFormat> decompress_15_bpp(std::span<const std::uint8_t> source, std::vector<std::uint8_t>& out,
                                            std::size_t width, std::size_t height);
RleResult<RlePixelFormat> decompress_16_bpp(std::span<const std::uint8_t> source, std::vector<std::uint8_t>& out,
                                            std::size_t width, std::size_t height);
RleResult<RlePixelFormat> decompress_24_bpp(std::span<const std::uint8_t> source, std::vector<std::uint8_t>& out,
                                            std::size_t width, std::size_t height);

}  // namespace tessel::graphics::rle
