/*
 * Turns an RDP 6.0 planar bitmap stream into pixels in two stages. decode_planes parses the
 * stream, checks its sizes and yields a PlanarPicture of three pointers, which look into the raw
 * plane bytes or into the decoder's scratch buffer. write_planar_rows then interleaves those
 * planes into 32-bit rows, through AVX2 code for RGB planes where available and through the YCoCg
 * converter otherwise. decode_bitmap_stream_to_rgb24 runs both stages for packed three-byte
 * output, with row_ as a one-row staging buffer. A picture must be written out before the same
 * decoder is called again, since RLE planes share color_planes_.
 */
#include "tessel/graphics/rdp6/bitmap_stream/decoder.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "tessel/graphics/pixel_store.hpp"
#include "tessel/graphics/ycocg.hpp"
#include "tessel/pdu/basic_output/bitmap/rdp6.hpp"

namespace tessel::graphics {

// Gives only the outermost message; the nested cause is left to source(), so a report that walks
// the chain does not print it twice. The last branch stands for the one remaining alternative of
// the variant, so a new alternative needs its own branch here and in write_debug.
void BitmapDecodeError::write_text(std::string& out, bool) const {
  if (get<Decode>()) {
    out += "failed to decode RDP6 bitmap stream PDU";
  } else if (get<Rle>()) {
    out += "failed to perform RLE decompression of RDP6 bitmap stream";
  } else {
    out += "color plane data size provided in PDU is not sufficient to reconstruct the bitmap";
  }
}

void BitmapDecodeError::write_debug(std::string& out) const {
  if (const auto* d = get<Decode>()) {
    out += "Decode(";
    d->error.write_debug(out);
    out += ')';
  } else if (const auto* r = get<Rle>()) {
    out += "Rle(";
    r->error.write_debug(out);
    out += ')';
  } else {
    out += "InvalidUncompressedDataSize";
  }
}

// The returned pointer looks into this error's variant, so it is valid only while the error lives
// and is not reassigned. A size error has no cause and gives null.
const tessel::error::Source* BitmapDecodeError::source() const {
  if (const auto* d = get<Decode>()) return &d->error;
  if (const auto* r = get<Rle>()) return &r->error;
  return nullptr;
}

namespace {

// Result of a size calculation that overflowed. No real buffer is that long, so a "smaller than
// needed" comparison against it refuses the input instead of passing on a wrapped, small number.
constexpr std::size_t kSaturated = std::numeric_limits<std::size_t>::max();
// Scratch bytes after the colour planes for the plane decoder's block writes.
constexpr std::size_t kSpareBytes = 128;

std::size_t mul(std::size_t a, std::size_t b) {
  std::size_t out;
  return __builtin_mul_overflow(a, b, &out) ? kSaturated : out;
}
std::size_t add(std::size_t a, std::size_t b) {
  std::size_t out;
  return __builtin_add_overflow(a, b, &out) ? kSaturated : out;
}

#ifdef TESSEL_PIXEL_SSE

// Compiles single functions for AVX2 without raising the baseline of the whole file. Such a
// function may run only after a check of the processor, which write_planar_rows makes through
// supported_simd_level.
#define TESSEL_PLANAR_AVX2 __attribute__((target("avx2,prfchw")))

// Thirty-two pixels from one vector per channel, written as 128 bytes in the order of `P`.
template <class P>
TESSEL_PLANAR_AVX2 inline void store32(__m256i r, __m256i g, __m256i b, __m256i a, std::uint8_t* out) {
  __m256i c[4];
  // P gives each channel's byte position within a pixel, so the interleaving below is the same for
  // every byte order.
  c[P::red] = r;
  c[P::green] = g;
  c[P::blue] = b;
  c[P::alpha] = a;
  // Interleaving works within each 128-bit half: pixels 0-3 and 16-19, 4-7 and 20-23, and so on.
  const __m256i lo01 = _mm256_unpacklo_epi8(c[0], c[1]);
  const __m256i hi01 = _mm256_unpackhi_epi8(c[0], c[1]);
  const __m256i lo23 = _mm256_unpacklo_epi8(c[2], c[3]);
  const __m256i hi23 = _mm256_unpackhi_epi8(c[2], c[3]);
  // Joining the byte pairs as 16-bit units completes the pixels: p0 holds 0-3 and 16-19, p1 4-7
  // and 20-23, p2 8-11 and 24-27, p3 12-15 and 28-31.
  const __m256i p0 = _mm256_unpacklo_epi16(lo01, lo23);
  const __m256i p1 = _mm256_unpackhi_epi16(lo01, lo23);
  const __m256i p2 = _mm256_unpacklo_epi16(hi01, hi23);
  const __m256i p3 = _mm256_unpackhi_epi16(hi01, hi23);
  auto* dst = reinterpret_cast<__m256i*>(out);
  // Selector 0x20 joins the low halves of its operands and 0x31 the high halves, which restores
  // the pixel order: 0-7, 8-15, 16-23, 24-31.
  _mm256_storeu_si256(dst + 0, _mm256_permute2x128_si256(p0, p1, 0x20));
  _mm256_storeu_si256(dst + 1, _mm256_permute2x128_si256(p2, p3, 0x20));
  _mm256_storeu_si256(dst + 2, _mm256_permute2x128_si256(p0, p1, 0x31));
  _mm256_storeu_si256(dst + 3, _mm256_permute2x128_si256(p2, p3, 0x31));
}

// Rows this far ahead are fetched for writing while the current one is written: the image is
// usually far larger than the caches, and rows of a tile lie a whole image row apart.
constexpr std::size_t kPrefetchRows = 2;
// Rows up to this many bytes are fetched ahead; the hardware follows longer ones by itself.
constexpr std::size_t kPrefetchBytes = 1024;

template <class P>
TESSEL_PLANAR_AVX2 void rgb_rows_avx2(const PlanarPicture& picture, const PixelRows& out, std::size_t columns) {
  const __m256i opaque = _mm256_set1_epi8(static_cast<char>(0xFF));
  const std::size_t bytes = 4 * columns;
  // Zero bytes must be excluded because the last-byte prefetch below computes bytes - 1.
  const bool prefetch = bytes != 0 && bytes <= kPrefetchBytes;
  for (std::size_t y = 0; y < picture.height; ++y) {
    if (prefetch && y + kPrefetchRows < picture.height) {
      const std::uint8_t* ahead = out.row(y + kPrefetchRows);
      for (std::size_t k = 0; k < bytes; k += 64) __builtin_prefetch(ahead + k, 1, 3);
      // A row need not start on a cache line, so steps of 64 can miss its last line. With 128
      // bytes starting 32 into a line, the loop touches two lines while the row ends in a third.
      __builtin_prefetch(ahead + bytes - 1, 1, 3);
    }
    // Plane rows are picture.width apart even when fewer columns are written.
    const std::size_t at = y * picture.width;
    const std::uint8_t* r = picture.planes[0] + at;
    const std::uint8_t* g = picture.planes[1] + at;
    const std::uint8_t* b = picture.planes[2] + at;
    std::uint8_t* dst = out.row(y);
    std::size_t i = 0;
    for (; i + 32 <= columns; i += 32) {
      store32<P>(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(r + i)),
                 _mm256_loadu_si256(reinterpret_cast<const __m256i*>(g + i)),
                 _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i)), opaque, dst + 4 * i);
    }
    // Whole blocks never pass the requested columns, so pixels to the right stay untouched. For 45
    // columns one block covers 32 and this call writes the other 13.
    if (i < columns) rgb_planes_to_row(r + i, g + i, b + i, columns - i, dst + 4 * i, out.format, SimdLevel::Sse2);
  }
}

#endif

}  // namespace

std::expected<PlanarPicture, BitmapDecodeError> BitmapStreamDecoder::decode_planes(std::span<const std::uint8_t> input,
                                                                                   std::size_t width,
                                                                                   std::size_t height) {
  using Error = BitmapDecodeError;
  core::ReadCursor cursor(input);
  auto stream = pdu::BitmapStream::decode(cursor);
  if (!stream) return std::unexpected(Error{Error::Decode(std::move(stream).error())});

  const pdu::ColorPlaneFormat::YCoCg* ycocg = stream->plane_format.ycocg();
  const bool subsampled = ycocg != nullptr && ycocg->chroma_subsampling;
  // Subtracting the half rounds up without the overflow that width + 1 could cause: 5 × 3 pixels
  // give chroma planes of 3 × 2.
  const std::size_t chroma_width = subsampled ? width - width / 2 : width;
  const std::size_t chroma_height = subsampled ? height - height / 2 : height;
  const std::size_t luma_size = mul(width, height);
  const std::size_t chroma_size = mul(chroma_width, chroma_height);
  const std::size_t planes_total = add(luma_size, mul(2, chroma_size));
  const std::span<const std::uint8_t> planes = stream->planes;

  // Every size check comes before memory is taken for the planes or the output.
  std::span<const std::uint8_t> p1, p2, p3;
  if (!stream->rle_compressed) {
    const std::size_t alpha_size = stream->has_alpha ? luma_size : 0;
    // For 4 × 2 RGB pixels with alpha this asks for 8 + 24 = 32 bytes. Once it passes, the plain
    // additions in the offsets below cannot overflow, as they stay within planes.size().
    if (planes.size() < add(alpha_size, planes_total))
      return std::unexpected(Error{Error::InvalidUncompressedDataSize{}});
    p1 = planes.subspan(alpha_size, luma_size);
    p2 = planes.subspan(alpha_size + luma_size, chroma_size);
    p3 = planes.subspan(alpha_size + luma_size + chroma_size, chroma_size);
  } else {
    std::size_t needed = add(mul(2, min_plane_input(chroma_width, chroma_height)), min_plane_input(width, height));
    if (stream->has_alpha) needed = add(needed, min_plane_input(width, height));
    if (planes.size() < needed)
      return std::unexpected(Error{Error::Rle(RleDecodeError(RleDecodeError::Kind::ReadCompressedData))});

    // Spare bytes after the last plane let every plane decode to its end in whole blocks; a plane
    // may also scribble over those after it, which are decoded later.
    color_planes_.resize(add(planes_total, kSpareBytes));
    const std::span<std::uint8_t> scratch(color_planes_);
    // The start of each RLE plane is known only from where the one before it ended, so the planes
    // must be decoded in stream order, alpha included.
    std::size_t consumed = 0;
    auto plane = [&](std::size_t offset, std::size_t w, std::size_t h) -> std::expected<void, Error> {
      auto used = decompress_8bpp_plane(planes.subspan(consumed), scratch.subspan(offset), w, h, scratch.size());
      if (!used) return std::unexpected(Error{Error::Rle(std::move(used).error())});
      consumed += *used;
      return {};
    };
    // The alpha plane only has to decode; the first colour plane overwrites it.
    if (stream->has_alpha) TESSEL_TRY(plane(0, width, height));
    TESSEL_TRY(plane(0, width, height));
    TESSEL_TRY(plane(luma_size, chroma_width, chroma_height));
    TESSEL_TRY(plane(luma_size + chroma_size, chroma_width, chroma_height));
    p1 = scratch.subspan(0, luma_size);
    p2 = scratch.subspan(luma_size, chroma_size);
    p3 = scratch.subspan(luma_size + chroma_size, chroma_size);
  }

  PlanarPicture picture;
  picture.width = width;
  picture.height = height;
  picture.planes[0] = p1.data();
  picture.planes[1] = p2.data();
  picture.planes[2] = p3.data();
  if (ycocg != nullptr) {
    picture.ycocg = true;
    picture.subsampled = subsampled;
    picture.color_loss_level = ycocg->color_loss_level;
  }
  return picture;
}

void write_planar_rows(const PlanarPicture& picture, const PixelRows& out, std::size_t columns, SimdLevel level) {
  columns = std::min(columns, picture.width);
#ifdef TESSEL_PIXEL_SSE
  if (!picture.ycocg && supported_simd_level(level) == SimdLevel::Avx2) {
    pixel_store::with_positions(out.format, [&]<class P>(P) { rgb_rows_avx2<P>(picture, out, columns); });
    return;
  }
#endif
  if (!picture.ycocg) {
    for (std::size_t y = 0; y < picture.height; ++y) {
      const std::size_t at = y * picture.width;
      rgb_planes_to_row(picture.planes[0] + at, picture.planes[1] + at, picture.planes[2] + at, columns, out.row(y),
                        out.format, level);
    }
    return;
  }
  YCoCgPlanes planes;
  planes.luma = picture.planes[0];
  planes.luma_stride = picture.width;
  planes.orange = picture.planes[1];
  planes.green = picture.planes[2];
  // Must round as decode_planes does, or the chroma rows would be read from shifted positions.
  planes.chroma_stride = picture.subsampled ? picture.width - picture.width / 2 : picture.width;
  planes.subsampled = picture.subsampled;
  planes.color_loss_level = picture.color_loss_level;
  ycocg_to_pixels(planes, columns, picture.height, out.first, out.stride, out.format, level);
}

std::expected<void, BitmapDecodeError> BitmapStreamDecoder::decode_bitmap_stream_to_rgb24(
    std::span<const std::uint8_t> input, std::vector<std::uint8_t>& out, std::size_t width, std::size_t height) {
  // Decoding comes before the resize, so a failure returns with `out` unchanged.
  const PlanarPicture picture = TESSEL_TRY(decode_planes(input, width, height));
  const std::size_t start = out.size();
  out.resize(start + 3 * width * height);
  std::uint8_t* dst = out.data() + start;
  if (!picture.ycocg) {
    const std::size_t pixels = width * height;
    for (std::size_t i = 0; i < pixels; ++i, dst += 3) {
      dst[0] = picture.planes[0][i];
      dst[1] = picture.planes[1][i];
      dst[2] = picture.planes[2][i];
    }
    return {};
  }
  // Row by row through the 32-bit writer, then packed to three bytes.
  row_.resize(4 * width);
  for (std::size_t y = 0; y < height; ++y) {
    PlanarPicture one_row = picture;
    one_row.height = 1;
    one_row.planes[0] += y * width;
    // Two image rows share one chroma row: rows 0 and 1 use chroma row 0, row 2 uses chroma row 1.
    // The pointers are moved here because the writer sees each row as a picture of height 1.
    const std::size_t chroma_row = picture.subsampled ? y / 2 : y;
    const std::size_t chroma_width = picture.subsampled ? width - width / 2 : width;
    one_row.planes[1] += chroma_row * chroma_width;
    one_row.planes[2] += chroma_row * chroma_width;
    // The stride can be 0 as only one row is written. RgbA32 puts red, green and blue first, so
    // copying three bytes of each pixel drops just the filler.
    write_planar_rows(one_row, PixelRows{row_.data(), 0, PixelFormat::RgbA32}, width);
    for (std::size_t x = 0; x < width; ++x, dst += 3) std::memcpy(dst, row_.data() + 4 * x, 3);
  }
  return {};
}

}  // namespace tessel::graphics
