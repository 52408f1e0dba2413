#include "tessel/graphics/rdp6/rle.hpp"

#include <algorithm>
#include <cstring>

namespace tessel::graphics {

namespace {
constexpr std::size_t kLongestSegment = 47;  // a long run: 32 + 15
}

RleDecodeError::RleDecodeError(Kind k) : kind(k) {
  if (k == Kind::ReadCompressedData) io.emplace(IoError{"failed to fill whole buffer"});
  if (k == Kind::WriteDecompressedData) io.emplace(IoError{"failed to write whole buffer"});
}

void RleDecodeError::write_text(std::string& out, bool) const {
  switch (kind) {
    case Kind::ReadCompressedData: out += "failed to read RLE-compressed data"; break;
    case Kind::WriteDecompressedData: out += "failed to write decompressed data"; break;
    case Kind::InvalidSegmentHeader: out += "invalid RLE segment header"; break;
    case Kind::SegmentDoNotFitScanline: out += "decoded scanline segments length exceeds scanline length"; break;
  }
}

void RleDecodeError::write_debug(std::string& out) const {
  switch (kind) {
    case Kind::ReadCompressedData: out += "ReadCompressedData"; break;
    case Kind::WriteDecompressedData: out += "WriteDecompressedData"; break;
    case Kind::InvalidSegmentHeader: out += "InvalidSegmentHeader"; break;
    case Kind::SegmentDoNotFitScanline: out += "SegmentDoNotFitScanline"; break;
  }
  if (io) {
    out += '(';
    io->write_debug(out);
    out += ')';
  }
}

RleDecodeResult<std::size_t> RlePlaneDecoder::decode_scanline(std::span<const std::uint8_t> source,
                                                              std::span<std::uint8_t> destination) const {
  using Kind = RleDecodeError::Kind;
  std::uint8_t last = 0;
  std::size_t consumed = 0;
  std::size_t decoded = 0;
  while (decoded < scanline_length) {
    if (consumed >= source.size()) return std::unexpected(RleDecodeError(Kind::ReadCompressedData));
    const std::uint8_t control = source[consumed];
    if (control == 0) return std::unexpected(RleDecodeError(Kind::InvalidSegmentHeader));
    const std::size_t high = control >> 4;
    const std::size_t low = control & 0x0F;

    std::size_t raw = 0;
    std::size_t run = 0;
    if (low == 1) {
      run = 16 + high;
    } else if (low == 2) {
      run = 32 + high;
    } else {
      raw = high;
      run = low;
      if (source.size() - consumed - 1 < raw) return std::unexpected(RleDecodeError(Kind::ReadCompressedData));
    }
    const std::uint8_t* raw_bytes = source.data() + consumed + 1;
    if (raw != 0) last = raw_bytes[raw - 1];

    const std::size_t offset = decoded;
    const std::size_t length = raw + run;
    decoded += length;
    if (decoded > scanline_length) return std::unexpected(RleDecodeError(Kind::SegmentDoNotFitScanline));

    const std::size_t room = destination.size() > offset ? destination.size() - offset : 0;
    if (room != 0) {
      std::uint8_t* dst = destination.data() + offset;
      std::memcpy(dst, raw_bytes, std::min(raw, room));
      if (room > raw) std::memset(dst + raw, last, std::min(run, room - raw));
    }
    if (room < length) return std::unexpected(RleDecodeError(Kind::WriteDecompressedData));

    consumed += (low == 1 || low == 2) ? 1 : 1 + raw;
  }
  return consumed;
}

RleDecodeResult<std::size_t> decompress_8bpp_plane(std::span<const std::uint8_t> source,
                                                   std::span<std::uint8_t> destination, std::size_t width,
                                                   std::size_t height) {
  const RlePlaneDecoder decoder{width, height};
  if (width == 0) return 0;
  std::size_t consumed = TESSEL_TRY(decoder.decode_scanline(source, destination));
  for (std::size_t row = 1; row < height; ++row) {
    const std::size_t start = std::min(row * width, destination.size());
    const auto line = destination.subspan(start, std::min(width, destination.size() - start));
    consumed += TESSEL_TRY(decoder.decode_scanline(source.subspan(consumed), line));
    // Each value is a delta to the byte above: even v adds v / 2, odd v subtracts (v + 1) / 2.
    std::uint8_t* cur = line.data();
    const std::uint8_t* above = cur - width;
    for (std::size_t i = 0; i < width; ++i) {
      const std::uint8_t v = cur[i];
      const auto delta = static_cast<std::uint8_t>((v >> 1) ^ (0u - (v & 1u)));
      cur[i] = static_cast<std::uint8_t>(above[i] + delta);
    }
  }
  return consumed;
}

std::size_t min_plane_input(std::size_t width, std::size_t height) {
  if (width == 0) return 0;
  return std::max<std::size_t>(height, 1) * ((width + kLongestSegment - 1) / kLongestSegment);
}

}  // namespace tessel::graphics
