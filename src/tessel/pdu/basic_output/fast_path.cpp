/*
 * Takes server fast-path output apart in three stages that share one cursor position. The frame
 * header is read first and leaves the cursor on the first update; each update is then cut out as a
 * slice of the input; and its body, once whole and uncompressed, is turned into a typed record
 * chosen by the update code. Failures come back as error results, and lengths are checked before
 * the bytes they cover are read.
 */
#include "tessel/pdu/basic_output/fast_path.hpp"

#include "tessel/pdu/per.hpp"

namespace tessel::pdu {

using core::DecodeError;
using core::DecodeResult;
using core::ReadCursor;

namespace {

// Only the top bit announces a compression byte. Bit 6 is not tested, so a header of 0x40 is read
// as an uncompressed update.
constexpr std::uint8_t FASTPATH_OUTPUT_COMPRESSION_USED = 0x80;

template <class T>
DecodeResult<FastPathUpdate> as_pointer_update(DecodeResult<T> r) {
  // The error is passed on unchanged, so it still names the pointer decoder that failed.
  if (!r) return std::unexpected(std::move(r).error());
  return FastPathUpdate{PointerUpdate{std::move(*r)}};
}

// Commands carry no length of their own; a final lone byte cannot start one and is left.
DecodeResult<void> decode_surface_commands_into(ReadCursor& c, FastPathUpdate::SurfaceCommands& out) {
  // Clearing first means a reused `out` never mixes old and new commands. If a later command
  // fails, the ones decoded before it remain in `out`.
  out.commands.clear();
  while (c.remaining() >= 2) out.commands.push_back(TESSEL_TRY(SurfaceCommand::decode(c)));
  return {};
}

}  // namespace

DecodeResult<FastPathHeader> FastPathHeader::decode(ReadCursor& c) {
  constexpr const char* ctx = "tessel_pdu::basic_output::fast_path::FastPathHeader::decode";
  TESSEL_TRY(core::require_remaining(ctx, c, 1));
  FastPathHeader h;
  h.flags = EncryptionFlags(static_cast<std::uint8_t>(c.read_u8() >> 6));

  auto length = per::read_length(c);
  if (!length)
    return core::fail(core::invalid_field_err_with_source<DecodeError>(
        "", "length", "Invalid encoded fast path PDU length", std::nullopt, length.error()));
  // The encoded value counts the whole frame, including the flags byte and the length bytes
  // themselves. For 0x81 0x00 it is 256 with a width of 2, which leaves 253 bytes of data.
  const auto [value, width] = *length;
  // This must come before the subtraction below, which is unsigned and would wrap to a huge
  // length. A value of 2 with width 1 is the smallest that passes and means an empty frame.
  if (value < std::size_t{width} + 1)
    return core::fail(core::invalid_field_err<DecodeError>(
        ctx, "length", "received fastpath PDU length is smaller than header size", c.pos()));
  h.data_length = value - width - 1;
  // Values above 127 need two bytes and others one, so 3 sent as 0x80 0x03 is marked as forced.
  h.forced_long_length = (value > 0x7F ? 2 : 1) != width;
  return h;
}

DecodeResult<FastPathUpdatePdu> FastPathUpdatePdu::decode(ReadCursor& c) {
  constexpr const char* ctx = "tessel_pdu::basic_output::fast_path::FastPathUpdatePdu::decode";
  TESSEL_TRY(core::require_remaining(ctx, c, 1));
  const std::uint8_t header = c.read_u8();
  const std::uint8_t code = header & 0x0F;
  // The cast to `UpdateCode` below relies on this check: 7 is a gap in the enum and 12 is its last
  // value.
  if (code > 12 || code == 7)
    return core::fail(core::invalid_field_err<DecodeError>(ctx, "updateHeader", "Invalid update code", c.pos()));

  FastPathUpdatePdu pdu;
  pdu.update_code = static_cast<UpdateCode>(code);
  pdu.fragmentation = static_cast<Fragmentation>((header >> 4) & 0x03);
  if ((header & FASTPATH_OUTPUT_COMPRESSION_USED) != 0) {
    // One compression byte plus the two-byte size; the other branch needs the size alone. Either
    // way `read_u16` below is covered.
    TESSEL_TRY(core::require_remaining(ctx, c, 3));
    const std::uint8_t compression = c.read_u8();
    const auto type = compression_type_from_code(compression & 0x0F);
    if (!type)
      return core::fail(
          core::invalid_field_err<DecodeError>(ctx, "compressionFlags", "invalid compression type", c.pos()));
    pdu.compression_type = *type;
    // The flags keep their place in the byte: 0x61 gives type code 1 and flags 0x60.
    pdu.compression_flags = CompressionFlags(static_cast<std::uint8_t>(compression & 0xF0));
  } else {
    TESSEL_TRY(core::require_remaining(ctx, c, 2));
  }
  const std::size_t size = c.read_u16();
  TESSEL_TRY(core::require_remaining(ctx, c, size));
  pdu.data = c.read_slice(size);
  return pdu;
}

// The cursor is local, so bytes left over after the body are dropped unreported. Use
// `decode_cursor_with_code` to see them.
DecodeResult<FastPathUpdate> FastPathUpdate::decode_with_code(core::Bytes body, UpdateCode code) {
  ReadCursor c(body);
  return decode_cursor_with_code(c, code);
}

// For surface commands and bitmaps `out` is changed in place, so a failure can leave it switched
// to the new kind or partly filled. For the other codes it is assigned only after a successful
// decode.
DecodeResult<void> FastPathUpdate::decode_into(core::Bytes body, UpdateCode code, FastPathUpdate& out) {
  ReadCursor c(body);
  if (code == UpdateCode::SurfaceCommands) {
    auto* surface = std::get_if<SurfaceCommands>(&out.value);
    if (surface == nullptr) surface = &out.value.emplace<SurfaceCommands>();
    return decode_surface_commands_into(c, *surface);
  }
  if (code == UpdateCode::Bitmap) {
    auto* bitmap = std::get_if<BitmapUpdateData>(&out.value);
    if (bitmap == nullptr) bitmap = &out.value.emplace<BitmapUpdateData>();
    return BitmapUpdateData::decode_into(c, *bitmap);
  }
  out = TESSEL_TRY(decode_cursor_with_code(c, code));
  return {};
}

DecodeResult<FastPathUpdate> FastPathUpdate::decode_cursor_with_code(ReadCursor& c, UpdateCode code) {
  constexpr const char* ctx = "tessel_pdu::basic_output::fast_path::FastPathUpdate::decode_cursor_with_code";
  switch (code) {
    case UpdateCode::Orders:
      return FastPathUpdate{Orders{c.read_remaining()}};
    case UpdateCode::Palette:
      return FastPathUpdate{Palette{c.read_remaining()}};
    case UpdateCode::Bitmap:
      return FastPathUpdate{TESSEL_TRY(BitmapUpdateData::decode(c))};
    // The update decoder accepts this code but it has no typed body here, so callers must expect
    // an error for it.
    case UpdateCode::Synchronize:
      return core::fail(
          core::invalid_field_err<DecodeError>(ctx, "updateCode", "unsupported fast-path update code", c.pos()));
    case UpdateCode::SurfaceCommands: {
      SurfaceCommands out;
      TESSEL_TRY(decode_surface_commands_into(c, out));
      return FastPathUpdate{std::move(out)};
    }
    case UpdateCode::HiddenPointer:
      return FastPathUpdate{PointerUpdate{HiddenPointer{}}};
    case UpdateCode::DefaultPointer:
      return FastPathUpdate{PointerUpdate{DefaultPointer{}}};
    case UpdateCode::PositionPointer:
      return as_pointer_update(Point16::decode(c));
    case UpdateCode::ColorPointer:
      return as_pointer_update(ColorPointerAttribute::decode(c));
    case UpdateCode::CachedPointer:
      return as_pointer_update(CachedPointerAttribute::decode(c));
    case UpdateCode::NewPointer:
      return as_pointer_update(PointerAttribute::decode(c));
    case UpdateCode::LargePointer:
      return as_pointer_update(LargePointerAttribute::decode(c));
  }
  // Update codes come from the update decoder, which refuses every other value.
  return core::fail(
      core::invalid_field_err<DecodeError>(ctx, "updateCode", "unsupported fast-path update code", c.pos()));
}

}  // namespace tessel::pdu
