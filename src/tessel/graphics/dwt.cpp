/*
 * Undoes the three-level wavelet split of one tile in place. Each level merges four w×w bands into
 * a 2w×2w block, first along rows into the scratch buffer, then along columns back over the
 * coefficients. The smallest level must run first, because the block it writes is the LL band that
 * the next level reads. decode() chooses between AVX2, SSE2 and scalar code, and the two vector
 * variants include the same kernel source inside their own namespaces.
 */
#include "tessel/graphics/dwt.hpp"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TESSEL_X86 1
#endif

namespace tessel::graphics::dwt {

namespace {

// The reference: one-dimensional step over strided low, high and output samples.
void lift_scalar(const std::int16_t* low, const std::int16_t* high, std::size_t in_stride, std::int16_t* out,
                 std::size_t out_stride, std::size_t w) {
  // Even outputs come first because the odd ones are built from them. With low {10, 20} and high
  // {3, 4}, the evens are 10 - 3 = 7 and 20 - ((3 + 4 + 1) >> 1) = 16.
  for (std::size_t n = 0; n < w; ++n) {
    const std::int32_t h = high[n * in_stride];
    // The first sample has no left neighbour, so its own high value stands in and the average
    // reduces to h.
    const std::int32_t hp = n == 0 ? h : high[(n - 1) * in_stride];
    out[2 * n * out_stride] = static_cast<std::int16_t>(low[n * in_stride] - ((hp + h + 1) >> 1));
  }
  // Stops one short, since the last odd output has no even sample to its right. In the example
  // above, out[1] is 3 * 2 + ((7 + 16) >> 1) = 17.
  for (std::size_t n = 0; n + 1 < w; ++n) {
    const std::int32_t e = out[2 * n * out_stride];
    const std::int32_t en = out[(2 * n + 2) * out_stride];
    out[(2 * n + 1) * out_stride] = static_cast<std::int16_t>((high[n * in_stride] * 2) + ((e + en) >> 1));
  }
  // The missing right neighbour is taken as equal to the left one, so the average is that even
  // sample itself: 4 * 2 + 16 = 24.
  out[(2 * w - 1) * out_stride] =
      static_cast<std::int16_t>(high[(w - 1) * in_stride] * 2 + out[(2 * w - 2) * out_stride]);
}

void level_scalar(std::int16_t* block, std::size_t w, std::int16_t* temp) {
  const std::int16_t* hl = block;
  const std::int16_t* lh = block + w * w;
  const std::int16_t* hh = block + 2 * w * w;
  const std::int16_t* ll = block + 3 * w * w;
  const std::size_t row = 2 * w;
  for (std::size_t r = 0; r < w; ++r) {
    lift_scalar(ll + r * w, hl + r * w, 1, temp + r * row, 1, w);
    lift_scalar(lh + r * w, hh + r * w, 1, temp + (w + r) * row, 1, w);
  }
  // The upper w rows of temp are the vertical low half and the lower w rows the high half. The row
  // pass must be complete by now, as this one overwrites the bands it read.
  for (std::size_t c = 0; c < row; ++c) lift_scalar(temp + c, temp + w * row + c, row, block + c, row, w);
}

}  // namespace

#ifdef TESSEL_X86
namespace {
namespace sse2 {
#include "tessel/graphics/dwt_kernels.inc"
void run(std::int16_t* c, std::int16_t* t) {
  // The 256 values written from 3840 are exactly the LL band of the next level: 3072 + 3 * 16 * 16
  // = 3840. Likewise the second level fills the last level's LL at 3 * 32 * 32 = 3072.
  level<Ops128, Ops128>(c + 3840, 8, t);
  level<Ops128, Ops128>(c + 3072, 16, t);
  level<Ops128, Ops128>(c, 32, t);
}
}  // namespace sse2
}  // namespace

// The AVX2 kernels are compiled for AVX2 whatever the unit's flags; decode() picks them at run time.
// clang ignores the GCC pragma and takes the target as a function attribute instead.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
namespace {
namespace avx2 {
#include "tessel/graphics/dwt_kernels.inc"

struct Ops256 {
  using V = __m256i;
  static constexpr std::size_t kLanes = 16;
  static V load(const std::int16_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static void store(std::int16_t* p, V v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
  static V add(V a, V b) { return _mm256_add_epi16(a, b); }
  static V sub(V a, V b) { return _mm256_sub_epi16(a, b); }
  // The averaging instruction is unsigned, so flipping the sign bit maps signed order onto
  // unsigned order and back. The result is (a + b + 1) >> 1 without 16-bit overflow: -3 and 0 give
  // -1.
  static V avg_up(V a, V b) {
    const V bias = _mm256_set1_epi16(static_cast<std::int16_t>(0x8000));
    return _mm256_xor_si256(_mm256_avg_epu16(_mm256_xor_si256(a, bias), _mm256_xor_si256(b, bias)), bias);
  }
  // Rounding up and rounding down differ by one exactly when a + b is odd, which is when the
  // lowest bits differ. For 1 and 2, avg_up gives 2 and the correction makes it 1.
  static V avg_down(V a, V b) {
    return _mm256_sub_epi16(avg_up(a, b), _mm256_and_si256(_mm256_xor_si256(a, b), _mm256_set1_epi16(1)));
  }
  // Unpacks work inside 128-bit lanes; the permutes put the pairs back in order.
  static void store_interleaved(std::int16_t* out, V even, V odd) {
    // lo holds pairs 0-3 and 8-11, hi holds 4-7 and 12-15. Selector 0x20 joins the two lower
    // lanes, 0x31 the two upper ones.
    const V lo = _mm256_unpacklo_epi16(even, odd);
    const V hi = _mm256_unpackhi_epi16(even, odd);
    store(out, _mm256_permute2x128_si256(lo, hi, 0x20));
    store(out + 16, _mm256_permute2x128_si256(lo, hi, 0x31));
  }
  // Element shifts across the two 128-bit lanes: the permute brings the neighbouring lane.
  static V shift_in_first(V v, std::int16_t first) {
    // The permute yields a zero lower lane and v's lower lane on top, so element 7 crosses into
    // position 8. The zero left in position 0 is then replaced by `first`.
    return _mm256_insert_epi16(_mm256_alignr_epi8(v, _mm256_permute2x128_si256(v, v, 0x08), 14), first, 0);
  }
  static V shift_in_last(V v, std::int16_t last) {
    return _mm256_insert_epi16(_mm256_alignr_epi8(_mm256_permute2x128_si256(v, v, 0x81), v, 2), last, 15);
  }
  static std::int16_t first(V v) { return static_cast<std::int16_t>(_mm256_extract_epi16(v, 0)); }
  static std::int16_t last(V v) { return static_cast<std::int16_t>(_mm256_extract_epi16(v, 15)); }
};
void run(std::int16_t* c, std::int16_t* t) {
  level<Ops256, Ops128>(c + 3840, 8, t);
  level<Ops256, Ops128>(c + 3072, 16, t);
  level<Ops256, Ops128>(c, 32, t);
}
}  // namespace avx2
}  // namespace
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif

void decode(SimdLevel level, std::span<std::int16_t, kCoefficients> coefficients,
            std::span<std::int16_t, kCoefficients> temp) {
  std::int16_t* c = coefficients.data();
  std::int16_t* t = temp.data();
  switch (supported_simd_level(level)) {
#ifdef TESSEL_X86
    case SimdLevel::Avx2:
      avx2::run(c, t);
      return;
    case SimdLevel::Sse2:
      sse2::run(c, t);
      return;
#endif
    default:
      level_scalar(c + 3840, 8, t);
      level_scalar(c + 3072, 16, t);
      level_scalar(c, 32, t);
      return;
  }
}

void decode(std::span<std::int16_t, kCoefficients> coefficients, std::span<std::int16_t, kCoefficients> temp) {
  decode(detected_simd_level(), coefficients, temp);
}

}  // namespace tessel::graphics::dwt
