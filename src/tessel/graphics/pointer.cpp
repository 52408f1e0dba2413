/*
 * Turns the XOR and AND masks of a pointer shape into top-down red, green, blue, alpha pixels. The
 * three record decoders only repack their fields into a PointerInput; decode_pointer does the work
 * for all of them. It checks dimensions, depth, mask sizes and palette before it reads a mask
 * byte, because the pixel loop and its helpers index without checks of their own. A refusal comes
 * back as a PointerError, which can describe itself as a message or in a structured debug form.
 */
#include "tessel/graphics/pointer.hpp"

#include <fmt/format.h>

#include "tessel/graphics/color_conversion.hpp"

namespace tessel::graphics {

// The indexes follow the order of the alternatives in the variant, so a change to that order must
// be repeated here. Pdu, the last one, falls to the default.
const char* PointerError::kind_name() const {
  switch (value.index()) {
    case 0:
      return "InvalidXorMaskSize";
    case 1:
      return "InvalidAndMaskSize";
    case 2:
      return "NotSupportedBpp";
    case 3:
      return "TooLarge";
    default:
      return "Pdu";
  }
}

// The Pdu message stays general, since source() hands out the underlying decode error separately.
void PointerError::write_text(std::string& out, bool) const {
  if (const auto* e = get<InvalidXorMaskSize>()) {
    out += fmt::format("invalid pointer XOR mask size: expected {}, actual {}", e->expected, e->actual);
  } else if (const auto* a = get<InvalidAndMaskSize>()) {
    out += fmt::format("invalid pointer AND mask size: expected {}, actual {}", a->expected, a->actual);
  } else if (const auto* b = get<NotSupportedBpp>()) {
    out += fmt::format("pointer XOR mask of {} bits per pixel is not supported", b->bpp);
  } else if (const auto* t = get<TooLarge>()) {
    out += fmt::format("pointer of {}x{} pixels is larger than the {}x{} the protocol allows", t->width, t->height,
                       kMaxPointerSize, kMaxPointerSize);
  } else {
    out += "pointer PDU error";
  }
}

void PointerError::write_debug(std::string& out) const {
  if (const auto* e = get<InvalidXorMaskSize>()) {
    // Doubled braces are how fmt writes a literal brace.
    out += fmt::format("InvalidXorMaskSize {{ expected: {}, actual: {} }}", e->expected, e->actual);
  } else if (const auto* a = get<InvalidAndMaskSize>()) {
    out += fmt::format("InvalidAndMaskSize {{ expected: {}, actual: {} }}", a->expected, a->actual);
  } else if (const auto* b = get<NotSupportedBpp>()) {
    out += fmt::format("NotSupportedBpp {{ bpp: {} }}", b->bpp);
  } else if (const auto* t = get<TooLarge>()) {
    out += fmt::format("TooLarge {{ width: {}, height: {} }}", t->width, t->height);
  } else {
    out += "Pdu(";
    // The other four alternatives are ruled out by now, so get<Pdu>() does not return null.
    get<Pdu>()->error.write_debug(out);
    out += ')';
  }
}

// The pointer refers to the error held inside this object, so it must not be used after this
// object is gone.
const tessel::error::Source* PointerError::source() const {
  if (const auto* p = get<Pdu>()) return &p->error;
  return nullptr;
}

namespace {

struct Rgba {
  std::uint8_t r, g, b, a;
};

// An index may go up to 255, whose blue is byte 767, the last of the table.
Rgba palette_color(const PaletteEntries& palette, std::size_t index) {
  return {palette[index * 3], palette[index * 3 + 1], palette[index * 3 + 2], 0xFF};
}

// The XOR colour of column `c` in a source row.
Rgba xor_color(const std::uint8_t* row, std::size_t c, std::uint16_t bpp, const PaletteEntries* palette) {
  switch (bpp) {
    case 1: {
      // The leftmost pixel is the top bit of its byte: column 10 is bit 5 of row[1].
      const bool set = (row[c / 8] >> (7 - c % 8)) & 1;
      return set ? Rgba{0xFF, 0xFF, 0xFF, 0xFF} : Rgba{0, 0, 0, 0xFF};
    }
    case 4: {
      const std::uint8_t byte = row[c / 2];
      // Two pixels share a byte, the left one in the high half: 0x90 gives entries 9 and 0.
      return palette_color(*palette, c % 2 == 0 ? byte >> 4 : byte & 0x0F);
    }
    case 8:
      return palette_color(*palette, row[c]);
    case 16: {
      const auto rgb = rdp_16bit_to_rgb(static_cast<std::uint16_t>(row[c * 2] | row[c * 2 + 1] << 8));
      return {rgb[0], rgb[1], rgb[2], 0xFF};
    }
    case 24:
      return {row[c * 3 + 2], row[c * 3 + 1], row[c * 3], 0xFF};
    // Only 32 bits reaches this case, because decode_pointer refuses the depths that
    // is_supported_bpp does not list. This is the one depth that carries its own alpha.
    default:
      return {row[c * 4 + 2], row[c * 4 + 1], row[c * 4], row[c * 4 + 3]};
  }
}

// Weights the colour by its alpha, as the software layer blends colour + screen × (255 − alpha) / 256.
Rgba premultiply(Rgba c) {
  if (c.a == 0xFF) return c;
  // Adding 127 rounds to the nearest value: 101 at alpha 128 is (12928 + 127) / 255 = 51, where
  // plain division would give 50.
  auto mul = [&](std::uint8_t v) { return static_cast<std::uint8_t>((v * c.a + 127) / 255); };
  return {mul(c.r), mul(c.g), mul(c.b), c.a};
}

// The list must match the cases of xor_color, whose default would read any other depth as four
// bytes per pixel.
bool is_supported_bpp(std::uint16_t bpp) {
  return bpp == 1 || bpp == 4 || bpp == 8 || bpp == 16 || bpp == 24 || bpp == 32;
}

}  // namespace

PointerResult<DecodedPointer> DecodedPointer::decode_pointer(const PointerInput& in, PointerRenderTarget target,
                                                             const PaletteEntries* palette) {
  // An empty shape succeeds before any other check, so its masks may have any size and its hotspot
  // is dropped.
  if (in.width == 0 || in.height == 0) return DecodedPointer{};
  // A 1-bpp mask expands 32 times into the decoded shape: the mask sizes alone bound nothing useful.
  if (in.width > kMaxPointerSize || in.height > kMaxPointerSize)
    return std::unexpected(PointerError{PointerError::TooLarge{in.width, in.height}});
  if (!is_supported_bpp(in.xor_bpp)) return std::unexpected(PointerError{PointerError::NotSupportedBpp{in.xor_bpp}});

  const std::size_t width = in.width;
  const std::size_t height = in.height;
  // Rows are padded to whole 16-bit units: ten pixels of 24 bits are 240 bits, or 30 bytes, while
  // one 8-bit pixel still takes 2.
  const std::size_t xor_stride = (width * in.xor_bpp + 15) / 16 * 2;
  // The size must match exactly, so trailing bytes are refused as well as missing ones.
  if (in.xor_mask.size() != xor_stride * height)
    return std::unexpected(PointerError{PointerError::InvalidXorMaskSize{xor_stride * height, in.xor_mask.size()}});

  const std::size_t and_stride = (width + 15) / 16 * 2;
  // A missing AND mask is valid and counts as all bits clear.
  const bool has_and = !in.and_mask.empty();
  if (has_and && in.and_mask.size() != and_stride * height)
    return std::unexpected(PointerError{PointerError::InvalidAndMaskSize{and_stride * height, in.and_mask.size()}});

  // xor_color dereferences the palette at these depths, so its absence must be caught before the
  // loop.
  if ((in.xor_bpp == 4 || in.xor_bpp == 8) && palette == nullptr)
    return std::unexpected(PointerError{PointerError::NotSupportedBpp{in.xor_bpp}});

  DecodedPointer out;
  out.width = in.width;
  out.height = in.height;
  out.hotspot_x = in.hotspot_x;
  out.hotspot_y = in.hotspot_y;
  out.bitmap_data.resize(width * height * 4);
  std::uint8_t* dst = out.bitmap_data.data();

  for (std::size_t r = 0; r < height; ++r) {
    // Monochrome masks are stored top-down, colour masks bottom-up.
    const std::size_t src_row = in.xor_bpp == 1 ? r : height - 1 - r;
    const std::uint8_t* xor_row = in.xor_mask.data() + src_row * xor_stride;
    const std::uint8_t* and_row = has_and ? in.and_mask.data() + src_row * and_stride : nullptr;
    for (std::size_t c = 0; c < width; ++c, dst += 4) {
      const Rgba color = xor_color(xor_row, c, in.xor_bpp, palette);
      const bool and_bit = and_row != nullptr && ((and_row[c / 8] >> (7 - c % 8)) & 1);
      // Black and white must be opaque to count, so a 32-bit pixel with a lower alpha takes the
      // last branch even when its AND bit is set.
      const bool black = color.r == 0 && color.g == 0 && color.b == 0 && color.a == 0xFF;
      const bool white = color.r == 0xFF && color.g == 0xFF && color.b == 0xFF && color.a == 0xFF;
      Rgba px;
      if (and_bit && black) {
        px = {0, 0, 0, 0};
      } else if (and_bit && white) {
        if (target == PointerRenderTarget::Software) {
          // This inversion marker cannot clash with an ordinary pixel, because premultiply turns
          // any colour with alpha 0 into all zeros.
          px = {0xFF, 0xFF, 0xFF, 0};
        } else {
          // The host image has no inversion marker, so these pixels alternate between opaque white
          // and black instead.
          px = (r + c) % 2 == 0 ? Rgba{0xFF, 0xFF, 0xFF, 0xFF} : Rgba{0, 0, 0, 0xFF};
        }
      } else {
        // Here the AND bit has no effect. Only the software layer gets weighted colours; the host
        // gets them as stored.
        px = target == PointerRenderTarget::Software ? premultiply(color) : color;
      }
      dst[0] = px.r;
      dst[1] = px.g;
      dst[2] = px.b;
      dst[3] = px.a;
    }
  }
  return out;
}

PointerResult<DecodedPointer> DecodedPointer::decode_color_pointer_attribute(const pdu::ColorPointerAttribute& a,
                                                                             PointerRenderTarget target) {
  // The depth is fixed at 24 bits, so a null palette is never read.
  return decode_pointer({a.xor_mask, a.and_mask, a.width, a.height, 24, a.hot_spot.x, a.hot_spot.y}, target, nullptr);
}

PointerResult<DecodedPointer> DecodedPointer::decode_pointer_attribute_with_palette(const pdu::PointerAttribute& a,
                                                                                    PointerRenderTarget target,
                                                                                    const PaletteEntries* palette) {
  // The masks, size and hotspot sit in the nested colour record, while the depth comes from the
  // outer one.
  const pdu::ColorPointerAttribute& c = a.color_pointer;
  return decode_pointer({c.xor_mask, c.and_mask, c.width, c.height, a.xor_bpp, c.hot_spot.x, c.hot_spot.y}, target,
                        palette);
}

PointerResult<DecodedPointer> DecodedPointer::decode_large_pointer_attribute_with_palette(
    const pdu::LargePointerAttribute& a, PointerRenderTarget target, const PaletteEntries* palette) {
  return decode_pointer({a.xor_mask, a.and_mask, a.width, a.height, a.xor_bpp, a.hot_spot.x, a.hot_spot.y}, target,
                        palette);
}

}  // namespace tessel::graphics
