#include "tessel/graphics/rdp6/rle.hpp"

#include <algorithm>
#include <array>
#include <limits>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace tessel::graphics {

namespace {

constexpr std::size_t kLongestSegment = 47;  // a long run: 32 + 15
// Bytes past a segment's start that the block path may store: a long run is written as three
// 16-byte fills, raw bytes as one 16-byte copy followed by a 16-byte fill.
constexpr std::size_t kBlockReach = 48;
constexpr std::size_t kRawBlock = 16;

// What a control byte describes: `raw` literal bytes, then `run` copies of the last value.
struct Segment {
  std::uint8_t raw;
  std::uint8_t run;
};

// Low nibble 1 or 2: a long run of 16 + high or 32 + high, no raw bytes; otherwise high raw bytes
// and a run of low. Control byte 0, the only empty segment, is invalid.
constexpr std::array<Segment, 256> make_segments() {
  std::array<Segment, 256> table{};
  for (unsigned c = 1; c < 256; ++c) {
    const unsigned high = c >> 4;
    const unsigned low = c & 0x0F;
    if (low == 1)
      table[c] = {0, static_cast<std::uint8_t>(16 + high)};
    else if (low == 2)
      table[c] = {0, static_cast<std::uint8_t>(32 + high)};
    else
      table[c] = {static_cast<std::uint8_t>(high), static_cast<std::uint8_t>(low)};
  }
  return table;
}
constexpr std::array<Segment, 256> kSegments = make_segments();

// Every scanline after the first holds deltas to the one above: an even value v adds v / 2, an
// odd one subtracts (v + 1) / 2, that is adds (v >> 1) ^ -(v & 1) modulo 256.
inline std::uint8_t delta_of(std::uint8_t v) { return static_cast<std::uint8_t>((v >> 1) ^ (0u - (v & 1u))); }

#ifdef __SSE2__
inline __m128i deltas_of(__m128i v) {
  const __m128i half = _mm_and_si128(_mm_srli_epi16(v, 1), _mm_set1_epi8(0x7F));
  const __m128i sign = _mm_sub_epi8(_mm_setzero_si128(), _mm_and_si128(v, _mm_set1_epi8(1)));
  return _mm_xor_si128(half, sign);
}
inline __m128i load16(const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void store16(std::uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
#endif

// Decodes one scanline of `length` bytes from `source` (`available` bytes) into `dst`, of which
// `room` bytes may be written. With `kDeltas` the values are deltas to the scanline at `above` and
// are written already added to it. The block path also stores past the segment, into bytes that
// later segments or scanlines overwrite: up to `writable` (at least `room`) bytes from `dst` on.
// Returns the source bytes used.
template <bool kDeltas>
[[gnu::always_inline]] inline RleDecodeResult<std::size_t> decode_row(const std::uint8_t* source, std::size_t available,
                                                                      std::uint8_t* dst, const std::uint8_t* above,
                                                                      std::size_t room, std::size_t writable,
                                                                      std::size_t length) {
  using Kind = RleDecodeError::Kind;
  std::uint8_t last = 0;
  std::size_t consumed = 0;
  std::size_t decoded = 0;
  while (decoded < length) {
    if (consumed >= available) return std::unexpected(RleDecodeError(Kind::ReadCompressedData));
    const std::uint8_t control = source[consumed];
    const Segment segment = kSegments[control];
    if (segment.raw + segment.run == 0) return std::unexpected(RleDecodeError(Kind::InvalidSegmentHeader));
    const std::size_t raw = segment.raw;
    const std::size_t run = segment.run;
    if (available - consumed - 1 < raw) return std::unexpected(RleDecodeError(Kind::ReadCompressedData));
    const std::uint8_t* raw_bytes = source + consumed + 1;
    if (raw != 0) last = raw_bytes[raw - 1];
    const std::size_t offset = decoded;
    const std::size_t end = decoded + raw + run;
    if (end > length) return std::unexpected(RleDecodeError(Kind::SegmentDoNotFitScanline));

    std::uint8_t* out = dst + offset;
#ifdef __SSE2__
    if (offset + kBlockReach <= writable && available - consumed - 1 >= kRawBlock) {
      // One 16-byte store for the raw bytes, one to three for the run; each later store
      // overwrites what the one before wrote past its part.
      __m128i values = load16(raw_bytes);
      __m128i fill = _mm_set1_epi8(static_cast<char>(kDeltas ? delta_of(last) : last));
      if constexpr (kDeltas) {
        values = _mm_add_epi8(load16(above + offset), deltas_of(values));
        store16(out, values);
        store16(out + raw, _mm_add_epi8(load16(above + offset + raw), fill));
        if (run > 16) {
          store16(out + 16, _mm_add_epi8(load16(above + offset + 16), fill));
          store16(out + 32, _mm_add_epi8(load16(above + offset + 32), fill));
        }
      } else {
        store16(out, values);
        store16(out + raw, fill);
        if (run > 16) {
          store16(out + 16, fill);
          store16(out + 32, fill);
        }
      }
      decoded = end;
      consumed += 1 + raw;
      continue;
    }
#endif
    // Near the end of the plane, byte by byte and only what fits.
    const std::size_t space = room > offset ? std::min(room - offset, end - offset) : 0;
    for (std::size_t i = 0; i < space; ++i) {
      const std::uint8_t v = i < raw ? raw_bytes[i] : last;
      if constexpr (kDeltas)
        out[i] = static_cast<std::uint8_t>(above[offset + i] + delta_of(v));
      else
        out[i] = v;
    }
    if (space < end - offset) return std::unexpected(RleDecodeError(Kind::WriteDecompressedData));
    decoded = end;
    consumed += 1 + raw;
  }
  return consumed;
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
  const std::size_t room = destination.size();
  return decode_row<false>(source.data(), source.size(), destination.data(), nullptr, room,
                           std::min(room, scanline_length), scanline_length);
}

RleDecodeResult<std::size_t> decompress_8bpp_plane(std::span<const std::uint8_t> source,
                                                   std::span<std::uint8_t> destination, std::size_t width,
                                                   std::size_t height) {
  if (width == 0) return 0;
  const std::size_t rows = std::max<std::size_t>(height, 1);
  std::size_t plane = 0;
  if (__builtin_mul_overflow(width, rows, &plane)) plane = std::numeric_limits<std::size_t>::max();
  // The block path may write ahead into later scanlines of this plane, never past it.
  const std::size_t limit = std::min(destination.size(), plane);
  std::size_t consumed = 0;
  for (std::size_t row = 0; row < rows; ++row) {
    const std::size_t start = std::min(row * width, limit);
    const std::size_t writable = limit - start;
    const std::size_t room = std::min(width, writable);
    std::uint8_t* line = destination.data() + start;
    const std::uint8_t* rest = source.data() + consumed;
    const std::size_t available = source.size() - consumed;
    consumed += TESSEL_TRY(row == 0 ? decode_row<false>(rest, available, line, nullptr, room, writable, width)
                                    : decode_row<true>(rest, available, line, line - width, room, writable, width));
  }
  return consumed;
}

std::size_t min_plane_input(std::size_t width, std::size_t height) {
  if (width == 0) return 0;
  return std::max<std::size_t>(height, 1) * ((width + kLongestSegment - 1) / kLongestSegment);
}

}  // namespace tessel::graphics
