/*
 * Converts a Bitmap record to and from its 24-byte capability body and formats it as text. Both
 * directions check the whole length once and then walk the fields in the same fixed order, so a
 * field moved in one must move in the other. Wire fields with no member in the record are skipped
 * on reading and written as constants.
 */
#include "tessel/pdu/rdp/capability_sets/bitmap.hpp"

#include <fmt/format.h>

namespace tessel::pdu::capability_sets {

core::DecodeResult<Bitmap> Bitmap::decode(core::ReadCursor& c) {
  constexpr const char* ctx = "tessel_pdu::rdp::capability_sets::bitmap::Bitmap::decode";
  TESSEL_TRY(core::require_remaining(ctx, c, kSize));
  Bitmap b;
  b.pref_bits_per_pix = c.read_u16();
  c.advance(6);  // receive1BitPerPixel, receive4BitsPerPixel, receive8BitsPerPixel
  b.desktop_width = c.read_u16();
  b.desktop_height = c.read_u16();
  c.advance(2);  // pad2octets
  b.desktop_resize_flag = c.read_u16() != 0;
  // Zero is refused because the record has no member for this field and encode writes 1
  // regardless. Any other value passes; the reported position is just after the field, 18 bytes
  // into the body.
  if (c.read_u16() == 0)
    return core::fail(core::invalid_field_err<core::DecodeError>(ctx, "isBitmapCompressFlagSet",
                                                                 "invalid compression flag", c.pos()));
  c.advance(1);  // highColorFlags
  b.drawing_flags = BitmapDrawingFlags(c.read_u8());
  c.advance(4);  // multipleRectangleSupport, pad2octetsB
  return b;
}

core::EncodeResult<void> Bitmap::encode(core::WriteCursor& c) const {
  TESSEL_TRY(core::require_remaining("tessel_pdu::rdp::capability_sets::bitmap::Bitmap::encode", c, kSize));
  c.write_u16(pref_bits_per_pix);
  c.write_u16(1);  // receive1BitPerPixel
  c.write_u16(1);  // receive4BitsPerPixel
  c.write_u16(1);  // receive8BitsPerPixel
  c.write_u16(desktop_width);
  c.write_u16(desktop_height);
  c.write_u16(0);  // pad2octets
  c.write_u16(desktop_resize_flag ? 1 : 0);
  c.write_u16(1);  // bitmapCompressionFlag
  c.write_u8(0);   // highColorFlags
  c.write_u8(drawing_flags.bits);
  c.write_u16(1);  // multipleRectangleSupport
  c.write_u16(0);  // pad2octetsB
  return {};
}

std::string Bitmap::debug() const {
  // The width of 4 counts the 0x prefix, so bits of 0x0A print as 0x0a.
  return fmt::format(
      "Bitmap {{ pref_bits_per_pix: {}, desktop_width: {}, desktop_height: {}, desktop_resize_flag: {}, "
      "drawing_flags: {:#04x} }}",
      pref_bits_per_pix, desktop_width, desktop_height, desktop_resize_flag, drawing_flags.bits);
}

}  // namespace tessel::pdu::capability_sets
