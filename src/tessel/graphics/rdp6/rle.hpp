// Run-length decoding of one colour plane of an RDP 6.0 bitmap stream: segments of raw bytes and
// runs per scanline, every scanline after the first coded as deltas to the one above.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "tessel/error/error.hpp"
#include "tessel/graphics/image_processing.hpp"

namespace tessel::graphics {

struct RleDecodeError {
  enum class Kind : std::uint8_t {
    ReadCompressedData,       // the input ended inside a scanline
    WriteDecompressedData,    // the destination ended inside a segment
    InvalidSegmentHeader,     // a control byte of 0
    SegmentDoNotFitScanline,  // segments longer than the scanline
  };

  explicit RleDecodeError(Kind kind);

  Kind kind;
  // The buffer error behind the first two kinds.
  std::optional<tessel::error::BoxedSource<IoError>> io;

  void write_text(std::string& out, bool alternate = false) const;
  void write_debug(std::string& out) const;
  const tessel::error::Source* source() const { return io ? &*io : nullptr; }
};

template <class T>
using RleDecodeResult = std::expected<T, RleDecodeError>;

// The state of one plane decode.
struct RlePlaneDecoder {
  std::size_t scanline_length = 0;
  std::size_t scanline_count = 0;

  // Decodes exactly one scanline into the front of `destination`; returns the source bytes used.
  RleDecodeResult<std::size_t> decode_scanline(std::span<const std::uint8_t> source,
                                               std::span<std::uint8_t> destination) const;
};

// Decodes a width × height plane into the front of `destination`; returns the source bytes used.
// Bytes of the plane not yet decoded serve as scratch on the way; nothing past the plane is
// written.
RleDecodeResult<std::size_t> decompress_8bpp_plane(std::span<const std::uint8_t> source,
                                                   std::span<std::uint8_t> destination, std::size_t width,
                                                   std::size_t height);
// The same, but up to `spare` bytes of `destination` past the plane may be overwritten with
// anything: the plane's last scanlines then decode as fast as the others.
RleDecodeResult<std::size_t> decompress_8bpp_plane(std::span<const std::uint8_t> source,
                                                   std::span<std::uint8_t> destination, std::size_t width,
                                                   std::size_t height, std::size_t spare);

// The fewest input bytes that can describe such a plane: one segment yields at most 47 bytes, and
// segments never span scanlines.
std::size_t min_plane_input(std::size_t width, std::size_t height);

}  // namespace tessel::graphics
