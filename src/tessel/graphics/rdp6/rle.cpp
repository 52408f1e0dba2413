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

// Decodes one scanline of `length` bytes from `source` (`available` bytes) into `dst`, of which
// `room` bytes may be written: the values as the segments give them, deltas not yet added. The
// block loop also stores past each segment, into bytes that later segments or scanlines overwrite:
// up to `writable` (at least `room`) bytes from `dst` on. Returns the source bytes used.
[[gnu::always_inline]] inline RleDecodeResult<std::size_t> decode_row(const std::uint8_t* source, std::size_t available,
                                                                      std::uint8_t* dst, std::size_t room,
                                                                      std::size_t writable, std::size_t length) {
  using Kind = RleDecodeError::Kind;
  std::uint8_t last = 0;
  std::size_t consumed = 0;
  std::size_t decoded = 0;

  // While sixteen raw bytes can be read and a block write reaches no further than allowed, each
  // segment is one 16-byte copy and four 16-byte fills, whatever its lengths: later stores
  // overwrite what earlier ones wrote past their part. Only the position in the source waits on
  // the segment before, so the number of raw bytes comes from the control byte by arithmetic.
  const std::size_t source_end = available > kRawBlock ? available - kRawBlock : 0;
  const std::size_t block_end = std::min(length, writable > kBlockReach ? writable - kBlockReach : 0);
  while (consumed < source_end && decoded < block_end) {
    const unsigned control = source[consumed];
    const std::size_t raw = ((control - 1) & 0x0F) < 2 ? 0 : control >> 4;
    const std::size_t total = std::size_t{kSegments[control].raw} + kSegments[control].run;
    // An empty segment or one past the scanline: reported below.
    if (total - 1 >= length - decoded) break;
    const std::uint8_t* raw_bytes = source + consumed + 1;
    last = raw != 0 ? raw_bytes[raw - 1] : last;
    std::uint8_t* out = dst + decoded;
    Block values;
    std::memcpy(&values, raw_bytes, sizeof values);
    std::memcpy(out, &values, sizeof values);
    const Block fill = Block{} + last;
    out += raw;
    for (int k = 0; k < 4; ++k) std::memcpy(out + 16 * k, &fill, sizeof fill);
    decoded += total;
    consumed += 1 + raw;
  }

  // The rest of the scanline byte by byte, with every check.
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
    const std::size_t space = room > offset ? std::min(room - offset, end - offset) : 0;
    for (std::size_t i = 0; i < space; ++i) out[i] = i < raw ? raw_bytes[i] : last;
    if (space < end - offset) return std::unexpected(RleDecodeError(Kind::WriteDecompressedData));
    decoded = end;
    consumed += 1 + raw;
  }
  return consumed;
}

// Adds the deltas of scanlines [first, end) (first >= 1) to the scanline above each, in place.
void add_deltas_scalar(std::uint8_t* plane, std::size_t width, std::size_t first, std::size_t end, std::size_t from) {
  for (std::size_t y = first; y < end; ++y) {
    std::uint8_t* row = plane + y * width;
    const std::uint8_t* above = row - width;
    for (std::size_t i = from; i < width; ++i) row[i] = static_cast<std::uint8_t>(above[i] + delta_of(row[i]));
  }
}

#ifdef __SSE2__
void add_deltas_sse2(std::uint8_t* plane, std::size_t width, std::size_t first, std::size_t end) {
  const std::size_t blocks = width & ~std::size_t{15};
  for (std::size_t y = first; y < end; ++y) {
    std::uint8_t* row = plane + y * width;
    const std::uint8_t* above = row - width;
    for (std::size_t i = 0; i < blocks; i += 16)
      store16(row + i, _mm_add_epi8(load16(above + i), deltas_of(load16(row + i))));
  }
  add_deltas_scalar(plane, width, first, end, blocks);
}

__attribute__((target("avx2"))) void add_deltas_avx2(std::uint8_t* plane, std::size_t width, std::size_t first,
                                                     std::size_t end) {
  const std::size_t blocks = width & ~std::size_t{31};
  const __m256i low7 = _mm256_set1_epi8(0x7F);
  const __m256i one = _mm256_set1_epi8(1);
  for (std::size_t y = first; y < end; ++y) {
    std::uint8_t* row = plane + y * width;
    const std::uint8_t* above = row - width;
    for (std::size_t i = 0; i < blocks; i += 32) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + i));
      const __m256i half = _mm256_and_si256(_mm256_srli_epi16(v, 1), low7);
      const __m256i sign = _mm256_sub_epi8(_mm256_setzero_si256(), _mm256_and_si256(v, one));
      const __m256i up = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(above + i));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + i), _mm256_add_epi8(up, _mm256_xor_si256(half, sign)));
    }
    if (blocks + 16 <= width)
      store16(row + blocks, _mm_add_epi8(load16(above + blocks), deltas_of(load16(row + blocks))));
  }
  add_deltas_scalar(plane, width, first, end, blocks + (blocks + 16 <= width ? 16 : 0));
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
  return decode_row(source.data(), source.size(), destination.data(), room, std::min(room, scanline_length),
                    scanline_length);
}

namespace {

[[gnu::always_inline]] inline RleDecodeResult<std::size_t> decompress_plane(std::span<const std::uint8_t> source,
                                                                            std::span<std::uint8_t> destination,
                                                                            std::size_t width, std::size_t height,
                                                                            SimdLevel level) {
  if (width == 0) return 0;
  const std::size_t rows = std::max<std::size_t>(height, 1);
  std::size_t plane = 0;
  if (__builtin_mul_overflow(width, rows, &plane)) plane = std::numeric_limits<std::size_t>::max();
  // The block loop may write ahead into later scanlines of this plane, never past it.
  const std::size_t limit = std::min(destination.size(), plane);
  std::size_t consumed = 0;
  // Scanlines are decoded as they are coded, and their deltas added a band at a time: by then the
  // stores of the segments have long landed, and each vector of the pass reads back what one
  // store of the pass before it wrote.
  std::size_t pending = 1;
  for (std::size_t row = 0; row < rows; ++row) {
    const std::size_t start = std::min(row * width, limit);
    const std::size_t writable = limit - start;
    const std::size_t room = std::min(width, writable);
    const std::uint8_t* rest = source.data() + consumed;
    const std::size_t available = source.size() - consumed;
    consumed += TESSEL_TRY(decode_row(rest, available, destination.data() + start, room, writable, width));
    if (row > pending && (row - pending) * width >= kDeltaBand) {
      add_deltas(destination.data(), width, pending, row, level);
      pending = row;
    }
  }
  add_deltas(destination.data(), width, pending, rows, level);
  return consumed;
}

#ifdef __SSE2__
// The same decode with the wider instruction set's byte broadcast and three-operand forms.
__attribute__((target("avx2"))) RleDecodeResult<std::size_t> decompress_plane_avx2(std::span<const std::uint8_t> source,
                                                                                   std::span<std::uint8_t> destination,
                                                                                   std::size_t width,
                                                                                   std::size_t height) {
  return decompress_plane(source, destination, width, height, SimdLevel::Avx2);
}
#endif

}  // namespace

RleDecodeResult<std::size_t> decompress_8bpp_plane(std::span<const std::uint8_t> source,
                                                   std::span<std::uint8_t> destination, std::size_t width,
                                                   std::size_t height) {
  const SimdLevel level = detected_simd_level();
#ifdef __SSE2__
  if (level == SimdLevel::Avx2) return decompress_plane_avx2(source, destination, width, height);
#endif
  return decompress_plane(source, destination, width, height, level);
}

std::size_t min_plane_input(std::size_t width, std::size_t height) {
  if (width == 0) return 0;
  return std::max<std::size_t>(height, 1) * ((width + kLongestSegment - 1) / kLongestSegment);
}

}  // namespace tessel::graphics
