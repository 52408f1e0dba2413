// The OpenGL path of the session view, on a real (virtual) X display. Run through with_xvfb.sh.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include "app/desktop/rdp_view.hpp"
#include "app/testing/fake_core.hpp"

namespace orvex::app {
namespace {

TEST(GlView, BlackFirstThenTheRegionOfAWideDesktop) {
  if (QGuiApplication::platformName() != QLatin1String("xcb")) GTEST_SKIP() << "needs the Xvfb display";
  fake::setScript({});
  auto session = std::make_unique<RDPSession>(nullptr);
  RDPLaunch launch;
  launch.width = 3360;
  launch.height = 1080;
  ASSERT_TRUE(session->start(launch));

  RDPView view(nullptr);
  ASSERT_TRUE(view.usesOpenGL());
  view.setSession(session.get());
  view.resize(360, 225);
  view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
  QImage shot = view.grab().toImage();
  EXPECT_EQ(shot.pixel(shot.width() / 2, shot.height() / 2), 0xff000000u);

  // Left of 1920 red; right of it green above 900 and blue below.
  const int w = 3360, h = 1080;
  std::vector<uint32_t> pixels(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      pixels[static_cast<size_t>(y) * w + x] = x < 1920 ? 0x00ff0000 : (y < 900 ? 0x0000ff00 : 0x000000ff);
  fake::frame(pixels, w, h);
  view.region = QRectF(1920, 0, 1440, 900);
  QApplication::processEvents();
  view.redraw();
  QTest::qWait(50);
  shot = view.grab().toImage();
  for (const QPoint p : {QPoint(0, 0), QPoint(shot.width() - 1, shot.height() - 1), QPoint(shot.width() / 2, 2)}) {
    EXPECT_EQ(shot.pixel(p) & 0xffffffu, 0x00ff00u) << p.x() << "," << p.y();
  }
  // Whole desktop: the left part is red.
  view.region.reset();
  view.redraw();
  QTest::qWait(50);
  shot = view.grab().toImage();
  EXPECT_EQ(shot.pixel(2, 2) & 0xffffffu, 0xff0000u);
  session.reset();
  fake::close();
}

}  // namespace
}  // namespace orvex::app
