/*
 * Converts one row of planar, 24-bit or 16-bit pixels into 32-bit pixels whose byte order is
 * chosen at run time. The public functions go through with_positions, which turns the format into
 * a compile-time position type once per row, so the inner loops do not branch on it. Where the
 * build and the SIMD level allow, a vector form first writes whole groups of sixteen pixels and
 * returns how many pixels it covered. The scalar form then starts at that index and finishes the
 * row, or writes all of it when the count is still zero.
 */
#include "tessel/graphics/pixel_rows.hpp"

#include <array>

#include "tessel/graphics/color_conversion.hpp"
#include "tessel/graphics/pixel_store.hpp"

namespace tessel::graphics {
namespace {

using pixel_store::put;

// The scalar forms write pixels [begin, n): the reference, and the tail of the vector forms.

template <class P>
void planes_scalar(const std::uint8_t* r, const std::uint8_t* g, const std::uint8_t* b, std::size_t begin,
                   std::size_t n, std::uint8_t* out) {
  for (std::size_t i = begin; i < n; ++i) put<P>(out + 4 * i, r[i], g[i], b[i], 0xFF);
}

// 24-bit pixels with red, green and blue at byte offsets R, G and B.
template <class P, int R, int G, int B>
void packed24_scalar(const std::uint8_t* s, std::size_t begin, std::size_t n, std::uint8_t* out) {
  for (std::size_t i = begin; i < n; ++i) put<P>(out + 4 * i, s[3 * i + R], s[3 * i + G], s[3 * i + B], 0xFF);
}

template <class P, bool SixBitGreen>
void high_colour_scalar(const std::uint8_t* s, std::size_t begin, std::size_t n, std::uint8_t* out) {
  for (std::size_t i = begin; i < n; ++i) {
    // Joining the bytes low first gives the same value on any host and needs no alignment: bytes
    // 0x00, 0xF8 become 0xF800, which is full red in 5-6-5.
    const auto px = static_cast<std::uint16_t>(s[2 * i] | s[2 * i + 1] << 8);
    const auto c = SixBitGreen ? rdp_16bit_to_rgb(px) : rdp_15bit_to_rgb(px);
    put<P>(out + 4 * i, c[0], c[1], c[2], 0xFF);
  }
}

#ifdef TESSEL_PIXEL_SSE

// The unaligned load matters because callers pass addresses such as s + 3 * i + 16; sixteen bytes
// must be readable at p.
inline __m128i load(const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

template <class P>
std::size_t planes_sse2(const std::uint8_t* r, const std::uint8_t* g, const std::uint8_t* b, std::size_t n,
                        std::uint8_t* out) {
  const __m128i opaque = _mm_set1_epi8(static_cast<char>(0xFF));
  std::size_t i = 0;
  // The bound keeps the loads and the 64-byte store inside the row. With n = 37 the loop runs at i
  // = 0 and 16 and returns 32, which leaves five pixels to the scalar form.
  for (; i + 16 <= n; i += 16) pixel_store::store16<P>(load(r + i), load(g + i), load(b + i), opaque, out + 4 * i);
  return i;
}

// The shuffle that spreads four 24-bit pixels (the low 12 bytes) over four 32-bit ones, leaving
// the alpha bytes zero, and the mask that sets those bytes to 255.
template <class P, int R, int G, int B>
struct Spread24 {
  // Entry j names the source byte that lands in output byte j. For blue, green, red input and
  // output with alpha last, the table is 0, 1, 2, -1, 3, 4, 5, -1 and so on.
  static constexpr std::array<std::int8_t, 16> shuffle = [] {
    std::array<std::int8_t, 16> m{};
    for (int k = 0; k < 4; ++k) {
      m[4 * k + P::red] = static_cast<std::int8_t>(3 * k + R);
      m[4 * k + P::green] = static_cast<std::int8_t>(3 * k + G);
      m[4 * k + P::blue] = static_cast<std::int8_t>(3 * k + B);
      // An index with its top bit set makes the byte shuffle write zero, so OR-ing the alpha mask
      // afterwards gives exactly 255.
      m[4 * k + P::alpha] = -1;
    }
    return m;
  }();
  static constexpr std::array<std::int8_t, 16> alpha = [] {
    std::array<std::int8_t, 16> m{};
    for (int k = 0; k < 4; ++k) m[4 * k + P::alpha] = -1;
    return m;
  }();
};

// The target attribute allows SSSE3 instructions in this function alone, so the caller must check
// the processor first, as packed24_to_row does with byte_shuffle.
template <class P, int R, int G, int B>
__attribute__((target("ssse3"))) std::size_t packed24_ssse3(const std::uint8_t* s, std::size_t n, std::uint8_t* out) {
  using S = Spread24<P, R, G, B>;
  const __m128i shuffle = _mm_loadu_si128(reinterpret_cast<const __m128i*>(S::shuffle.data()));
  const __m128i alpha = _mm_loadu_si128(reinterpret_cast<const __m128i*>(S::alpha.data()));
  auto* dst = reinterpret_cast<__m128i*>(out);
  std::size_t i = 0;
  // Sixteen pixels (48 bytes) per step, read as three whole vectors.
  for (; i + 16 <= n; i += 16, dst += 4) {
    // Pixels straddle the vectors: a ends with the first byte of pixel 5, so the later groups have
    // to be realigned before the shuffle.
    const __m128i a = load(s + 3 * i);
    const __m128i b = load(s + 3 * i + 16);
    const __m128i c = load(s + 3 * i + 32);
    _mm_storeu_si128(dst + 0, _mm_or_si128(_mm_shuffle_epi8(a, shuffle), alpha));
    // Each shuffle needs its four pixels in the low 12 bytes. Shifting the pair b:a by 12 starts
    // at byte 12, pixel 4; shifting c:b by 8 starts at byte 24, pixel 8.
    _mm_storeu_si128(dst + 1, _mm_or_si128(_mm_shuffle_epi8(_mm_alignr_epi8(b, a, 12), shuffle), alpha));
    _mm_storeu_si128(dst + 2, _mm_or_si128(_mm_shuffle_epi8(_mm_alignr_epi8(c, b, 8), shuffle), alpha));
    // Pixels 12 to 15 start at byte 36. Shifting c reaches them without a load that would run four
    // bytes past the 48 of this step.
    _mm_storeu_si128(dst + 3, _mm_or_si128(_mm_shuffle_epi8(_mm_srli_si128(c, 4), shuffle), alpha));
  }
  return i;
}

// 5 and 6 bits in 16-bit lanes widened to 8 bits with the formulas of widen_5bit and widen_6bit.
inline __m128i widen5(__m128i x) {
  // The largest input, 31, gives 31 * 527 + 23 = 16360, which fits a 16-bit lane, and the shift by
  // 6 yields 255.
  return _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(x, _mm_set1_epi16(527)), _mm_set1_epi16(23)), 6);
}
inline __m128i widen6(__m128i x) {
  // Here 63 * 259 + 33 = 16350 also shifts down to 255, and 40 becomes 10393 >> 6 = 162.
  return _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(x, _mm_set1_epi16(259)), _mm_set1_epi16(33)), 6);
}

template <bool SixBitGreen>
inline void split_high_colour(__m128i px, __m128i& r, __m128i& g, __m128i& b) {
  const __m128i five = _mm_set1_epi16(0x1F);
  if constexpr (SixBitGreen) {
    // The logical shift by 11 leaves just the five red bits, so no mask is needed.
    r = widen5(_mm_srli_epi16(px, 11));
    g = widen6(_mm_and_si128(_mm_srli_epi16(px, 5), _mm_set1_epi16(0x3F)));
  } else {
    // Bit 15 is not part of a 5-5-5 colour and must be masked off, or it would corrupt the widened
    // red.
    r = widen5(_mm_and_si128(_mm_srli_epi16(px, 10), five));
    g = widen5(_mm_and_si128(_mm_srli_epi16(px, 5), five));
  }
  b = widen5(_mm_and_si128(px, five));
}

template <class P, bool SixBitGreen>
std::size_t high_colour_sse2(const std::uint8_t* s, std::size_t n, std::uint8_t* out) {
  const __m128i opaque = _mm_set1_epi8(static_cast<char>(0xFF));
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m128i r0, g0, b0, r1, g1, b1;
    // Each load brings eight pixels; x86 lanes are little-endian, so they hold the same values as
    // the byte join in the scalar form.
    split_high_colour<SixBitGreen>(load(s + 2 * i), r0, g0, b0);
    split_high_colour<SixBitGreen>(load(s + 2 * i + 16), r1, g1, b1);
    // Widened lanes are at most 255, so the saturating pack passes them unchanged, with the first
    // eight pixels in the low half.
    pixel_store::store16<P>(_mm_packus_epi16(r0, r1), _mm_packus_epi16(g0, g1), _mm_packus_epi16(b0, b1), opaque,
                            out + 4 * i);
  }
  return i;
}

#endif

// The requested level is compared only after supported_simd_level has answered, so the choice does
// not rest on the raw request.
bool vectors(SimdLevel level) { return supported_simd_level(level) != SimdLevel::Scalar; }
// The byte shuffle needs SSSE3, which every AVX2 processor has.
bool byte_shuffle(SimdLevel level) { return supported_simd_level(level) == SimdLevel::Avx2; }

template <int R, int G, int B>
void packed24_to_row(const std::uint8_t* source, std::size_t n, std::uint8_t* out, PixelFormat format,
                     SimdLevel level) {
  // Only the type of the lambda's argument is used: it selects the instantiation for one byte
  // order.
  pixel_store::with_positions(format, [&]<class P>(P) {
    std::size_t done = 0;
#ifdef TESSEL_PIXEL_SSE
    if (byte_shuffle(level)) done = packed24_ssse3<P, R, G, B>(source, n, out);
#else
    (void)level;
#endif
    packed24_scalar<P, R, G, B>(source, done, n, out);
  });
}

template <bool SixBitGreen>
void high_colour_to_row(const std::uint8_t* source, std::size_t n, std::uint8_t* out, PixelFormat format,
                        SimdLevel level) {
  pixel_store::with_positions(format, [&]<class P>(P) {
    std::size_t done = 0;
#ifdef TESSEL_PIXEL_SSE
    // SSE2 is enough here, so any level but Scalar takes this path, unlike the 24-bit rows that
    // need the byte shuffle.
    if (vectors(level)) done = high_colour_sse2<P, SixBitGreen>(source, n, out);
#else
    (void)level;
#endif
    high_colour_scalar<P, SixBitGreen>(source, done, n, out);
  });
}

}  // namespace

void rgb_planes_to_row(const std::uint8_t* red, const std::uint8_t* green, const std::uint8_t* blue, std::size_t n,
                       std::uint8_t* out, PixelFormat format, SimdLevel level) {
  pixel_store::with_positions(format, [&]<class P>(P) {
    std::size_t done = 0;
#ifdef TESSEL_PIXEL_SSE
    if (vectors(level)) done = planes_sse2<P>(red, green, blue, n, out);
#else
    (void)level;
#endif
    planes_scalar<P>(red, green, blue, done, n, out);
  });
}

void bgr24_to_row(const std::uint8_t* source, std::size_t n, std::uint8_t* out, PixelFormat format, SimdLevel level) {
  // The template arguments are the byte offsets of red, green and blue, so red comes from the
  // third byte.
  packed24_to_row<2, 1, 0>(source, n, out, format, level);
}

void rgb24_to_row(const std::uint8_t* source, std::size_t n, std::uint8_t* out, PixelFormat format, SimdLevel level) {
  packed24_to_row<0, 1, 2>(source, n, out, format, level);
}

void rgb16_to_row(const std::uint8_t* source, std::size_t n, std::uint8_t* out, PixelFormat format, SimdLevel level) {
  high_colour_to_row<true>(source, n, out, format, level);
}

void rgb15_to_row(const std::uint8_t* source, std::size_t n, std::uint8_t* out, PixelFormat format, SimdLevel level) {
  high_colour_to_row<false>(source, n, out, format, level);
}

}  // namespace tessel::graphics
