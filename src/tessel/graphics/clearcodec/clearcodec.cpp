#include "tessel/graphics/clearcodec/clearcodec.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "tessel/pdu/codecs/clearcodec.hpp"

namespace tessel::graphics::clearcodec {
namespace wire = pdu::clearcodec;

namespace {

constexpr const char* kDecodeContext = "tessel_graphics::clearcodec::ClearCodecDecoder::decode";
constexpr const char* kBandsContext = "tessel_graphics::clearcodec::ClearCodecDecoder::apply_bands";
constexpr const char* kSubcodecContext = "tessel_graphics::clearcodec::ClearCodecDecoder::apply_subcodecs";

core::DecodeError invalid(const char* context, const char* field, const char* reason,
                          core::Offset offset = std::nullopt) {
  return core::invalid_field_err<core::DecodeError>(context, field, reason, offset);
}

// One opaque pixel as it sits in memory in `order`.
inline std::uint32_t pack(PixelOrder order, std::uint8_t blue, std::uint8_t green, std::uint8_t red) {
  const bool bgra = order == PixelOrder::Bgra;
  const std::uint8_t bytes[4] = {bgra ? blue : red, green, bgra ? red : blue, 0xFF};
  std::uint32_t pixel = 0;
  std::memcpy(&pixel, bytes, 4);
  return pixel;
}

// The same for an order known when compiling, built in a register: the per-run path of the
// residual layer.
template <PixelOrder Order>
inline std::uint32_t pack_as(std::uint8_t blue, std::uint8_t green, std::uint8_t red) {
  if constexpr (std::endian::native == std::endian::little) {
    const std::uint32_t first = Order == PixelOrder::Bgra ? blue : red;
    const std::uint32_t third = Order == PixelOrder::Bgra ? red : blue;
    return first | (std::uint32_t{green} << 8) | (third << 16) | 0xFF000000u;
  } else {
    return pack(Order, blue, green, red);
  }
}

inline void put_pixel(std::uint8_t* px, std::uint32_t pixel) { std::memcpy(px, &pixel, 4); }

// `n` copies of `pixel` from `dst`, 16 bytes a store; nothing past the last pixel is written.
inline void fill_pixels(std::uint8_t* dst, std::uint32_t pixel, std::size_t n) {
  if (n < 2) {
    if (n == 1) std::memcpy(dst, &pixel, 4);
    return;
  }
  const std::uint64_t two = std::uint64_t{pixel} * 0x0000000100000001ull;
  if (n < 4) {
    // Two eight-byte stores, overlapping for three pixels.
    std::memcpy(dst, &two, 8);
    std::memcpy(dst + 4 * (n - 2), &two, 8);
    return;
  }
#if defined(__SSE2__)
  const __m128i four = _mm_set1_epi32(static_cast<int>(pixel));
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 4 * i), four);
  // The tail as one store overlapping the last full one.
  if (i < n) _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 4 * (n - 4)), four);
#else
  std::size_t i = 0;
  for (; i + 2 <= n; i += 2) std::memcpy(dst + 4 * i, &two, 8);
  if (i < n) std::memcpy(dst + 4 * i, &pixel, 4);
#endif
}

// Rows of a bitmap being drawn: `width` pixels each, `stride` bytes apart. Rows without padding
// are walked as one long row, so that a run crossing a row end is one fill.
struct Target {
  std::uint8_t* first;
  std::size_t stride;
  std::size_t width;
  std::size_t height;

  bool packed() const { return stride == 4 * width; }
  std::size_t row_pixels() const { return packed() ? width * height : width; }
};

// Runs of one colour in raster order from pixel 0; runs past the end of the image are cut, and
// runs after it only parsed. The runs are walked in place: photo-like content has one per pixel.
// Returns the number of pixels written.
template <PixelOrder Order>
core::DecodeResult<std::size_t> apply_residual(core::Bytes layer, const Target& target) {
  const std::size_t pixel_count = target.width * target.height;
  const std::size_t row_pixels = target.row_pixels();
  std::size_t p = 0;
  std::size_t column = 0;
  std::uint8_t* row = target.first;
  TESSEL_TRY(wire::for_each_residual_run(layer, [&](const wire::RgbRunSegment& run) {
    std::size_t n = std::min<std::size_t>(run.run_length, pixel_count - p);
    p += n;
    const std::uint32_t pixel = pack_as<Order>(run.blue, run.green, run.red);
    while (n > 0) {
      const std::size_t k = std::min(n, row_pixels - column);
      fill_pixels(row + 4 * column, pixel, k);
      n -= k;
      column += k;
      if (column == row_pixels) {
        column = 0;
        row += target.stride;
      }
    }
  }));
  return p;
}

// Transparent black from pixel `p` (in raster order) to the end.
void clear_from(const Target& target, std::size_t p) {
  const std::size_t pixel_count = target.width * target.height;
  if (p >= pixel_count) return;
  if (target.packed()) {
    std::memset(target.first + 4 * p, 0, 4 * (pixel_count - p));
    return;
  }
  std::size_t y = p / target.width;
  const std::size_t x = p % target.width;
  std::memset(target.first + y * target.stride + 4 * x, 0, 4 * (target.width - x));
  for (++y; y < target.height; ++y) std::memset(target.first + y * target.stride, 0, 4 * target.width);
}

}  // namespace

core::DecodeResult<std::vector<std::uint8_t>> ClearCodecDecoder::decode(core::Bytes bitmap, std::uint16_t width,
                                                                        std::uint16_t height) {
  std::vector<std::uint8_t> out;
  TESSEL_TRY(decode_into(bitmap, width, height, out));
  return out;
}

core::DecodeResult<void> ClearCodecDecoder::decode_into(core::Bytes bitmap, std::uint16_t width, std::uint16_t height,
                                                        std::vector<std::uint8_t>& out) {
  // Sized only once the stream has been parsed, so that a stream that fails there costs nothing.
  auto result = decode_layers(
      bitmap, width, height,
      [&]() {
        out.resize(std::size_t{width} * height * 4);
        return out.data();
      },
      std::size_t{width} * 4);
  if (!result) out.clear();
  return result;
}

core::DecodeResult<void> ClearCodecDecoder::decode_to(core::Bytes bitmap, std::uint16_t width, std::uint16_t height,
                                                      std::uint8_t* out, std::size_t stride) {
  return decode_layers(
      bitmap, width, height, [out]() { return out; }, stride);
}

template <class Destination>
core::DecodeResult<void> ClearCodecDecoder::decode_layers(core::Bytes bitmap, std::uint16_t width, std::uint16_t height,
                                                          Destination destination, std::size_t stride) {
  core::ReadCursor cursor(bitmap);
  const wire::ClearCodecBitmapStream stream = TESSEL_TRY(wire::ClearCodecBitmapStream::decode(cursor));
  const std::size_t consumed = cursor.pos();
  const std::size_t pixel_count = std::size_t{width} * height;

  if ((stream.flags & wire::FLAG_CACHE_RESET) != 0) vbars_.reset_cursors();
  if (stream.glyph_index && *stream.glyph_index >= kGlyphSlots) {
    return core::fail(invalid(kDecodeContext, "glyphIndex", "glyph index out of range 0-3999", consumed));
  }

  if ((stream.flags & wire::FLAG_GLYPH_HIT) != 0) {
    if (!stream.glyph_index) {
      return core::fail(invalid(kDecodeContext, "flags", "GLYPH_HIT without GLYPH_INDEX", consumed));
    }
    const GlyphEntry* glyph = glyphs_.get(*stream.glyph_index);
    if (glyph == nullptr) return core::fail(invalid(kDecodeContext, "glyphIndex", "glyph cache miss on hit", consumed));
    // Only the areas must agree: a cached 2 × 8 glyph serves a 4 × 4 destination.
    if (std::size_t{glyph->width} * glyph->height != pixel_count) {
      return core::fail(
          invalid(kDecodeContext, "glyphIndex", "cached glyph area does not match destination", consumed));
    }
    std::uint8_t* const out = destination();
    const std::size_t row_bytes = std::size_t{width} * 4;
    if (row_bytes == 0) return {};
    for (std::size_t y = 0; y < height; ++y)
      std::memcpy(out + y * stride, glyph->pixels.data() + y * row_bytes, row_bytes);
    return {};
  }

  if (width > kMaxDimension || height > kMaxDimension) {
    return core::fail(invalid(kDecodeContext, "dimensions", "width or height exceeds 8192-pixel decoder limit"));
  }
  const Target target{destination(), stride, width, height};
  if (!target.packed()) {
    // Rows of a larger image (a surface) are rarely in the cache: ask for all of them at once
    // rather than one miss per row as the runs reach it.
    for (std::size_t y = 0; y < height; ++y)
      for (std::size_t x = 0; x < 4 * std::size_t{width}; x += 64) __builtin_prefetch(target.first + y * stride + x, 1);
  }
  // Transparent black under the layers. The residual comes first and its pixels need no zeroing,
  // so only what it leaves is cleared (a buffer reused at the same size is not cleared twice).
  std::size_t residual_pixels = 0;
  if (stream.composite_payload && !stream.composite_payload->residual_data.empty()) {
    const core::Bytes layer = stream.composite_payload->residual_data;
    residual_pixels = TESSEL_TRY(order_ == PixelOrder::Bgra ? apply_residual<PixelOrder::Bgra>(layer, target)
                                                            : apply_residual<PixelOrder::Rgba>(layer, target));
  }
  clear_from(target, residual_pixels);

  if (stream.composite_payload) {
    const wire::CompositePayload& payload = *stream.composite_payload;
    if (!payload.bands_data.empty()) {
      TESSEL_TRY(
          apply_bands(TESSEL_TRY(wire::decode_bands_layer(payload.bands_data)), width, height, target.first, stride));
    }
    if (!payload.subcodec_data.empty()) {
      TESSEL_TRY(apply_subcodecs(payload.subcodec_data, width, height, target.first, stride));
    }
  }

  if ((stream.flags & wire::FLAG_GLYPH_INDEX) != 0 && pixel_count <= kMaxGlyphPixels) {
    GlyphEntry glyph{std::vector<std::uint8_t>(pixel_count * 4), width, height};
    const std::size_t row_bytes = std::size_t{width} * 4;
    for (std::size_t y = 0; y < height && row_bytes > 0; ++y)
      std::memcpy(glyph.pixels.data() + y * row_bytes, target.first + y * stride, row_bytes);
    glyphs_.store(*stream.glyph_index, std::move(glyph));
  }
  return {};
}

core::DecodeResult<void> ClearCodecDecoder::apply_bands(const std::vector<wire::Band>& bands, std::uint16_t width,
                                                        std::uint16_t height, std::uint8_t* out, std::size_t stride) {
  FullVBar built;
  for (const wire::Band& band : bands) {
    const std::size_t band_height = std::size_t{band.y_end} - band.y_start + 1;
    const Bgr background{band.blue_bkg, band.green_bkg, band.red_bkg};
    for (std::size_t k = 0; k < band.vbars.size(); ++k) {
      const std::size_t x = std::size_t{band.x_start} + k;
      // A column outside the bitmap is not resolved: it stores nothing and moves no cursor.
      if (x >= width) continue;
      const FullVBar* bar = nullptr;
      const wire::VBar& entry = band.vbars[k];
      if (const auto* hit = entry.get<wire::VBar::CacheHit>()) {
        bar = vbars_.full_vbar(hit->index);
        if (bar == nullptr) return core::fail(invalid(kBandsContext, "vbarIndex", "V-bar cache miss on hit"));
      } else if (const auto* short_hit = entry.get<wire::VBar::ShortCacheHit>()) {
        const ShortVBar* cached = vbars_.short_vbar(short_hit->index);
        if (cached == nullptr) {
          return core::fail(invalid(kBandsContext, "shortVbarIndex", "short V-bar cache miss on hit"));
        }
        if (std::size_t{short_hit->y_on} + cached->pixel_count > band_height) {
          return core::fail(invalid(kBandsContext, "shortVBarYOn", "y_on + pixel_count exceeds band height"));
        }
        // The cached pixels are placed at this entry's own y_on.
        ShortVBar placed = *cached;
        placed.y_on = short_hit->y_on;
        built = VBarCache::reconstruct_full_vbar(placed, band_height, background);
        vbars_.store_vbar(built);
        bar = &built;
      } else {
        const auto& miss = *entry.get<wire::VBar::ShortCacheMiss>();
        ShortVBar fresh;
        fresh.y_on = miss.y_on;
        fresh.pixel_count = static_cast<std::uint8_t>(std::min<std::size_t>(miss.pixel_count, kMaxVBarHeight));
        std::memcpy(fresh.pixels.data(), miss.pixels.data(),
                    std::min(miss.pixels.size(), 3 * std::size_t{fresh.pixel_count}));
        vbars_.store_short_vbar(fresh);
        built = VBarCache::reconstruct_full_vbar(fresh, band_height, background);
        vbars_.store_vbar(built);
        bar = &built;
      }
      // A cached bar keeps its own height, whatever this band's is; rows below the bitmap are cut.
      const std::size_t rows = std::min<std::size_t>(bar->height, height > band.y_start ? height - band.y_start : 0);
      std::uint8_t* px = out + std::size_t{band.y_start} * stride + 4 * x;
      for (std::size_t j = 0; j < rows; ++j, px += stride) {
        put_pixel(px, pack(order_, bar->pixels[3 * j], bar->pixels[3 * j + 1], bar->pixels[3 * j + 2]));
      }
    }
  }
  return {};
}

// The RLEX segments of a region: for each, its run of the start colour, then one pixel of every
// palette colour from the start index to the stop index. Pixels past the region are dropped, and
// the segments after it only parsed.
core::DecodeResult<void> ClearCodecDecoder::apply_rlex(core::Bytes data, std::size_t x, std::size_t y, std::size_t w,
                                                       std::size_t h, std::size_t stride, std::uint8_t* out) {
  const std::size_t total = w * h;
  std::size_t p = 0;
  std::size_t column = 0;
  std::uint8_t* row = out + y * stride + 4 * x;
  std::array<std::uint32_t, pdu::clearcodec::kMaxRlexPaletteCount> colours;
  std::size_t colour_count = 0;
  // `n` pixels of one colour, row by row through the region.
  auto put_run = [&](std::uint32_t colour, std::size_t n) {
    p += n;
    while (n > 0) {
      const std::size_t k = std::min(n, w - column);
      fill_pixels(row + 4 * column, colour, k);
      n -= k;
      column += k;
      if (column == w) {
        column = 0;
        row += stride;
      }
    }
  };
  return wire::for_each_rlex_segment(data, rlex_palette_, [&](const wire::RlexSegment& segment) {
    if (colour_count == 0) {
      colour_count = rlex_palette_.count;
      for (std::size_t i = 0; i < colour_count; ++i) {
        const wire::RlexPaletteEntry& e = rlex_palette_.entries[i];
        colours[i] = pack(order_, e.blue, e.green, e.red);
      }
    }
    if (p >= total) return;
    if (segment.start_index < colour_count && segment.run_length != 0) {
      put_run(colours[segment.start_index], std::min<std::size_t>(segment.run_length, total - p));
    }
    // The suite: one pixel of each colour, a few at most, stored one by one.
    const std::size_t stop = std::min<std::size_t>(std::size_t{segment.stop_index} + 1, colour_count);
    for (std::size_t i = segment.start_index; i < stop && p < total; ++i) {
      put_pixel(row + 4 * column, colours[i]);
      ++p;
      if (++column == w) {
        column = 0;
        row += stride;
      }
    }
  });
}

core::DecodeResult<void> ClearCodecDecoder::apply_subcodecs(core::Bytes layer, std::uint16_t width,
                                                            std::uint16_t height, std::uint8_t* out,
                                                            std::size_t stride) {
  // Every rectangle's header is read before any is drawn, so that a malformed header anywhere in
  // the layer fails the bitmap first, as it always has.
  TESSEL_TRY(
      wire::for_each_subcodec(layer, [](const wire::ClearCodecSubcodec&) -> core::DecodeResult<void> { return {}; }));
  return wire::for_each_subcodec(layer, [&](const wire::ClearCodecSubcodec& sub) -> core::DecodeResult<void> {
    const std::size_t x = sub.x_start;
    const std::size_t y = sub.y_start;
    const std::size_t w = sub.width;
    const std::size_t h = sub.height;
    if (x + w > width || y + h > height) {
      return core::fail(invalid(kSubcodecContext, "subcodec", "region exceeds surface bounds"));
    }
    const std::size_t raw_size = 3 * w * h;
    if (sub.bitmap_data.size() > raw_size) {
      return core::fail(invalid(kSubcodecContext, "bitmapDataByteCount", "subcodec data exceeds region limit"));
    }
    switch (sub.subcodec_id) {
      case wire::SubcodecId::Uncompressed: {
        if (sub.bitmap_data.size() < raw_size) {
          return core::fail(invalid(kSubcodecContext, "bitmapData", "raw subcodec data too short"));
        }
        const std::uint8_t* src = sub.bitmap_data.data();
        for (std::size_t j = 0; j < h; ++j) {
          std::uint8_t* px = out + (y + j) * stride + 4 * x;
          for (std::size_t i = 0; i < w; ++i, px += 4, src += 3) put_pixel(px, pack(order_, src[0], src[1], src[2]));
        }
        break;
      }
      case wire::SubcodecId::NsCodec:
        TESSEL_TRY(nscodec::decode_into(sub.bitmap_data, sub.width, sub.height, nscodec_scratch_,
                                        std::span(out + y * stride + 4 * x, h == 0 ? 0 : (h - 1) * stride + 4 * w),
                                        stride,
                                        order_ == PixelOrder::Bgra ? PixelFormat::BgrA32 : PixelFormat::RgbA32));
        break;
      case wire::SubcodecId::Rlex:
        TESSEL_TRY(apply_rlex(sub.bitmap_data, x, y, w, h, stride, out));
        break;
    }
    return {};
  });
}

}  // namespace tessel::graphics::clearcodec
