/*
 * Parses RLEX data: a palette of blue, green, red triples, then segments up to the end of the
 * input. decode_rlex collects what the header's for_each_rlex_segment hands on, and that walk
 * calls decode_rlex_palette first, because the palette count fixes how many bits of a segment's
 * first byte are the index. It parses most multi-colour segments itself and falls back to
 * decode_multi_palette_segment for the 32-bit run length and for errors, so both paths must accept
 * the same bytes and give the same result.
 */
#include "tessel/pdu/codecs/clearcodec/rlex.hpp"

#include <bit>

namespace tessel::pdu::clearcodec {
namespace {

constexpr const char* kSegmentsContext = "tessel_pdu::codecs::clearcodec::rlex::decode_multi_palette_segments";

}  // namespace

core::DecodeResult<RlexSegment> decode_multi_palette_segment(core::ReadCursor& cursor, std::size_t palette_count,
                                                             int num_bits) {
  // Read without a length check: the caller must have at least one byte left, as the walk's loop
  // condition ensures.
  const std::uint8_t byte = cursor.read_u8();
  const auto stop_index = static_cast<std::uint8_t>(byte & ((1u << num_bits) - 1));
  const auto suite_depth = static_cast<std::uint8_t>(byte >> num_bits);
  // The bits can hold more than the palette: 3 colours take 2 bits, so index 3 can be coded but
  // names no entry.
  if (stop_index >= palette_count) {
    return core::fail(core::invalid_field_err<core::DecodeError>(kSegmentsContext, "rlexStopIndex",
                                                                 "stop_index exceeds palette count", cursor.pos()));
  }
  // Keeps stop_index - suite_depth below from going negative and wrapping in the cast.
  if (suite_depth > stop_index) {
    return core::fail(core::invalid_field_err<core::DecodeError>(kSegmentsContext, "rlexSuiteDepth",
                                                                 "suite depth exceeds stop index", cursor.pos()));
  }
  const std::uint32_t run_length = TESSEL_TRY(decode_run_length(cursor));
  return RlexSegment{static_cast<std::uint8_t>(stop_index - suite_depth), stop_index, run_length};
}

core::DecodeResult<std::uint32_t> decode_run_length(core::ReadCursor& cursor) {
  static constexpr const char* kContext = "RlexRunLength";
  TESSEL_TRY(core::require_remaining(kContext, cursor, 1));
  // The bytes FF 08 01 give 0x0108 = 264. A wider form may hold a small value; it is taken as it
  // stands.
  const std::uint8_t short_len = cursor.read_u8();
  if (short_len != 0xFF) return short_len;
  TESSEL_TRY(core::require_remaining(kContext, cursor, 2));
  const std::uint16_t mid_len = cursor.read_u16();
  if (mid_len != 0xFFFF) return mid_len;
  TESSEL_TRY(core::require_remaining(kContext, cursor, 4));
  return cursor.read_u32();
}

core::DecodeResult<void> decode_rlex_palette(core::ReadCursor& cursor, RlexPalette& palette) {
  static constexpr const char* kPaletteContext = "RlexPalette";
  static constexpr const char* kContext = "tessel_pdu::codecs::clearcodec::rlex::decode_rlex";
  TESSEL_TRY(core::require_remaining(kPaletteContext, cursor, 1));
  const std::uint8_t palette_count = cursor.read_u8();
  if (palette_count == 0) {
    return core::fail(
        core::invalid_field_err<core::DecodeError>(kContext, "paletteCount", "palette count is 0", cursor.pos()));
  }
  // The entries array has exactly this many slots, so the loop below stays inside it.
  if (palette_count > kMaxRlexPaletteCount) {
    return core::fail(core::invalid_field_err<core::DecodeError>(kContext, "paletteCount", "palette count exceeds 127",
                                                                 cursor.pos()));
  }
  TESSEL_TRY(core::require_remaining(kPaletteContext, cursor, std::size_t{3} * palette_count));
  for (std::size_t i = 0; i < palette_count; ++i) {
    RlexPaletteEntry& entry = palette.entries[i];
    entry.blue = cursor.read_u8();
    entry.green = cursor.read_u8();
    entry.red = cursor.read_u8();
  }
  // All failures return before the first entry is written, so on error the caller's palette is
  // unchanged.
  palette.count = palette_count;
  return {};
}

core::DecodeResult<RlexData> decode_rlex(core::Bytes data) {
  RlexPalette palette;
  RlexData rlex;
  TESSEL_TRY(
      for_each_rlex_segment(data, palette, [&](const RlexSegment& segment) { rlex.segments.push_back(segment); }));
  rlex.palette.assign(palette.entries.begin(), palette.entries.begin() + static_cast<std::ptrdiff_t>(palette.count));
  return rlex;
}

}  // namespace tessel::pdu::clearcodec
