/*
 * Turns luma and two chroma planes, with optional alpha, into four-byte pixels. The entry point
 * selects the byte order as a type and then either the SSE2 loop or the scalar loop for the whole
 * picture. The SSE2 loop takes blocks of sixteen pixels and hands what is left of each row to the
 * same row function that the scalar loop uses, so both must compute identical values. Nothing is
 * allocated, and the planes are only read.
 */
#include "tessel/graphics/ycocg.hpp"

#include <algorithm>

#include "tessel/graphics/pixel_store.hpp"

namespace tessel::graphics {
namespace {

using pixel_store::put;

// The sums passed in lie between -255 and 511, so both ends of the clamp are needed.
std::uint8_t clamp_channel(int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

// Pixels [x_begin, width) of one row, one at a time: the reference, and the tail of the vector form.
template <class P>
void convert_row_scalar(const YCoCgPlanes& p, std::size_t y, std::size_t x_begin, std::size_t width,
                        std::uint8_t* out_row) {
  // Levels 1 to 7 give shifts of 0 to 6. The level must not be 0, because the subtraction is
  // unsigned and would wrap.
  const unsigned shift = p.color_loss_level - 1;
  const unsigned s = p.subsampled ? 1 : 0;
  const std::uint8_t* luma = p.luma + y * p.luma_stride;
  // With subsampling, rows 0 and 1 both read chroma row 0, rows 2 and 3 read row 1, and so on.
  const std::uint8_t* orange = p.orange + (y >> s) * p.chroma_stride;
  const std::uint8_t* green = p.green + (y >> s) * p.chroma_stride;
  const std::uint8_t* alpha = p.alpha != nullptr ? p.alpha + y * p.alpha_stride : nullptr;
  for (std::size_t x = x_begin; x < width; ++x) {
    const int luma_value = luma[x];
    // The inner cast drops the bits shifted out of the byte and the outer one reads the rest as
    // signed. At level 3 a sample of 48 becomes 192, which is -64.
    const int co = static_cast<std::int8_t>(static_cast<std::uint8_t>(orange[x >> s] << shift));
    const int cg = static_cast<std::int8_t>(static_cast<std::uint8_t>(green[x >> s] << shift));
    put<P>(out_row + 4 * x, clamp_channel(luma_value - cg + co), clamp_channel(luma_value + cg),
           clamp_channel(luma_value - cg - co), alpha != nullptr ? alpha[x] : 0xFF);
  }
}

template <class P>
void convert_scalar(const YCoCgPlanes& p, std::size_t width, std::size_t height, std::uint8_t* out,
                    std::ptrdiff_t out_stride) {
  for (std::size_t y = 0; y < height; ++y)
    convert_row_scalar<P>(p, y, 0, width, out + static_cast<std::ptrdiff_t>(y) * out_stride);
}

#ifdef TESSEL_PIXEL_SSE

// 16 chroma samples (high byte of each 16-bit lane after the unpack) shifted and sign-extended.
inline __m128i chroma_lo(__m128i samples, __m128i shift) {
  // Placing the sample in the high byte lets the left shift drop its excess bits off the top of
  // the lane, and the arithmetic shift back by 8 extends the sign. For sample 0x30 and shift 2,
  // 0x3000 becomes 0xC000 and then 0xFFC0, or -64, as in the scalar form.
  return _mm_srai_epi16(_mm_sll_epi16(_mm_unpacklo_epi8(_mm_setzero_si128(), samples), shift), 8);
}
inline __m128i chroma_hi(__m128i samples, __m128i shift) {
  return _mm_srai_epi16(_mm_sll_epi16(_mm_unpackhi_epi8(_mm_setzero_si128(), samples), shift), 8);
}

// Sixteen pixels per step; the rest of each row goes through the scalar form.
template <class P>
void convert_sse2(const YCoCgPlanes& p, std::size_t width, std::size_t height, std::uint8_t* out,
                  std::ptrdiff_t out_stride) {
  const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(p.color_loss_level - 1));
  const __m128i zero = _mm_setzero_si128();
  const __m128i opaque = _mm_set1_epi8(static_cast<char>(0xFF));
  const unsigned s = p.subsampled ? 1 : 0;
  // Rounds down to a multiple of 16: width 70 gives 64 and leaves 6 pixels to the scalar tail,
  // while a width below 16 gives 0.
  const std::size_t vector_end = width & ~std::size_t{15};
  for (std::size_t y = 0; y < height; ++y) {
    const std::uint8_t* luma = p.luma + y * p.luma_stride;
    const std::uint8_t* orange = p.orange + (y >> s) * p.chroma_stride;
    const std::uint8_t* green = p.green + (y >> s) * p.chroma_stride;
    const std::uint8_t* alpha = p.alpha != nullptr ? p.alpha + y * p.alpha_stride : nullptr;
    std::uint8_t* out_row = out + static_cast<std::ptrdiff_t>(y) * out_stride;
    for (std::size_t x = 0; x < vector_end; x += 16) {
      const __m128i l = _mm_loadu_si128(reinterpret_cast<const __m128i*>(luma + x));
      __m128i co_samples;
      __m128i cg_samples;
      if (s != 0) {
        // Eight chroma samples, each serving two neighbouring pixels.
        co_samples = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(orange + x / 2));
        cg_samples = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(green + x / 2));
        // Pairs each sample with itself, so c0 c1 c2 becomes c0 c0 c1 c1 c2 c2, matching x >> 1 in
        // the scalar form.
        co_samples = _mm_unpacklo_epi8(co_samples, co_samples);
        cg_samples = _mm_unpacklo_epi8(cg_samples, cg_samples);
      } else {
        co_samples = _mm_loadu_si128(reinterpret_cast<const __m128i*>(orange + x));
        cg_samples = _mm_loadu_si128(reinterpret_cast<const __m128i*>(green + x));
      }
      __m128i b[2];
      __m128i g[2];
      __m128i r[2];
      for (int half = 0; half < 2; ++half) {
        const __m128i luma16 = half != 0 ? _mm_unpackhi_epi8(l, zero) : _mm_unpacklo_epi8(l, zero);
        const __m128i co = half != 0 ? chroma_hi(co_samples, shift) : chroma_lo(co_samples, shift);
        const __m128i cg = half != 0 ? chroma_hi(cg_samples, shift) : chroma_lo(cg_samples, shift);
        // Sixteen-bit lanes hold every intermediate sum without wrapping, so clamping can wait
        // until the pack.
        const __m128i base = _mm_sub_epi16(luma16, cg);
        b[half] = _mm_sub_epi16(base, co);
        g[half] = _mm_add_epi16(luma16, cg);
        r[half] = _mm_add_epi16(base, co);
      }
      // Unsigned saturation is the clamp to 0..255.
      const __m128i a8 = alpha != nullptr ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(alpha + x)) : opaque;
      // Packing the low half first restores the pixel order 0 to 15.
      pixel_store::store16<P>(_mm_packus_epi16(r[0], r[1]), _mm_packus_epi16(g[0], g[1]), _mm_packus_epi16(b[0], b[1]),
                              a8, out_row + 4 * x);
    }
    // Starts at an absolute x, so the tail indexes planes and output from the row start; it does
    // nothing when the width is a multiple of 16.
    convert_row_scalar<P>(p, y, vector_end, width, out_row);
  }
}

#endif

}  // namespace

void ycocg_to_pixels(const YCoCgPlanes& planes, std::size_t width, std::size_t height, std::uint8_t* out,
                     std::ptrdiff_t out_stride, PixelFormat format, SimdLevel level) {
  (void)level;
  // The byte order arrives as the type P, so the loops are instantiated per layout and need no
  // format test per pixel. The return inside leaves only this lambda.
  pixel_store::with_positions(format, [&]<class P>(P) {
#ifdef TESSEL_PIXEL_SSE
    // The 128-bit form serves the AVX2 level too.
    if (supported_simd_level(level) != SimdLevel::Scalar) {
      convert_sse2<P>(planes, width, height, out, out_stride);
      return;
    }
#endif
    convert_scalar<P>(planes, width, height, out, out_stride);
  });
}

}  // namespace tessel::graphics
