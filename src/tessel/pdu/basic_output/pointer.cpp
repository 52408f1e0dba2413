/*
 * Decodes pointer records by reading their little fixed fields in wire order and then slicing the
 * masks out of the input. Each decoder first checks that its fixed part is present, because the
 * reads that follow do not report a shortage themselves. The two mask-carrying decoders then check
 * the room for both masks together, take the slices and pass the lengths to a shared scanline
 * check. PointerAttribute reads its depth and leaves the rest to ColorPointerAttribute. A decoder
 * that fails may already have moved the cursor.
 */
#include "tessel/pdu/basic_output/pointer.hpp"

namespace tessel::pdu {

using core::DecodeError;
using core::DecodeResult;
using core::ReadCursor;

namespace {

// Each mask must hold whole scanlines padded to 16 bits. Lengths are 32-bit, so the arithmetic
// below cannot overflow.
std::expected<void, DecodeError> check_masks(const char* ctx, std::uint32_t height, std::uint32_t and_length,
                                             std::uint32_t xor_length, std::size_t offset) {
  // Must come before the loop, which divides by the height. It applies even when both masks are
  // empty, and the error is reported under the AND length field.
  if (height == 0)
    return core::fail(
        core::invalid_field_err<DecodeError>(ctx, "lengthAndMask", "pointer height cannot be zero", offset));
  // The AND entry is first, so when both lengths are bad the error names lengthAndMask.
  const struct {
    const char* field;
    std::uint32_t length;
  } masks[] = {{"lengthAndMask", and_length}, {"lengthXorMask", xor_length}};
  for (const auto& m : masks) {
    if (m.length % height != 0)
      return core::fail(
          core::invalid_field_err<DecodeError>(ctx, m.field, "pointer mask have incomplete scanlines", offset));
    // With height 3, a length of 9 gives 3 bytes per scanline and fails, while 6 gives 2 and
    // passes. A length of 0 passes both tests, so empty masks are accepted.
    if ((m.length / height) % 2 != 0)
      return core::fail(core::invalid_field_err<DecodeError>(
          ctx, m.field, "pointer mask scanlines should be aligned to 16 bits", offset));
  }
  return {};
}

}  // namespace

DecodeResult<Point16> Point16::decode(ReadCursor& c) {
  TESSEL_TRY(core::require_remaining("tessel_pdu::basic_output::pointer::Point16::decode", c, 4));
  Point16 p;
  p.x = c.read_u16();
  p.y = c.read_u16();
  return p;
}

DecodeResult<CachedPointerAttribute> CachedPointerAttribute::decode(ReadCursor& c) {
  TESSEL_TRY(core::require_remaining("tessel_pdu::basic_output::pointer::CachedPointerAttribute::decode", c, 2));
  return CachedPointerAttribute{c.read_u16()};
}

DecodeResult<ColorPointerAttribute> ColorPointerAttribute::decode(ReadCursor& c) {
  constexpr const char* ctx = "tessel_pdu::basic_output::pointer::ColorPointerAttribute::decode";
  // Seven 16-bit fields make the 14 bytes.
  TESSEL_TRY(core::require_remaining(ctx, c, 14));
  ColorPointerAttribute p;
  p.cache_index = c.read_u16();
  p.hot_spot.x = c.read_u16();
  p.hot_spot.y = c.read_u16();
  p.width = c.read_u16();
  p.height = c.read_u16();
  const std::uint32_t and_length = c.read_u16();
  const std::uint32_t xor_length = c.read_u16();
  TESSEL_TRY(core::require_remaining(ctx, c, std::size_t{and_length} + xor_length));
  // The XOR mask comes first on the wire although its length field comes second.
  p.xor_mask = c.read_slice(xor_length);
  p.and_mask = c.read_slice(and_length);
  // Runs after the slices, so the reported offset lies past both masks and a truncated input is
  // reported as too short even when its height is 0.
  TESSEL_TRY(check_masks(ctx, p.height, and_length, xor_length, c.pos()));
  return p;
}

DecodeResult<PointerAttribute> PointerAttribute::decode(ReadCursor& c) {
  TESSEL_TRY(core::require_remaining("tessel_pdu::basic_output::pointer::PointerAttribute::decode", c, 2));
  PointerAttribute p;
  // Stored without a range check: a depth of 7 decodes without error, so users of the record have
  // to judge it.
  p.xor_bpp = c.read_u16();
  p.color_pointer = TESSEL_TRY(ColorPointerAttribute::decode(c));
  return p;
}

DecodeResult<LargePointerAttribute> LargePointerAttribute::decode(ReadCursor& c) {
  constexpr const char* ctx = "tessel_pdu::basic_output::pointer::LargePointerAttribute::decode";
  // Six 16-bit fields and two 32-bit lengths: 12 + 8 = 20 bytes.
  TESSEL_TRY(core::require_remaining(ctx, c, 20));
  LargePointerAttribute p;
  p.xor_bpp = c.read_u16();
  p.cache_index = c.read_u16();
  p.hot_spot.x = c.read_u16();
  p.hot_spot.y = c.read_u16();
  p.width = c.read_u16();
  p.height = c.read_u16();
  const std::uint32_t and_length = c.read_u32();
  const std::uint32_t xor_length = c.read_u32();
  // Summed in 64 bits: two 32-bit lengths must not wrap past the room check.
  const std::uint64_t needed = std::uint64_t{and_length} + xor_length;
  if (needed > c.remaining())
    return core::fail(core::not_enough_bytes_err<DecodeError>(ctx, c.remaining(), needed, c.pos()));
  p.xor_mask = c.read_slice(xor_length);
  p.and_mask = c.read_slice(and_length);
  TESSEL_TRY(check_masks(ctx, p.height, and_length, xor_length, c.pos()));
  return p;
}

}  // namespace tessel::pdu
