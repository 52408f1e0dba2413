// A session window over the real core, through the test proxy to xrdp's login screen: the pinned
// colours in the view, a click and typed letters that change it, and a disconnect that ends the
// session once without an error. Offscreen the view paints with QPainter; app_session_window_live_gl
// runs the same on an Xvfb display with OpenGL.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTest>
#include <filesystem>
#include <fstream>

#include "app/desktop/session_window.hpp"

namespace orvex::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kWidth = 1024, kHeight = 768;
// The xrdp fixture pins its login screen: the screen 204060, the login window c0a080.
constexpr QRgb kScreen = 0xff204060, kWindow = 0xffc0a080;

std::string line_of(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

bool showsLogin(const QImage& shot) {
  const struct {
    int x, y;
    QRgb rgb;
  } probes[] = {{0, 0, kScreen},     {1023, 767, kScreen}, {336, 400, kScreen}, {337, 400, kWindow},
                {500, 169, kWindow}, {345, 560, kWindow},  {684, 595, kWindow}};
  if (shot.size() != QSize(kWidth, kHeight)) return false;
  for (const auto& p : probes)
    if (shot.pixel(p.x, p.y) != p.rgb) return false;
  return true;
}

int differing(const QImage& a, const QImage& b, QRect area) {
  int n = 0;
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x) n += a.pixel(x, y) != b.pixel(x, y);
  return n;
}

TEST(SessionWindowLive, LoginScreenTakesInputAndDisconnectEndsOnce) {
  const fs::path state = E2E_STATE_DIR;
  if (fs::exists(state / "absent")) GTEST_SKIP() << "peers not available: " << line_of(state / "absent");
  ASSERT_TRUE(fs::exists(state / "proxy" / "port")) << "the test proxy did not start";
  Store::installShared(std::make_unique<Store>(std::make_shared<Defaults>()));

  RDPLaunch launch;
  launch.target = QString::fromStdString(line_of(state / "workplace"));
  launch.user = "orvex";
  launch.width = kWidth;
  launch.height = kHeight;
  launch.gatewayURL = QString("ws://127.0.0.1:%1/").arg(QString::fromStdString(line_of(state / "proxy" / "port")));
  launch.ticket = QString::fromStdString(line_of(state / "ticket"));
  launch.clipboard = false;
  launch.viaGateway = true;
  WorkplaceSettings settings;
  settings.fullscreen = false;
  // A fixed size keeps the view at the login screen's size where the window does not fit the
  // screen (offscreen's is smaller); an automatic one would shrink to fit.
  settings.resolution = QStringLiteral("1024 × 768");

  int ends = 0;
  std::optional<QString> endError = QString("unset");
  auto created = SessionWindowController::create("Live", launch.target, settings, launch, std::nullopt,
                                                 [&](const std::optional<QString>& error) {
                                                   ++ends;
                                                   endError = error;
                                                 });
  ASSERT_TRUE(created) << created.error().message.toStdString();
  SessionWindowController* controller = *created;
  RDPView* view = controller->windows().first()->view;
  ASSERT_EQ(view->size(), QSize(kWidth, kHeight));
  EXPECT_EQ(view->usesOpenGL(), QGuiApplication::platformName() == QLatin1String("xcb"));

  QImage shot;
  EXPECT_TRUE(QTest::qWaitFor([&] { return showsLogin(shot = view->grab().toImage()); }, 20000))
      << "the view never showed xrdp's login screen";

  // Typed letters (evdev scan codes, as X delivers them) land in the focused password field.
  const QImage before = shot;
  const QRect fields(447, 345, 210, 46);
  for (const uint32_t evdev : {44u, 16u}) {  // Z, Q
    for (const QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease}) {
      QKeyEvent key(type, 0, Qt::NoModifier, evdev + 8, 0, 0);
      QApplication::sendEvent(view, &key);
    }
  }
  EXPECT_TRUE(QTest::qWaitFor([&] { return differing(shot = view->grab().toImage(), before, fields) > 20; }, 10000))
      << "typed letters changed nothing in xrdp's login fields";

  // A click on the arrow of the session list opens the list below it. A real click comes through
  // the event loop after what is queued there, among it the first redraw that tells the view the
  // desktop's size; these events are sent straight to the view, and the waits above may have ended
  // without the loop running (grab() draws from the renderer), so let it run first.
  QCoreApplication::processEvents();
  const QPointF arrow(645, 329);
  for (const QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
    QMouseEvent click(type, arrow, view->mapToGlobal(arrow), Qt::LeftButton,
                      type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(view, &click);
  }
  EXPECT_TRUE(QTest::qWaitFor([&] { return (shot = view->grab().toImage()).pixel(550, 420) == 0xffffffffu; }, 10000))
      << "a click on the session list's arrow did not open it";

  controller->disconnect();
  EXPECT_TRUE(QTest::qWaitFor([&] { return ends > 0; }, 5000)) << "the session never ended";
  QTest::qWait(200);
  EXPECT_EQ(ends, 1);
  EXPECT_FALSE(endError.has_value()) << endError.value_or("").toStdString();
}

}  // namespace
}  // namespace orvex::app
