/*
 * Turns planes of signed 16-bit luma and chroma samples, scaled by 32 with luma centred on 0, into
 * 8-bit pixels with alpha 255. ycbcr_to_pixels checks the sizes, turns the pixel format into
 * compile-time byte positions and runs the AVX2, SSE2 or scalar loop; both ycbcr_to_rgba overloads
 * end there. The vector loops convert whole blocks and leave the remainder to convert_scalar, so
 * all three must agree bit for bit, or a pixel's colour would depend on its position and the
 * processor.
 */
#include "tessel/graphics/color_conversion.hpp"

#include <algorithm>
#include <limits>
#include <type_traits>

#include "tessel/graphics/pixel_store.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Gates both the vector loops and their dispatch; on other processors convert_scalar does all the
// work.
#define TESSEL_X86 1
#endif

namespace tessel::graphics::color_conversion {

namespace {

// All products and sums wrap in 32 bits, exactly as the vector forms compute them.
std::uint8_t channel(std::uint32_t v) {
  // The 21 bits are 16 of constant fraction plus 5 of sample fraction. The shift keeps the sign,
  // so a negative sum clamps to 0 instead of turning into a large value.
  const std::int32_t shifted = static_cast<std::int32_t>(v) >> 21;
  return static_cast<std::uint8_t>(std::clamp(shifted, 0, 255));
}

// The constants are 16-bit fixed point, so 91915 stands for about 1.4025. With y = 0, cb = 0 and
// cr = 320, base is 4096 << 16, which alone gives 128; red becomes 142, green 120 and blue stays
// 128.
template <class P>
void convert_scalar(const std::int16_t* y, const std::int16_t* cb, const std::int16_t* cr, std::uint8_t* out,
                    std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    // The narrowing wraps as the vector 16-bit add does: y = 30000 becomes -31440 and ends as 0,
    // not 255. Widening or saturating here would break the match.
    const auto luma = static_cast<std::int16_t>(y[i] + 4096);
    const std::uint32_t base = static_cast<std::uint32_t>(static_cast<std::int32_t>(luma)) << 16;
    // Sign-extended first, then made unsigned, so that negative chroma keeps its value modulo 2^32
    // and the products wrap without signed overflow.
    const auto b = static_cast<std::uint32_t>(static_cast<std::int32_t>(cb[i]));
    const auto r = static_cast<std::uint32_t>(static_cast<std::int32_t>(cr[i]));
    pixel_store::put<P>(out + 4 * i, channel(base + 91915u * r), channel(base - 22526u * b - 46818u * r),
                        channel(base + 115992u * b), 255);
  }
}

// Red and blue swap places in the vector forms' output when `Bgr`.
template <bool Bgr>
using VectorOrder = std::conditional_t<Bgr, pixel_store::Positions<2, 1, 0, 3>, pixel_store::Positions<0, 1, 2, 3>>;

#ifdef TESSEL_X86

// The constants split so that every product fits a 16-bit multiply-add:
// 91915 = 65536 + 26379, -46818 = -65536 + 18718, 115992 = 131072 - 15080.

__attribute__((target("sse2"))) inline __m128i pack_channel(__m128i lo, __m128i hi) {
  // After the shift a value lies within -1024 to 1023, so this signed pack never saturates. The
  // clamp to 0..255 happens in the caller's unsigned pack.
  return _mm_packs_epi32(_mm_srai_epi32(lo, 21), _mm_srai_epi32(hi, 21));
}

template <bool Bgr>
__attribute__((target("sse2"))) void convert_sse2(const std::int16_t* y, const std::int16_t* cb, const std::int16_t* cr,
                                                  std::uint8_t* out, std::size_t count) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i offset = _mm_set1_epi16(4096);
  const __m128i k_r = _mm_set1_epi32(26379 << 16);
  // Each constant holds the cb factor in its low half and the cr factor in its high half, matching
  // the order of pair. The cast to 16 bits stops the negative low factor from spreading its sign
  // into the cr half.
  const __m128i k_g = _mm_set1_epi32(static_cast<std::int32_t>((18718u << 16) | (static_cast<std::uint16_t>(-22526))));
  const __m128i k_b = _mm_set1_epi32(static_cast<std::uint16_t>(-15080));
  const __m128i alpha = _mm_set1_epi16(255);
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m128i vy = _mm_add_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y + i)), offset);
    const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cb + i));
    const __m128i vr = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cr + i));
    __m128i rgb[3][2];
    for (int half = 0; half < 2; ++half) {
      // Interleaving with zero below puts each sample in the upper half of a 32-bit lane, which
      // multiplies it by 65536 and keeps its sign.
      const __m128i base = half ? _mm_unpackhi_epi16(zero, vy) : _mm_unpacklo_epi16(zero, vy);
      const __m128i cr16 = half ? _mm_unpackhi_epi16(zero, vr) : _mm_unpacklo_epi16(zero, vr);
      const __m128i cb17 = _mm_slli_epi32(half ? _mm_unpackhi_epi16(zero, vb) : _mm_unpacklo_epi16(zero, vb), 1);
      const __m128i pair = half ? _mm_unpackhi_epi16(vb, vr) : _mm_unpacklo_epi16(vb, vr);
      // Adds the part of the factor that was split off: for cr = 320, cr16 gives 20971520 and the
      // multiply-add 8441280, together 91915 × 320.
      rgb[0][half] = _mm_add_epi32(_mm_add_epi32(base, cr16), _mm_madd_epi16(pair, k_r));
      rgb[1][half] = _mm_add_epi32(_mm_sub_epi32(base, cr16), _mm_madd_epi16(pair, k_g));
      rgb[2][half] = _mm_add_epi32(_mm_add_epi32(base, cb17), _mm_madd_epi16(pair, k_b));
    }
    // Swapping red and blue here is enough for both byte orders, as green and alpha keep their
    // places.
    const int first = Bgr ? 2 : 0;
    const __m128i rg = _mm_packus_epi16(pack_channel(rgb[first][0], rgb[first][1]), pack_channel(rgb[1][0], rgb[1][1]));
    const __m128i ba = _mm_packus_epi16(pack_channel(rgb[2 - first][0], rgb[2 - first][1]), alpha);
    // rg holds eight reds, then eight greens. Shifting by 8 bytes lines the greens up with the
    // reds, so the byte interleave gives pairs and the 16-bit one below joins them into pixels.
    const __m128i rg_pairs = _mm_unpacklo_epi8(rg, _mm_srli_si128(rg, 8));
    const __m128i ba_pairs = _mm_unpacklo_epi8(ba, _mm_srli_si128(ba, 8));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * i), _mm_unpacklo_epi16(rg_pairs, ba_pairs));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * i + 16), _mm_unpackhi_epi16(rg_pairs, ba_pairs));
  }
  // Converts the last 0 to 7 pixels: a count of 37 leaves 5 after four blocks.
  convert_scalar<VectorOrder<Bgr>>(y + i, cb + i, cr + i, out + 4 * i, count - i);
}

__attribute__((target("avx2"))) inline __m256i pack_channel_avx2(__m256i lo, __m256i hi) {
  return _mm256_packs_epi32(_mm256_srai_epi32(lo, 21), _mm256_srai_epi32(hi, 21));
}

// The same arithmetic as convert_sse2 on 16 pixels a step, with up to 15 left for the scalar loop.
template <bool Bgr>
__attribute__((target("avx2"))) void convert_avx2(const std::int16_t* y, const std::int16_t* cb, const std::int16_t* cr,
                                                  std::uint8_t* out, std::size_t count) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i offset = _mm256_set1_epi16(4096);
  const __m256i k_r = _mm256_set1_epi32(26379 << 16);
  const __m256i k_g =
      _mm256_set1_epi32(static_cast<std::int32_t>((18718u << 16) | (static_cast<std::uint16_t>(-22526))));
  const __m256i k_b = _mm256_set1_epi32(static_cast<std::uint16_t>(-15080));
  const __m256i alpha = _mm256_set1_epi16(255);
  std::size_t i = 0;
  for (; i + 16 <= count; i += 16) {
    const __m256i vy = _mm256_add_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(y + i)), offset);
    const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cb + i));
    const __m256i vr = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cr + i));
    __m256i rgb[3][2];
    // Unpacks and packs work inside 128-bit lanes; the pair restores the order within each lane.
    for (int half = 0; half < 2; ++half) {
      const __m256i base = half ? _mm256_unpackhi_epi16(zero, vy) : _mm256_unpacklo_epi16(zero, vy);
      const __m256i cr16 = half ? _mm256_unpackhi_epi16(zero, vr) : _mm256_unpacklo_epi16(zero, vr);
      const __m256i cb17 =
          _mm256_slli_epi32(half ? _mm256_unpackhi_epi16(zero, vb) : _mm256_unpacklo_epi16(zero, vb), 1);
      const __m256i pair = half ? _mm256_unpackhi_epi16(vb, vr) : _mm256_unpacklo_epi16(vb, vr);
      rgb[0][half] = _mm256_add_epi32(_mm256_add_epi32(base, cr16), _mm256_madd_epi16(pair, k_r));
      rgb[1][half] = _mm256_add_epi32(_mm256_sub_epi32(base, cr16), _mm256_madd_epi16(pair, k_g));
      rgb[2][half] = _mm256_add_epi32(_mm256_add_epi32(base, cb17), _mm256_madd_epi16(pair, k_b));
    }
    const int first = Bgr ? 2 : 0;
    const __m256i rg =
        _mm256_packus_epi16(pack_channel_avx2(rgb[first][0], rgb[first][1]), pack_channel_avx2(rgb[1][0], rgb[1][1]));
    const __m256i ba = _mm256_packus_epi16(pack_channel_avx2(rgb[2 - first][0], rgb[2 - first][1]), alpha);
    const __m256i rg_pairs = _mm256_unpacklo_epi8(rg, _mm256_srli_si256(rg, 8));
    const __m256i ba_pairs = _mm256_unpacklo_epi8(ba, _mm256_srli_si256(ba, 8));
    const __m256i lo = _mm256_unpacklo_epi16(rg_pairs, ba_pairs);
    const __m256i hi = _mm256_unpackhi_epi16(rg_pairs, ba_pairs);
    // The low lanes of lo and hi hold pixels 0 to 3 and 4 to 7, the high lanes 8 to 11 and 12 to
    // 15. Selector 0x20 joins the low lanes and 0x31 the high ones; storing lo and hi directly
    // would mix up the groups of four.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * i), _mm256_permute2x128_si256(lo, hi, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * i + 32), _mm256_permute2x128_si256(lo, hi, 0x31));
  }
  convert_scalar<VectorOrder<Bgr>>(y + i, cb + i, cr + i, out + 4 * i, count - i);
}

#endif

}  // namespace

std::expected<void, IoError> ycbcr_to_pixels(SimdLevel level, PixelFormat format, std::span<const std::int16_t> y,
                                             std::span<const std::int16_t> cb, std::span<const std::int16_t> cr,
                                             std::span<std::uint8_t> output) {
  if (output.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(IoError::other(tessel::error::IntConversionError{}));
  }
  // Rounds down, so 10 output bytes take 2 pixels and the last 2 bytes stay untouched. Planes may
  // be longer than count, and a short one fails before anything is written.
  const std::size_t count = output.size() / 4;
  const std::size_t shortest = std::min({y.size(), cb.size(), cr.size()});
  if (shortest < count) return std::unexpected(IoError::other(YuvError{count, shortest}));

  pixel_store::with_positions(format, [&]<class P>(P) {
#ifdef TESSEL_X86
    // The vector forms write the orders with alpha last.
    if constexpr (P::alpha == 3) {
      constexpr bool bgr = P::red == 2;
      // Dispatches on the level this call returns, not on the requested one, because the vector
      // loops need a processor with their instructions. Any other level falls through to the
      // scalar loop.
      switch (supported_simd_level(level)) {
        case SimdLevel::Avx2:
          convert_avx2<bgr>(y.data(), cb.data(), cr.data(), output.data(), count);
          return;
        case SimdLevel::Sse2:
          convert_sse2<bgr>(y.data(), cb.data(), cr.data(), output.data(), count);
          return;
        default:
          break;
      }
    }
#endif
    convert_scalar<P>(y.data(), cb.data(), cr.data(), output.data(), count);
  });
  (void)level;
  return {};
}

std::expected<void, IoError> ycbcr_to_rgba(SimdLevel level, std::span<const std::int16_t> y,
                                           std::span<const std::int16_t> cb, std::span<const std::int16_t> cr,
                                           std::span<std::uint8_t> output) {
  return ycbcr_to_pixels(level, PixelFormat::RgbA32, y, cb, cr, output);
}

std::expected<void, IoError> ycbcr_to_rgba(std::span<const std::int16_t> y, std::span<const std::int16_t> cb,
                                           std::span<const std::int16_t> cr, std::span<std::uint8_t> output) {
  // Uses the detected level; callers that must force a particular loop pass a level to the other
  // overload.
  return ycbcr_to_rgba(detected_simd_level(), y, cb, cr, output);
}

}  // namespace tessel::graphics::color_conversion
