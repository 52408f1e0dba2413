// Decoding of ClearCodec bitmaps of the graphics pipeline into 32-bit pixels.
//
// One decoder serves a whole graphics channel: its glyph cache and its two V-bar caches persist
// across bitmaps and surfaces, so the channel keeps one decoder for as long as it lives. A bitmap
// decodes to width × height pixels of blue, green, red, alpha (or red, green, blue, alpha, for a
// decoder made for that order), rows top to bottom without padding: the residual layer, then the
// bands layer, then the subcodec rectangles, over transparent black.
//
// Errors are `DecodeError`s. The decoder's own are of kind invalid field; those of the stream and
// layer parsers and of the NSCodec subcodec pass through unchanged. A failed decode keeps the
// cache stores made before the failure, and the decoder stays usable. Nothing is logged.
#pragma once

#include <cstdint>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"
#include "tessel/graphics/clearcodec/glyph_cache.hpp"
#include "tessel/graphics/clearcodec/nscodec.hpp"
#include "tessel/graphics/clearcodec/vbar_cache.hpp"
#include "tessel/pdu/codecs/clearcodec/rlex.hpp"

namespace tessel::pdu::clearcodec {
struct Band;
}  // namespace tessel::pdu::clearcodec

namespace tessel::graphics::clearcodec {

// The largest width or height of a bitmap that is not a glyph hit.
inline constexpr std::uint32_t kMaxDimension = 8192;

// The byte order of the decoded pixels.
enum class PixelOrder : std::uint8_t { Bgra, Rgba };

class ClearCodecDecoder {
 public:
  // Allocates both V-bar storages and the glyph cache, every slot empty. The glyph cache holds
  // pixels in `order`, so one decoder keeps one order.
  explicit ClearCodecDecoder(PixelOrder order = PixelOrder::Bgra) : order_(order) {}

  // Decodes one bitmap for a destination of width × height pixels. Fails with the stream parser's
  // errors; field "glyphIndex" for an index of 4000 or more, a glyph hit on an empty slot, or a
  // cached glyph whose area differs from the destination's; field "flags" for a glyph hit without
  // a glyph index (these three with the stream header's length as offset); field "dimensions"
  // when a side exceeds 8192 and the bitmap is not a glyph hit; and with the layer failures:
  // "vbarIndex", "shortVbarIndex" and "shortVBarYOn" (bands), "subcodec" and
  // "bitmapDataByteCount" (any subcodec rectangle), "bitmapData" (uncompressed), the layer
  // parsers' errors and those of the NSCodec subcodec.
  core::DecodeResult<std::vector<std::uint8_t>> decode(core::Bytes bitmap, std::uint16_t width, std::uint16_t height);

  // The same into a buffer the caller keeps between bitmaps: `out` is resized to the bitmap and
  // left empty on failure.
  core::DecodeResult<void> decode_into(core::Bytes bitmap, std::uint16_t width, std::uint16_t height,
                                       std::vector<std::uint8_t>& out);

  // The same into memory the caller owns, such as a surface: row y of the bitmap at
  // `out + y * stride`, each 4 × width bytes, all of which must be writable; every pixel of the
  // area is written. A stream that fails to parse, or fails the glyph and dimension checks, writes
  // nothing; a later failure (in a layer) leaves the area partly drawn.
  core::DecodeResult<void> decode_to(core::Bytes bitmap, std::uint16_t width, std::uint16_t height, std::uint8_t* out,
                                     std::size_t stride);

  PixelOrder pixel_order() const { return order_; }
  const VBarCache& vbar_cache() const { return vbars_; }
  const GlyphCache& glyph_cache() const { return glyphs_; }

 private:
  // `destination()` gives the first row, asked for only once the stream has passed the checks that
  // come before drawing.
  template <class Destination>
  core::DecodeResult<void> decode_layers(core::Bytes bitmap, std::uint16_t width, std::uint16_t height,
                                         Destination destination, std::size_t stride);
  core::DecodeResult<void> apply_bands(const std::vector<pdu::clearcodec::Band>& bands, std::uint16_t width,
                                       std::uint16_t height, std::uint8_t* out, std::size_t stride);
  core::DecodeResult<void> apply_subcodecs(core::Bytes layer, std::uint16_t width, std::uint16_t height,
                                           std::uint8_t* out, std::size_t stride);
  core::DecodeResult<void> apply_rlex(core::Bytes data, std::size_t x, std::size_t y, std::size_t w, std::size_t h,
                                      std::size_t stride, std::uint8_t* out);

  PixelOrder order_;
  VBarCache vbars_;
  GlyphCache glyphs_;
  nscodec::Scratch nscodec_scratch_;
  pdu::clearcodec::RlexPalette rlex_palette_;
};

}  // namespace tessel::graphics::clearcodec
