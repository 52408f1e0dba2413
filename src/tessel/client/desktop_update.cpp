/*
 * Turns rectangles of a four-byte-a-pixel image into packed 0x00RRGGBB words. A request first has
 * its rectangle checked against the given width and height, then its rows are located in the
 * source bytes and handed one at a time to the pixel converter, which is picked once per process
 * on x86. One path fills a buffer that holds just the rectangle; the other writes rectangles in
 * place into a whole frame. Both empty the output buffer on an error, so a half-written picture is
 * not left for the caller.
 */
#include "tessel/client/desktop_update.hpp"

#include <cstring>
#include <new>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TESSEL_PACK_X86 1
#endif

namespace tessel::client {

using session::SessionError;
using session::SessionErrorExt;

// Builds each word by value, so the result does not depend on the machine's byte order: bytes 11
// 22 33 FF (hex) become 0x00112233. The fourth source byte is ignored. The vector forms also use
// this for the pixels left after their last full block.
void pack_pixels_scalar(const std::uint8_t* source, std::uint32_t* destination, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* p = source + i * 4;
    destination[i] = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | std::uint32_t{p[2]};
  }
}

#ifdef TESSEL_PACK_X86
namespace {

// Red, green, blue, alpha → blue, green, red, zero (a mask byte with the top bit set gives 0).
__attribute__((target("ssse3"))) void pack_pixels_ssse3(const std::uint8_t* source, std::uint32_t* destination,
                                                        std::size_t count) {
  // Each group of four indices handles one pixel: 2, 1, 0 reverses its colour bytes, and -128
  // clears the fourth.
  const __m128i shuffle = _mm_setr_epi8(2, 1, 0, -128, 6, 5, 4, -128, 10, 9, 8, -128, 14, 13, 12, -128);
  std::size_t i = 0;
  // The test on i + 4 keeps the 16-byte load and store inside both buffers. For 10 pixels it runs
  // at i = 0 and 4, then the scalar call converts the last 2.
  for (; i + 4 <= count; i += 4) {
    // A row may start at any pixel, so neither pointer is known to be 16-byte aligned; the
    // unaligned load and store are required.
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i * 4));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + i), _mm_shuffle_epi8(v, shuffle));
  }
  pack_pixels_scalar(source + i * 4, destination + i, count - i);
}

__attribute__((target("avx2"))) void pack_pixels_avx2(const std::uint8_t* source, std::uint32_t* destination,
                                                      std::size_t count) {
  // The 256-bit shuffle works on each 128-bit half separately, with indices counted from the start
  // of that half. The 16-byte pattern is therefore given twice, and no pixel straddles the halves.
  const __m256i shuffle = _mm256_setr_epi8(2, 1, 0, -128, 6, 5, 4, -128, 10, 9, 8, -128, 14, 13, 12, -128, 2, 1, 0,
                                           -128, 6, 5, 4, -128, 10, 9, 8, -128, 14, 13, 12, -128);
  std::size_t i = 0;
  // Two registers a pass, then one, then the scalar tail: 29 pixels are converted as 16 + 8 + 5.
  for (; i + 16 <= count; i += 16) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source + i * 4));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source + i * 4 + 32));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(destination + i), _mm256_shuffle_epi8(a, shuffle));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(destination + i + 8), _mm256_shuffle_epi8(b, shuffle));
  }
  for (; i + 8 <= count; i += 8) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source + i * 4));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(destination + i), _mm256_shuffle_epi8(a, shuffle));
  }
  pack_pixels_scalar(source + i * 4, destination + i, count - i);
}

using PackFn = void (*)(const std::uint8_t*, std::uint32_t*, std::size_t);

// The widest form is tested first, since a processor with AVX2 also has SSSE3 and would otherwise
// stop at the narrower one. The vector functions carry their own target attribute, so they must be
// reached only after the matching test; elsewhere their instructions would fault.
PackFn choose_pack() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return pack_pixels_avx2;
  if (__builtin_cpu_supports("ssse3")) return pack_pixels_ssse3;
  return pack_pixels_scalar;
}

}  // namespace

void pack_pixels(const std::uint8_t* source, std::uint32_t* destination, std::size_t count) {
  // A function-local static is initialised once, even with concurrent first calls; later calls
  // only go through the pointer.
  static const PackFn pack = choose_pack();
  pack(source, destination, count);
}
#else
void pack_pixels(const std::uint8_t* source, std::uint32_t* destination, std::size_t count) {
  pack_pixels_scalar(source, destination, count);
}
#endif

namespace {

session::SessionResult<void> check_rectangle(std::uint16_t width, std::uint16_t height,
                                             const pdu::InclusiveRectangle& rectangle) {
  // The order test comes first because the subtraction would wrap if right were below left. The
  // size limit rejects left 0, right 65535, whose width of 65536 does not fit 16 bits.
  if (rectangle.right < rectangle.left || std::uint32_t{rectangle.right} - rectangle.left + 1 > 0xFFFF) {
    return std::unexpected(SessionErrorExt::general("invalid desktop update horizontal bounds"));
  }
  if (rectangle.bottom < rectangle.top || std::uint32_t{rectangle.bottom} - rectangle.top + 1 > 0xFFFF) {
    return std::unexpected(SessionErrorExt::general("invalid desktop update vertical bounds"));
  }
  // Edges are inclusive, so right may be at most width - 1. A zero width or height rejects every
  // rectangle.
  if (rectangle.right >= width || rectangle.bottom >= height) {
    return std::unexpected(SessionErrorExt::general("desktop update exceeds framebuffer bounds"));
  }
  return {};
}

// Packs the rows of `rectangle` to `out`, each row `out_stride` pixels after the previous one; false
// when a row lies past the end of the image's pixels.
bool pack_rows(std::span<const std::uint8_t> source, std::uint16_t width, const pdu::InclusiveRectangle& rectangle,
               std::uint32_t* out, std::size_t out_stride) {
  const std::size_t rect_width = std::size_t{rectangle.right} - rectangle.left + 1;
  const std::size_t span = rect_width * 4;
  for (std::size_t row = rectangle.top; row <= rectangle.bottom; ++row) {
    // With width 100, left 10 and row 2, the row starts at byte (200 + 10) * 4 = 840.
    const std::size_t start = (row * width + rectangle.left) * 4;
    // Comparing start with the size first keeps the subtraction from wrapping. Rows before a
    // failing one are already written, so the callers clear their buffer on false.
    if (start > source.size() || source.size() - start < span) return false;
    pack_pixels(source.data() + start, out, rect_width);
    out += out_stride;
  }
  return true;
}

}  // namespace

session::SessionResult<void> pack_desktop_update_into(const session::DecodedImage& image, std::uint16_t width,
                                                      std::uint16_t height, const pdu::InclusiveRectangle& rectangle,
                                                      PixelBuffer& pixels) {
  if (auto checked = check_rectangle(width, height, rectangle); !checked) {
    pixels.clear();
    return checked;
  }
  const std::size_t rect_width = std::size_t{rectangle.right} - rectangle.left + 1;
  const std::size_t rect_height = std::size_t{rectangle.bottom} - rectangle.top + 1;
  const std::size_t total = rect_width * rect_height;
  // A buffer of the right size is overwritten as it is, and a grown one is not filled first: every
  // pixel is packed below.
  if (pixels.size() != total) {
    // Emptying first means that a reallocation has no old pixels to carry over.
    pixels.clear();
    try {
      pixels.resize(total);
    } catch (const std::bad_alloc&) {
      pixels = {};
      return std::unexpected(SessionErrorExt::general("allocate desktop update buffer"));
    }
  }
  if (!pack_rows(image.data(), width, rectangle, pixels.data(), rect_width)) {
    pixels.clear();
    return std::unexpected(SessionErrorExt::general("desktop update source row is out of bounds"));
  }
  return {};
}

session::SessionResult<void> repack_desktop_rectangles(const session::DecodedImage& image, std::uint16_t width,
                                                       std::uint16_t height,
                                                       std::span<const pdu::InclusiveRectangle> rectangles,
                                                       PixelBuffer& frame) {
  // The row packer bounds only its reads from the source. This size check, with the rectangle
  // check below, is what keeps the writes inside the frame, so it must come before them.
  if (frame.size() != std::size_t{width} * height) {
    frame.clear();
    return std::unexpected(SessionErrorExt::general("packed desktop update is inconsistent"));
  }
  for (const pdu::InclusiveRectangle& rectangle : rectangles) {
    if (auto checked = check_rectangle(width, height, rectangle); !checked) {
      frame.clear();
      return checked;
    }
    // Source and frame share the same row width, so a rectangle at top 2, left 10 in a
    // 100-pixel-wide frame starts at element 210 and steps 100 per row. Overlapping rectangles
    // just rewrite the same pixels.
    if (!pack_rows(image.data(), width, rectangle, frame.data() + std::size_t{rectangle.top} * width + rectangle.left,
                   width)) {
      frame.clear();
      return std::unexpected(SessionErrorExt::general("desktop update source row is out of bounds"));
    }
  }
  return {};
}

session::SessionResult<PackedDesktopUpdate> pack_desktop_update(const session::DecodedImage& image, std::uint16_t width,
                                                                std::uint16_t height,
                                                                const pdu::InclusiveRectangle& rectangle) {
  PackedDesktopUpdate update;
  if (auto packed = pack_desktop_update_into(image, width, height, rectangle, update.pixels); !packed) {
    return std::unexpected(std::move(packed).error());
  }
  update.left = rectangle.left;
  update.top = rectangle.top;
  update.right = rectangle.right;
  update.bottom = rectangle.bottom;
  update.width = width;
  update.height = height;
  return update;
}

}  // namespace tessel::client
