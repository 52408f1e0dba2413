/*
 * Holds the desktop as one buffer of four bytes per pixel and writes decoded rectangles into it,
 * while a software pointer may be drawn over the same pixels. Bitmap writers check the destination
 * and the source size, call pointer_rendering_begin, convert row by row, and return the area that
 * pointer_rendering_end reports. Tiles follow the same path split in three, so that many tiles can
 * share one pointer step: begin_tiles, write_tile as often as needed, then end_tiles. A
 * destination outside the image is skipped with a default rectangle and no error, whereas a source
 * of the wrong size is an error.
 */
#include "tessel/session/image.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <tuple>

#include "tessel/graphics/color_conversion.hpp"
#include "tessel/graphics/pixel_rows.hpp"
#include "tessel/graphics/rdp6/bitmap_stream/decoder.hpp"
#include "tessel/session/log.hpp"

namespace tessel::session {

using graphics::channel_layout;
using graphics::ChannelLayout;

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const std::shared_ptr<spdlog::logger> log = module_logger("tessel_session::image");
  return log;
}

// Both sides are tested before the product, so the multiplication runs on bounded values and
// cannot wrap. Values equal to a limit pass.
bool within_bound(std::size_t width, std::size_t height) {
  return width <= kMaxImageSide && height <= kMaxImageSide && width * height <= kMaxImagePixels;
}

std::string bound_message(std::size_t width, std::size_t height) {
  return fmt::format("framebuffer of {}x{} pixels exceeds the limit of {} pixels per side and {} pixels", width, height,
                     kMaxImageSide, kMaxImagePixels);
}

// Replaces `data` by `size` zero bytes; on failure it is left as it was. The bytes come as fresh
// zero pages, large ones where the system has them: the first frame overwrites most of them
// anyway, and a fault per small page of a whole desktop costs milliseconds.
bool allocate_zeroed(core::ZeroedBytes& data, std::size_t size) {
  // Failure shows as a size other than the one asked for. The old buffer is released only once the
  // new one exists, so both take up memory for a moment during a reset.
  core::ZeroedBytes fresh = core::ZeroedBytes::try_allocate(size, core::PageSize::Large);
  if (fresh.size() != size) return false;
  data = std::move(fresh);
  return true;
}

// The image's own layout as constants, so that the common case compiles to plain stores.
struct RgbaLayout {
  // Byte offsets within a pixel, under the same names as in ChannelLayout so that `put` accepts
  // either type.
  static constexpr std::uint8_t red = 0, green = 1, blue = 2, alpha = 3;
};

template <class Layout>
void put(std::uint8_t* d, const Layout& l, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
  d[l.red] = r;
  d[l.green] = g;
  d[l.blue] = b;
  d[l.alpha] = a;
}

}  // namespace

// The fields are set after the allocation has succeeded, so a returned image has a size that
// matches its buffer. An image of 1920 x 1080 takes 8,294,400 bytes.
SessionResult<DecodedImage> DecodedImage::create(PixelFormat format, std::uint16_t width, std::uint16_t height) {
  if (!within_bound(width, height))
    return std::unexpected(SessionErrorExt::custom("allocate graphics framebuffer",
                                                   tessel::error::MessageSource{bound_message(width, height)}));
  DecodedImage image;
  if (!allocate_zeroed(image.data_, std::size_t{width} * height * 4))
    return std::unexpected(SessionErrorExt::custom("allocate graphics framebuffer",
                                                   tessel::error::MessageSource{"memory allocation failed"}));
  image.pixel_format_ = format;
  image.width_ = width;
  image.height_ = height;
  return image;
}

// Changes the size and blanks the picture, but keeps the pointer's shape, position and visibility.
// If the bound check or the allocation fails, the old image stays complete, because nothing is
// modified before that point.
SessionResult<void> DecodedImage::reset_preserving_pointer(std::uint16_t width, std::uint16_t height) {
  if (!within_bound(width, height))
    return std::unexpected(SessionErrorExt::custom("allocate reset graphics framebuffer",
                                                   tessel::error::MessageSource{bound_message(width, height)}));
  if (!allocate_zeroed(data_, std::size_t{width} * height * 4))
    return std::unexpected(SessionErrorExt::custom("allocate reset graphics framebuffer",
                                                   tessel::error::MessageSource{"memory allocation failed"}));
  width_ = width;
  height_ = height;
  pointer_draw_x_ = 0;
  pointer_draw_y_ = 0;
  // The saved pixels were taken from the old buffer; putting them back later would paint stale
  // content into the new one.
  pointer_saved_.clear();
  pointer_clip_ = InclusiveRectangle{};
  pointer_in_image_ = true;
  if (pointer_) {
    // The clip depends on the image size, so it is computed after the new width and height are
    // set. A pointer that is not shown gets its clip but is not drawn.
    compute_pointer_clip();
    if (pointer_shown_) apply_pointer_layer(true);
  }
  return {};
}

// Edges are inclusive, so right and bottom must be below the width and height. Writers index the
// buffer without further checks and rely on this test having passed.
bool DecodedImage::check_destination(const char* what, const InclusiveRectangle& rect) const {
  if (rect.left <= rect.right && rect.top <= rect.bottom && rect.right < width_ && rect.bottom < height_) return true;
  // The level is asked first because rect.debug() would otherwise build its text for nothing.
  if (logger()->should_log(spdlog::level::debug))
    logger()->debug("Skipping {} update {} outside image bounds {}x{}", what, rect.debug(), width_, height_);
  return false;
}

// For bottom-up sources this starts at the last row and uses a negative stride, so the consumer
// just steps ahead. In an image 8 pixels wide, the rectangle (1,1,3,2) starts at byte (2 * 8 + 1)
// * 4 = 68. The rectangle must already have passed check_destination.
graphics::PixelRows DecodedImage::rows_of(const InclusiveRectangle& rect, bool bottom_up) {
  const std::size_t top = bottom_up ? rect.bottom : rect.top;
  const auto stride_bytes = static_cast<std::ptrdiff_t>(stride());
  return {data_.data() + (top * width_ + rect.left) * 4, bottom_up ? -stride_bytes : stride_bytes, pixel_format_};
}

// Shared body of the writers that take a byte span. SourceBpp is in bytes, and `convert_row`
// receives the target, the source row, a pixel count and the layout of the image. Source rows must
// be packed without padding, source_width pixels each.
template <std::size_t SourceBpp, class ConvertRow>
SessionResult<InclusiveRectangle> DecodedImage::apply_bitmap(const char* what, std::span<const std::uint8_t> source,
                                                             const InclusiveRectangle& destination,
                                                             std::size_t source_width, bool bottom_up,
                                                             ConvertRow convert_row) {
  if (!check_destination(what, destination)) return InclusiveRectangle{};
  const std::size_t rows = destination.height();
  const std::size_t row_bytes = source_width * SourceBpp;
  // The size must match exactly, which keeps the row reads below inside the source. It is tested
  // before the pointer step, so a refused bitmap leaves the drawn pointer alone.
  if (source.size() != rows * row_bytes)
    return std::unexpected(SessionError("ApplyBitmap", {SessionErrorKind::InvalidBitmapSourceLength{}}));

  auto [report, removed] = pointer_rendering_begin(destination);
  // A source 4 pixels wide on a destination of 2 writes 2 pixels a row, yet still advances by 4 to
  // reach the next source row. A narrower source leaves the columns on the right as they were.
  const std::size_t pixels = std::min<std::size_t>(source_width, destination.width());
  auto write_rows = [&](const auto& layout) {
    for (std::size_t k = 0; k < rows && pixels != 0; ++k) {
      // Row 0 of a bottom-up source belongs on the bottom line, and later rows move upwards.
      const std::size_t y = bottom_up ? destination.bottom - k : destination.top + k;
      std::uint8_t* dst = data_.data() + (y * width_ + destination.left) * 4;
      convert_row(dst, source.data() + k * row_bytes, pixels, layout);
    }
  };
  // The lambda is compiled once per layout type: this branch has fixed offsets, the other looks
  // them up at run time. RgbX32 can share it because its colour bytes sit in the same places.
  if (pixel_format_ == PixelFormat::RgbA32 || pixel_format_ == PixelFormat::RgbX32) {
    write_rows(RgbaLayout{});
  } else {
    write_rows(channel_layout(pixel_format_));
  }
  // Must follow each begin with the values it returned, so that the pointer is handled once for
  // the whole rectangle.
  return pointer_rendering_end(report, removed);
}

SessionResult<InclusiveRectangle> DecodedImage::apply_bgr24_bitmap(std::span<const std::uint8_t> source,
                                                                   const InclusiveRectangle& destination,
                                                                   std::uint16_t source_width) {
  return apply_bitmap<3>("bgr24", source, destination, source_width, true,
                         [this](std::uint8_t* d, const std::uint8_t* s, std::size_t n, const auto&) {
                           graphics::bgr24_to_row(s, n, d, pixel_format_);
                         });
}

// Pixels take two bytes although 15 bits carry colour.
SessionResult<InclusiveRectangle> DecodedImage::apply_rgb15_bitmap(std::span<const std::uint8_t> source,
                                                                   const InclusiveRectangle& destination,
                                                                   std::uint16_t source_width) {
  return apply_bitmap<2>("rgb15", source, destination, source_width, true,
                         [this](std::uint8_t* d, const std::uint8_t* s, std::size_t n, const auto&) {
                           graphics::rgb15_to_row(s, n, d, pixel_format_);
                         });
}

// Has the same source size as the 15-bit form, so the length check cannot tell them apart; the
// caller has to choose the right one.
SessionResult<InclusiveRectangle> DecodedImage::apply_rgb16_bitmap(std::span<const std::uint8_t> source,
                                                                   const InclusiveRectangle& destination,
                                                                   std::uint16_t source_width) {
  return apply_bitmap<2>("rgb16", source, destination, source_width, true,
                         [this](std::uint8_t* d, const std::uint8_t* s, std::size_t n, const auto&) {
                           graphics::rgb16_to_row(s, n, d, pixel_format_);
                         });
}

SessionResult<InclusiveRectangle> DecodedImage::apply_rgb32_bitmap(std::span<const std::uint8_t> source,
                                                                   PixelFormat source_format,
                                                                   const InclusiveRectangle& destination,
                                                                   std::uint16_t source_width) {
  // With equal formats rows are copied as they are, the fourth byte included. Otherwise channels
  // are moved one by one, and a source without alpha becomes opaque.
  if (source_format == pixel_format_) {
    return apply_bitmap<4>(
        "rgb32", source, destination, source_width, true,
        [](std::uint8_t* d, const std::uint8_t* s, std::size_t n, const auto&) { std::memcpy(d, s, n * 4); });
  }
  const ChannelLayout src = channel_layout(source_format);
  return apply_bitmap<4>("rgb32", source, destination, source_width, true,
                         [src](std::uint8_t* d, const std::uint8_t* s, std::size_t n, const auto& l) {
                           for (std::size_t i = 0; i < n; ++i, d += 4, s += 4) {
                             put(d, l, s[src.red], s[src.green], s[src.blue], src.has_alpha ? s[src.alpha] : 0xFF);
                           }
                         });
}

// The palette holds three bytes per entry, red first, so index 5 reads bytes 15 to 17. An index
// may be as high as 255, which requires a full table of 768 bytes.
SessionResult<InclusiveRectangle> DecodedImage::apply_rgb8_with_palette(std::span<const std::uint8_t> source,
                                                                        const InclusiveRectangle& destination,
                                                                        const graphics::PaletteEntries& palette,
                                                                        std::uint16_t source_width) {
  return apply_bitmap<1>("rgb8", source, destination, source_width, true,
                         [&palette](std::uint8_t* d, const std::uint8_t* s, std::size_t n, const auto& l) {
                           for (std::size_t i = 0; i < n; ++i, d += 4) {
                             const std::uint8_t* c = palette.data() + std::size_t{s[i]} * 3;
                             put(d, l, c[0], c[1], c[2], 0xFF);
                           }
                         });
}

// Here the caller chooses the row order; the writers above take bottom-up rows.
SessionResult<InclusiveRectangle> DecodedImage::apply_rgb24(std::span<const std::uint8_t> source,
                                                            const InclusiveRectangle& destination,
                                                            std::uint16_t source_width, bool bottom_up) {
  return apply_bitmap<3>("rgb24", source, destination, source_width, bottom_up,
                         [this](std::uint8_t* d, const std::uint8_t* s, std::size_t n, const auto&) {
                           graphics::rgb24_to_row(s, n, d, pixel_format_);
                         });
}

SessionResult<InclusiveRectangle> DecodedImage::apply_planar(const graphics::PlanarPicture& picture,
                                                             const InclusiveRectangle& destination, bool bottom_up) {
  if (!check_destination("planar", destination)) return InclusiveRectangle{};
  // There is no byte span to measure, so the picture's height stands in for the length check of
  // apply_bitmap and gives the same error.
  if (picture.height != destination.height())
    return std::unexpected(SessionError("ApplyBitmap", {SessionErrorKind::InvalidBitmapSourceLength{}}));
  auto [report, removed] = pointer_rendering_begin(destination);
  graphics::write_planar_rows(picture, rows_of(destination, bottom_up), destination.width());
  return pointer_rendering_end(report, removed);
}

SessionResult<InclusiveRectangle> DecodedImage::apply_rgba32(std::span<const std::uint8_t> source,
                                                             const InclusiveRectangle& destination, bool bottom_up) {
  // Rows are as wide as the rectangle; a malformed rectangle is refused by the bounds check.
  const std::size_t width = destination.left <= destination.right ? destination.width() : 0;
  // The row width comes from the rectangle, so nothing is cropped. Alpha is stored as the source
  // gives it, not forced to opaque.
  return apply_bitmap<4>("rgba32", source, destination, width, bottom_up,
                         [](std::uint8_t* d, const std::uint8_t* s, std::size_t n, const auto& l) {
                           for (std::size_t i = 0; i < n; ++i, d += 4, s += 4) put(d, l, s[0], s[1], s[2], s[3]);
                         });
}

// When this returns true, the caller must finish with end_tiles on the same batch, even after a
// failed tile. On false the batch is untouched and nothing needs to be ended. The check covers the
// clip's extents, so the tiles need none of their own.
bool DecodedImage::begin_tiles(const graphics::Region& clip, TileBatch& batch) {
  if (!check_destination("tile", clip.extents)) return false;
  std::tie(batch.report, batch.pointer_removed) = pointer_rendering_begin(clip.extents);
  return true;
}

// Copies the parts of one tile that lie inside the clip; a tile wholly outside it writes nothing
// and succeeds. `parts` comes from the caller so that one region can serve many tiles. Must run
// between begin_tiles and end_tiles.
SessionResult<void> DecodedImage::write_tile(std::span<const std::uint8_t> tile, PixelFormat tile_format,
                                             const graphics::Region& clip, const InclusiveRectangle& tile_rectangle,
                                             graphics::Region& parts) {
  const bool trace = logger()->should_log(spdlog::level::trace);
  clip.intersect_rectangle(tile_rectangle, parts);
  for (const InclusiveRectangle& r : parts.rectangles) {
    // Moves the part from image to tile coordinates: for a tile at (64, 0), the part (70,10,80,20)
    // becomes (6,10,16,20). A part lies within its tile, so the differences are not negative and
    // fit the casts.
    const InclusiveRectangle src_rect{{static_cast<std::uint16_t>(r.left - tile_rectangle.left),
                                       static_cast<std::uint16_t>(r.top - tile_rectangle.top),
                                       static_cast<std::uint16_t>(r.right - tile_rectangle.left),
                                       static_cast<std::uint16_t>(r.bottom - tile_rectangle.top)}};
    const graphics::ImageRegion src{tile, src_rect, kTileStride, tile_format};
    const graphics::ImageRegionMut dst{data_, r, stride(), pixel_format_};
    if (trace) {
      logger()->trace("Source image region: {}", src_rect.debug());
      logger()->trace("Destination image region: {}", r.debug());
    }
    // Parts copied before the failure remain in the image.
    if (auto copied = src.copy_to(dst); !copied)
      return std::unexpected(SessionErrorExt::custom("copy_to", copied.error()));
  }
  return {};
}

InclusiveRectangle DecodedImage::end_tiles(const TileBatch& batch) {
  return pointer_rendering_end(batch.report, batch.pointer_removed);
}

// Runs a batch of one tile, with its own scratch region. For many tiles under the same clip, the
// three steps called separately handle the pointer just once.
SessionResult<InclusiveRectangle> DecodedImage::apply_tile(std::span<const std::uint8_t> tile, PixelFormat tile_format,
                                                           const graphics::Region& clip,
                                                           const InclusiveRectangle& tile_rectangle) {
  if (logger()->should_log(spdlog::level::trace)) logger()->trace("Tile: {}", tile_rectangle.debug());
  TileBatch batch;
  if (!begin_tiles(clip, batch)) return InclusiveRectangle{};
  graphics::Region parts;
  auto written = write_tile(tile, tile_format, clip, tile_rectangle, parts);
  // Ends the batch before looking at the result, so that a failed copy does not leave the pointer
  // step half done.
  const InclusiveRectangle report = end_tiles(batch);
  if (!written) return std::unexpected(std::move(written).error());
  return report;
}

}  // namespace tessel::session
