// Shared by the row writers: the four byte orders of the 32-bit layouts as compile-time channel
// positions, and the 16-pixel interleaving store of the vector forms. Internal to the library.
#pragma once

#include <cstdint>

#include "tessel/graphics/image_processing.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TESSEL_PIXEL_SSE 1
#endif

namespace tessel::graphics::pixel_store {

// Byte positions of red, green, blue and alpha (or filler) within a pixel.
template <int R, int G, int B, int A>
struct Positions {
  static constexpr int red = R, green = G, blue = B, alpha = A;
};

// Calls `f` with the positions of `format`'s byte order. X and A layouts share an order: the
// writers put 255 into the filler as into alpha.
template <class F>
decltype(auto) with_positions(PixelFormat format, F&& f) {
  const ChannelLayout l = channel_layout(format);
  if (l.red == 0) return f(Positions<0, 1, 2, 3>{});
  if (l.red == 2) return f(Positions<2, 1, 0, 3>{});
  if (l.red == 1) return f(Positions<1, 2, 3, 0>{});
  return f(Positions<3, 2, 1, 0>{});
}

template <class P>
inline void put(std::uint8_t* px, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
  px[P::red] = r;
  px[P::green] = g;
  px[P::blue] = b;
  px[P::alpha] = a;
}

#ifdef TESSEL_PIXEL_SSE

// Sixteen pixels from one vector per channel, written as 64 bytes in the order of `P`.
template <class P>
inline void store16(__m128i r, __m128i g, __m128i b, __m128i a, std::uint8_t* out) {
  __m128i c[4];
  c[P::red] = r;
  c[P::green] = g;
  c[P::blue] = b;
  c[P::alpha] = a;
  const __m128i lo01 = _mm_unpacklo_epi8(c[0], c[1]);
  const __m128i hi01 = _mm_unpackhi_epi8(c[0], c[1]);
  const __m128i lo23 = _mm_unpacklo_epi8(c[2], c[3]);
  const __m128i hi23 = _mm_unpackhi_epi8(c[2], c[3]);
  auto* dst = reinterpret_cast<__m128i*>(out);
  _mm_storeu_si128(dst + 0, _mm_unpacklo_epi16(lo01, lo23));
  _mm_storeu_si128(dst + 1, _mm_unpackhi_epi16(lo01, lo23));
  _mm_storeu_si128(dst + 2, _mm_unpacklo_epi16(hi01, hi23));
  _mm_storeu_si128(dst + 3, _mm_unpackhi_epi16(hi01, hi23));
}

#endif

}  // namespace tessel::graphics::pixel_store
