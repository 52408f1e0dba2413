// The remote desktop of one session as one image, written from the core's threads and drawn by
// the session views on the GUI thread.
//
// The image is RGB32 (words 0x??RRGGBB, the core's pixel layout); its fourth byte is never looked
// at. Each view registers as a consumer and takes the part that changed since its last draw, so a
// GL view uploads only the changed rectangle.
#pragma once

#include <QImage>
#include <QRect>
#include <QRectF>
#include <QSize>
#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

class QPainter;

namespace orvex::app {

class DesktopRenderer {
 public:
  DesktopRenderer() = default;
  DesktopRenderer(const DesktopRenderer&) = delete;
  DesktopRenderer& operator=(const DesktopRenderer&) = delete;

  // Copies a width x height block of pixels (rows of `width` words) to (x, y) of a desktop of
  // desktop_width x desktop_height, replacing the image first when that size changed (a new image
  // starts black). Blocks that do not fit are ignored. Any thread.
  void update(const uint32_t* pixels, int x, int y, int width, int height, int desktop_width, int desktop_height);

  QSize textureSize() const;
  bool hasTexture() const;

  // Each view is a consumer: `consume` hands it, under the lock, the image and the bounding
  // rectangle changed since its last call (the whole image after a resize), then forgets that
  // rectangle. The image must not be kept: holding it would make the next update copy it.
  int addConsumer();
  void consume(int consumer, const std::function<void(const QImage&, const QRect&)>& use);

  // Draws the image, or its `region` (desktop pixels), stretched over `target` of `painter`:
  // nearest neighbour when enlarging, linear when shrinking. Nothing without an image.
  void paint(QPainter& painter, const QRect& target, const std::optional<QRectF>& region) const;

  // The part of the image shown, as fractions (x, y, width, height) of the image size.
  static std::array<float, 4> sourceFractions(QSize texture, const std::optional<QRectF>& region);

 private:
  mutable std::mutex lock_;
  QImage texture_;
  QSize textureSize_{0, 0};
  std::vector<QRect> pending_;
};

}  // namespace orvex::app
