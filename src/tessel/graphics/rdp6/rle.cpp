#include "tessel/graphics/rdp6/rle.hpp"

#include <algorithm>
#include <cstring>

namespace tessel::graphics {

namespace {

constexpr std::size_t kLongestSegment = 47;  // a long run: 32 + 15

// Each value is a delta to the byte above: even v adds v / 2, odd v subtracts (v + 1) / 2, that
// is adds (v >> 1) ^ -(v & 1) modulo 256. Eight bytes at a time, without carries between them.
void apply_deltas(std::uint8_t* cur, const std::uint8_t* above, std::size_t n) {
  constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t v, up;
    std::memcpy(&v, cur + i, 8);
    std::memcpy(&up, above + i, 8);
    const std::uint64_t delta = ((v >> 1) & kLow7) ^ ((v & kOnes) * 0xFF);
    const std::uint64_t sum = ((up & kLow7) + (delta & kLow7)) ^ ((up ^ delta) & kHigh);
    std::memcpy(cur + i, &sum, 8);
  }
  for (; i < n; ++i) {
    const std::uint8_t v = cur[i];
    cur[i] = static_cast<std::uint8_t>(above[i] + ((v >> 1) ^ (0u - (v & 1u))));
  }
}

}  // namespace

RleDecodeError::RleDecodeError(Kind k) : kind(k) {
  if (k == Kind::ReadCompressedData) io.emplace(IoError{"failed to fill whole buffer"});
  if (k == Kind::WriteDecompressedData) io.emplace(IoError{"failed to write whole buffer"});
}

void RleDecodeError::write_text(std::string& out, bool) const {
  switch (kind) {
    case Kind::ReadCompressedData:
      out += "failed to read RLE-compressed data";
      break;
    case Kind::WriteDecompressedData:
      out += "failed to write decompressed data";
      break;
    case Kind::InvalidSegmentHeader:
      out += "invalid RLE segment header";
      break;
    case Kind::SegmentDoNotFitScanline:
      out += "decoded scanline segments length exceeds scanline length";
      break;
  }
}

void RleDecodeError::write_debug(std::string& out) const {
  switch (kind) {
    case Kind::ReadCompressedData:
      out += "ReadCompressedData";
      break;
    case Kind::WriteDecompressedData:
      out += "WriteDecompressedData";
      break;
    case Kind::InvalidSegmentHeader:
      out += "InvalidSegmentHeader";
      break;
    case Kind::SegmentDoNotFitScanline:
      out += "SegmentDoNotFitScanline";
      break;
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
    apply_deltas(line.data(), line.data() - width, line.size());
  }
  return consumed;
}

std::size_t min_plane_input(std::size_t width, std::size_t height) {
  if (width == 0) return 0;
  return std::max<std::size_t>(height, 1) * ((width + kLongestSegment - 1) / kLongestSegment);
}

}  // namespace tessel::graphics
