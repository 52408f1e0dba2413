// The client's copy of the remote desktop: one buffer of 32-bit pixels, rows top-down without
// gaps, with a software pointer that can be composited on top of it.
//
// Every operation that changes pixels returns the rectangle it changed (inclusive bounds), so that
// the caller can report exactly that area. An update that does not lie wholly inside the image is
// skipped and reported as the all-zero rectangle. While the pointer is drawn, every write under it
// lifts the pointer off first and draws it again afterwards, so `data` shows the pointer on top
// while the pixels under it are kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "tessel/core/zeroed_bytes.hpp"
#include "tessel/graphics/image_processing.hpp"
#include "tessel/graphics/pointer.hpp"
#include "tessel/graphics/rectangle_processing.hpp"
#include "tessel/pdu/geometry.hpp"
#include "tessel/session/error.hpp"

namespace tessel::graphics {
struct PixelRows;
struct PlanarPicture;
}  // namespace tessel::graphics

namespace tessel::session {

using graphics::PixelFormat;
using pdu::InclusiveRectangle;

// The largest image: the bound the graphics pipeline applies to its surfaces.
inline constexpr std::size_t kMaxImageSide = 32766;
inline constexpr std::size_t kMaxImagePixels = 0x4000000;

// A RemoteFX tile: 64 × 64 pixels, rows of 256 bytes.
inline constexpr std::size_t kTileSize = 64;
inline constexpr std::size_t kTileStride = kTileSize * 4;

class DecodedImage {
 public:
  // A zeroed image. Sizes beyond the bound above, or memory that cannot be had, fail with a
  // `Custom` error of context "allocate graphics framebuffer".
  static SessionResult<DecodedImage> create(PixelFormat format, std::uint16_t width, std::uint16_t height);

  std::span<const std::uint8_t> data() const { return data_; }
  PixelFormat pixel_format() const { return pixel_format_; }
  std::uint16_t width() const { return width_; }
  std::uint16_t height() const { return height_; }
  std::size_t stride() const { return std::size_t{width_} * 4; }

  // Bottom-up bitmaps of `source_width` pixels per row; rows beyond the rectangle's width are cut,
  // narrower rows leave the rest of the destination row as it was.
  SessionResult<InclusiveRectangle> apply_bgr24_bitmap(std::span<const std::uint8_t> source,
                                                       const InclusiveRectangle& destination,
                                                       std::uint16_t source_width);
  SessionResult<InclusiveRectangle> apply_rgb15_bitmap(std::span<const std::uint8_t> source,
                                                       const InclusiveRectangle& destination,
                                                       std::uint16_t source_width);
  SessionResult<InclusiveRectangle> apply_rgb16_bitmap(std::span<const std::uint8_t> source,
                                                       const InclusiveRectangle& destination,
                                                       std::uint16_t source_width);
  SessionResult<InclusiveRectangle> apply_rgb32_bitmap(std::span<const std::uint8_t> source, PixelFormat source_format,
                                                       const InclusiveRectangle& destination,
                                                       std::uint16_t source_width);
  SessionResult<InclusiveRectangle> apply_rgb8_with_palette(std::span<const std::uint8_t> source,
                                                            const InclusiveRectangle& destination,
                                                            const graphics::PaletteEntries& palette,
                                                            std::uint16_t source_width);
  // Three bytes red, green, blue per pixel, in either row order.
  SessionResult<InclusiveRectangle> apply_rgb24(std::span<const std::uint8_t> source,
                                                const InclusiveRectangle& destination, std::uint16_t source_width,
                                                bool bottom_up);
  // A decoded planar bitmap, written straight from its planes; rows as `apply_rgb24`.
  SessionResult<InclusiveRectangle> apply_planar(const graphics::PlanarPicture& picture,
                                                 const InclusiveRectangle& destination, bool bottom_up);
  // Four bytes red, green, blue, alpha per pixel, rows of the rectangle's width.
  SessionResult<InclusiveRectangle> apply_rgba32(std::span<const std::uint8_t> source,
                                                 const InclusiveRectangle& destination, bool bottom_up);
  // Copies the parts of a 64 × 64 tile at `tile_rectangle` that lie inside the clipping region.
  // The result is the region's extents (with the pointer areas), the same for every tile drawn
  // through one region.
  SessionResult<InclusiveRectangle> apply_tile(std::span<const std::uint8_t> tile, PixelFormat tile_format,
                                               const graphics::Region& clip, const InclusiveRectangle& tile_rectangle);

  // The same for many tiles through one region, with what apply_tile does once per tile done once:
  // `begin_tiles` checks the region (false: it lies outside the image, write nothing; each tile
  // then yields an empty rectangle) and takes an overlapping pointer off; `write_tile` copies one
  // tile's clipped parts, using `parts` as scratch, and may run on several threads at once for
  // tiles that do not overlap; `end_tiles` draws the pointer again and yields what apply_tile
  // yields for each tile.
  struct TileBatch {
    InclusiveRectangle report;
    bool pointer_removed = false;
  };
  bool begin_tiles(const graphics::Region& clip, TileBatch& batch);
  SessionResult<void> write_tile(std::span<const std::uint8_t> tile, PixelFormat tile_format,
                                 const graphics::Region& clip, const InclusiveRectangle& tile_rectangle,
                                 graphics::Region& parts);
  InclusiveRectangle end_tiles(const TileBatch& batch);

  // The software pointer.
  SessionResult<std::optional<InclusiveRectangle>> update_pointer(
      std::shared_ptr<const graphics::DecodedPointer> pointer);
  SessionResult<std::optional<InclusiveRectangle>> move_pointer(std::uint16_t x, std::uint16_t y);
  SessionResult<std::optional<InclusiveRectangle>> hide_pointer();
  // Changes the size and clears the image, keeping the pointer and drawing a shown one again.
  // On failure (context "allocate reset graphics framebuffer") the image is left as it was.
  SessionResult<void> reset_preserving_pointer(std::uint16_t width, std::uint16_t height);

  bool pointer_shown() const { return pointer_shown_; }
  bool pointer_in_image() const { return pointer_in_image_; }
  std::uint16_t pointer_x() const { return pointer_x_; }
  std::uint16_t pointer_y() const { return pointer_y_; }

 private:
  DecodedImage() = default;

  bool check_destination(const char* what, const InclusiveRectangle& rect) const;
  // The image rows under `rect`, from its top row down or from its bottom row up.
  graphics::PixelRows rows_of(const InclusiveRectangle& rect, bool bottom_up);
  template <std::size_t SourceBpp, class ConvertRow>
  SessionResult<InclusiveRectangle> apply_bitmap(const char* what, std::span<const std::uint8_t> source,
                                                 const InclusiveRectangle& destination, std::size_t source_width,
                                                 bool bottom_up, ConvertRow convert_row);

  // Removes an overlapping pointer before `rect` is written; yields the rectangle to report so
  // far and whether the pointer was removed.
  std::pair<InclusiveRectangle, bool> pointer_rendering_begin(const InclusiveRectangle& rect);
  // Draws the pointer again after a write that removed it.
  InclusiveRectangle pointer_rendering_end(InclusiveRectangle report, bool removed);
  std::optional<InclusiveRectangle> apply_pointer_layer(bool draw);
  void compute_pointer_clip();
  InclusiveRectangle pointer_drawn_area() const;

  core::ZeroedBytes data_;
  PixelFormat pixel_format_ = PixelFormat::RgbA32;
  std::uint16_t width_ = 0;
  std::uint16_t height_ = 0;

  std::shared_ptr<const graphics::DecodedPointer> pointer_;
  std::uint16_t pointer_x_ = 0;
  std::uint16_t pointer_y_ = 0;
  bool pointer_shown_ = false;
  bool pointer_in_image_ = true;
  // The part of the pointer bitmap inside the image, in the bitmap's coordinates.
  InclusiveRectangle pointer_clip_{};
  std::uint16_t pointer_draw_x_ = 0;
  std::uint16_t pointer_draw_y_ = 0;
  // The image pixels under the drawn pointer, rows of the clip width packed.
  std::vector<std::uint8_t> pointer_saved_;
};

}  // namespace tessel::session
