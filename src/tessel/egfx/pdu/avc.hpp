// The AVC420 bitmap stream of a WireToSurface1 bitmap: the regions a picture updates with their
// quantisation and quality, then the H.264 bitstream; and the conversion of a length-prefixed
// bitstream to the start-code form the H.264 library reads.
#pragma once

#include <cstdint>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"
#include "tessel/pdu/geometry.hpp"

namespace tessel::egfx {

struct QuantQuality {
  std::uint8_t quantization_parameter = 0;  // 0..63
  bool progressive = false;
  std::uint8_t quality = 0;
  bool operator==(const QuantQuality&) const = default;
};

// Borrows its input: `data` points into the decoded bytes.
struct Avc420BitmapStream {
  std::vector<pdu::ExclusiveRectangle> rectangles;
  std::vector<QuantQuality> quant_qual_vals;  // one per rectangle, same order
  core::Bytes data;                           // the H.264 bitstream: everything after the metablock

  // Fails only with NotEnoughBytes: fewer than 4 bytes, or fewer regions or quantisation entries
  // than the count announces. The lists never reserve more than the input can hold.
  static core::DecodeResult<Avc420BitmapStream> decode(core::ReadCursor& c);
  // The same into `out`, whose lists keep their capacity; on failure `out` holds what was read.
  static core::DecodeResult<void> decode_into(core::ReadCursor& c, Avc420BitmapStream& out);
};

// Replaces the contents of `out` with `input` converted from 4-byte big-endian NAL lengths to
// start codes (00 00 00 01 before every unit). Never fails: a unit running past the input ends the
// conversion with a warning, keeping what was converted; 1 to 3 trailing bytes are dropped. `out`
// keeps its capacity, so a reused vector stops allocating.
void avc_to_annex_b_into(core::Bytes input, std::vector<std::uint8_t>& out);

}  // namespace tessel::egfx
