/*
 * Decodes bitmap updates from a byte cursor: an update header with a type and a count, then that
 * many rectangles, each with its pixel data and, in some cases, a compression header. Each level
 * checks that its fixed bytes are there before reading them, and the first error ends the whole
 * decode.
 */
#include "tessel/pdu/basic_output/bitmap.hpp"

#include <algorithm>

namespace tessel::pdu {

using core::DecodeError;
using core::DecodeResult;
using core::ReadCursor;

DecodeResult<CompressedDataHeader> CompressedDataHeader::decode(ReadCursor& c) {
  constexpr const char* ctx = "tessel_pdu::basic_output::bitmap::CompressedDataHeader::decode";
  TESSEL_TRY(core::require_remaining(ctx, c, ENCODED_SIZE));
  if (c.read_u16() != 0)
    return core::fail(
        core::invalid_field_err<DecodeError>(ctx, "cbCompFirstRowSize", "invalid first row size", c.pos()));
  CompressedDataHeader h;
  h.main_body_size = c.read_u16();
  h.scan_width = c.read_u16();
  // A width of 64 passes; 66 leaves a remainder of 2 and is refused.
  if (h.scan_width % 4 != 0)
    return core::fail(core::invalid_field_err<DecodeError>(ctx, "cbScanWidth",
                                                           "The width of the bitmap must be divisible by 4", c.pos()));
  h.uncompressed_size = c.read_u16();
  return h;
}

DecodeResult<BitmapData> BitmapData::decode(ReadCursor& c) {
  constexpr const char* ctx = "tessel_pdu::basic_output::bitmap::BitmapData::decode";
  TESSEL_TRY(core::require_remaining(ctx, c, FIXED_PART_SIZE));
  BitmapData d;
  d.rectangle = TESSEL_TRY(InclusiveRectangle::decode(c));
  d.width = c.read_u16();
  d.height = c.read_u16();
  d.bits_per_pixel = c.read_u16();
  d.compression_flags = Compression(c.read_u16());
  // Counts the compression header, when there is one, together with the pixel data.
  const std::size_t length = c.read_u16();
  TESSEL_TRY(core::require_remaining(ctx, c, length));

  // The header is present only if the data is compressed and the flag that says it was left out is
  // not set.
  const bool has_header = d.compression_flags.contains(Compression::BITMAP_COMPRESSION) &&
                          !d.compression_flags.contains(Compression::NO_BITMAP_COMPRESSION_HDR);
  if (has_header) {
    // Without this check the unsigned subtraction below would wrap around. With the header's four
    // 16-bit fields taking 8 bytes, a length of 108 leaves 100 bytes of pixel data.
    if (length < CompressedDataHeader::ENCODED_SIZE)
      return core::fail(core::invalid_field_err<DecodeError>(
          ctx, "cbCompEncodedBitmapDataLength", "length is less than CompressedDataHeader::ENCODED_SIZE", c.pos()));
    d.compressed_data_header = TESSEL_TRY(CompressedDataHeader::decode(c));
    d.bitmap_data = c.read_slice(length - CompressedDataHeader::ENCODED_SIZE);
  } else {
    d.bitmap_data = c.read_slice(length);
  }
  return d;
}

namespace {

// Clearing keeps the vector's capacity, so a caller that passes the same one again saves
// allocations. After an error `out` holds the rectangles decoded up to that point.
DecodeResult<void> decode_bitmap_rectangles_into(ReadCursor& c, std::uint16_t count, std::vector<BitmapData>& out) {
  out.clear();
  // Every rectangle takes at least its fixed part, so the input bounds what a count can claim.
  out.reserve(std::min<std::size_t>(count, c.remaining() / BitmapData::FIXED_PART_SIZE));
  for (std::uint16_t i = 0; i < count; ++i) out.push_back(TESSEL_TRY(BitmapData::decode(c)));
  return {};
}

}  // namespace

DecodeResult<std::vector<BitmapData>> decode_bitmap_rectangles(ReadCursor& c, std::uint16_t count) {
  std::vector<BitmapData> out;
  TESSEL_TRY(decode_bitmap_rectangles_into(c, count, out));
  return out;
}

DecodeResult<BitmapUpdateData> BitmapUpdateData::decode(ReadCursor& c) {
  BitmapUpdateData out;
  TESSEL_TRY(decode_into(c, out));
  return out;
}

// Fills an existing object so its storage can be reused. If the type or count cannot be read or
// the type is refused, `out` keeps its earlier contents, because clearing happens in the rectangle
// loop.
DecodeResult<void> BitmapUpdateData::decode_into(ReadCursor& c, BitmapUpdateData& out) {
  constexpr const char* ctx = "tessel_pdu::basic_output::bitmap::BitmapUpdateData::decode";
  TESSEL_TRY(core::require_remaining(ctx, c, 4));
  const std::uint16_t update_type = c.read_u16();
  // The test looks at the lowest bit: 0x0001 passes, 0x0002 and 0 do not.
  if ((update_type & 0x0001) == 0)
    return core::fail(core::invalid_field_err<DecodeError>(ctx, "updateType", "invalid update type", c.pos()));
  const std::uint16_t count = c.read_u16();
  return decode_bitmap_rectangles_into(c, count, out.rectangles);
}

}  // namespace tessel::pdu
