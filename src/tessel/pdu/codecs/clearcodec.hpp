// The ClearCodec bitmap format of the graphics pipeline, parsed into records. The bitmap stream is
// decoded here; the decoder then hands each layer of the composite payload to its own layer
// function (residual, bands, subcodec) and the data of each RLEX subcodec to `decode_rlex`.
// Glyph and bar caches, index ranges and pixels are the decoder's business.
#pragma once

#include <cstdint>
#include <optional>

#include "tessel/core/cursor.hpp"
#include "tessel/core/decode.hpp"
#include "tessel/core/error.hpp"
#include "tessel/pdu/codecs/clearcodec/bands.hpp"
#include "tessel/pdu/codecs/clearcodec/residual.hpp"
#include "tessel/pdu/codecs/clearcodec/rlex.hpp"
#include "tessel/pdu/codecs/clearcodec/subcodec.hpp"

namespace tessel::pdu::clearcodec {

// Bits of the stream's flags byte.
inline constexpr std::uint8_t FLAG_GLYPH_INDEX = 0x01;  // a glyphIndex field follows the header
inline constexpr std::uint8_t FLAG_GLYPH_HIT = 0x02;    // the glyph comes from the cache: no payload
inline constexpr std::uint8_t FLAG_CACHE_RESET = 0x04;  // the decoder resets its bar caches

// CLEARCODEC_COMPOSITE_PAYLOAD. The three layers are borrowed from the input.
struct CompositePayload {
  static constexpr std::size_t kFixedSize = 12;

  core::Bytes residual_data;
  core::Bytes bands_data;
  core::Bytes subcodec_data;

  static core::DecodeResult<CompositePayload> decode(core::ReadCursor& cursor);
  const char* name() const { return "CLEARCODEC_COMPOSITE_PAYLOAD"; }
};

// CLEARCODEC_BITMAP_STREAM. Any glyph index is taken here; the decoder checks its range.
struct ClearCodecBitmapStream {
  std::uint8_t flags = 0;  // as received, unknown bits included
  std::uint8_t seq_number = 0;
  std::optional<std::uint16_t> glyph_index;
  std::optional<CompositePayload> composite_payload;

  static core::DecodeResult<ClearCodecBitmapStream> decode(core::ReadCursor& cursor);
  const char* name() const { return "CLEARCODEC_BITMAP_STREAM"; }
};

}  // namespace tessel::pdu::clearcodec
