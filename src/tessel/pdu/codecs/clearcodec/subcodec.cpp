/*
 * Parses the rectangles of the subcodec layer, each a 13-byte header followed by its own coded
 * data. decode_subcodec_layer collects them through for_each_subcodec, which checks that a whole
 * header is left before decode_single_subcodec reads it unchecked. The coded data are only sliced
 * out here, not decoded, so the input must outlive the result.
 */
#include "tessel/pdu/codecs/clearcodec/subcodec.hpp"

namespace tessel::pdu::clearcodec {

core::DecodeResult<ClearCodecSubcodec> decode_single_subcodec(core::ReadCursor& cursor) {
  ClearCodecSubcodec subcodec;
  subcodec.x_start = cursor.read_u16();
  subcodec.y_start = cursor.read_u16();
  subcodec.width = cursor.read_u16();
  subcodec.height = cursor.read_u16();
  const std::uint32_t data_len = cursor.read_u32();
  // An unknown id is refused before the dimensions are looked at, and its error has no offset
  // because the converter sees no cursor.
  subcodec.subcodec_id = TESSEL_TRY(subcodec_id_from_u8(cursor.read_u8()));
  if (subcodec.width == 0 || subcodec.height == 0) {
    return core::fail(
        core::invalid_field_err<core::DecodeError>("tessel_pdu::codecs::clearcodec::subcodec::decode_single_subcodec",
                                                   "dimensions", "subcodec region has zero dimension", cursor.pos()));
  }
  // The length comes from the input, so it is checked before the slice is taken. Zero is accepted
  // and gives empty data.
  TESSEL_TRY(core::require_remaining("ClearCodecSubcodec", cursor, data_len));
  subcodec.bitmap_data = cursor.read_slice(data_len);
  return subcodec;
}

core::DecodeResult<SubcodecId> subcodec_id_from_u8(std::uint8_t value) {
  // One comparison is enough because the ids run from 0 without gaps and Rlex is the largest.
  if (value > static_cast<std::uint8_t>(SubcodecId::Rlex)) {
    return core::fail(
        core::invalid_field_err<core::DecodeError>("tessel_pdu::codecs::clearcodec::subcodec::SubcodecId::from_u8",
                                                   "subCodecId", "unknown subcodec ID", std::nullopt));
  }
  return static_cast<SubcodecId>(value);
}

core::DecodeResult<std::vector<ClearCodecSubcodec>> decode_subcodec_layer(core::Bytes data) {
  std::vector<ClearCodecSubcodec> subcodecs;
  TESSEL_TRY(for_each_subcodec(data, [&](const ClearCodecSubcodec& subcodec) -> core::DecodeResult<void> {
    subcodecs.push_back(subcodec);
    return {};
  }));
  return subcodecs;
}

}  // namespace tessel::pdu::clearcodec
