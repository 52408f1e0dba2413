// The software pointer layer of the desktop image.
#include <algorithm>
#include <cstring>

#include "tessel/session/image.hpp"

namespace tessel::session {

namespace {

std::optional<InclusiveRectangle> unite(std::optional<InclusiveRectangle> a, std::optional<InclusiveRectangle> b) {
  if (a && b) return a->union_with(*b);
  return a ? a : b;
}

// One axis of the pointer clip: the offset into the bitmap, the image position and the extent.
struct AxisClip {
  std::uint16_t source_offset;
  std::uint16_t draw;
  std::uint16_t extent;
};

// Hot spot 5 at position 0 with size 32 in a 64-pixel image skips 5 bitmap pixels and draws 27
// from 0. At position 60 it skips none, draws from 55 and keeps the 9 that fit.
std::optional<AxisClip> clip_axis(std::uint16_t position, std::uint16_t hotspot, std::uint16_t size,
                                  std::uint16_t image_size) {
  const std::uint16_t source_offset = hotspot > position ? hotspot - position : 0;
  const std::uint16_t draw = position > hotspot ? position - hotspot : 0;
  // Both tests keep the unsigned subtractions below from wrapping. A size equal to the offset
  // passes and is caught as extent 0.
  if (size < source_offset || draw >= image_size) return std::nullopt;
  const std::uint16_t extent = std::min<std::uint16_t>(image_size - draw, size - source_offset);
  if (extent == 0) return std::nullopt;
  return AxisClip{source_offset, draw, extent};
}

// Blends the pointer area onto the image: colours are weighted by alpha already, so a pixel
// becomes pointer + image × (255 − alpha) / 256; alpha 0 with white inverts the image pixel.
// Bytes are combined by position, whatever the image's layout.
void copy_cursor_data(std::span<const std::uint8_t> src, std::size_t src_x, std::size_t src_y, std::size_t src_stride,
                      std::span<std::uint8_t> dst, std::size_t dst_stride, std::size_t dst_x, std::size_t dst_y,
                      std::size_t width, std::size_t height, std::size_t image_width, std::size_t image_height) {
  if (dst_x + width > image_width || dst_y + height > image_height) return;
  if (width == 0 || height == 0) return;
  // The last row counts only up to its last used pixel, so a bitmap that ends there is accepted.
  if ((src_y + height - 1) * src_stride + (src_x + width) * 4 > src.size()) return;
  for (std::size_t y = 0; y < height; ++y) {
    const std::uint8_t* s = src.data() + (src_y + y) * src_stride + src_x * 4;
    std::uint8_t* d = dst.data() + (dst_y + y) * dst_stride + dst_x * 4;
    for (std::size_t x = 0; x < width; ++x, s += 4, d += 4) {
      const unsigned a = s[3];
      if (a != 0) {
        // Byte 3 of the image pixel is kept. With alpha 128, a pointer byte of 64 over 100 gives
        // 64 + 100 × 127 / 256 = 113.
        for (int i = 0; i < 3; ++i) d[i] = static_cast<std::uint8_t>(s[i] + (d[i] * (255 - a)) / 256);
      } else if (s[0] == 0xFF && s[1] == 0xFF && s[2] == 0xFF) {
        for (int i = 0; i < 3; ++i) d[i] = static_cast<std::uint8_t>(~d[i]);
        d[3] = 0xFF;
      }
    }
  }
}

}  // namespace

// Reads `pointer_`, so callers check it for null first. It must run after the old pointer is
// lifted off, because erasing relies on the clip and draw position of the last drawing. Outside
// the image only the flag changes.
void DecodedImage::compute_pointer_clip() {
  const auto x = clip_axis(pointer_x_, pointer_->hotspot_x, pointer_->width, width_);
  const auto y = clip_axis(pointer_y_, pointer_->hotspot_y, pointer_->height, height_);
  if (!x || !y) {
    pointer_in_image_ = false;
    return;
  }
  pointer_in_image_ = true;
  pointer_clip_ = InclusiveRectangle{{x->source_offset, y->source_offset,
                                      static_cast<std::uint16_t>(x->source_offset + x->extent - 1),
                                      static_cast<std::uint16_t>(y->source_offset + y->extent - 1)}};
  pointer_draw_x_ = x->draw;
  pointer_draw_y_ = y->draw;
}

InclusiveRectangle DecodedImage::pointer_drawn_area() const {
  return InclusiveRectangle{{pointer_draw_x_, pointer_draw_y_,
                             static_cast<std::uint16_t>(pointer_draw_x_ + (pointer_clip_.right - pointer_clip_.left)),
                             static_cast<std::uint16_t>(pointer_draw_y_ + (pointer_clip_.bottom - pointer_clip_.top))}};
}

// Drawing saves the covered pixels and then blends; erasing copies them back. An empty
// `pointer_saved_` means that nothing is drawn, and no rectangle is returned when there was
// nothing to do.
std::optional<InclusiveRectangle> DecodedImage::apply_pointer_layer(bool draw) {
  if ((draw && !pointer_in_image_) || data_.empty() || !pointer_) return std::nullopt;
  const auto w = static_cast<std::uint16_t>(pointer_clip_.right - pointer_clip_.left + 1);
  const auto h = static_cast<std::uint16_t>(pointer_clip_.bottom - pointer_clip_.top + 1);
  if (w == 0 || h == 0) return std::nullopt;

  const std::size_t row_bytes = std::size_t{w} * 4;
  const bool fits = std::size_t{pointer_draw_x_} + w <= width_ && std::size_t{pointer_draw_y_} + h <= height_;
  const std::size_t origin = (std::size_t{pointer_draw_y_} * width_ + pointer_draw_x_) * 4;
  if (draw) {
    // The save must precede the blend, or the pointer's own colours would be restored later.
    if (pointer_saved_.size() < row_bytes * h) pointer_saved_.resize(row_bytes * h);
    if (fits) {
      for (std::size_t y = 0; y < h; ++y)
        std::memcpy(pointer_saved_.data() + y * row_bytes, data_.data() + origin + y * stride(), row_bytes);
    }
    copy_cursor_data(pointer_->bitmap_data, pointer_clip_.left, pointer_clip_.top, std::size_t{pointer_->width} * 4,
                     data_, stride(), pointer_draw_x_, pointer_draw_y_, w, h, width_, height_);
  } else {
    // Makes a second erase harmless: after a hide, the next update restores nothing, so pixels
    // written in the meantime survive.
    if (pointer_saved_.empty()) return std::nullopt;
    if (fits) {
      for (std::size_t y = 0; y < h; ++y)
        std::memcpy(data_.data() + origin + y * stride(), pointer_saved_.data() + y * row_bytes, row_bytes);
    }
    pointer_saved_.clear();
  }
  return InclusiveRectangle{{pointer_draw_x_, pointer_draw_y_, static_cast<std::uint16_t>(pointer_draw_x_ + w - 1),
                             static_cast<std::uint16_t>(pointer_draw_y_ + h - 1)}};
}

// Inclusive ranges overlap when the smaller end reaches the larger start: columns 8–11 against a
// pointer at 10–13 give 11 >= 10, and the report grows to 8–13. The flag is true only if pixels
// were really restored, and must be handed to `pointer_rendering_end`.
std::pair<InclusiveRectangle, bool> DecodedImage::pointer_rendering_begin(const InclusiveRectangle& rect) {
  const InclusiveRectangle area = pointer_drawn_area();
  const bool overlaps = std::min(area.right, rect.right) >= std::max(area.left, rect.left) &&
                        std::min(area.bottom, rect.bottom) >= std::max(area.top, rect.top);
  if (overlaps && pointer_shown_ && pointer_) {
    if (auto removed = apply_pointer_layer(false)) return {rect.union_with(*removed), true};
  }
  return {rect, false};
}

// Redrawing saves the pixels just written, so they are what a later hide or move brings back.
InclusiveRectangle DecodedImage::pointer_rendering_end(InclusiveRectangle report, bool removed) {
  if (removed) {
    if (auto drawn = apply_pointer_layer(true)) report = report.union_with(*drawn);
  }
  return report;
}

SessionResult<std::optional<InclusiveRectangle>> DecodedImage::update_pointer(
    std::shared_ptr<const graphics::DecodedPointer> pointer) {
  pointer_shown_ = true;
  std::optional<InclusiveRectangle> removed;
  // The old shape goes before the swap, while its clip still matches the saved pixels. A null
  // pointer then ends with just this erase, though `pointer_shown_` stays true.
  if (pointer_) removed = apply_pointer_layer(false);
  pointer_ = std::move(pointer);
  if (!pointer_) return removed;
  compute_pointer_clip();
  return unite(removed, apply_pointer_layer(true));
}

// The position is stored even while hidden, so the next shape appears there. For a shown pointer
// the result bounds both places: an 8 × 8 shape moved from (0, 0) to (4, 4) reports 0–11 on each
// axis.
SessionResult<std::optional<InclusiveRectangle>> DecodedImage::move_pointer(std::uint16_t x, std::uint16_t y) {
  pointer_x_ = x;
  pointer_y_ = y;
  if (!pointer_ || !pointer_shown_) return std::nullopt;
  const auto removed = apply_pointer_layer(false);
  compute_pointer_clip();
  return unite(removed, apply_pointer_layer(true));
}

// The shape and position stay stored; only the flag and the drawn pixels go. A repeated call
// returns no rectangle.
SessionResult<std::optional<InclusiveRectangle>> DecodedImage::hide_pointer() {
  if (!pointer_shown_) return std::nullopt;
  pointer_shown_ = false;
  return apply_pointer_layer(false);
}

}  // namespace tessel::session
