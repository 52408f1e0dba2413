/*
 * Splits a planar bitmap stream into its format byte and the plane bytes behind it. The planes are
 * only sliced from the cursor's input, not unpacked.
 */
#include "tessel/pdu/basic_output/bitmap/rdp6.hpp"

namespace tessel::pdu {

core::DecodeResult<BitmapStream> BitmapStream::decode(core::ReadCursor& c) {
  constexpr const char* ctx = "tessel_pdu::basic_output::bitmap::rdp6::BitmapStream::decode";
  TESSEL_TRY(core::require_remaining(ctx, c, 1));
  const std::uint8_t header = c.read_u8();

  BitmapStream s;
  // The low three bits pick the colour format: 0x0B gives loss level 3 with subsampling, while
  // 0x08 has level 0 and is ARGB.
  const std::uint8_t color_loss_level = header & 0x07;
  if (color_loss_level == 0) {
    s.plane_format.value = ColorPlaneFormat::Argb{};
  } else {
    s.plane_format.value = ColorPlaneFormat::YCoCg{color_loss_level, (header & 0x08) != 0};
  }
  s.rle_compressed = (header & 0x10) != 0;
  s.has_alpha = (header & 0x20) == 0;

  if (s.rle_compressed) {
    s.planes = c.read_remaining();
    return s;
  }
  // Raw planes are followed by one pad byte, which is not part of them.
  if (c.remaining() == 0)
    return core::fail(core::invalid_field_err<core::DecodeError>(
        ctx, "padding", "missing padding byte from zero-sized non-RLE bitmap data", c.pos()));
  // The pad byte stays unread in the cursor.
  s.planes = c.read_slice(c.remaining() - 1);
  return s;
}

}  // namespace tessel::pdu
