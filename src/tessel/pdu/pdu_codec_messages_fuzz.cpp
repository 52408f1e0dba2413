// The message parsers of the bitmap codecs, each over the whole input: RemoteFX blocks (tile sets
// and their tiles included), the progressive block stream, and the ClearCodec bitmap stream with
// each of its layers and the RLEX subcodec data.
#include <cstddef>
#include <cstdint>

#include "tessel/pdu/codecs/clearcodec.hpp"
#include "tessel/pdu/codecs/clearcodec/bands.hpp"
#include "tessel/pdu/codecs/clearcodec/residual.hpp"
#include "tessel/pdu/codecs/clearcodec/rlex.hpp"
#include "tessel/pdu/codecs/clearcodec/subcodec.hpp"
#include "tessel/pdu/codecs/rfx.hpp"
#include "tessel/pdu/codecs/rfx/progressive.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessel;
  using namespace tessel::pdu;
  const core::Bytes input(data, size);

  core::ReadCursor rfx_cursor(input);
  while (!rfx_cursor.is_empty()) {
    if (!rfx::Block::decode(rfx_cursor)) break;
  }
  // A tile set's tile list, read entry by entry as the decoder does.
  core::ReadCursor tile_cursor(input);
  while (!tile_cursor.is_empty()) {
    if (!rfx::detail::decode_tile_set_entry(tile_cursor)) break;
  }
  {
    core::ReadCursor c(input);
    (void)rfx::TileSetPdu::decode(c);
  }

  (void)rfx::decode_progressive_stream(input);

  core::ReadCursor clear_cursor(input);
  if (auto stream = clearcodec::ClearCodecBitmapStream::decode(clear_cursor); stream && stream->composite_payload) {
    (void)clearcodec::decode_residual_layer(stream->composite_payload->residual_data);
    (void)clearcodec::decode_bands_layer(stream->composite_payload->bands_data);
    if (auto subcodecs = clearcodec::decode_subcodec_layer(stream->composite_payload->subcodec_data)) {
      for (const auto& subcodec : *subcodecs) {
        if (subcodec.subcodec_id == clearcodec::SubcodecId::Rlex) (void)clearcodec::decode_rlex(subcodec.bitmap_data);
      }
    }
  }
  // The layer parsers on their own, where no composite header steers them.
  (void)clearcodec::decode_residual_layer(input);
  (void)clearcodec::decode_bands_layer(input);
  (void)clearcodec::decode_rlex(input);
  return 0;
}
