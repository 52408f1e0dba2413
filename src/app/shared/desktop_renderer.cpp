#include "app/shared/desktop_renderer.hpp"

#include <QPainter>
#include <array>
#include <cstring>

namespace orvex::app {

void DesktopRenderer::update(const uint32_t* pixels, int x, int y, int width, int height, int desktop_width,
                             int desktop_height) {
  if (pixels == nullptr || width <= 0 || height <= 0 || x < 0 || y < 0 || int64_t{x} + width > desktop_width ||
      int64_t{y} + height > desktop_height) {
    return;
  }
  std::lock_guard guard(lock_);
  const QSize size(desktop_width, desktop_height);
  if (texture_.isNull() || textureSize_ != size) {
    textureSize_ = size;
    texture_ = QImage(size, QImage::Format_RGB32);
    if (texture_.isNull()) {
      return;  // out of memory: stay without an image, the next update tries again
    }
    // Outside the first block the new image would otherwise hold whatever the allocator left.
    texture_.fill(Qt::black);
    for (auto& rect : pending_) rect = QRect(QPoint(0, 0), size);
  }
  // bits() of an image whose buffer is still shared with a view detaches (one copy) before writing.
  uchar* bits = texture_.bits();
  const qsizetype stride = texture_.bytesPerLine();
  const size_t row_bytes = static_cast<size_t>(width) * 4;
  for (int row = 0; row < height; ++row) {
    std::memcpy(bits + stride * (y + row) + qsizetype{x} * 4, pixels + static_cast<size_t>(row) * width, row_bytes);
  }
  const QRect changed(x, y, width, height);
  for (auto& rect : pending_) rect |= changed;
}

QSize DesktopRenderer::textureSize() const {
  std::lock_guard guard(lock_);
  return textureSize_;
}

bool DesktopRenderer::hasTexture() const {
  std::lock_guard guard(lock_);
  return !texture_.isNull();
}

int DesktopRenderer::addConsumer() {
  std::lock_guard guard(lock_);
  pending_.push_back(texture_.isNull() ? QRect() : texture_.rect());
  return static_cast<int>(pending_.size()) - 1;
}

void DesktopRenderer::consume(int consumer, const std::function<void(const QImage&, const QRect&)>& use) {
  std::lock_guard guard(lock_);
  QRect changed;
  if (consumer >= 0 && static_cast<size_t>(consumer) < pending_.size()) {
    changed = pending_[consumer];
    pending_[consumer] = QRect();
  }
  use(texture_, changed);
}

std::array<float, 4> DesktopRenderer::sourceFractions(QSize texture, const std::optional<QRectF>& region) {
  if (!region || texture.width() <= 0 || texture.height() <= 0) return {0.F, 0.F, 1.F, 1.F};
  const auto w = static_cast<float>(texture.width());
  const auto h = static_cast<float>(texture.height());
  return {static_cast<float>(region->x()) / w, static_cast<float>(region->y()) / h,
          static_cast<float>(region->width()) / w, static_cast<float>(region->height()) / h};
}

void DesktopRenderer::paint(QPainter& painter, const QRect& target, const std::optional<QRectF>& region) const {
  // Painted under the lock: a copy of the image kept past it would make the next update detach.
  std::lock_guard guard(lock_);
  const QImage& image = texture_;
  if (image.isNull() || target.isEmpty()) return;
  const auto f = sourceFractions(image.size(), region);
  const QRectF source(f[0] * image.width(), f[1] * image.height(), f[2] * image.width(), f[3] * image.height());
  const bool enlarging = target.width() >= source.width() && target.height() >= source.height();
  painter.save();
  painter.setRenderHint(QPainter::SmoothPixmapTransform, !enlarging);
  painter.setCompositionMode(QPainter::CompositionMode_Source);
  painter.drawImage(QRectF(target), image, source);
  painter.restore();
}

}  // namespace orvex::app
