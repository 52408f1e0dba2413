/*
 * Scales a tile's bands of 16-bit coefficients by powers of two, taking one shift per band from a
 * ten-entry table. Each entry point walks a constant band layout, looks up the band's value and
 * passes the run to an AVX2, SSE2 or scalar kernel, according to what `supported_simd_level`
 * returns. The `decode` path works in place and lets results wrap to 16 bits, while the
 * `dequantize_component_ccq` and `shift_bands_saturated` paths clamp them. The vector kernels
 * handle whole registers and leave the remainder to their scalar twin, so both must give identical
 * results. No state is kept between calls.
 */
#include "tessel/graphics/quantization.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TESSEL_X86 1
#endif

namespace tessel::graphics::quantization {

namespace {

struct Band {
  std::size_t first;
  std::size_t count;
};

// Standard layout in buffer order, with the index of each band's value in `QuantValues`.
struct StandardBand {
  // Offset and length count coefficients, not bytes.
  Band band;
  std::size_t quant_index;
};
// The bands are contiguous and ascending and cover 4096 coefficients: the last starts at 4032 and
// holds 64. `decode_values` relies on the `quant_index` column matching the order in which
// `decode` fills its array.
constexpr StandardBand kStandard[] = {
    {{0, 1024}, 8},   {{1024, 1024}, 7}, {{2048, 1024}, 9}, {{3072, 256}, 5}, {{3328, 256}, 4},
    {{3584, 256}, 6}, {{3840, 64}, 2},   {{3904, 64}, 1},   {{3968, 64}, 3},  {{4032, 64}, 0},
};

void shift_scalar(std::int16_t* p, std::size_t n, unsigned shift) {
  // Going through unsigned avoids shifting a negative value, and the cast back keeps the low 16
  // bits: 20000 shifted by 1 gives 40000, stored as -25536.
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(p[i]) << shift);
}

#ifdef TESSEL_X86
__attribute__((target("sse2"))) void shift_sse2(std::int16_t* p, std::size_t n, unsigned shift) {
  // The shift instruction reads one count from the low 64 bits of this register and applies it to
  // every lane, so the count can be a runtime value.
  const __m128i count = _mm_cvtsi32_si128(static_cast<int>(shift));
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    auto* v = reinterpret_cast<__m128i*>(p + i);
    _mm_storeu_si128(v, _mm_sll_epi16(_mm_loadu_si128(v), count));
  }
  shift_scalar(p + i, n - i, shift);
}

// The target attribute enables AVX2 for this function alone, so it may run only after the level
// check has chosen `Avx2`.
__attribute__((target("avx2"))) void shift_avx2(std::int16_t* p, std::size_t n, unsigned shift) {
  const __m128i count = _mm_cvtsi32_si128(static_cast<int>(shift));
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    auto* v = reinterpret_cast<__m256i*>(p + i);
    _mm256_storeu_si256(v, _mm256_sll_epi16(_mm256_loadu_si256(v), count));
  }
  shift_scalar(p + i, n - i, shift);
}
#endif

// Progressive layouts in the order the values are applied, with each band's nibble index.
struct ProgressiveBand {
  Band band;
  std::size_t nibble;
};
// The indices differ from `kStandard`: the band at offset 0 reads entry 7 here but entry 8 there,
// so the two kinds of value array are not interchangeable.
constexpr ProgressiveBand kProgressiveStandard[] = {
    {{0, 1024}, 7},   {{1024, 1024}, 8}, {{2048, 1024}, 9}, {{3072, 256}, 4}, {{3328, 256}, 5},
    {{3584, 256}, 6}, {{3840, 64}, 1},   {{3904, 64}, 2},   {{3968, 64}, 3},  {{4032, 64}, 0},
};
// Band sizes are uneven here (1023 = 31 x 33, 961 = 31 x 31, 81 = 9 x 9) but still add up to 4096.
// Changing one count means moving every later offset.
constexpr ProgressiveBand kProgressiveExtrapolated[] = {
    {{0, 1023}, 7},   {{1023, 1023}, 8}, {{2046, 961}, 9}, {{3007, 272}, 4}, {{3279, 272}, 5},
    {{3551, 256}, 6}, {{3807, 72}, 1},   {{3879, 72}, 2},  {{3951, 64}, 3},  {{4015, 81}, 0},
};

std::int16_t saturate(std::int32_t v) { return static_cast<std::int16_t>(std::clamp(v, -32768, 32767)); }

// v · 2^shift clamped to 16 bits, shift 1..15.
void shift_saturated_scalar(const std::int16_t* from, std::int16_t* to, std::size_t n, unsigned shift) {
  for (std::size_t i = 0; i < n; ++i) {
    // Widening to 32 bits keeps the sign and leaves room for the largest case, -32768 shifted by
    // 15, so clamping happens after an exact product.
    to[i] = saturate(static_cast<std::int32_t>(static_cast<std::uint32_t>(from[i]) << shift));
  }
}

#ifdef TESSEL_X86
// A value clamped to the range whose shift fits, then shifted: the low end lands exactly on
// -32768, and the high end is the largest multiple of 2^shift, which the low bits fill up to 32767.
__attribute__((target("sse2"))) void shift_saturated_sse2(const std::int16_t* from, std::int16_t* to, std::size_t n,
                                                          unsigned shift) {
  const __m128i count = _mm_cvtsi32_si128(static_cast<int>(shift));
  // With shift 3, `high` is 4095, `low` is -4096 and `fill` is 7. An input of 5000 is cut to 4095,
  // shifted to 32760 and filled to 32767; an input of exactly 4095 stays at 32760, because the
  // compare is strict.
  const __m128i high = _mm_set1_epi16(static_cast<std::int16_t>(32767 >> shift));
  const __m128i low = _mm_set1_epi16(static_cast<std::int16_t>(-32768 >> shift));
  const __m128i fill = _mm_set1_epi16(static_cast<std::int16_t>((1 << shift) - 1));
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    // Unaligned access is required, since extrapolated bands can start at odd offsets such as
    // 1023. Each block is loaded before it is stored, so `from` and `to` may be the same pointer.
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
    const __m128i shifted = _mm_sll_epi16(_mm_max_epi16(_mm_min_epi16(v, high), low), count);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i),
                     _mm_or_si128(shifted, _mm_and_si128(_mm_cmpgt_epi16(v, high), fill)));
  }
  shift_saturated_scalar(from + i, to + i, n - i, shift);
}

__attribute__((target("avx2"))) void shift_saturated_avx2(const std::int16_t* from, std::int16_t* to, std::size_t n,
                                                          unsigned shift) {
  const __m128i count = _mm_cvtsi32_si128(static_cast<int>(shift));
  const __m256i high = _mm256_set1_epi16(static_cast<std::int16_t>(32767 >> shift));
  const __m256i low = _mm256_set1_epi16(static_cast<std::int16_t>(-32768 >> shift));
  const __m256i fill = _mm256_set1_epi16(static_cast<std::int16_t>((1 << shift) - 1));
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + i));
    const __m256i shifted = _mm256_sll_epi16(_mm256_max_epi16(_mm256_min_epi16(v, high), low), count);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + i),
                        _mm256_or_si256(shifted, _mm256_and_si256(_mm256_cmpgt_epi16(v, high), fill)));
  }
  // The extrapolated layout does reach this tail: a band of 1023 leaves 15 values after 63 full
  // blocks.
  shift_saturated_scalar(from + i, to + i, n - i, shift);
}
#endif

}  // namespace

void decode_values(SimdLevel level, std::span<std::int16_t> coefficients, const QuantValues& quant) {
  const SimdLevel use = supported_simd_level(level);
  for (const StandardBand& b : kStandard) {
    const std::uint8_t q = quant[b.quant_index];
    // Values 0 and 1 both leave the band untouched. The bounds test also protects the subtraction
    // below from wrapping when the span ends before this band.
    if (q < 2 || b.band.first >= coefficients.size()) continue;
    std::int16_t* p = coefficients.data() + b.band.first;
    // A short span is processed as far as it goes: with 3000 coefficients the third band covers
    // 952 and later bands are skipped.
    const std::size_t n = std::min(b.band.count, coefficients.size() - b.band.first);
    // The stored value is one more than the shift, so 6 means a shift of 5, a factor of 32.
    const unsigned shift = q - 1u;
#ifdef TESSEL_X86
    if (use == SimdLevel::Avx2) {
      shift_avx2(p, n, shift);
      continue;
    }
    if (use == SimdLevel::Sse2) {
      shift_sse2(p, n, shift);
      continue;
    }
#endif
    (void)use;
    shift_scalar(p, n, shift);
  }
}

void decode_values(std::span<std::int16_t> coefficients, const QuantValues& quant) {
  decode_values(detected_simd_level(), coefficients, quant);
}

void decode(std::span<std::int16_t> coefficients, const pdu::rfx::Quant& quant) {
  // The order is positional and must follow `quant_index`: `hl1` lands at 8, which `kStandard`
  // assigns to the first band.
  decode_values(coefficients, {quant.ll3, quant.lh3, quant.hl3, quant.hh3, quant.lh2, quant.hl2, quant.hh2, quant.lh1,
                               quant.hl1, quant.hh1});
}

void dequantize_component_ccq(SimdLevel level, std::span<const std::int16_t, 4096> input,
                              std::span<std::int16_t, 4096> output, const std::array<std::uint8_t, 10>& values,
                              bool extrapolate) {
  const SimdLevel use = supported_simd_level(level);
  const auto& layout = extrapolate ? kProgressiveExtrapolated : kProgressiveStandard;
  for (const ProgressiveBand& b : layout) {
    const int bits = values[b.nibble];
    const std::int16_t* from = input.data() + b.band.first;
    std::int16_t* to = output.data() + b.band.first;
    const std::size_t n = b.band.count;
    if (bits == 1) {
      // In-place callers pass the same buffer twice, where the copy is needless and `memcpy` does
      // not allow overlap.
      if (from != to) std::memcpy(to, from, n * sizeof(std::int16_t));
      continue;
    }
    if (bits == 0) {
      // Zero stands for a shift of -1, a halving that rounds ties upward: 3 becomes 2 and -3
      // becomes -1. The sum is computed as `int`, so 32767 does not overflow.
      for (std::size_t i = 0; i < n; ++i) to[i] = static_cast<std::int16_t>((from[i] + 1) >> 1);
      continue;
    }
    const unsigned shift = static_cast<unsigned>(bits - 1);
#ifdef TESSEL_X86
    if (use == SimdLevel::Avx2) {
      shift_saturated_avx2(from, to, n, shift);
      continue;
    }
    if (use == SimdLevel::Sse2) {
      shift_saturated_sse2(from, to, n, shift);
      continue;
    }
#endif
    (void)use;
    shift_saturated_scalar(from, to, n, shift);
  }
}

void dequantize_component_ccq(SimdLevel level, std::span<std::int16_t, 4096> coefficients,
                              const std::array<std::uint8_t, 10>& values, bool extrapolate) {
  // Input and output are the same span, which works because every step reads an element before
  // overwriting it.
  dequantize_component_ccq(level, coefficients, coefficients, values, extrapolate);
}

void dequantize_component_ccq(std::span<std::int16_t, 4096> coefficients, const std::array<std::uint8_t, 10>& values,
                              bool extrapolate) {
  dequantize_component_ccq(detected_simd_level(), coefficients, coefficients, values, extrapolate);
}

void shift_bands_saturated(SimdLevel level, std::span<std::int16_t, 4096> coefficients,
                           const std::array<std::uint8_t, 10>& shifts, bool extrapolate) {
  const SimdLevel use = supported_simd_level(level);
  const auto& layout = extrapolate ? kProgressiveExtrapolated : kProgressiveStandard;
  for (const ProgressiveBand& b : layout) {
    // Here the entry is the shift itself, not one more than it as in `dequantize_component_ccq`.
    // The mask keeps it within the 1..15 the saturating kernels expect once zero is skipped; 0x13,
    // for example, shifts by 3.
    const unsigned shift = shifts[b.nibble] & 0x0Fu;
    if (shift == 0) continue;
    std::int16_t* p = coefficients.data() + b.band.first;
#ifdef TESSEL_X86
    if (use == SimdLevel::Avx2) {
      shift_saturated_avx2(p, p, b.band.count, shift);
      continue;
    }
    if (use == SimdLevel::Sse2) {
      shift_saturated_sse2(p, p, b.band.count, shift);
      continue;
    }
#endif
    (void)use;
    shift_saturated_scalar(p, p, b.band.count, shift);
  }
}

}  // namespace tessel::graphics::quantization
