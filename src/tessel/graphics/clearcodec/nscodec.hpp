// NSCodec streams as the ClearCodec subcodec carries them: a 20-byte header, then the luma,
// orange chroma, green chroma and optional alpha planes, each raw or run-length coded, in the
// YCoCg colour space.
//
// Output pixels are blue, green, red, alpha, rows top to bottom without padding. Every failure is
// a `DecodeError` of kind invalid field without offset: the header checks under the context of
// `decode`, plane failures under that of `decode_plane`, naming the plane's byte-count field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"
#include "tessel/graphics/image_processing.hpp"

namespace tessel::graphics::clearcodec::nscodec {

inline constexpr std::size_t kHeaderSize = 20;

// Working planes of `decode_into`, kept by a caller that decodes many streams.
struct Scratch {
  std::vector<std::uint8_t> planes[4];
};

// Decodes a stream for a region of width × height pixels into width × height × 4 bytes.
// Fails with field "bitmapData" (shorter than the header, or plane counts that do not add up to
// the stream), "colorLossLevel" (not 1 to 7), "chromaSubsamplingLevel" (above 1) or
// "planeByteCount" (a colour plane of 0 bytes), checked in that order, and with the failures of
// `decode_plane`.
core::DecodeResult<std::vector<std::uint8_t>> decode(core::Bytes data, std::uint16_t width, std::uint16_t height);

// The same, written into `out` (row y at y × out_stride, 4 × width bytes each, in `format`) with
// working planes from `scratch`. Nothing is written on failure. `out` must hold the region.
core::DecodeResult<void> decode_into(core::Bytes data, std::uint16_t width, std::uint16_t height, Scratch& scratch,
                                     std::span<std::uint8_t> out, std::size_t out_stride,
                                     PixelFormat format = PixelFormat::BgrA32);

// Decodes one plane to exactly `decoded_size` bytes: taken raw when the sizes are equal, else
// run-length coded with the plane's last four bytes raw at its end. Fails, under `field`, when the
// plane is larger than its raw size, too short for its last four bytes, has a run without its
// length, or decodes to more or fewer bytes than `decoded_size`.
core::DecodeResult<std::vector<std::uint8_t>> decode_plane(core::Bytes plane, std::size_t decoded_size,
                                                           const char* field);

// The same into `out`, resized to `decoded_size`.
core::DecodeResult<void> decode_plane_into(core::Bytes plane, std::size_t decoded_size, const char* field,
                                           std::vector<std::uint8_t>& out);

}  // namespace tessel::graphics::clearcodec::nscodec
