/*
 * Decodes the bodies of slow-path updates, choosing the record from a leading type or count.
 * Graphics updates take two calls: the type is read first, and the bitmap decoder then starts at
 * the rectangle count. A pointer body is handled in one call, which reads the message type, skips
 * the padding and hands the cursor to the matching record decoder. The results are gathered into
 * one variant.
 */
#include "tessel/pdu/basic_output/slow_path.hpp"

namespace tessel::pdu {

using core::DecodeError;
using core::DecodeResult;
using core::ReadCursor;

namespace {

constexpr std::uint16_t TS_PTRMSGTYPE_SYSTEM = 0x0001;
constexpr std::uint16_t TS_PTRMSGTYPE_POSITION = 0x0003;
constexpr std::uint16_t TS_PTRMSGTYPE_COLOR = 0x0006;
constexpr std::uint16_t TS_PTRMSGTYPE_CACHED = 0x0007;
constexpr std::uint16_t TS_PTRMSGTYPE_POINTER = 0x0008;
constexpr std::uint16_t TS_PTRMSGTYPE_LARGE_POINTER = 0x0009;

constexpr std::uint32_t SYSPTR_NULL = 0x00000000;
constexpr std::uint32_t SYSPTR_DEFAULT = 0x00007F00;

// The record decoders return different result types, so this rewraps each one as a PointerUpdate.
// An error moves across unchanged and keeps the context of the decoder that raised it, such as
// Point16::decode for a short position.
template <class T>
DecodeResult<PointerUpdate> as_update(DecodeResult<T> r) {
  if (!r) return std::unexpected(std::move(r).error());
  return PointerUpdate{std::move(*r)};
}

}  // namespace

DecodeResult<UpdateType> read_graphics_update_type(ReadCursor& c) {
  constexpr const char* ctx = "tessel_pdu::basic_output::slow_path::read_graphics_update_type";
  TESSEL_TRY(core::require_remaining(ctx, c, 2));
  const std::uint16_t type = c.read_u16();
  // Checked before the cast so that the result is one of the four enumerators, 0 to 3. The offset
  // in the error is the position after the field.
  if (type > 3)
    return core::fail(
        core::invalid_field_err<DecodeError>(ctx, "updateType", "unknown slow-path graphics update type", c.pos()));
  return static_cast<UpdateType>(type);
}

DecodeResult<BitmapUpdateData> decode_slow_path_bitmap(ReadCursor& c) {
  TESSEL_TRY(core::require_remaining("tessel_pdu::basic_output::slow_path::decode_slow_path_bitmap", c, 2));
  const std::uint16_t count = c.read_u16();
  // A count of 0 gives an empty list.
  return BitmapUpdateData{TESSEL_TRY(decode_bitmap_rectangles(c, count))};
}

DecodeResult<PointerUpdate> decode_slow_path_pointer(ReadCursor& c) {
  constexpr const char* ctx = "tessel_pdu::basic_output::slow_path::decode_slow_path_pointer";
  // Covers the type and the padding; what follows depends on the type, so each case checks its own
  // room.
  TESSEL_TRY(core::require_remaining(ctx, c, 4));
  const std::uint16_t message_type = c.read_u16();
  c.advance(2);  // pad2Octets
  switch (message_type) {
    case TS_PTRMSGTYPE_SYSTEM: {
      TESSEL_TRY(core::require_remaining(ctx, c, 4));
      const std::uint32_t system = c.read_u32();
      if (system == SYSPTR_NULL) return PointerUpdate{HiddenPointer{}};
      if (system == SYSPTR_DEFAULT) return PointerUpdate{DefaultPointer{}};
      return core::fail(
          core::invalid_field_err<DecodeError>(ctx, "systemPointerType", "unknown system pointer type", c.pos()));
    }
    case TS_PTRMSGTYPE_POSITION:
      return as_update(Point16::decode(c));
    case TS_PTRMSGTYPE_COLOR:
      return as_update(ColorPointerAttribute::decode(c));
    case TS_PTRMSGTYPE_CACHED:
      return as_update(CachedPointerAttribute::decode(c));
    case TS_PTRMSGTYPE_POINTER:
      return as_update(PointerAttribute::decode(c));
    case TS_PTRMSGTYPE_LARGE_POINTER:
      return as_update(LargePointerAttribute::decode(c));
    default:
      return core::fail(
          core::invalid_field_err<DecodeError>(ctx, "messageType", "unknown slow-path pointer message type", c.pos()));
  }
}

}  // namespace tessel::pdu
