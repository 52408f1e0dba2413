// Bitmap and pointer updates of the fast-path processor; the slow-path forms of these updates come
// here too.
#include <fmt/format.h>

#include "tessel/graphics/rle.hpp"
#include "tessel/session/fast_path.hpp"
#include "tessel/session/log.hpp"

namespace tessel::session::fast_path {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const std::shared_ptr<spdlog::logger> log = module_logger("tessel_session::fast_path");
  return log;
}

// The work buffer of one rectangle never exceeds this, whatever the declared size.
constexpr std::size_t kMaxBitmapWorkBuffer = std::size_t{256} << 20;
// The work buffer is kept from update to update unless a rectangle made it this large.
constexpr std::size_t kRetainedBitmapWorkBuffer = std::size_t{8} << 20;

// Adding 63 and clearing the low six bits gives the next multiple of 64: 8 becomes 64, 64 stays
// 64, 65 becomes 128.
std::size_t round_up_64(std::size_t v) { return (v + 63) & ~std::size_t{63}; }

// The pixel data appears as a byte count, which keeps a trace line short however large the bitmap
// is.
std::string describe(const pdu::BitmapData& b) {
  return fmt::format(
      "BitmapData {{ rectangle: ({}, {}, {}, {}), width: {}, height: {}, bits_per_pixel: {}, compression_flags: {:#x}, "
      "compressed_data_header: {}, bitmap_data: {} bytes }}",
      b.rectangle.left, b.rectangle.top, b.rectangle.right, b.rectangle.bottom, b.width, b.height, b.bits_per_pixel,
      b.compression_flags.bits, b.compressed_data_header ? "Some" : "None", b.bitmap_data.size());
}

}  // namespace

SessionResult<std::vector<UpdateKind>> Processor::process_bitmap_update(DecodedImage& image,
                                                                        const pdu::BitmapUpdateData& bitmap) {
  std::vector<UpdateKind> out;
  TESSEL_TRY(process_bitmap_update(image, bitmap, out));
  return out;
}

// Appends exactly one entry on success, Region or None, after whatever `out` already holds. An
// error returns before anything is appended, though rectangles drawn earlier in the same update
// stay in the image.
SessionResult<void> Processor::process_bitmap_update(DecodedImage& image, const pdu::BitmapUpdateData& bitmap,
                                                     std::vector<UpdateKind>& out) {
  // Swapping with an empty vector gives the memory back, which clear() would not do. The test runs
  // at the start of an update, so an oversized buffer lives on until the next bitmap update.
  if (bitmap_work_.capacity() > kRetainedBitmapWorkBuffer) std::vector<std::uint8_t>().swap(bitmap_work_);
  std::optional<InclusiveRectangle> changed;
  for (const pdu::BitmapData& rect : bitmap.rectangles) {
    const std::optional<InclusiveRectangle> drawn = TESSEL_TRY(draw_bitmap(image, rect, bitmap_work_));
    // A skipped rectangle adds nothing here. Drawn ones grow one bounding box, so (0,0,0,0) and
    // (5,2,5,2) give (0,0,5,2), including the untouched pixels in between.
    if (drawn) changed = changed ? changed->union_with(*drawn) : *drawn;
  }
  if (changed)
    out.push_back(UpdateKind{UpdateKind::Region{*changed}});
  else
    out.push_back(UpdateKind{UpdateKind::None{}});
  return {};
}

// Has three outcomes: the changed area, nullopt for a skipped rectangle, or an error that ends the
// whole update. Each skip also requests a full redraw, because the image now lacks pixels that the
// server has sent. `work` is scratch space and must not overlap the bitmap's data.
SessionResult<std::optional<InclusiveRectangle>> Processor::draw_bitmap(DecodedImage& image,
                                                                        const pdu::BitmapData& bitmap,
                                                                        std::vector<std::uint8_t>& work) {
  if (logger()->should_log(spdlog::level::trace)) logger()->trace("{}", describe(bitmap));
  const InclusiveRectangle& dst = bitmap.rectangle;
  const std::size_t w = image.width();
  const std::size_t h = image.height();
  // Edges are inclusive, so a right edge of 8 on an image 8 pixels wide is already outside. The
  // edge order is tested first so that width() and height() are not asked of an inverted
  // rectangle. Height has to match exactly, while a wider source is cropped on its right side when
  // it is drawn.
  const bool inside = dst.left <= dst.right && dst.top <= dst.bottom && dst.left < w && dst.top < h && dst.right < w &&
                      dst.bottom < h && bitmap.width >= dst.width() && bitmap.height == dst.height();
  if (!inside) {
    logger()->warn("Ignoring bitmap update with an invalid declared destination");
    request_full_redraw();
    return std::nullopt;
  }
  // The source may be wider than the destination (encoders round widths up), but never by more
  // than a 64-pixel tile beyond the desktop; this also bounds the work buffer.
  if (bitmap.width > round_up_64(w) || std::size_t{bitmap.width} * bitmap.height * 4 > kMaxBitmapWorkBuffer) {
    logger()->warn("Ignoring bitmap update with a source width of {} on a desktop {} pixels wide", bitmap.width, w);
    request_full_redraw();
    return std::nullopt;
  }

  SessionResult<InclusiveRectangle> applied = InclusiveRectangle{};
  const std::uint16_t bpp = bitmap.bits_per_pixel;
  if (bitmap.compression_flags.contains(pdu::Compression::BITMAP_COMPRESSION)) {
    work.clear();
    if (bpp == 32) {
      logger()->debug("32 bpp compressed RDP6_BITMAP_STREAM");
      auto picture = bitmap_stream_decoder_.decode_planes(bitmap.bitmap_data, bitmap.width, bitmap.height);
      if (!picture) {
        logger()->warn("Invalid RDP6_BITMAP_STREAM: {}", picture.error().to_string());
        request_full_redraw();
        return std::nullopt;
      }
      // The decoded planes go straight to the image without passing through `work`. The last
      // argument asks for bottom-up rows.
      applied = image.apply_planar(*picture, dst, true);
    } else {
      logger()->debug("Non-32 bpp compressed RLE_BITMAP_STREAM bpp={}", bpp);
      auto layout = graphics::rle::decompress(bitmap.bitmap_data, work, bitmap.width, bitmap.height, bpp);
      if (!layout) {
        logger()->warn("Invalid RLE-compressed bitmap: {}", layout.error().to_string());
        request_full_redraw();
        return std::nullopt;
      }
      // `work` now holds pixels in the layout the decompressor reports, and that layout, not the
      // declared depth, picks the writer.
      switch (*layout) {
        case graphics::rle::RlePixelFormat::Bgr24:
          applied = image.apply_bgr24_bitmap(work, dst, bitmap.width);
          break;
        case graphics::rle::RlePixelFormat::Rgb16:
          applied = image.apply_rgb16_bitmap(work, dst, bitmap.width);
          break;
        case graphics::rle::RlePixelFormat::Rgb15:
          applied = image.apply_rgb15_bitmap(work, dst, bitmap.width);
          break;
        case graphics::rle::RlePixelFormat::Rgb8:
          // Indexes become colours with the palette held at this moment; a later palette change
          // does not recolour pixels already drawn.
          applied = image.apply_rgb8_with_palette(work, dst, palette_.entries(), bitmap.width);
          break;
      }
    }
  } else {
    logger()->trace("Uncompressed raw bitmap");
    // This list lets the switch below treat its default label as 32 bpp; an unlisted depth would
    // otherwise be drawn as four-byte pixels.
    if (bpp != 8 && bpp != 15 && bpp != 16 && bpp != 24 && bpp != 32) {
      logger()->warn("Unsupported uncompressed bitmap depth: {} bpp", bpp);
      request_full_redraw();
      return std::nullopt;
    }
    // Rows are padded to four bytes on the wire.
    const std::size_t row = std::size_t{(bpp + 7u) / 8u} * bitmap.width;
    // Three pixels at 24 bpp take 9 bytes and are padded to 12; 15 bpp counts as 2 bytes a pixel.
    // Rows of 32 bpp are already a multiple of four, so they are not copied.
    const std::size_t padded = (row + 3) & ~std::size_t{3};
    core::Bytes source = bitmap.bitmap_data;
    if (padded != row) {
      work.clear();
      // Only complete rows are copied, and no more than the declared height. A source that is too
      // short thus yields fewer rows, and the image refuses the result by its length.
      const std::size_t rows = std::min<std::size_t>(source.size() / padded, bitmap.height);
      work.reserve(rows * row);
      for (std::size_t i = 0; i < rows; ++i) {
        const auto chunk = source.subspan(i * padded, row);
        work.insert(work.end(), chunk.begin(), chunk.end());
      }
      // Repointed only after the loop, which still reads the padded data. `source` is a view, so
      // `work` must stay unchanged until the image has taken the pixels.
      source = work;
    }
    switch (bpp) {
      case 8:
        applied = image.apply_rgb8_with_palette(source, dst, palette_.entries(), bitmap.width);
        break;
      case 15:
        applied = image.apply_rgb15_bitmap(source, dst, bitmap.width);
        break;
      case 16:
        applied = image.apply_rgb16_bitmap(source, dst, bitmap.width);
        break;
      case 24:
        applied = image.apply_bgr24_bitmap(source, dst, bitmap.width);
        break;
      default:
        applied = image.apply_rgb32_bitmap(source, PixelFormat::BgrX32, dst, bitmap.width);
        break;
    }
  }

  // A wrong source length skips this rectangle alone; other errors from the image are passed up
  // and end the update.
  if (!applied) {
    if (applied.error().kind().is<SessionErrorKind::InvalidBitmapSourceLength>()) {
      logger()->warn("Ignoring bitmap update with an invalid source length");
      request_full_redraw();
      return std::nullopt;
    }
    return std::unexpected(std::move(applied).error());
  }
  return *applied;
}

// In software mode the image takes the shape, and a Region follows if it reports a changed area.
// In host mode the image is not touched and the shape itself goes out. The shape is shared and
// const, so the cache and its receiver can hold the same one.
SessionResult<void> Processor::show_pointer(DecodedImage& image, std::vector<UpdateKind>& out,
                                            std::shared_ptr<const graphics::DecodedPointer> pointer) {
  if (pointer_software_rendering_) {
    const std::optional<InclusiveRectangle> rect = TESSEL_TRY(image.update_pointer(std::move(pointer)));
    if (rect) out.push_back(UpdateKind{UpdateKind::Region{*rect}});
  } else {
    out.push_back(UpdateKind{UpdateKind::PointerBitmap{std::move(pointer)}});
  }
  return {};
}

SessionResult<std::vector<UpdateKind>> Processor::process_pointer_update(DecodedImage& image,
                                                                         const pdu::PointerUpdate& update) {
  std::vector<UpdateKind> out;
  TESSEL_TRY(process_pointer_update(image, update, out));
  return out;
}

SessionResult<void> Processor::process_pointer_update(DecodedImage& image, const pdu::PointerUpdate& update,
                                                      std::vector<UpdateKind>& out) {
  // Returning here leaves the cache and system_pointer_in_use_ as they were.
  if (!enable_server_pointer_) return {};
  const bool sw = pointer_software_rendering_;
  const auto target = sw ? graphics::PointerRenderTarget::Software : graphics::PointerRenderTarget::Host;

  // Hidden and default pointers: the system pointer takes over from the drawn one.
  auto hide_software_pointer = [&]() -> SessionResult<void> {
    // The flag makes hiding a one-time step: a second hidden update in a row still sends its own
    // entry but no longer touches the image.
    if (sw && !system_pointer_in_use_) {
      system_pointer_in_use_ = true;
      const std::optional<InclusiveRectangle> rect = TESSEL_TRY(image.hide_pointer());
      if (rect) out.push_back(UpdateKind{UpdateKind::Region{*rect}});
    }
    return {};
  };
  // Decoded shapes go to the cache under their index, then on screen.
  auto store_and_show = [&](graphics::PointerResult<graphics::DecodedPointer> decoded,
                            std::uint16_t cache_index) -> SessionResult<void> {
    if (!decoded) return fallback_after_pointer_decode_failure(image, out, cache_index, decoded.error());
    auto shape = std::make_shared<const graphics::DecodedPointer>(std::move(*decoded));
    // The cache gets its reference before the last one is moved into show_pointer. If the insert
    // fails, the shape is not shown.
    TESSEL_TRY(pointer_cache_.insert(cache_index, shape));
    return show_pointer(image, out, std::move(shape));
  };

  if (std::holds_alternative<pdu::HiddenPointer>(update)) {
    out.push_back(UpdateKind{UpdateKind::PointerHidden{}});
    TESSEL_TRY(hide_software_pointer());
  } else if (std::holds_alternative<pdu::DefaultPointer>(update)) {
    out.push_back(UpdateKind{UpdateKind::PointerDefault{}});
    TESSEL_TRY(hide_software_pointer());
  } else if (const auto* position = std::get_if<pdu::Point16>(&update)) {
    // A drawn pointer is moved by the image, which reports the area to repaint. In host mode, or
    // while the system pointer is in use, the position is passed on instead.
    if (sw && !system_pointer_in_use_) {
      const std::optional<InclusiveRectangle> rect = TESSEL_TRY(image.move_pointer(position->x, position->y));
      if (rect) out.push_back(UpdateKind{UpdateKind::Region{*rect}});
    } else {
      out.push_back(UpdateKind{UpdateKind::PointerPosition{position->x, position->y}});
    }
  } else if (const auto* color = std::get_if<pdu::ColorPointerAttribute>(&update)) {
    TESSEL_TRY(
        store_and_show(graphics::DecodedPointer::decode_color_pointer_attribute(*color, target), color->cache_index));
  } else if (const auto* pointer = std::get_if<pdu::PointerAttribute>(&update)) {
    TESSEL_TRY(store_and_show(
        graphics::DecodedPointer::decode_pointer_attribute_with_palette(*pointer, target, &palette_.entries()),
        pointer->color_pointer.cache_index));
  } else if (const auto* large = std::get_if<pdu::LargePointerAttribute>(&update)) {
    TESSEL_TRY(store_and_show(
        graphics::DecodedPointer::decode_large_pointer_attribute_with_palette(*large, target, &palette_.entries()),
        large->cache_index));
  } else if (const auto* cached = std::get_if<pdu::CachedPointerAttribute>(&update)) {
    PointerCache::Entry shape = pointer_cache_.get(cached->cache_index);
    // A miss is not an error: nothing is sent and the pointer state stays as it was.
    if (!shape) {
      logger()->warn("Cached pointer not found {}", cached->cache_index);
      return {};
    }
    // Goes out first, so that the system pointer is gone before the cached shape appears.
    out.push_back(UpdateKind{UpdateKind::PointerHidden{}});
    // From here on, in software mode, positions move the drawn pointer and the next hidden or
    // default update removes it.
    system_pointer_in_use_ = false;
    TESSEL_TRY(show_pointer(image, out, std::move(shape)));
  }
  return {};
}

SessionResult<void> Processor::fallback_after_pointer_decode_failure(DecodedImage& image, std::vector<UpdateKind>& out,
                                                                     std::uint16_t cache_index,
                                                                     const graphics::PointerError& error) {
  logger()->warn("Ignoring unsupported pointer update pointer_error={} ({})", error.kind_name(), error.to_string());
  // Forgetting the index turns a later cached update for it into a logged miss, instead of
  // bringing back an older shape stored there.
  pointer_cache_.remove(cache_index);
  if (pointer_software_rendering_ && !system_pointer_in_use_) {
    system_pointer_in_use_ = true;
    const std::optional<InclusiveRectangle> rect = TESSEL_TRY(image.hide_pointer());
    if (rect) out.push_back(UpdateKind{UpdateKind::Region{*rect}});
  }
  // The failure ends in a default pointer and a success result, so one undecodable shape does not
  // stop the processing of updates.
  out.push_back(UpdateKind{UpdateKind::PointerDefault{}});
  return {};
}

}  // namespace tessel::session::fast_path
