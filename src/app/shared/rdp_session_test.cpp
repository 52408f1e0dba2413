/*
 * Tests the session client against a scripted fake core: the tests call the fake to deliver
 * frames, pointers and events through the C callbacks, then run the Qt event loop and look at what
 * reached a recording delegate. Callback results reach the delegate only from the GUI loop, so
 * checks on it come after `processEvents`. The argument, configuration and error-text tests need
 * no running session, because they call static or free functions. The last two tests use the
 * renderer alone, checking which part of the desktop is painted and which rectangle each consumer
 * is told has changed.
 */
#include "app/shared/rdp_session.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>

#include "app/testing/fake_core.hpp"

namespace orvex::app {
namespace {

using ::testing::ElementsAre;

// Always claims to hold a session and counts redraw requests, so a test can tell one merged redraw
// from several.
struct Surface : SessionSurface {
  bool hasSession() const override { return true; }
  void redraw() override { ++redraws; }
  int redraws = 0;
};

// Keeps session ends and pointer shapes in arrival order, so tests can check both their number and
// their sequence. Clipboard errors and subtitles are dropped.
struct Delegate : RDPSessionDelegate {
  void sessionEnded(const std::optional<QString>& error) override { ends.push_back(error); }
  void sessionPointer(const RDPPointer& pointer) override { pointers.push_back(pointer); }
  void sessionClipboardError(const QString&) override {}
  void sessionSubtitle(const QString&) override {}
  // The method is const, so the member is const here, while the list needs mutable pointers.
  // Casting is valid because the fixture's delegate is not itself a const object.
  QList<SessionSurface*> surfaces() const override { return {const_cast<Surface*>(&surface)}; }
  std::vector<std::optional<QString>> ends;
  std::vector<RDPPointer> pointers;
  Surface surface;
};

// The baseline the golden values are built on. Domain, drives, log file and monitors stay unset,
// the clipboard stays on and `viaGateway` stays false, so a test changes only the field it is
// about.
RDPLaunch launch() {
  RDPLaunch l;
  l.target = "wp-7";
  l.user = "ivan";
  l.password = "s3cret";
  l.width = 1280;
  l.height = 800;
  l.scale = 150;
  l.gatewayURL = "wss://broker.example/rdstillway";
  l.ticket = "T1CK3T";
  return l;
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::setScript({});
    fake::clearCalls();
  }
  // The order matters: the session frees its handle first, then the fake closes, which lets the
  // core give back its context, and last the loop drains queued calls while the delegate is still
  // alive.
  void TearDown() override {
    session.reset();
    fake::close();
    QCoreApplication::processEvents();
  }
  // An ASSERT returns only from the function it stands in, so a failed start ends this helper but
  // not the calling test.
  void startSession(const RDPLaunch& l = launch()) {
    session = std::make_unique<RDPSession>(&delegate);
    ASSERT_TRUE(session->start(l).has_value());
  }
  // Declared before the session and therefore destroyed after it, so the session never outlives
  // its delegate.
  Delegate delegate;
  std::unique_ptr<RDPSession> session;
};

TEST(SessionArguments, GoldenVectors) {
  const QStringList base{"wp-7:3389",
                         "-u",
                         "ivan",
                         "--desktop-width",
                         "1280",
                         "--desktop-height",
                         "800",
                         "--scale-desktop",
                         "150",
                         "--rdstillway-url",
                         "wss://broker.example/rdstillway",
                         "--rdstillway-token",
                         "T1CK3T"};
  // Each case edits a fresh launch and names only the arguments expected after the common base. An
  // empty domain must add nothing, just like an unset one.
  struct Case {
    std::function<void(RDPLaunch&)> edit;
    QStringList tail;
  };
  const Case cases[] = {
      {[](RDPLaunch&) {}, {}},
      {[](RDPLaunch& l) { l.domain = ""; }, {}},
      {[](RDPLaunch& l) { l.domain = "CORP"; }, {"-d", "CORP"}},
      {[](RDPLaunch& l) {
         // All optional parts at once fix their order: domain, credssp, clipboard, monitors.
         l.viaGateway = true;
         l.clipboard = false;
         l.monitors = "0,0,1512,982,primary;1512,0,1920,1080";
         l.domain = "CORP";
       },
       {"-d", "CORP", "--no-credssp", "--clipboard-type", "disable", "--monitors",
        "0,0,1512,982,primary;1512,0,1920,1080"}},
  };
  for (const auto& c : cases) {
    RDPLaunch l = launch();
    c.edit(l);
    EXPECT_EQ(RDPSession::arguments(l), base + c.tail);
    // The password must not show up in the argument vector; it is handed to the core separately.
    EXPECT_FALSE(RDPSession::arguments(l).join(' ').contains("s3cret"));
  }
}

TEST(SessionArguments, GoldenJson) {
  RDPLaunch l = launch();
  QJsonObject config = QJsonDocument::fromJson(RDPSession::configuration(l)).object();
  // `QJsonObject` returns its keys sorted, so an exact list works. It also proves that drives and
  // the log file are left out while unset.
  EXPECT_THAT(config.keys(), ElementsAre("args", "clipboard_files", "desktop_updates", "log_filter"));
  EXPECT_EQ(config["log_filter"].toString(), "info,tessel_client=info,orvex_core=info");
  EXPECT_EQ(config["desktop_updates"], true);
  EXPECT_EQ(config["clipboard_files"], true);

  // Set but empty is treated differently for the two fields: empty drives lose their key, while an
  // empty log file keeps it with an empty string.
  l.drives = "";
  l.logFile = "";
  config = QJsonDocument::fromJson(RDPSession::configuration(l)).object();
  EXPECT_FALSE(config.contains("drives"));
  // Comparing the value itself, not its `toString()`, keeps a missing key from passing as an empty
  // string.
  EXPECT_EQ(config["log_file"], "");

  l.drives = "removable;/home/ivan/share";
  l.logFile = "/tmp/orvex.log";
  config = QJsonDocument::fromJson(RDPSession::configuration(l)).object();
  EXPECT_EQ(config["drives"], "removable;/home/ivan/share");
  EXPECT_EQ(config["log_file"], "/tmp/orvex.log");
}

TEST(SessionArguments, PrintedLaunchHidesSecrets) {
  QString text;
  QDebug(&text) << launch();
  EXPECT_TRUE(text.contains("wp-7"));
  EXPECT_FALSE(text.contains("s3cret"));
  EXPECT_FALSE(text.contains("T1CK3T"));
}

TEST_F(SessionTest, StartPassesConfigurationPasswordAndAllCallbacks) {
  startSession();
  const auto started = fake::lastStart();
  ASSERT_TRUE(started);
  // Compares with the static builder, so this checks that the configuration is handed over
  // unchanged; its content is checked by the golden tests.
  EXPECT_EQ(started->config, RDPSession::configuration(launch()).toStdString());
  EXPECT_EQ(started->password, "s3cret");
  EXPECT_NE(started->callbacks.context, nullptr);
  EXPECT_NE(started->callbacks.on_region, nullptr);
  EXPECT_TRUE(session->clipboardEnabled());
}

TEST_F(SessionTest, RefusedStartReportsTheCoreText) {
  // The core may refuse with or without an error text; without one the message falls back to a
  // fixed phrase.
  for (const auto& [error, expected] : std::vector<std::pair<std::optional<std::string>, QString>>{
           {"bad configuration", "Сессия не запустилась: bad configuration"},
           {std::nullopt, "Сессия не запустилась: неизвестная ошибка"}}) {
    fake::setScript([&] {
      fake::Script s;
      s.refuse = true;
      s.error = error;
      return s;
    }());
    session = std::make_unique<RDPSession>(&delegate);
    const auto result = session->start(launch());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, expected);
    EXPECT_FALSE(result.error().status);
    EXPECT_EQ(session->handle(), nullptr);
  }
  // The box given to the core came back through on_closed (the leak checker would see it otherwise).
}

TEST_F(SessionTest, TwoFramesBeforeTheLoopRunsGiveOneRedrawOfTheSecond) {
  startSession();
  // Both frames arrive before the loop runs, so the second finds a redraw already pending and only
  // replaces the pixels. The zero top byte of 0x00445566 reads back as opaque, 0xff445566.
  fake::frame(std::vector<uint32_t>(4 * 2, 0x00112233), 4, 2);
  fake::frame(std::vector<uint32_t>(4 * 2, 0x00445566), 4, 2);
  QCoreApplication::processEvents();
  EXPECT_EQ(delegate.surface.redraws, 1);
  EXPECT_EQ(session->desktopSize(), QSizeF(4, 2));
  session->renderer().consume(-1, [](const QImage& image, const QRect&) { EXPECT_EQ(image.pixel(3, 1), 0xff445566u); });
  // An update after the redraw queues another one; a thousand regions still make one redraw.
  const std::vector<uint32_t> tile(1, 0xff000000);
  // The positions cycle through (0,0), (1,1), (2,0) and (3,1), all inside the 4 x 2 desktop. The
  // loop does not run in between, so the count goes from 1 to 2, not to 1001.
  for (int i = 0; i < 1000; ++i)
    fake::region(tile, static_cast<uint16_t>(i % 4), static_cast<uint16_t>(i % 2), 1, 1, 4, 2);
  QCoreApplication::processEvents();
  EXPECT_EQ(delegate.surface.redraws, 2);
}

TEST_F(SessionTest, RegionsLandInAZeroedTextureAndOutsideOnesOnlyRedraw) {
  startSession();
  // Covers x 1 to 2 and y 1 to 2 of a 4 x 3 desktop, so (1,1) and (2,2) are its opposite corners.
  fake::region(std::vector<uint32_t>(2 * 2, 0xffabcdef), 1, 1, 2, 2, 4, 3);
  // Would reach x 4 and y 3, past the last column and row. The whole region is dropped rather than
  // clipped, so even (3,2), which lies inside the desktop, stays black.
  fake::region(std::vector<uint32_t>(2 * 2, 0xff00ff00), 3, 2, 2, 2, 4, 3);  // outside
  fake::region(std::vector<uint32_t>(), 0, 0, 0, 0, 4, 3);                   // null pixels: nothing
  QCoreApplication::processEvents();
  EXPECT_EQ(delegate.surface.redraws, 1);
  session->renderer().consume(-1, [](const QImage& image, const QRect&) {
    ASSERT_EQ(image.size(), QSize(4, 3));
    EXPECT_EQ(image.pixel(1, 1), 0xffabcdefu);
    EXPECT_EQ(image.pixel(2, 2), 0xffabcdefu);
    EXPECT_EQ(image.pixel(0, 0), 0xff000000u);
    EXPECT_EQ(image.pixel(3, 2), 0xff000000u);
  });

  // Only an outside region: the view redraws, no texture appears.
  session.reset();
  // The first core session is closed before a second one starts, in the same order as in the
  // teardown.
  fake::close();
  delegate.surface.redraws = 0;
  startSession();
  fake::region(std::vector<uint32_t>(4, 0xff00ff00), 3, 2, 2, 2, 4, 3);
  QCoreApplication::processEvents();
  EXPECT_EQ(delegate.surface.redraws, 1);
  EXPECT_FALSE(session->renderer().hasTexture());
}

TEST_F(SessionTest, EventsReachTheDelegateByCode) {
  startSession();
  fake::event(ORVEX_EVENT_CONNECTED, "");
  fake::event(ORVEX_EVENT_LOGON, "");
  // Connected, logon and an unknown code must not end the session, so seven events leave only four
  // ends.
  fake::event(99, "x");
  fake::event(ORVEX_EVENT_SESSION_ENDED, "user initiated disconnect");
  fake::event(ORVEX_EVENT_SESSION_ENDED, "");
  fake::event(ORVEX_EVENT_SESSION_ENDED, "Сервер завершил сеанс");
  fake::event(ORVEX_EVENT_SESSION_FAILED, "connection refused");
  QCoreApplication::processEvents();
  ASSERT_EQ(delegate.ends.size(), 4u);
  EXPECT_EQ(delegate.ends[0], std::nullopt);
  EXPECT_EQ(delegate.ends[1], std::nullopt);
  // A server's own end text is marked with a leading character 1, which tells
  // `describeSessionError` to strip the mark and show the rest as it is. A user disconnect or an
  // empty text gives no error at all.
  EXPECT_EQ(delegate.ends[2], QChar(1) + QString("Сервер завершил сеанс"));
  EXPECT_EQ(describeSessionError(*delegate.ends[2]), "Сервер завершил сеанс");
  EXPECT_EQ(delegate.ends[3], "connection refused");
}

TEST(SessionErrors, DescribeTable) {
  // Matching is case sensitive: "Connection Refused" comes back unchanged. A marked text skips
  // matching, so "refused by 403" is not turned into the gateway message. Texts without a match
  // are returned whole.
  const std::pair<QString, QString> cases[] = {
      {"NTLM: STATUS_LOGON_FAILURE", "Windows не приняла учётные данные рабочего места."},
      {"error 0xc000006d", "Windows не приняла учётные данные рабочего места."},
      {"STATUS_ACCOUNT_LOCKED", "Учётная запись Windows заблокирована."},
      {"0xc0000234", "Учётная запись Windows заблокирована."},
      {"HTTP 403 Forbidden", "Шлюз отклонил подключение."},
      {"Forbidden", "Шлюз отклонил подключение."},
      {"failed to lookup address", "Не удалось найти сервер."},
      {"connection refused", "Рабочее место не отвечает."},
      {"Connection Refused", "Connection Refused"},
      {"operation timed out", "Рабочее место не отвечает."},
      // As the gateway path reports a refusing gateway, a silent one and a refused channel.
      {"[GW connect] custom error, caused by: [rdg out data] unexpected http status 403", "Шлюз отклонил подключение."},
      {"[connection sequence timed out] custom error, caused by: the server did not complete the connection "
       "sequence within 300 ms",
       "Рабочее место не отвечает."},
      {"[GW connect] custom error, caused by: [ChannelCreate] gateway error 0x800759dd (E_PROXY_TS_CONNECTFAILED)",
       "[GW connect] custom error, caused by: [ChannelCreate] gateway error 0x800759dd (E_PROXY_TS_CONNECTFAILED)"},
      {QChar(1) + QString("refused by 403"), "refused by 403"},
      {"", ""},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(describeSessionError(text), expected) << text.toStdString();
}

TEST_F(SessionTest, PointerShapes) {
  startSession();
  // A bitmap without pixels falls back to the system pointer, not to a hidden one.
  fake::pointer(ORVEX_POINTER_BITMAP, {}, 0, 32, 0, 0);
  fake::pointer(ORVEX_POINTER_HIDDEN, {}, 0, 0, 0, 0);
  fake::pointer(ORVEX_POINTER_DEFAULT, {}, 0, 0, 0, 0);
  // Two RGBA pixels side by side: opaque red, then blue at alpha 128. Premultiplying leaves the
  // opaque one unchanged, so it can be compared exactly.
  fake::pointer(ORVEX_POINTER_BITMAP, {255, 0, 0, 255, 0, 0, 255, 128}, 2, 1, 1, 0);
  QCoreApplication::processEvents();
  ASSERT_EQ(delegate.pointers.size(), 4u);
  EXPECT_TRUE(std::holds_alternative<RDPPointer::System>(delegate.pointers[0].shape));
  EXPECT_TRUE(std::holds_alternative<RDPPointer::Hidden>(delegate.pointers[1].shape));
  EXPECT_TRUE(std::holds_alternative<RDPPointer::System>(delegate.pointers[2].shape));
  const auto* bitmap = std::get_if<RDPPointer::Bitmap>(&delegate.pointers[3].shape);
  ASSERT_NE(bitmap, nullptr);
  EXPECT_EQ(bitmap->image.size(), QSize(2, 1));
  EXPECT_EQ(bitmap->hotspot, QPoint(1, 0));
  EXPECT_EQ(bitmap->image.pixelColor(0, 0), QColor(255, 0, 0, 255));
}

TEST_F(SessionTest, MouseMoveTruncatesAndClamps) {
  startSession();
  // Coordinates are sent as 16-bit values: -5 becomes 0 and 70000.7 becomes 65535. Fractions are
  // cut, not rounded, so 12.9 gives 12.
  session->mouseMove(QPointF(-5, 70000.7));
  session->mouseMove(QPointF(12.9, 3.2));
  EXPECT_THAT(fake::calls(), ElementsAre("start", "move 0 65535", "move 12 3"));
}

TEST_F(SessionTest, VolumesDecodeOrGiveNone) {
  startSession();
  // No answer and an empty list are different results: the first gives nullopt, while "[]" gives a
  // list with no volumes.
  EXPECT_FALSE(session->volumes());
  fake::setScript([&] {
    fake::Script s;
    s.volumes = R"([{"name":"USB","path":"/media/usb","shared":true}])";
    return s;
  }());
  EXPECT_EQ(session->volumes(), (QList<RDPSession::Volume>{{"USB", "/media/usb", true}}));
  fake::setScript([&] {
    fake::Script s;
    s.volumes = "[]";
    return s;
  }());
  EXPECT_EQ(session->volumes(), QList<RDPSession::Volume>{});
  fake::setScript([&] {
    fake::Script s;
    // The entry lacks "shared", and one incomplete entry makes the whole result nullopt instead of
    // defaulting to false.
    s.volumes = R"([{"name":"USB","path":"/media/usb"}])";
    return s;
  }());
  EXPECT_FALSE(session->volumes());
}

TEST_F(SessionTest, CallbacksAfterTheSessionIsGoneAreDropped) {
  fake::setScript([&] {
    fake::Script s;
    // Keeps the fake core running after the handle is freed, so callbacks can still arrive with no
    // session behind them.
    s.endOnFree = false;
    return s;
  }());
  startSession();
  // Queued while the session exists but run only after it is gone, so the owner has to be checked
  // when the queued call runs, not when it is posted.
  fake::frame(std::vector<uint32_t>(4, 1), 2, 2);
  session.reset();  // frees the handle; the core still runs until on_closed
  fake::frame(std::vector<uint32_t>(4, 2), 2, 2);
  fake::pointer(ORVEX_POINTER_HIDDEN, {}, 0, 0, 0, 0);
  fake::event(ORVEX_EVENT_SESSION_ENDED, "bye");
  // Without running the loop the zero counts below would prove nothing, since the queued calls
  // would still be waiting.
  QCoreApplication::processEvents();
  fake::close();
  EXPECT_EQ(delegate.surface.redraws, 0);
  EXPECT_TRUE(delegate.ends.empty());
  EXPECT_TRUE(delegate.pointers.empty());
  EXPECT_THAT(fake::calls(), ElementsAre("start", "free"));
}

TEST(DesktopRendererPaint, BlackBeforeThePixelsAndTheRegionOfAWideDesktop) {
  DesktopRenderer renderer;
  QImage target(160, 100, QImage::Format_RGB32);
  target.fill(Qt::black);
  {
    QPainter painter(&target);
    renderer.paint(painter, target.rect(), std::nullopt);
  }
  EXPECT_EQ(target.pixel(80, 50), 0xff000000u);

  // 3360 x 1080: left of 1920 red, right of it green above y 900 and blue below.
  const int w = 3360, h = 1080;
  std::vector<uint32_t> pixels(size_t{w} * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      pixels[static_cast<size_t>(y) * w + x] = x < 1920 ? 0xffff0000 : (y < 900 ? 0xff00ff00 : 0xff0000ff);
  renderer.update(pixels.data(), 0, 0, w, h, w, h);
  // The fractions are x, y, width and height of the region within the desktop: 1920/3360 is about
  // 0.571 and 1440/3360 about 0.429, which add up to 1, and 900/1080 is about 0.833.
  const auto f = DesktopRenderer::sourceFractions(QSize(w, h), QRectF(1920, 0, 1440, 900));
  EXPECT_FLOAT_EQ(f[0], 1920.F / 3360);
  EXPECT_FLOAT_EQ(f[1], 0);
  EXPECT_FLOAT_EQ(f[0] + f[2], 1);
  EXPECT_FLOAT_EQ(f[3], 900.F / 1080);
  // Same size, half and double. The corners must stay pure green, so scaling may not blend in red
  // from column 1919 or blue from row 900.
  for (const QSize size : {QSize(1440, 900), QSize(720, 450), QSize(2880, 1800)}) {
    QImage shown(size, QImage::Format_RGB32);
    shown.fill(Qt::black);
    {
      // The painter must be destroyed before the image is read, hence the inner scope.
      QPainter painter(&shown);
      renderer.paint(painter, shown.rect(), QRectF(1920, 0, 1440, 900));
    }
    for (const QPoint p : {QPoint(0, 0), QPoint(size.width() - 1, size.height() - 1), QPoint(size.width() / 2, 3)})
      EXPECT_EQ(shown.pixel(p), 0xff00ff00u) << size.width() << " " << p.x() << "," << p.y();
  }
}

TEST(DesktopRendererConsumers, EachViewTakesWhatChangedSinceItsLastDraw) {
  DesktopRenderer renderer;
  const int a = renderer.addConsumer();
  std::vector<uint32_t> px(16, 0xff010203);
  renderer.update(px.data(), 0, 0, 4, 4, 8, 8);  // new texture: all of it is new
  // Joins after the first update but has drawn nothing yet, so its first draw gets the full 8 x 8,
  // not just the 2 x 2 changed since.
  const int b = renderer.addConsumer();
  renderer.update(px.data(), 4, 4, 2, 2, 8, 8);
  renderer.consume(a, [](const QImage&, const QRect& changed) { EXPECT_EQ(changed, QRect(0, 0, 8, 8)); });
  renderer.consume(b, [](const QImage&, const QRect& changed) { EXPECT_EQ(changed, QRect(0, 0, 8, 8)); });
  renderer.update(px.data(), 4, 4, 2, 2, 8, 8);
  renderer.update(px.data(), 1, 1, 2, 2, 8, 8);
  // Changes are merged into one bounding rectangle: 2 x 2 at (1,1) and 2 x 2 at (4,4) span 1 to 5
  // both ways, hence 5 x 5. Drawing clears it for this consumer, so the next call gets an empty
  // rectangle.
  renderer.consume(a, [](const QImage&, const QRect& changed) { EXPECT_EQ(changed, QRect(1, 1, 5, 5)); });
  renderer.consume(a, [](const QImage&, const QRect& changed) { EXPECT_TRUE(changed.isEmpty()); });
}

}  // namespace
}  // namespace orvex::app
