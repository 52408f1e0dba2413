// The subcodec layer of a ClearCodec payload: rectangles coded by a subcodec of their own.
#pragma once

#include <cstdint>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"

namespace tessel::pdu::clearcodec {

enum class SubcodecId : std::uint8_t {
  Uncompressed = 0,  // raw pixels, 3 bytes each
  NsCodec = 1,
  Rlex = 2,
};

// Refuses any id but the three above.
core::DecodeResult<SubcodecId> subcodec_id_from_u8(std::uint8_t value);

// CLEARCODEC_SUBCODEC; the bitmap data are borrowed from the input.
struct ClearCodecSubcodec {
  static constexpr std::size_t kHeaderSize = 13;

  std::uint16_t x_start = 0;
  std::uint16_t y_start = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  SubcodecId subcodec_id = SubcodecId::Uncompressed;
  core::Bytes bitmap_data;
};

// One subcodec rectangle at the cursor, which holds at least `kHeaderSize` bytes.
core::DecodeResult<ClearCodecSubcodec> decode_single_subcodec(core::ReadCursor& cursor);

// Calls `on_subcodec` with each subcodec rectangle of the layer, in order, without storing them;
// the first failure (of the parser, or an error `on_subcodec` returns) ends the walk. Fewer than
// 13 trailing bytes end the layer.
template <class F>
core::DecodeResult<void> for_each_subcodec(core::Bytes data, F&& on_subcodec) {
  core::ReadCursor cursor(data);
  while (cursor.remaining() >= ClearCodecSubcodec::kHeaderSize) {
    TESSEL_TRY(on_subcodec(TESSEL_TRY(decode_single_subcodec(cursor))));
  }
  return {};
}

// Every subcodec rectangle of the layer, in order. Fewer than 13 trailing bytes end the layer.
core::DecodeResult<std::vector<ClearCodecSubcodec>> decode_subcodec_layer(core::Bytes data);

}  // namespace tessel::pdu::clearcodec
