#include "tessel/graphics/rdp6/rle.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "tessel/graphics/simd.hpp"

#ifdef __SSE2__
#include <immintrin.h>
#endif

namespace tessel::graphics {

namespace {

constexpr std::size_t kLongestSegment = 47;  // a long run: 32 + 15
// Bytes past a segment's start that the block loop may store: a copy of sixteen raw bytes, and
// from the end of the raw bytes (at most fifteen) four 16-byte fills, enough for the longest run.
constexpr std::size_t kBlockReach = 15 + 64;
constexpr std::size_t kRawBlock = 16;
// Bytes of decoded scanlines that wait for their deltas.
constexpr std::size_t kDeltaBand = 2048;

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

// Sixteen bytes as a vector of the compiler's own, so that one body serves every instruction set
// it is compiled for.
typedef std::uint8_t Block __attribute__((vector_size(16)));

// Segments are decoded to the values they give, deltas not yet added. While sixteen raw bytes can
// be read and a block write reaches no further than allowed, each segment is one 16-byte copy and
// four 16-byte fills, whatever its lengths: later stores overwrite what earlier ones wrote past
// their part. Only the position in the source waits on the segment before, so the number of raw
// bytes comes from the control byte by arithmetic.
//
// Stores the segment at `source[consumed]` from `dst[pos]` on and advances both; false, with
// nothing stored, for an empty segment or one that runs past `line_end`, which the checked path
// reports.
[[gnu::always_inline]] inline bool block_segment(const std::uint8_t* source, std::size_t& consumed, std::uint8_t* dst,
                                                 std::size_t& pos, std::size_t line_end, std::uint8_t& last) {
  const unsigned control = source[consumed];
  const std::size_t raw = ((control - 1) & 0x0F) < 2 ? 0 : control >> 4;
  const std::size_t total = std::size_t{kSegments[control].raw} + kSegments[control].run;
  if (total - 1 >= line_end - pos) return false;
  // The last raw byte, or the control byte itself when there are none; chosen without a branch,
  // which would follow the content and guess wrong often.
  const std::uint8_t keep = static_cast<std::uint8_t>(0u - (raw == 0));
  last = static_cast<std::uint8_t>((last & keep) | (source[consumed + raw] & ~keep));
  std::uint8_t* out = dst + pos;
  Block values;
  std::memcpy(&values, source + consumed + 1, sizeof values);
  std::memcpy(out, &values, sizeof values);
  const Block fill = Block{} + last;
  out += raw;
  for (int k = 0; k < 4; ++k) std::memcpy(out + 16 * k, &fill, sizeof fill);
  pos += total;
  consumed += 1 + raw;
  return true;
}

// Decodes the rest of a scanline of `length` bytes, from `decoded` on, byte by byte and with every
// check; `room` bytes of `line` may be written.
[[gnu::always_inline]] inline RleDecodeResult<void> checked_segments(const std::uint8_t* source, std::size_t available,
                                                                     std::size_t& consumed, std::uint8_t* line,
                                                                     std::size_t room, std::size_t length,
                                                                     std::size_t decoded, std::uint8_t last) {
  using Kind = RleDecodeError::Kind;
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

    std::uint8_t* out = line + offset;
    const std::size_t space = room > offset ? std::min(room - offset, end - offset) : 0;
    for (std::size_t i = 0; i < space; ++i) out[i] = i < raw ? raw_bytes[i] : last;
    if (space < end - offset) return std::unexpected(RleDecodeError(Kind::WriteDecompressedData));
    decoded = end;
    consumed += 1 + raw;
  }
  return {};
}

// Where the block loop may go: while the source position is below `source_end` and the
// destination position below `block_end`.
inline std::size_t block_source_end(std::size_t available) { return available > kRawBlock ? available - kRawBlock : 0; }
inline std::size_t block_end_of(std::size_t writable) { return writable > kBlockReach ? writable - kBlockReach : 0; }

// Adds the deltas of scanlines [first, end) (first >= 1) to the scanline above each, in place.
void add_deltas_scalar(std::uint8_t* plane, std::size_t width, std::size_t first, std::size_t end, std::size_t from) {
  for (std::size_t y = first; y < end; ++y) {
    std::uint8_t* row = plane + y * width;
    const std::uint8_t* above = row - width;
    for (std::size_t i = from; i < width; ++i) row[i] = static_cast<std::uint8_t>(above[i] + delta_of(row[i]));
  }
}

#ifdef __SSE2__
// The vector forms go down a column of blocks at a time, so that the sum so far stays in a
// register rather than being read back from the row above.
void add_deltas_sse2(std::uint8_t* plane, std::size_t width, std::size_t first, std::size_t end) {
  const std::size_t blocks = width & ~std::size_t{15};
  for (std::size_t i = 0; i < blocks; i += 16) {
    std::uint8_t* p = plane + (first - 1) * width + i;
    __m128i sum = load16(p);
    for (std::size_t y = first; y < end; ++y) {
      p += width;
      sum = _mm_add_epi8(sum, deltas_of(load16(p)));
      store16(p, sum);
    }
  }
  add_deltas_scalar(plane, width, first, end, blocks);
}

__attribute__((target("avx2"))) void add_deltas_avx2(std::uint8_t* plane, std::size_t width, std::size_t first,
                                                     std::size_t end) {
  const std::size_t blocks = width & ~std::size_t{31};
  const __m256i low7 = _mm256_set1_epi8(0x7F);
  const __m256i one = _mm256_set1_epi8(1);
  for (std::size_t i = 0; i < blocks; i += 32) {
    std::uint8_t* p = plane + (first - 1) * width + i;
    __m256i sum = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    for (std::size_t y = first; y < end; ++y) {
      p += width;
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
      const __m256i half = _mm256_and_si256(_mm256_srli_epi16(v, 1), low7);
      const __m256i sign = _mm256_sub_epi8(_mm256_setzero_si256(), _mm256_and_si256(v, one));
      sum = _mm256_add_epi8(sum, _mm256_xor_si256(half, sign));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), sum);
    }
  }
  std::size_t done = blocks;
  if (blocks + 16 <= width) {
    std::uint8_t* p = plane + (first - 1) * width + blocks;
    __m128i sum = load16(p);
    for (std::size_t y = first; y < end; ++y) {
      p += width;
      sum = _mm_add_epi8(sum, deltas_of(load16(p)));
      store16(p, sum);
    }
    done += 16;
  }
  add_deltas_scalar(plane, width, first, end, done);
}
#endif

void add_deltas(std::uint8_t* plane, std::size_t width, std::size_t first, std::size_t end, SimdLevel level) {
  if (first >= end) return;
#ifdef __SSE2__
  if (level == SimdLevel::Avx2) return add_deltas_avx2(plane, width, first, end);
  if (level == SimdLevel::Sse2) return add_deltas_sse2(plane, width, first, end);
#endif
  add_deltas_scalar(plane, width, first, end, 0);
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
  const std::size_t length = scanline_length;
  const std::size_t source_end = block_source_end(source.size());
  const std::size_t block_end = block_end_of(std::min(room, length));
  std::size_t consumed = 0;
  std::size_t decoded = 0;
  std::uint8_t last = 0;
  while (consumed < source_end && decoded < block_end &&
         block_segment(source.data(), consumed, destination.data(), decoded, length, last)) {
  }
  TESSEL_TRY(checked_segments(source.data(), source.size(), consumed, destination.data(), room, length, decoded, last));
  return consumed;
}

namespace {

[[gnu::always_inline]] inline RleDecodeResult<std::size_t> decompress_plane(std::span<const std::uint8_t> source,
                                                                            std::span<std::uint8_t> destination,
                                                                            std::size_t width, std::size_t height,
                                                                            std::size_t spare, SimdLevel level) {
  if (width == 0) return 0;
  const std::size_t rows = std::max<std::size_t>(height, 1);
  std::size_t plane = 0;
  if (__builtin_mul_overflow(width, rows, &plane)) plane = std::numeric_limits<std::size_t>::max();
  // The block loop may write ahead into later scanlines of this plane, and into the spare bytes
  // after it.
  const std::size_t limit = std::min(destination.size(), plane);
  std::size_t block_limit = 0;
  if (__builtin_add_overflow(limit, spare, &block_limit)) block_limit = std::numeric_limits<std::size_t>::max();
  block_limit = std::min(destination.size(), block_limit);
  const std::uint8_t* src = source.data();
  std::uint8_t* dst = destination.data();
  const std::size_t source_end = block_source_end(source.size());
  const std::size_t block_end = block_end_of(block_limit);

  // Positions run through the whole plane, and the block loop goes on from one scanline to the
  // next without a branch: where a scanline ends depends on the content, and a branch on it would
  // be guessed wrong about once a scanline. The loop stops at the end of a band of scanlines, whose
  // deltas are then added, all but the newest scanline's: by then the stores of their segments
  // have landed.
  const std::size_t band_rows = std::max<std::size_t>(1, kDeltaBand / width);
  std::size_t consumed = 0;
  std::size_t pos = 0;
  std::size_t row = 0;
  std::size_t line_end = width;
  std::uint8_t last = 0;
  std::size_t pending = 1;
  std::size_t band_end = 0;
  while (row < rows) {
    if (row >= band_end) {
      if (row > pending + 1) {
        add_deltas(dst, width, pending, row - 1, level);
        pending = row - 1;
      }
      band_end = std::min(rows, row + band_rows);
    }
    // Scanlines end where the plane's positions reach a multiple of the width, so the band ends
    // where they reach band_end * width.
    std::size_t band_limit = 0;
    if (__builtin_mul_overflow(band_end, width, &band_limit)) band_limit = std::numeric_limits<std::size_t>::max();
    const std::size_t stop = std::min(block_end, band_limit);
    while (consumed < source_end && pos < stop && block_segment(src, consumed, dst, pos, line_end, last)) {
      const std::size_t ended = 0u - std::size_t{pos == line_end};
      line_end += width & ended;
      last = static_cast<std::uint8_t>(last & ~ended);
    }
    row = line_end / width - 1;
    if (row >= band_end) continue;
    // The rest of this scanline with every check.
    const std::size_t line_start = line_end - width;
    const std::size_t room = std::min(width, limit - std::min(line_start, limit));
    TESSEL_TRY(checked_segments(src, source.size(), consumed, dst + std::min(line_start, limit), room, width,
                                pos - line_start, last));
    pos = line_end;
    line_end += width;
    last = 0;
    ++row;
  }
  add_deltas(dst, width, pending, rows, level);
  return consumed;
}

#ifdef __SSE2__
// The same decode with the wider instruction set's byte broadcast and three-operand forms.
__attribute__((target("avx2"))) RleDecodeResult<std::size_t> decompress_plane_avx2(std::span<const std::uint8_t> source,
                                                                                   std::span<std::uint8_t> destination,
                                                                                   std::size_t width,
                                                                                   std::size_t height,
                                                                                   std::size_t spare) {
  return decompress_plane(source, destination, width, height, spare, SimdLevel::Avx2);
}
#endif

}  // namespace

RleDecodeResult<std::size_t> decompress_8bpp_plane(std::span<const std::uint8_t> source,
                                                   std::span<std::uint8_t> destination, std::size_t width,
                                                   std::size_t height, std::size_t spare) {
  const SimdLevel level = detected_simd_level();
#ifdef __SSE2__
  if (level == SimdLevel::Avx2) return decompress_plane_avx2(source, destination, width, height, spare);
#endif
  return decompress_plane(source, destination, width, height, spare, level);
}

RleDecodeResult<std::size_t> decompress_8bpp_plane(std::span<const std::uint8_t> source,
                                                   std::span<std::uint8_t> destination, std::size_t width,
                                                   std::size_t height) {
  return decompress_8bpp_plane(source, destination, width, height, 0);
}

std::size_t min_plane_input(std::size_t width, std::size_t height) {
  if (width == 0) return 0;
  return std::max<std::size_t>(height, 1) * ((width + kLongestSegment - 1) / kLongestSegment);
}

}  // namespace tessel::graphics
