/*
 * Splits a bitmap stream into its header fields and the raw bytes of its three layers, without
 * looking inside the layers. The flags are read first, as they decide whether a glyph index
 * follows and whether the rest goes to the composite payload decoder. Bytes after the third layer
 * stay on the cursor.
 */
#include "tessel/pdu/codecs/clearcodec.hpp"

namespace tessel::pdu::clearcodec {

core::DecodeResult<CompositePayload> CompositePayload::decode(core::ReadCursor& cursor) {
  static constexpr const char* kContext = "CompositePayload";
  TESSEL_TRY(core::require_remaining(kContext, cursor, kFixedSize));
  const std::uint32_t residual_count = cursor.read_u32();
  const std::uint32_t bands_count = cursor.read_u32();
  const std::uint32_t subcodec_count = cursor.read_u32();
  // Three u32 counts cannot wrap a 64-bit sum.
  const std::uint64_t total = std::uint64_t{residual_count} + bands_count + subcodec_count;
  // Checking the sum up front covers all three slices below: counts of 5, 0 and 3 need 8 bytes.
  if (cursor.remaining() < total) {
    return core::fail(core::not_enough_bytes_err<core::DecodeError>(kContext, cursor.remaining(),
                                                                    static_cast<std::size_t>(total), cursor.pos()));
  }
  CompositePayload payload;
  // The layers lie in the same order as their counts, so these reads must not be swapped.
  payload.residual_data = cursor.read_slice(residual_count);
  payload.bands_data = cursor.read_slice(bands_count);
  payload.subcodec_data = cursor.read_slice(subcodec_count);
  return payload;
}

core::DecodeResult<ClearCodecBitmapStream> ClearCodecBitmapStream::decode(core::ReadCursor& cursor) {
  static constexpr const char* kContext = "ClearCodecBitmapStream";
  TESSEL_TRY(core::require_remaining(kContext, cursor, 2));
  ClearCodecBitmapStream stream;
  stream.flags = cursor.read_u8();
  stream.seq_number = cursor.read_u8();
  if ((stream.flags & FLAG_GLYPH_INDEX) != 0) {
    TESSEL_TRY(core::require_remaining(kContext, cursor, 2));
    stream.glyph_index = cursor.read_u16();
  }
  // A glyph hit draws from the cache; whatever follows it is not a payload.
  if (!cursor.is_empty() && (stream.flags & FLAG_GLYPH_HIT) == 0) {
    stream.composite_payload = TESSEL_TRY(CompositePayload::decode(cursor));
  }
  return stream;
}

}  // namespace tessel::pdu::clearcodec
