/*
 * Decodes one surface command per call: a 16-bit type selects either a bits body or a frame
 * marker. A bits body is a destination rectangle followed by extended bitmap data, which may carry
 * an extra header before its payload. The payload is a slice of the input, so the input must
 * outlive the command. The cursor stops after the last part read, which lets a caller decode the
 * next command from the same cursor.
 */
#include "tessel/pdu/basic_output/surface_commands.hpp"

namespace tessel::pdu {

using core::DecodeError;
using core::DecodeResult;
using core::ReadCursor;

namespace {

constexpr std::uint16_t CMDTYPE_SET_SURFACE_BITS = 0x0001;
constexpr std::uint16_t CMDTYPE_FRAME_MARKER = 0x0004;
constexpr std::uint16_t CMDTYPE_STREAM_SURFACE_BITS = 0x0006;

constexpr std::uint8_t EX_COMPRESSED_BITMAP_HEADER_PRESENT = 0x01;

// Both bits commands share this layout; the caller wraps the result in a distinct type so that the
// variant still tells them apart.
DecodeResult<SurfaceBits> decode_surface_bits(ReadCursor& c) {
  SurfaceBits bits;
  bits.destination = TESSEL_TRY(ExclusiveRectangle::decode(c));
  bits.extended_bitmap_data = TESSEL_TRY(ExtendedBitmapDataPdu::decode(c));
  return bits;
}

}  // namespace

DecodeResult<BitmapDataHeader> BitmapDataHeader::decode(ReadCursor& c) {
  // Two 32-bit ids and two 64-bit times: 4 + 4 + 8 + 8 = 24 bytes.
  TESSEL_TRY(
      core::require_remaining("tessel_pdu::basic_output::surface_commands::BitmapDataHeader::decode", c, ENCODED_SIZE));
  BitmapDataHeader h;
  h.high_unique_id = c.read_u32();
  h.low_unique_id = c.read_u32();
  h.tm_milliseconds = c.read_u64();
  h.tm_seconds = c.read_u64();
  return h;
}

DecodeResult<ExtendedBitmapDataPdu> ExtendedBitmapDataPdu::decode(ReadCursor& c) {
  constexpr const char* ctx = "tessel_pdu::basic_output::surface_commands::ExtendedBitmapDataPdu::decode";
  TESSEL_TRY(core::require_remaining(ctx, c, FIXED_PART_SIZE));
  ExtendedBitmapDataPdu pdu;
  pdu.bpp = c.read_u8();
  const std::uint8_t flags = c.read_u8();
  c.advance(1);  // reserved
  pdu.codec_id = c.read_u8();
  pdu.width = c.read_u16();
  pdu.height = c.read_u16();
  const std::uint32_t data_length = c.read_u32();
  // Only this bit counts, so flags of 0x02 mean no header.
  const bool has_header = (flags & EX_COMPRESSED_BITMAP_HEADER_PRESENT) != 0;
  // 64-bit sum: a length near 4 GiB must not wrap past the room check.
  const std::uint64_t needed = std::uint64_t{data_length} + (has_header ? BitmapDataHeader::ENCODED_SIZE : 0);
  if (needed > c.remaining())
    return core::fail(core::not_enough_bytes_err<DecodeError>(ctx, c.remaining(), needed, c.pos()));
  // The header sits between the fixed part and the data, and data_length does not include it: a
  // length of 10 with a header needs 34 bytes. The sum above has already covered the header's
  // room.
  if (has_header) pdu.header = TESSEL_TRY(BitmapDataHeader::decode(c));
  pdu.data = c.read_slice(data_length);
  return pdu;
}

DecodeResult<FrameMarkerPdu> FrameMarkerPdu::decode(ReadCursor& c) {
  constexpr const char* ctx = "tessel_pdu::basic_output::surface_commands::FrameMarkerPdu::decode";
  TESSEL_TRY(core::require_remaining(ctx, c, 2));
  const std::uint16_t action = c.read_u16();
  // Checked before the cast, as FrameAction has only the values 0 and 1.
  if (action > 1)
    return core::fail(core::invalid_field_err<DecodeError>(ctx, "frameAction", "invalid frame action", c.pos()));
  FrameMarkerPdu m{static_cast<FrameAction>(action), std::nullopt};
  // The frame id is optional and nothing frames the marker: any byte after the action starts one.
  if (!c.is_empty()) {
    // One to three leftover bytes are an error, not a missing id: the input 1, 0, 7, 0 fails with
    // 2 bytes left of 4. Trailing data after a marker without an id is likewise read as the id, so
    // such a marker must end the input.
    TESSEL_TRY(core::require_remaining(ctx, c, 4));
    m.frame_id = c.read_u32();
  }
  return m;
}

DecodeResult<SurfaceCommand> SurfaceCommand::decode(ReadCursor& c) {
  constexpr const char* ctx = "tessel_pdu::basic_output::surface_commands::SurfaceCommand::decode";
  TESSEL_TRY(core::require_remaining(ctx, c, 2));
  switch (c.read_u16()) {
    case CMDTYPE_SET_SURFACE_BITS:
      return SurfaceCommand{SetSurfaceBits{TESSEL_TRY(decode_surface_bits(c))}};
    case CMDTYPE_FRAME_MARKER:
      return SurfaceCommand{TESSEL_TRY(FrameMarkerPdu::decode(c))};
    case CMDTYPE_STREAM_SURFACE_BITS:
      return SurfaceCommand{StreamSurfaceBits{TESSEL_TRY(decode_surface_bits(c))}};
    default:
      // The type has already been read, so the offset points just past it.
      return core::fail(core::invalid_field_err<DecodeError>(ctx, "cmdType", "invalid surface command", c.pos()));
  }
}

}  // namespace tessel::pdu
