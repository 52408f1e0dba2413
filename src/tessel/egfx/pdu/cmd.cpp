/*
 * Converts graphics commands between wire bytes and typed records. Reading starts at GfxPdu: the
 * id in the header picks a body decoder, which runs on a cursor cut to the body's length and fills
 * the record held in the variant. Writing visits that record, and its size() supplies the length
 * in the header, so size() and encode have to change together. Capability sets are kept in a raw
 * form of version and bytes, so a version with no typed set still decodes and can be written back.
 */
#include "tessel/egfx/pdu/cmd.hpp"

#include <algorithm>
#include <utility>

#include "tessel/core/int.hpp"
#include "tessel/session/log.hpp"

namespace tessel::egfx {

using core::DecodeError;
using core::DecodeResult;
using core::EncodeError;
using core::EncodeResult;
using core::ReadCursor;
using core::require_remaining;
using core::WriteCursor;

namespace {

// The lookup runs once, on first use, and the static shared_ptr keeps the logger alive behind the
// returned reference.
spdlog::logger& logger() {
  static const std::shared_ptr<spdlog::logger> log = session::module_logger("tessel_egfx::pdu");
  return *log;
}

// A list count narrowed to its wire width, or InvalidField "too many elements" naming the field.
template <class To>
EncodeResult<To> narrow_count(std::size_t count, const char* context, const char* field) {
  // The encoders call this before their first write, so a list that is too long leaves the buffer
  // untouched. With a 16-bit count 65535 elements pass and 65536 fail.
  auto narrowed = core::try_narrow<To>(count);
  if (!narrowed)
    return core::fail(core::invalid_field_err_with_source<EncodeError>(context, field, "too many elements",
                                                                       std::nullopt, narrowed.error()));
  return *narrowed;
}

// A list of fixed-size elements, each decoded in turn. The capacity is bounded by what the
// remaining input can hold, never by the count alone.
template <class T>
DecodeResult<void> decode_list_into(ReadCursor& c, std::size_t count, std::vector<T>& out) {
  out.clear();
  out.reserve(std::min(count, c.remaining() / T::kSize));
  // Stops at the first element that fails; out then holds the elements decoded before it.
  for (std::size_t i = 0; i < count; ++i) out.push_back(TESSEL_TRY(T::decode(c)));
  return {};
}

// Writes the elements only. The callers have already checked the space for the whole record and
// written the count.
template <class T>
EncodeResult<void> encode_list(WriteCursor& c, const std::vector<T>& items) {
  for (const T& item : items) TESSEL_TRY(item.encode(c));
  return {};
}

// Bytes that follow a length field; NotEnoughBytes (expected = the length) when they are not there.
DecodeResult<void> decode_bytes_into(ReadCursor& c, std::size_t length, const char* context,
                                     std::vector<std::uint8_t>& out) {
  // Checked before the copy, so a huge length in a short input fails without allocating and leaves
  // the old contents of out in place.
  TESSEL_TRY(require_remaining(context, c, length));
  const core::Bytes bytes = c.read_slice(length);
  out.assign(bytes.begin(), bytes.end());
  return {};
}

// The owning decode of a record that decodes into one.
template <class T>
DecodeResult<T> decode_new(ReadCursor& c) {
  // Starts from a default record, which is dropped if decode_into fails, so no half-filled record
  // reaches the caller.
  T out;
  TESSEL_TRY(T::decode_into(c, out));
  return out;
}

// Does no length check of its own: the caller's fixed-size check must already cover this byte. The
// position is taken before the read so that an error points at the byte itself.
DecodeResult<PixelFormat> read_pixel_format(ReadCursor& c, const char* context) {
  const std::size_t at = c.pos();
  return pixel_format_from_u8(c.read_u8(), context, at);
}

}  // namespace

// The cast is reached only for the listed values, so an unlisted number never becomes a
// Codec1Type. The offset is only passed on to the error, and callers give the position of the
// field's first byte.
DecodeResult<Codec1Type> codec1_type_from_u16(std::uint16_t value, const char* context, core::Offset offset) {
  switch (value) {
    case 0x0000:
    case 0x0003:
    case 0x0008:
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000E:
    case 0x000F:
      return static_cast<Codec1Type>(value);
    default:
      return core::fail(core::invalid_field_err<DecodeError>(context, "Codec1Type", "invalid codec type", offset));
  }
}

// A single value is accepted, and WireToSurface2Pdu::encode relies on that when it writes the
// codec as a constant.
DecodeResult<Codec2Type> codec2_type_from_u16(std::uint16_t value, const char* context, core::Offset offset) {
  if (value == 0x0009) return Codec2Type::RemoteFxProgressive;
  return core::fail(core::invalid_field_err<DecodeError>(context, "Codec2Type", "invalid codec type", offset));
}

// --- WireToSurface1

DecodeResult<WireToSurface1Pdu> WireToSurface1Pdu::decode(ReadCursor& c) { return decode_new<WireToSurface1Pdu>(c); }

// Takes the borrowing route and then copies the slice, so the record owns its bytes. A reused
// record can keep its buffer, because decode_borrowing clears the vector without releasing it.
DecodeResult<void> WireToSurface1Pdu::decode_into(ReadCursor& c, WireToSurface1Pdu& out) {
  core::Bytes bitmap;
  TESSEL_TRY(decode_borrowing(c, out, bitmap));
  out.bitmap_data.assign(bitmap.begin(), bitmap.end());
  return {};
}

// Hands the bitmap out as a slice of the input, which is valid only while those bytes live, and
// leaves bitmap_data empty. Encoding or sizing the record afterwards gives one without bitmap
// bytes, since both work from bitmap_data. The slice is set only when everything before it
// decoded.
DecodeResult<void> WireToSurface1Pdu::decode_borrowing(ReadCursor& c, WireToSurface1Pdu& out, core::Bytes& bitmap) {
  static constexpr const char* kCtx = "WireToSurface1Pdu::decode";
  // Cleared ahead of the first check, so a reused record does not show the bytes of an earlier
  // bitmap even when decoding fails.
  out.bitmap_data.clear();
  // The fixed part: surface 2, codec 2, pixel format 1, rectangle 8 and bitmap length 4 make 17
  // bytes.
  TESSEL_TRY(require_remaining(kCtx, c, 17));
  out.surface_id = c.read_u16();
  const std::size_t codec_at = c.pos();
  out.codec_id = TESSEL_TRY(codec1_type_from_u16(c.read_u16(), kCtx, codec_at));
  out.pixel_format = TESSEL_TRY(read_pixel_format(c, kCtx));
  out.destination_rectangle = TESSEL_TRY(Rectangle::decode(c));
  const std::uint32_t length = c.read_u32();
  // A second check is needed because the length is known only after the fixed part has been read.
  TESSEL_TRY(require_remaining(kCtx, c, length));
  bitmap = c.read_slice(length);
  return {};
}

EncodeResult<void> WireToSurface1Pdu::encode(WriteCursor& c) const {
  static constexpr const char* kCtx = "WireToSurface1Pdu::encode";
  const std::uint32_t length = TESSEL_TRY(narrow_count<std::uint32_t>(bitmap_data.size(), kCtx, "BitmapDataLen"));
  // size() covers the fixed part and the bitmap, so the plain writes below need no checks between
  // them.
  TESSEL_TRY(require_remaining(kCtx, c, size()));
  c.write_u16(surface_id);
  c.write_u16(static_cast<std::uint16_t>(codec_id));
  c.write_u8(static_cast<std::uint8_t>(pixel_format));
  TESSEL_TRY(destination_rectangle.encode(c));
  c.write_u32(length);
  c.write_slice(bitmap_data);
  return {};
}

std::size_t WireToSurface1Pdu::size() const { return 17 + bitmap_data.size(); }

// --- WireToSurface2

DecodeResult<WireToSurface2Pdu> WireToSurface2Pdu::decode(ReadCursor& c) { return decode_new<WireToSurface2Pdu>(c); }

// The fixed part is surface 2, codec 2, context 4, pixel format 1 and length 4, 13 bytes in all;
// there is no rectangle. If the bitmap is cut short, the fields already read stay in out while
// bitmap_data still has its earlier contents.
DecodeResult<void> WireToSurface2Pdu::decode_into(ReadCursor& c, WireToSurface2Pdu& out) {
  static constexpr const char* kCtx = "WireToSurface2Pdu::decode";
  TESSEL_TRY(require_remaining(kCtx, c, 13));
  out.surface_id = c.read_u16();
  const std::size_t codec_at = c.pos();
  out.codec_id = TESSEL_TRY(codec2_type_from_u16(c.read_u16(), kCtx, codec_at));
  out.codec_context_id = c.read_u32();
  out.pixel_format = TESSEL_TRY(read_pixel_format(c, kCtx));
  const std::uint32_t length = c.read_u32();
  return decode_bytes_into(c, length, kCtx, out.bitmap_data);
}

EncodeResult<void> WireToSurface2Pdu::encode(WriteCursor& c) const {
  static constexpr const char* kCtx = "WireToSurface2Pdu::encode";
  const std::uint32_t length = TESSEL_TRY(narrow_count<std::uint32_t>(bitmap_data.size(), kCtx, "BitmapDataLen"));
  TESSEL_TRY(require_remaining(kCtx, c, size()));
  c.write_u16(surface_id);
  // The codec_id field is not consulted here; decoding accepts no other value, so a decoded record
  // is written back with the same codec.
  c.write_u16(static_cast<std::uint16_t>(Codec2Type::RemoteFxProgressive));
  c.write_u32(codec_context_id);
  c.write_u8(static_cast<std::uint8_t>(pixel_format));
  c.write_u32(length);
  c.write_slice(bitmap_data);
  return {};
}

std::size_t WireToSurface2Pdu::size() const { return 13 + bitmap_data.size(); }

// --- DeleteEncodingContext

DecodeResult<DeleteEncodingContextPdu> DeleteEncodingContextPdu::decode(ReadCursor& c) {
  // One check covers both fixed fields, 2 + 4 bytes, so a short input fails before anything is
  // read.
  TESSEL_TRY(require_remaining("DeleteEncodingContextPdu::decode", c, 6));
  DeleteEncodingContextPdu out;
  out.surface_id = c.read_u16();
  out.codec_context_id = c.read_u32();
  return out;
}

EncodeResult<void> DeleteEncodingContextPdu::encode(WriteCursor& c) const {
  TESSEL_TRY(require_remaining("DeleteEncodingContextPdu::encode", c, size()));
  c.write_u16(surface_id);
  c.write_u32(codec_context_id);
  return {};
}

std::size_t DeleteEncodingContextPdu::size() const { return 6; }

// --- SolidFill

DecodeResult<SolidFillPdu> SolidFillPdu::decode(ReadCursor& c) { return decode_new<SolidFillPdu>(c); }

DecodeResult<void> SolidFillPdu::decode_into(ReadCursor& c, SolidFillPdu& out) {
  static constexpr const char* kCtx = "SolidFillPdu::decode";
  // Surface 2, colour 4 and count 2 make the 8 fixed bytes; each rectangle adds 8 more.
  TESSEL_TRY(require_remaining(kCtx, c, 8));
  out.surface_id = c.read_u16();
  out.fill_pixel = TESSEL_TRY(Color::decode(c));
  const std::uint16_t count = c.read_u16();
  // Checks the whole list at once: three rectangles need 24 bytes here. A short input therefore
  // fails before the first rectangle is decoded, and the error carries the size of the full list.
  TESSEL_TRY(require_remaining(kCtx, c, std::size_t{8} * count));
  return decode_list_into(c, count, out.rectangles);
}

EncodeResult<void> SolidFillPdu::encode(WriteCursor& c) const {
  static constexpr const char* kCtx = "SolidFillPdu::encode";
  const std::uint16_t count = TESSEL_TRY(narrow_count<std::uint16_t>(rectangles.size(), kCtx, "nRect"));
  TESSEL_TRY(require_remaining(kCtx, c, size()));
  c.write_u16(surface_id);
  TESSEL_TRY(fill_pixel.encode(c));
  c.write_u16(count);
  return encode_list(c, rectangles);
}

// Must match what encode writes: two rectangles give 8 + 16 = 24.
std::size_t SolidFillPdu::size() const { return 8 + 8 * rectangles.size(); }

// --- SurfaceToSurface

DecodeResult<SurfaceToSurfacePdu> SurfaceToSurfacePdu::decode(ReadCursor& c) {
  return decode_new<SurfaceToSurfacePdu>(c);
}

DecodeResult<void> SurfaceToSurfacePdu::decode_into(ReadCursor& c, SurfaceToSurfacePdu& out) {
  // The two surface ids, the rectangle and the count make 2 + 2 + 8 + 2 = 14 bytes.
  TESSEL_TRY(require_remaining("SurfaceToSurfacePdu::decode", c, 14));
  out.source_surface_id = c.read_u16();
  out.destination_surface_id = c.read_u16();
  out.source_rectangle = TESSEL_TRY(Rectangle::decode(c));
  const std::uint16_t count = c.read_u16();
  // The list is not checked as a whole here, so a short input fails at the first missing point,
  // and the points before it stay in out.
  return decode_list_into(c, count, out.destination_points);
}

EncodeResult<void> SurfaceToSurfacePdu::encode(WriteCursor& c) const {
  static constexpr const char* kCtx = "SurfaceToSurfacePdu::encode";
  const std::uint16_t count =
      TESSEL_TRY(narrow_count<std::uint16_t>(destination_points.size(), kCtx, "DestinationPoints"));
  TESSEL_TRY(require_remaining(kCtx, c, size()));
  c.write_u16(source_surface_id);
  c.write_u16(destination_surface_id);
  TESSEL_TRY(source_rectangle.encode(c));
  c.write_u16(count);
  return encode_list(c, destination_points);
}

// A point takes 4 bytes, so three destinations give 14 + 12 = 26.
std::size_t SurfaceToSurfacePdu::size() const { return 14 + 4 * destination_points.size(); }

// --- SurfaceToCache

DecodeResult<SurfaceToCachePdu> SurfaceToCachePdu::decode(ReadCursor& c) {
  // The record has no list: surface 2, key 8, slot 2 and rectangle 8 are the whole 20 bytes.
  TESSEL_TRY(require_remaining("SurfaceToCachePdu::decode", c, 20));
  SurfaceToCachePdu out;
  out.surface_id = c.read_u16();
  out.cache_key = c.read_u64();
  out.cache_slot = c.read_u16();
  out.source_rectangle = TESSEL_TRY(Rectangle::decode(c));
  return out;
}

EncodeResult<void> SurfaceToCachePdu::encode(WriteCursor& c) const {
  TESSEL_TRY(require_remaining("SurfaceToCachePdu::encode", c, size()));
  c.write_u16(surface_id);
  c.write_u64(cache_key);
  c.write_u16(cache_slot);
  return source_rectangle.encode(c);
}

std::size_t SurfaceToCachePdu::size() const { return 20; }

// --- CacheToSurface

DecodeResult<CacheToSurfacePdu> CacheToSurfacePdu::decode(ReadCursor& c) { return decode_new<CacheToSurfacePdu>(c); }

// The slot comes before the surface here, while SurfaceToCachePdu starts with the surface. Both
// are 16-bit values, so swapping the two reads would compile and silently mix them up; encode has
// to keep the same order.
DecodeResult<void> CacheToSurfacePdu::decode_into(ReadCursor& c, CacheToSurfacePdu& out) {
  TESSEL_TRY(require_remaining("CacheToSurfacePdu::decode", c, 6));
  out.cache_slot = c.read_u16();
  out.surface_id = c.read_u16();
  const std::uint16_t count = c.read_u16();
  return decode_list_into(c, count, out.destination_points);
}

EncodeResult<void> CacheToSurfacePdu::encode(WriteCursor& c) const {
  static constexpr const char* kCtx = "CacheToSurfacePdu::encode";
  const std::uint16_t count = TESSEL_TRY(narrow_count<std::uint16_t>(destination_points.size(), kCtx, "npoints"));
  TESSEL_TRY(require_remaining(kCtx, c, size()));
  c.write_u16(cache_slot);
  c.write_u16(surface_id);
  c.write_u16(count);
  return encode_list(c, destination_points);
}

// The 6 fixed bytes are slot, surface and count; three points bring the record to 18.
std::size_t CacheToSurfacePdu::size() const { return 6 + 4 * destination_points.size(); }

// --- EvictCacheEntry

DecodeResult<EvictCacheEntryPdu> EvictCacheEntryPdu::decode(ReadCursor& c) {
  TESSEL_TRY(require_remaining("EvictCacheEntryPdu::decode", c, 2));
  return EvictCacheEntryPdu{c.read_u16()};
}

EncodeResult<void> EvictCacheEntryPdu::encode(WriteCursor& c) const {
  TESSEL_TRY(require_remaining("EvictCacheEntryPdu::encode", c, size()));
  c.write_u16(cache_slot);
  return {};
}

std::size_t EvictCacheEntryPdu::size() const { return 2; }

// --- CreateSurface

DecodeResult<CreateSurfacePdu> CreateSurfacePdu::decode(ReadCursor& c) {
  static constexpr const char* kCtx = "CreateSurfacePdu::decode";
  // Three 16-bit fields and the pixel format byte. Width and height are taken as sent, so a zero
  // is not rejected at this level.
  TESSEL_TRY(require_remaining(kCtx, c, 7));
  CreateSurfacePdu out;
  out.surface_id = c.read_u16();
  out.width = c.read_u16();
  out.height = c.read_u16();
  out.pixel_format = TESSEL_TRY(read_pixel_format(c, kCtx));
  return out;
}

EncodeResult<void> CreateSurfacePdu::encode(WriteCursor& c) const {
  TESSEL_TRY(require_remaining("CreateSurfacePdu::encode", c, size()));
  c.write_u16(surface_id);
  c.write_u16(width);
  c.write_u16(height);
  c.write_u8(static_cast<std::uint8_t>(pixel_format));
  return {};
}

std::size_t CreateSurfacePdu::size() const { return 7; }

// --- DeleteSurface

DecodeResult<DeleteSurfacePdu> DeleteSurfacePdu::decode(ReadCursor& c) {
  TESSEL_TRY(require_remaining("DeleteSurfacePdu::decode", c, 2));
  return DeleteSurfacePdu{c.read_u16()};
}

EncodeResult<void> DeleteSurfacePdu::encode(WriteCursor& c) const {
  TESSEL_TRY(require_remaining("DeleteSurfacePdu::encode", c, size()));
  c.write_u16(surface_id);
  return {};
}

std::size_t DeleteSurfacePdu::size() const { return 2; }

// --- StartFrame

DecodeResult<StartFramePdu> StartFramePdu::decode(ReadCursor& c) {
  // Timestamp and frame id take 4 bytes each; the packing of the timestamp is left to its own type
  // in both directions.
  TESSEL_TRY(require_remaining("StartFramePdu::decode", c, 8));
  StartFramePdu out;
  out.timestamp = TESSEL_TRY(Timestamp::decode(c));
  out.frame_id = c.read_u32();
  return out;
}

EncodeResult<void> StartFramePdu::encode(WriteCursor& c) const {
  TESSEL_TRY(require_remaining("StartFramePdu::encode", c, size()));
  TESSEL_TRY(timestamp.encode(c));
  c.write_u32(frame_id);
  return {};
}

std::size_t StartFramePdu::size() const { return 8; }

// --- EndFrame

DecodeResult<EndFramePdu> EndFramePdu::decode(ReadCursor& c) {
  TESSEL_TRY(require_remaining("EndFramePdu::decode", c, 4));
  return EndFramePdu{c.read_u32()};
}

EncodeResult<void> EndFramePdu::encode(WriteCursor& c) const {
  TESSEL_TRY(require_remaining("EndFramePdu::encode", c, size()));
  c.write_u32(frame_id);
  return {};
}

std::size_t EndFramePdu::size() const { return 4; }

// --- FrameAcknowledge

DecodeResult<FrameAcknowledgePdu> FrameAcknowledgePdu::decode(ReadCursor& c) {
  TESSEL_TRY(require_remaining("FrameAcknowledgePdu::decode", c, 12));
  FrameAcknowledgePdu out;
  // The raw 32-bit value goes through QueueDepth here and back through to_u32 in encode, so the
  // rest of the record needs no knowledge of how the depth is represented.
  out.queue_depth = QueueDepth::from_u32(c.read_u32());
  out.frame_id = c.read_u32();
  out.total_frames_decoded = c.read_u32();
  return out;
}

EncodeResult<void> FrameAcknowledgePdu::encode(WriteCursor& c) const {
  TESSEL_TRY(require_remaining("FrameAcknowledgePdu::encode", c, size()));
  c.write_u32(queue_depth.to_u32());
  c.write_u32(frame_id);
  c.write_u32(total_frames_decoded);
  return {};
}

std::size_t FrameAcknowledgePdu::size() const { return 12; }

// --- ResetGraphics

DecodeResult<ResetGraphicsPdu> ResetGraphicsPdu::decode(ReadCursor& c) {
  static constexpr const char* kCtx = "ResetGraphicsPdu::decode";
  // Covers width, height and monitor count only; the monitor area behind them is checked as it is
  // read.
  TESSEL_TRY(require_remaining(kCtx, c, 12));
  ResetGraphicsPdu out;
  out.width = c.read_u32();
  // The limit itself is allowed. The read has already moved the cursor past the field, so the
  // error subtracts 4 to point back at its start.
  if (out.width > kMaxSide)
    return core::fail(core::invalid_field_err<DecodeError>(kCtx, "width", "invalid reset graphics width", c.pos() - 4));
  out.height = c.read_u32();
  if (out.height > kMaxSide)
    return core::fail(
        core::invalid_field_err<DecodeError>(kCtx, "height", "invalid reset graphics height", c.pos() - 4));
  const std::uint32_t count = c.read_u32();
  // Has to come before the reserve and the padding sum below: it bounds the allocation, and it
  // keeps kMaxMonitors - count from wrapping below zero.
  if (count > kMaxMonitors)
    return core::fail(core::invalid_field_err<DecodeError>(kCtx, "monitor_count",
                                                           "invalid reset graphics monitor count", c.pos() - 4));
  out.monitors.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) out.monitors.push_back(TESSEL_TRY(Monitor::decode(c)));
  // Unused entries still occupy the wire at 20 bytes each. With 2 monitors out of 16, 14 * 20 =
  // 280 bytes follow.
  const std::size_t padding = 20 * (kMaxMonitors - count);
  // The padding has to be present although its contents are ignored; an input that ends after the
  // last monitor fails.
  TESSEL_TRY(require_remaining(kCtx, c, padding));
  c.advance(padding);
  return out;
}

EncodeResult<void> ResetGraphicsPdu::encode(WriteCursor& c) const {
  static constexpr const char* kCtx = "ResetGraphicsPdu::encode";
  const std::uint32_t count = TESSEL_TRY(narrow_count<std::uint32_t>(monitors.size(), kCtx, "nMonitors"));
  TESSEL_TRY(require_remaining(kCtx, c, kBodySize));
  c.write_u32(width);
  c.write_u32(height);
  c.write_u32(count);
  for (const Monitor& m : monitors) TESSEL_TRY(m.encode(c));
  // The monitor area is 16 entries long; a record never holds more after decoding.
  const std::size_t used = 20 * std::min<std::size_t>(monitors.size(), kMaxMonitors);
  c.write_zeros(20 * kMaxMonitors - used);
  return {};
}

// Constant whatever the number of monitors, because encode fills the unused entries with zeros.
std::size_t ResetGraphicsPdu::size() const { return kBodySize; }

// --- MapSurfaceToOutput

DecodeResult<MapSurfaceToOutputPdu> MapSurfaceToOutputPdu::decode(ReadCursor& c) {
  TESSEL_TRY(require_remaining("MapSurfaceToOutputPdu::decode", c, 12));
  MapSurfaceToOutputPdu out;
  out.surface_id = c.read_u16();
  c.advance(2);  // reserved
  out.origin_x = c.read_u32();
  out.origin_y = c.read_u32();
  return out;
}

EncodeResult<void> MapSurfaceToOutputPdu::encode(WriteCursor& c) const {
  TESSEL_TRY(require_remaining("MapSurfaceToOutputPdu::encode", c, size()));
  c.write_u16(surface_id);
  // Fills the two reserved bytes that decode skips. Whatever a peer put there is not kept, so a
  // decoded record is written back with zero.
  c.write_u16(0);
  c.write_u32(origin_x);
  c.write_u32(origin_y);
  return {};
}

std::size_t MapSurfaceToOutputPdu::size() const { return 12; }

// --- CacheImportOffer

DecodeResult<CacheImportOfferPdu> CacheImportOfferPdu::decode(ReadCursor& c) {
  TESSEL_TRY(require_remaining("CacheImportOfferPdu::decode", c, 2));
  const std::uint16_t count = c.read_u16();
  CacheImportOfferPdu out;
  // A short list is found entry by entry, and since the record is local the entries read until
  // then are dropped with it.
  TESSEL_TRY(decode_list_into(c, count, out.cache_entries));
  return out;
}

EncodeResult<void> CacheImportOfferPdu::encode(WriteCursor& c) const {
  static constexpr const char* kCtx = "CacheImportOfferPdu::encode";
  const std::uint16_t count = TESSEL_TRY(narrow_count<std::uint16_t>(cache_entries.size(), kCtx, "Count"));
  TESSEL_TRY(require_remaining(kCtx, c, size()));
  c.write_u16(count);
  return encode_list(c, cache_entries);
}

// Entries take 12 bytes each after the 2-byte count, so five give 62.
std::size_t CacheImportOfferPdu::size() const { return 2 + 12 * cache_entries.size(); }

// --- CacheImportReply

DecodeResult<CacheImportReplyPdu> CacheImportReplyPdu::decode(ReadCursor& c) {
  static constexpr const char* kCtx = "CacheImportReplyPdu::decode";
  TESSEL_TRY(require_remaining(kCtx, c, 2));
  const std::uint16_t count = c.read_u16();
  // Comes before the resize, so a false count fails without allocating, and the loop can read
  // every slot without another check.
  TESSEL_TRY(require_remaining(kCtx, c, std::size_t{2} * count));
  CacheImportReplyPdu out;
  out.cache_slots.resize(count);
  for (std::uint16_t& slot : out.cache_slots) slot = c.read_u16();
  return out;
}

EncodeResult<void> CacheImportReplyPdu::encode(WriteCursor& c) const {
  static constexpr const char* kCtx = "CacheImportReplyPdu::encode";
  const std::uint16_t count = TESSEL_TRY(narrow_count<std::uint16_t>(cache_slots.size(), kCtx, "Count"));
  TESSEL_TRY(require_remaining(kCtx, c, size()));
  c.write_u16(count);
  for (std::uint16_t slot : cache_slots) c.write_u16(slot);
  return {};
}

std::size_t CacheImportReplyPdu::size() const { return 2 + 2 * cache_slots.size(); }

// --- Capability sets

std::uint32_t CapabilitySet::version() const {
  // The version is a constant of the set's type and is stored nowhere else, so it cannot disagree
  // with the set that is held.
  return std::visit([](const auto& set) { return std::decay_t<decltype(set)>::VERSION; }, value);
}

std::optional<std::uint32_t> CapabilitySet::flags() const {
  return std::visit(
      [](const auto& set) -> std::optional<std::uint32_t> {
        // The choice has to be made at compile time: CapabilitySetV10_1 is the one set handled as
        // having no flags, and the other branch is compiled only for sets with a flags member.
        if constexpr (std::is_same_v<std::decay_t<decltype(set)>, CapabilitySetV10_1>)
          return std::nullopt;
        else
          return set.flags;
      },
      value);
}

// Builds the wire form of a typed set: its version, then either the flags or a block of zeros.
// parsed() is the way back.
RawCapabilitySet RawCapabilitySet::from(const CapabilitySet& set) {
  RawCapabilitySet out{set.version(), {}};
  if (const auto flags = set.flags()) {
    const std::uint32_t f = *flags;
    // Lowest byte first, the order in which read_u32 takes them back: 0x01020304 becomes 04 03 02
    // 01.
    out.data = {static_cast<std::uint8_t>(f), static_cast<std::uint8_t>(f >> 8), static_cast<std::uint8_t>(f >> 16),
                static_cast<std::uint8_t>(f >> 24)};
  } else {
    out.data.assign(CapabilitySetV10_1::kDataSize, 0);
  }
  return out;
}

namespace {

// Tries the variants in order; the one of the version reads what it needs of the data.
template <std::size_t I = 0>
DecodeResult<std::optional<CapabilitySet>> parse_known(std::uint32_t version, core::Bytes data) {
  // No variant has this version. That is an empty optional and not an error, so callers can tell
  // an unknown set from a damaged one.
  if constexpr (I == std::variant_size_v<CapabilitySet::Variant>) {
    return std::optional<CapabilitySet>();
  } else {
    using Set = std::variant_alternative_t<I, CapabilitySet::Variant>;
    // Each step instantiates the function for the next alternative, so a set type added to the
    // variant is tried without a change here.
    if (Set::VERSION != version) return parse_known<I + 1>(version, data);
    ReadCursor c(data);
    if constexpr (std::is_same_v<Set, CapabilitySetV10_1>) {
      // The block must be long enough, but its contents are not looked at.
      TESSEL_TRY(require_remaining("RawCapabilitySet::parsed", c, CapabilitySetV10_1::kDataSize));
      return CapabilitySet{Set{}};
    } else {
      // Only the first four bytes are used as flags; data beyond them is ignored.
      TESSEL_TRY(require_remaining("RawCapabilitySet::parsed", c, 4));
      return CapabilitySet{Set{c.read_u32()}};
    }
  }
}

}  // namespace

// Three outcomes: a typed set, an empty optional for an unknown version, or an error when a known
// version has too little data.
DecodeResult<std::optional<CapabilitySet>> RawCapabilitySet::parsed() const { return parse_known(version, data); }

DecodeResult<RawCapabilitySet> RawCapabilitySet::decode(ReadCursor& c) {
  static constexpr const char* kCtx = "RawCapabilitySet::decode";
  TESSEL_TRY(require_remaining(kCtx, c, 8));
  RawCapabilitySet out;
  out.version = c.read_u32();
  const std::uint32_t length = c.read_u32();
  // The bytes are stored without interpretation, so this succeeds for versions that parsed() does
  // not know.
  TESSEL_TRY(decode_bytes_into(c, length, kCtx, out.data));
  return out;
}

EncodeResult<void> RawCapabilitySet::encode(WriteCursor& c) const {
  static constexpr const char* kCtx = "RawCapabilitySet::encode";
  const std::uint32_t length = TESSEL_TRY(narrow_count<std::uint32_t>(data.size(), kCtx, "dataLength"));
  TESSEL_TRY(require_remaining(kCtx, c, size()));
  c.write_u32(version);
  c.write_u32(length);
  c.write_slice(data);
  return {};
}

// --- CapabilitiesAdvertise

DecodeResult<CapabilitiesAdvertisePdu> CapabilitiesAdvertisePdu::decode(ReadCursor& c) {
  static constexpr const char* kCtx = "CapabilitiesAdvertisePdu::decode";
  TESSEL_TRY(require_remaining(kCtx, c, 2));
  const std::uint16_t count = c.read_u16();
  // Every set needs at least 8 bytes, its version and length, so this lower bound keeps the
  // reserve in proportion to the input. Ten sets need 80 bytes here; data that the sets carry is
  // checked as each one is decoded.
  TESSEL_TRY(require_remaining(kCtx, c, std::size_t{8} * count));
  CapabilitiesAdvertisePdu out;
  out.capability_sets.reserve(count);
  for (std::uint16_t i = 0; i < count; ++i) out.capability_sets.push_back(TESSEL_TRY(RawCapabilitySet::decode(c)));
  return out;
}

EncodeResult<void> CapabilitiesAdvertisePdu::encode(WriteCursor& c) const {
  static constexpr const char* kCtx = "CapabilitiesAdvertisePdu::encode";
  const std::uint16_t count = TESSEL_TRY(narrow_count<std::uint16_t>(capability_sets.size(), kCtx, "Count"));
  TESSEL_TRY(require_remaining(kCtx, c, size()));
  c.write_u16(count);
  return encode_list(c, capability_sets);
}

std::size_t CapabilitiesAdvertisePdu::size() const {
  // Sets differ in length, so their sizes are summed: two sets with 4 data bytes each give 2 + 12
  // + 12 = 26.
  std::size_t total = 2;
  for (const RawCapabilitySet& set : capability_sets) total += set.size();
  return total;
}

// --- CapabilitiesConfirm

DecodeResult<CapabilitiesConfirmPdu> CapabilitiesConfirmPdu::decode(ReadCursor& c) {
  // The body is one raw set with nothing around it, so length errors come from
  // RawCapabilitySet::decode and carry its context name.
  return CapabilitiesConfirmPdu{TESSEL_TRY(RawCapabilitySet::decode(c))};
}

EncodeResult<void> CapabilitiesConfirmPdu::encode(WriteCursor& c) const {
  TESSEL_TRY(require_remaining("CapabilitiesConfirmPdu::encode", c, size()));
  return capability_set.encode(c);
}

std::size_t CapabilitiesConfirmPdu::size() const { return capability_set.size(); }

// --- MapSurfaceToWindow

DecodeResult<MapSurfaceToWindowPdu> MapSurfaceToWindowPdu::decode(ReadCursor& c) {
  // Surface 2, window 8 and the two mapped sides at 4 each make 18 bytes.
  TESSEL_TRY(require_remaining("MapSurfaceToWindowPdu::decode", c, 18));
  MapSurfaceToWindowPdu out;
  out.surface_id = c.read_u16();
  out.window_id = c.read_u64();
  out.mapped_width = c.read_u32();
  out.mapped_height = c.read_u32();
  return out;
}

EncodeResult<void> MapSurfaceToWindowPdu::encode(WriteCursor& c) const {
  TESSEL_TRY(require_remaining("MapSurfaceToWindowPdu::encode", c, size()));
  c.write_u16(surface_id);
  c.write_u64(window_id);
  c.write_u32(mapped_width);
  c.write_u32(mapped_height);
  return {};
}

std::size_t MapSurfaceToWindowPdu::size() const { return 18; }

// --- QoeFrameAcknowledge

DecodeResult<QoeFrameAcknowledgePdu> QoeFrameAcknowledgePdu::decode(ReadCursor& c) {
  // Two 32-bit and two 16-bit fields. The timestamp is kept as a plain number here, unlike the
  // Timestamp of StartFramePdu.
  TESSEL_TRY(require_remaining("QoeFrameAcknowledgePdu::decode", c, 12));
  QoeFrameAcknowledgePdu out;
  out.frame_id = c.read_u32();
  out.timestamp = c.read_u32();
  out.time_diff_se = c.read_u16();
  out.time_diff_edr = c.read_u16();
  return out;
}

EncodeResult<void> QoeFrameAcknowledgePdu::encode(WriteCursor& c) const {
  TESSEL_TRY(require_remaining("QoeFrameAcknowledgePdu::encode", c, size()));
  c.write_u32(frame_id);
  c.write_u32(timestamp);
  c.write_u16(time_diff_se);
  c.write_u16(time_diff_edr);
  return {};
}

std::size_t QoeFrameAcknowledgePdu::size() const { return 12; }

// --- MapSurfaceToScaledOutput

DecodeResult<MapSurfaceToScaledOutputPdu> MapSurfaceToScaledOutputPdu::decode(ReadCursor& c) {
  // The first 12 bytes are laid out as in MapSurfaceToOutputPdu, reserved pair included; the
  // target size adds 8.
  TESSEL_TRY(require_remaining("MapSurfaceToScaledOutputPdu::decode", c, 20));
  MapSurfaceToScaledOutputPdu out;
  out.surface_id = c.read_u16();
  c.advance(2);  // reserved
  out.origin_x = c.read_u32();
  out.origin_y = c.read_u32();
  out.target_width = c.read_u32();
  out.target_height = c.read_u32();
  return out;
}

EncodeResult<void> MapSurfaceToScaledOutputPdu::encode(WriteCursor& c) const {
  TESSEL_TRY(require_remaining("MapSurfaceToScaledOutputPdu::encode", c, size()));
  c.write_u16(surface_id);
  c.write_u16(0);
  c.write_u32(origin_x);
  c.write_u32(origin_y);
  c.write_u32(target_width);
  c.write_u32(target_height);
  return {};
}

std::size_t MapSurfaceToScaledOutputPdu::size() const { return 20; }

// --- MapSurfaceToScaledWindow

DecodeResult<MapSurfaceToScaledWindowPdu> MapSurfaceToScaledWindowPdu::decode(ReadCursor& c) {
  // The 18 bytes of MapSurfaceToWindowPdu in the same order, then a target width and height of 4
  // bytes each.
  TESSEL_TRY(require_remaining("MapSurfaceToScaledWindowPdu::decode", c, 26));
  MapSurfaceToScaledWindowPdu out;
  out.surface_id = c.read_u16();
  out.window_id = c.read_u64();
  out.mapped_width = c.read_u32();
  out.mapped_height = c.read_u32();
  out.target_width = c.read_u32();
  out.target_height = c.read_u32();
  return out;
}

EncodeResult<void> MapSurfaceToScaledWindowPdu::encode(WriteCursor& c) const {
  TESSEL_TRY(require_remaining("MapSurfaceToScaledWindowPdu::encode", c, size()));
  c.write_u16(surface_id);
  c.write_u64(window_id);
  c.write_u32(mapped_width);
  c.write_u32(mapped_height);
  c.write_u32(target_width);
  c.write_u32(target_height);
  return {};
}

std::size_t MapSurfaceToScaledWindowPdu::size() const { return 26; }

// --- GfxPdu

namespace {

// Decodes a body into `out`, into its record if it already holds one of the type.
template <class T>
DecodeResult<void> decode_body(ReadCursor& body, GfxPdu& out) {
  T* record = std::get_if<T>(&out.value);
  // Records with a decode_into are filled in place, so a run of PDUs of one type can reuse the
  // list buffers. If such a body fails, out holds a partly filled record.
  if constexpr (requires { T::decode_into(body, *record); }) {
    if (record == nullptr) record = &out.value.template emplace<T>();
    return T::decode_into(body, *record);
  } else {
    // A failure returns before the assignment, so out keeps its previous value.
    out.value = TESSEL_TRY(T::decode(body));
    return {};
  }
}

// The body decoder of a command id, or null for ids that are not commands.
using BodyDecoder = DecodeResult<void> (*)(ReadCursor&, GfxPdu&);

// The variant pointer serves only to deduce the list of types and is never read, which is why the
// caller can pass null. The fold stops at the first type whose CMD_ID matches; without a match the
// result stays null.
template <class... Pdus>
BodyDecoder find_decoder(std::uint16_t id, std::variant<Pdus...>*) {
  BodyDecoder found = nullptr;
  (void)((Pdus::CMD_ID == id ? (found = &decode_body<Pdus>, true) : false) || ...);
  return found;
}

}  // namespace

DecodeResult<GfxPdu> GfxPdu::decode(ReadCursor& c) {
  GfxPdu out;
  TESSEL_TRY(decode_into(c, out));
  return out;
}

// With borrowing off, a WireToSurface1 body takes the general route and its bitmap is copied into
// the record, so nothing in out depends on the input afterwards.
DecodeResult<void> GfxPdu::decode_into(ReadCursor& c, GfxPdu& out) {
  core::Bytes unused;
  return decode_borrowing(c, out, unused, false);
}

// Only WireToSurface1 fills bitmap; for other commands it comes back empty and the record is
// decoded as in decode_into.
DecodeResult<void> GfxPdu::decode_borrowing(ReadCursor& c, GfxPdu& out, core::Bytes& bitmap) {
  return decode_borrowing(c, out, bitmap, true);
}

DecodeResult<void> GfxPdu::decode_borrowing(ReadCursor& c, GfxPdu& out, core::Bytes& bitmap, bool borrow) {
  static constexpr const char* kCtx = "GfxPdu::decode";
  // Reset before any check, so a view left over from an earlier call does not survive a failure or
  // a different command.
  bitmap = {};
  TESSEL_TRY(require_remaining(kCtx, c, kHeaderSize));
  const std::size_t start = c.pos();
  const std::uint16_t id = c.read_u16();
  const std::uint16_t flags = c.read_u16();
  // Flags that are set do not stop decoding: they are logged and otherwise ignored.
  if (flags != 0) logger().warn("invalid GFX flag flags={}", flags);
  const std::uint32_t length = c.read_u32();
  // Length includes the header, so a smaller value would make the subtraction below wrap. The
  // field sits after the id and the flags, hence start + 4.
  if (length < kHeaderSize)
    return core::fail(core::invalid_field_err<DecodeError>(kCtx, "Length", "GFX PDU length is too small", start + 4));
  const BodyDecoder decode_body = find_decoder(id, static_cast<Variant*>(nullptr));
  if (decode_body == nullptr)
    return core::fail(core::invalid_field_err<DecodeError>(kCtx, "Type", "Unknown GFX PDU type", start));
  // The body lives within pduLength: it may not read past it, and what it leaves is skipped, so
  // that the next PDU starts where the header says.
  const std::size_t body_length = length - kHeaderSize;
  TESSEL_TRY(require_remaining(kCtx, c, body_length));
  // This moves c past the entire body before it is decoded, so even when the body fails, c stands
  // at the next PDU.
  ReadCursor body(c.read_slice(body_length));
  // The record is reused if it is already of this type, as in decode_body; only the destination of
  // the bitmap differs.
  if (borrow && id == WireToSurface1Pdu::CMD_ID) {
    auto* record = std::get_if<WireToSurface1Pdu>(&out.value);
    if (record == nullptr) record = &out.value.emplace<WireToSurface1Pdu>();
    TESSEL_TRY(WireToSurface1Pdu::decode_borrowing(body, *record, bitmap));
  } else {
    TESSEL_TRY(decode_body(body, out));
  }
  if (!body.is_empty() && logger().should_log(spdlog::level::debug))
    logger().debug("Skipping surplus bytes after a GFX PDU body cmd_id={} surplus={}", id, body.remaining());
  return {};
}

// Checks the header's space alone and leaves the rest to the record's own encode. When the body
// does not fit, the header has already been written, so the output of a failed call must be
// discarded.
EncodeResult<void> GfxPdu::encode(WriteCursor& c) const {
  TESSEL_TRY(require_remaining("GfxPdu::encode", c, kHeaderSize));
  c.write_u16(cmd_id());
  c.write_u16(0);
  // The length counts the header as well, as decode expects: an EndFrame body of 4 bytes is
  // announced as 12.
  c.write_u32(static_cast<std::uint32_t>(size()));
  return std::visit([&](const auto& pdu) { return pdu.encode(c); }, value);
}

std::size_t GfxPdu::size() const {
  return kHeaderSize + std::visit([](const auto& pdu) { return pdu.size(); }, value);
}

// Taken from the type of the held record, so the id written always belongs to the body that
// follows it.
std::uint16_t GfxPdu::cmd_id() const {
  return std::visit([](const auto& pdu) { return std::decay_t<decltype(pdu)>::CMD_ID; }, value);
}

}  // namespace tessel::egfx
