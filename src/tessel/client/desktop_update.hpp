// Packing a rectangle of the desktop image into the pixels a host receives.
//
// The session's image holds four bytes a pixel, red, green, blue, alpha. A packed pixel is the
// u32 0x00RRGGBB: in memory blue, green, red and a zero byte (32-bit BGRA whose alpha is always
// 0). Rows are packed top to bottom, each straight after the previous one. The conversion is a
// byte shuffle done with the widest vector unit the processor offers; the scalar form is the
// reference it is tested against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tessel/client/output_channel.hpp"
#include "tessel/pdu/geometry.hpp"
#include "tessel/session/error.hpp"
#include "tessel/session/image.hpp"

namespace tessel::client {

struct PackedDesktopUpdate {
  PixelBuffer pixels;
  std::uint16_t left = 0, top = 0, right = 0, bottom = 0;  // inclusive
  std::uint16_t width = 0, height = 0;                     // the framebuffer size the caller gave
};

// Packs `rectangle` (inclusive) of `image`, whose rows are `width` pixels apart. Errors (General):
// "invalid desktop update horizontal bounds" (right < left, or a width that does not fit 16 bits),
// "invalid desktop update vertical bounds", "desktop update exceeds framebuffer bounds" (right >=
// width or bottom >= height), "allocate desktop update buffer", "desktop update source row is out
// of bounds" (a row past the end of the image's pixels), "packed desktop update is inconsistent".
session::SessionResult<PackedDesktopUpdate> pack_desktop_update(const session::DecodedImage& image, std::uint16_t width,
                                                                std::uint16_t height,
                                                                const pdu::InclusiveRectangle& rectangle);

// The same into `pixels`, whose storage is reused when it is large enough (a frame buffer the host
// did not take). On an error `pixels` is left empty. Same errors.
session::SessionResult<void> pack_desktop_update_into(const session::DecodedImage& image, std::uint16_t width,
                                                      std::uint16_t height, const pdu::InclusiveRectangle& rectangle,
                                                      PixelBuffer& pixels);

// Repacks `rectangles` of `image` into `frame`, a whole frame of `width` × `height` packed pixels
// that already holds the picture everywhere else (a frame the host did not take). Errors: those of
// `pack_desktop_update` for each rectangle, and "packed desktop update is inconsistent" when
// `frame` is not a whole frame; on an error `frame` is left empty.
session::SessionResult<void> repack_desktop_rectangles(const session::DecodedImage& image, std::uint16_t width,
                                                       std::uint16_t height,
                                                       std::span<const pdu::InclusiveRectangle> rectangles,
                                                       PixelBuffer& frame);

// Converts `count` pixels; the vector and scalar forms give the same result.
void pack_pixels(const std::uint8_t* source, std::uint32_t* destination, std::size_t count);
void pack_pixels_scalar(const std::uint8_t* source, std::uint32_t* destination, std::size_t count);

}  // namespace tessel::client
