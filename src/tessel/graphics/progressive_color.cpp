/*
 * Converts planes of 16-bit Y, Cb and Cr samples to RGBA bytes, one pixel at a time or in blocks
 * of 8 (SSE2) or 16 (AVX2). The public functions bound the pixel count by the shortest buffer and
 * pick one form. Each vector form converts whole blocks from the front and passes the remainder to
 * the scalar form, so a single image can mix both. The three forms must therefore agree to the
 * last bit, and a change to the arithmetic of one has to be made in all of them.
 */
#include "tessel/graphics/progressive_color.hpp"

#include <algorithm>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TESSEL_X86 1
#endif

namespace tessel::graphics::color_conversion {

namespace {

// Clamps while the value is still 64 bits wide; narrowing first would wrap 256 to 0.
std::uint8_t clamp_channel(std::int64_t v) { return static_cast<std::uint8_t>(std::clamp<std::int64_t>(v, 0, 255)); }

constexpr std::int64_t kHalf = std::int64_t{1} << 20;  // rounds the final shift to nearest

// The products need 64 bits: Y = 32767 gives 36863·65536 = 2415853568, already above the 32-bit
// signed maximum.
void convert_scalar(const std::int16_t* y, const std::int16_t* cb, const std::int16_t* cr, std::uint8_t* out,
                    std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    // Adding 4096 (128 with five fractional bits) moves Y from centred on 0 to centred on mid
    // grey. Y = Cb = Cr = 0 gives 2^28 + 2^20, which shifts down to 128.
    const std::int64_t l = (std::int64_t{y[i]} + 4096) * 65536 + kHalf, b = cb[i], r = cr[i];
    out[4 * i] = clamp_channel((l + r * 91881) >> 21);
    out[4 * i + 1] = clamp_channel((l - b * 22554 - r * 46802) >> 21);
    out[4 * i + 2] = clamp_channel((l + b * 116130) >> 21);
    out[4 * i + 3] = 255;
  }
}

#ifdef TESSEL_X86

// The vector forms keep every product in 32 bits. The shift by 21 is one by 16 and then one by
// 5, and whole multiples of 65536 pass the first unchanged: Y·65536 and the rounding term 2^20
// (16·65536) leave it as Y + 16, and the constants lose their multiples of 65536 too (91881 =
// 65536 + 26345, 46802 = 65536 - 18734, 116130 = 131072 - 14942), so for example
// (Y·65536 + Cr·91881 + 2^20) >> 21 equals (Y + 16 + Cr + ((Cr·26345) >> 16)) >> 5, and what is
// left is one 16-bit multiply-add of the (Cb, Cr) pair.
constexpr std::int32_t pair_constant(std::int16_t for_cb, std::int16_t for_cr) {
  // Cb's factor goes in the low half, matching the (Cb, Cr) order of the unpacked pairs. The casts
  // through unsigned 16 bits stop a negative Cb factor from sign-extending over Cr's half: -22554
  // becomes 0xA7E6.
  return static_cast<std::int32_t>((static_cast<std::uint32_t>(static_cast<std::uint16_t>(for_cr)) << 16) |
                                   static_cast<std::uint16_t>(for_cb));
}
constexpr std::int32_t kRed = pair_constant(0, 26345);
// 46802 does not fit a signed 16-bit factor. Since -46802 = -65536 + 18734, the loop subtracts Cr
// once and adds this remainder.
constexpr std::int32_t kGreen = pair_constant(-22554, 18734);
constexpr std::int32_t kBlue = pair_constant(-14942, 0);

__attribute__((target("sse2"))) void convert_sse2(const std::int16_t* y, const std::int16_t* cb, const std::int16_t* cr,
                                                  std::uint8_t* out, std::size_t count) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i k_r = _mm_set1_epi32(kRed), k_g = _mm_set1_epi32(kGreen), k_b = _mm_set1_epi32(kBlue);
  // The 16 is the rounding term 2^20 after the shift by 16.
  const __m128i bias = _mm_set1_epi32(4096 + 16);
  const __m128i alpha = _mm_set1_epi16(255);
  // Interleaving zeros below each value puts it in the upper half of a 32-bit lane, and the
  // arithmetic shift then brings it down with its sign.
  auto widen = [&](__m128i v, bool high) {
    return _mm_srai_epi32(high ? _mm_unpackhi_epi16(zero, v) : _mm_unpacklo_epi16(zero, v), 16);
  };
  // Both products are summed before the shift, so green is floored once, as in the scalar form.
  // The sum stays below 2^31 even for samples of -32768.
  auto term = [&](__m128i pair, __m128i k) { return _mm_srai_epi32(_mm_madd_epi16(pair, k), 16); };
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m128i vy = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + i));
    const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cb + i));
    const __m128i vr = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cr + i));
    __m128i rgb[3][2];
    for (int h = 0; h < 2; ++h) {
      const __m128i l = _mm_add_epi32(widen(vy, h), bias);
      const __m128i b = widen(vb, h), r = widen(vr, h);
      const __m128i pair = h ? _mm_unpackhi_epi16(vb, vr) : _mm_unpacklo_epi16(vb, vr);
      // With Y = 0 and Cr = 100 this is (4112 + 100 + 40) >> 5 = 132, the scalar result.
      rgb[0][h] = _mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(l, r), term(pair, k_r)), 5);
      rgb[1][h] = _mm_srai_epi32(_mm_add_epi32(_mm_sub_epi32(l, r), term(pair, k_g)), 5);
      rgb[2][h] = _mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(l, _mm_add_epi32(b, b)), term(pair, k_b)), 5);
    }
    // Saturating to 16 and then to 8 bits clamps each channel to 0..255.
    const __m128i rg = _mm_packus_epi16(_mm_packs_epi32(rgb[0][0], rgb[0][1]), _mm_packs_epi32(rgb[1][0], rgb[1][1]));
    const __m128i ba = _mm_packus_epi16(_mm_packs_epi32(rgb[2][0], rgb[2][1]), alpha);
    // The register holds eight R bytes and then eight G bytes; the byte shift brings G down beside
    // R for interleaving.
    const __m128i rg_pairs = _mm_unpacklo_epi8(rg, _mm_srli_si128(rg, 8));
    const __m128i ba_pairs = _mm_unpacklo_epi8(ba, _mm_srli_si128(ba, 8));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * i), _mm_unpacklo_epi16(rg_pairs, ba_pairs));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * i + 16), _mm_unpackhi_epi16(rg_pairs, ba_pairs));
  }
  // Converts the last 0 to 7 pixels; a count below 8 is handled here entirely.
  convert_scalar(y + i, cb + i, cr + i, out + 4 * i, count - i);
}

#define TESSEL_AVX2 __attribute__((target("avx2")))

// The helpers carry the target attribute too, because AVX2 intrinsics can be inlined only into
// functions that enable AVX2.
TESSEL_AVX2 inline __m256i widen_avx2(__m256i v, bool high) {
  const __m256i zero = _mm256_setzero_si256();
  return _mm256_srai_epi32(high ? _mm256_unpackhi_epi16(zero, v) : _mm256_unpacklo_epi16(zero, v), 16);
}

TESSEL_AVX2 inline __m256i term_avx2(__m256i pair, __m256i k) {
  return _mm256_srai_epi32(_mm256_madd_epi16(pair, k), 16);
}

TESSEL_AVX2 void convert_avx2(const std::int16_t* y, const std::int16_t* cb, const std::int16_t* cr, std::uint8_t* out,
                              std::size_t count) {
  const __m256i k_r = _mm256_set1_epi32(kRed), k_g = _mm256_set1_epi32(kGreen), k_b = _mm256_set1_epi32(kBlue);
  const __m256i bias = _mm256_set1_epi32(4096 + 16);
  const __m256i alpha = _mm256_set1_epi16(255);
  std::size_t i = 0;
  for (; i + 16 <= count; i += 16) {
    const __m256i vy = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y + i));
    const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cb + i));
    const __m256i vr = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cr + i));
    __m256i rgb[3][2];
    // Unpacks and packs work inside 128-bit lanes; the final permutes restore pixel order.
    for (int h = 0; h < 2; ++h) {
      const __m256i l = _mm256_add_epi32(widen_avx2(vy, h), bias);
      const __m256i b = widen_avx2(vb, h), r = widen_avx2(vr, h);
      const __m256i pair = h ? _mm256_unpackhi_epi16(vb, vr) : _mm256_unpacklo_epi16(vb, vr);
      rgb[0][h] = _mm256_srai_epi32(_mm256_add_epi32(_mm256_add_epi32(l, r), term_avx2(pair, k_r)), 5);
      rgb[1][h] = _mm256_srai_epi32(_mm256_add_epi32(_mm256_sub_epi32(l, r), term_avx2(pair, k_g)), 5);
      rgb[2][h] =
          _mm256_srai_epi32(_mm256_add_epi32(_mm256_add_epi32(l, _mm256_add_epi32(b, b)), term_avx2(pair, k_b)), 5);
    }
    const __m256i rg =
        _mm256_packus_epi16(_mm256_packs_epi32(rgb[0][0], rgb[0][1]), _mm256_packs_epi32(rgb[1][0], rgb[1][1]));
    const __m256i ba = _mm256_packus_epi16(_mm256_packs_epi32(rgb[2][0], rgb[2][1]), alpha);
    const __m256i rg_pairs = _mm256_unpacklo_epi8(rg, _mm256_srli_si256(rg, 8));
    const __m256i ba_pairs = _mm256_unpacklo_epi8(ba, _mm256_srli_si256(ba, 8));
    // Because of the lanes, `lo` holds pixels 0-3 and 8-11, and `hi` holds 4-7 and 12-15.
    const __m256i lo = _mm256_unpacklo_epi16(rg_pairs, ba_pairs);
    const __m256i hi = _mm256_unpackhi_epi16(rg_pairs, ba_pairs);
    // Selector 0x20 joins the two low lanes (pixels 0-7), and 0x31 below joins the two high lanes
    // (pixels 8-15).
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * i), _mm256_permute2x128_si256(lo, hi, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * i + 32), _mm256_permute2x128_si256(lo, hi, 0x31));
  }
  convert_scalar(y + i, cb + i, cr + i, out + 4 * i, count - i);
}
#undef TESSEL_AVX2

#endif

}  // namespace

void progressive_ycbcr_to_rgba(SimdLevel level, std::span<const std::int16_t> y, std::span<const std::int16_t> cb,
                               std::span<const std::int16_t> cr, std::span<std::uint8_t> output) {
  // Output bytes beyond the last whole pixel are left unwritten, and an empty plane converts
  // nothing.
  const std::size_t count = std::min({output.size() / 4, y.size(), cb.size(), cr.size()});
  // Lowering the requested level first keeps a caller from running instructions the CPU lacks.
  switch (supported_simd_level(level)) {
#ifdef TESSEL_X86
    case SimdLevel::Avx2:
      convert_avx2(y.data(), cb.data(), cr.data(), output.data(), count);
      return;
    case SimdLevel::Sse2:
      convert_sse2(y.data(), cb.data(), cr.data(), output.data(), count);
      return;
#endif
    default:
      convert_scalar(y.data(), cb.data(), cr.data(), output.data(), count);
      return;
  }
}

void progressive_ycbcr_to_rgba(std::span<const std::int16_t> y, std::span<const std::int16_t> cb,
                               std::span<const std::int16_t> cr, std::span<std::uint8_t> output) {
  progressive_ycbcr_to_rgba(detected_simd_level(), y, cb, cr, output);
}

}  // namespace tessel::graphics::color_conversion
