// The session's clipboard exchange with the desktop, on a real X display (the CLIPBOARD selection
// and its change signals), driven through the scripted core.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QLocale>
#include <QMimeData>
#include <QProcess>
#include <QTest>

#include "app/shared/rdp_session.hpp"
#include "app/testing/fake_core.hpp"

namespace orvex::app {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Clipboard contents that count every look at them.
class CountingMime : public QMimeData {
 public:
  explicit CountingMime(int* reads) : reads_(reads) {}
  // A mere question about a format counts as a look, so a poll that only checks the type of the
  // contents already shows in the count.
  bool hasFormat(const QString& type) const override {
    ++*reads_;
    return QMimeData::hasFormat(type);
  }

 protected:
  // QMimeData's own getters, such as text() and urls(), fetch their contents through this
  // function, so they need no overrides of their own.
  QVariant retrieveData(const QString& type, QMetaType meta) const override {
    ++*reads_;
    return QMimeData::retrieveData(type, meta);
  }

 private:
  int* reads_;
};

// Records what the session tells its user. An empty string is an entry too, so the tests can tell
// a cleared subtitle from one that was never touched. With no surfaces, the session has nothing to
// draw on.
struct Delegate : RDPSessionDelegate {
  void sessionEnded(const std::optional<QString>&) override {}
  void sessionPointer(const RDPPointer&) override {}
  void sessionClipboardError(const QString& text) override { alerts.push_back(text); }
  void sessionSubtitle(const QString& text) override { subtitles.push_back(text); }
  QList<SessionSurface*> surfaces() const override { return {}; }
  std::vector<QString> subtitles;
  std::vector<QString> alerts;
};

RDPLaunch launch(bool clipboard = true) {
  RDPLaunch l;
  l.target = "wp-1";
  l.user = "ivan";
  l.width = 640;
  l.height = 400;
  l.clipboard = clipboard;
  return l;
}

QClipboard* clipboard() { return QGuiApplication::clipboard(); }

// Each test fills the clipboard or raises core events, then compares the fake core's call log, the
// clipboard and the delegate's lists. The session is not made in SetUp, because some tests need
// contents on the clipboard before it connects.
class XClipboard : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running.
    ASSERT_EQ(QGuiApplication::platformName(), "xcb") << "runs on an X display";
    fake::setScript({});
    fake::clearCalls();
    // The expected subtitles hold sizes such as "2.0 kB", whose decimal point and unit names
    // depend on the locale.
    QLocale::setDefault(QLocale::c());
    // Whatever the clipboard holds at the connection is offered to the core, so leftovers of an
    // earlier test would show up in the call log.
    clipboard()->clear(QClipboard::Clipboard);
  }
  void TearDown() override {
    // The session goes while the fake core is still open, and what is queued by then runs before
    // the next test starts.
    session.reset();
    fake::close();
    QApplication::processEvents();
    QLocale::setDefault(QLocale::system());
  }
  // Also serves tests that connect several times. A failed assertion here leaves only this helper,
  // before the connected event is raised.
  void connect(bool clipboardOn = true) {
    session = std::make_unique<RDPSession>(&delegate);
    ASSERT_TRUE(session->start(launch(clipboardOn)).has_value());
    event(ORVEX_EVENT_CONNECTED, "");
  }
  // Runs the event loop once, so checks may follow the call directly. Being static, it can be
  // called from the lambdas of case tables that capture nothing.
  static void event(int32_t code, const std::string& text) {
    fake::event(code, text);
    QApplication::processEvents();
  }
  // What reached the core's clipboard functions, in order.
  static std::vector<std::string> sent() {
    std::vector<std::string> out;
    for (const std::string& call : fake::calls()) {
      // The prefix takes in both "clipboard" and "clipboard_files" calls and leaves out the rest
      // of the log.
      if (call.starts_with("clipboard")) out.push_back(call);
    }
    return out;
  }
  static void setText(const QString& text, int* reads) {
    auto* data = new CountingMime(reads);
    data->setText(text);
    // The clipboard takes ownership of the data, so each copy needs a new object, even for the
    // same text.
    clipboard()->setMimeData(data, QClipboard::Clipboard);
  }

  // Declared before the session, which holds a pointer to it: members are destroyed in reverse
  // order.
  Delegate delegate;
  std::unique_ptr<RDPSession> session;
};

TEST_F(XClipboard, LocalTextIsReadAndSentOncePerChange) {
  int reads = 0;
  setText("привет", &reads);
  connect();  // what the clipboard holds at the start is offered at once
  EXPECT_THAT(sent(), ElementsAre("clipboard привет"));
  EXPECT_TRUE(session->clipboardPolling());

  // The offer at the connection had to read the contents, so the count starts again here.
  reads = 0;
  for (int i = 0; i < 3; ++i) session->pollLocalClipboard();
  EXPECT_EQ(reads, 0) << "a poll without a change looks at no contents";
  EXPECT_THAT(sent(), ElementsAre("clipboard привет"));

  setText("привет", &reads);  // the same text copied again is a new copy
  session->pollLocalClipboard();
  EXPECT_THAT(sent(), ElementsAre("clipboard привет", "clipboard привет"));

  event(ORVEX_EVENT_CONNECTED, "");  // a reconnection keeps the poll as it is
  // Still the two copies from above: connecting again does not offer the clipboard a second time.
  EXPECT_EQ(sent().size(), 2u);
}

TEST_F(XClipboard, WhatTheSessionWroteIsNeverSentBack) {
  connect();
  fake::clearCalls();
  event(ORVEX_EVENT_CLIPBOARD_TEXT, "из Windows");
  EXPECT_EQ(clipboard()->text(QClipboard::Clipboard), "из Windows");
  event(ORVEX_EVENT_CLIPBOARD_FILES, R"({"files":["/tmp/a"]})");
  // One poll after two remote writes, text and then files: neither may come back as a local copy.
  session->pollLocalClipboard();
  EXPECT_THAT(sent(), IsEmpty());

  // Remote text equal to a fresh local copy of it leaves the clipboard alone, and that copy is not
  // sent either: the remote side has it already.
  int reads = 0;
  setText("одно и то же", &reads);
  // Equal text would not show whether the clipboard was written again; the same object still being
  // there does.
  const QMimeData* local = clipboard()->mimeData(QClipboard::Clipboard);
  event(ORVEX_EVENT_CLIPBOARD_TEXT, "одно и то же");
  EXPECT_EQ(clipboard()->mimeData(QClipboard::Clipboard), local);
  session->pollLocalClipboard();
  EXPECT_THAT(sent(), IsEmpty());
}

TEST_F(XClipboard, ContentsDecideWhatIsSent) {
  connect();
  // An empty `sent` means that the poll must pass nothing to the core.
  const struct {
    const char* name;
    std::function<void(QMimeData*)> fill;
    std::vector<std::string> sent;
  } cases[] = {
      {"text", [](QMimeData* d) { d->setText("a"); }, {"clipboard a"}},
      {"files win over their names as text",
       [](QMimeData* d) {
         // The web link between the two files is dropped, and the files keep their order. Paths go
         // out decoded, with the space and the Cyrillic letter as they are.
         d->setUrls({QUrl::fromLocalFile("/tmp/a b"), QUrl("https://example.org/x"), QUrl::fromLocalFile("/tmp/д")});
         d->setText("/tmp/a b\n/tmp/д");
       },
       {R"(clipboard_files ["/tmp/a b","/tmp/д"])"}},
      {"links that are no files go as text",
       [](QMimeData* d) {
         d->setUrls({QUrl("https://example.org/x")});
         d->setText("https://example.org/x");
       },
       {"clipboard https://example.org/x"}},
      {"rich text without a plain form", [](QMimeData* d) { d->setHtml("<b>x</b>"); }, {}},
      {"image", [](QMimeData* d) { d->setImageData(QImage(2, 2, QImage::Format_RGB32)); }, {}},
      {"empty text", [](QMimeData* d) { d->setText(""); }, {}},
  };
  for (const auto& c : cases) {
    fake::clearCalls();
    auto* data = new QMimeData;
    c.fill(data);
    clipboard()->setMimeData(data, QClipboard::Clipboard);
    session->pollLocalClipboard();
    EXPECT_EQ(sent(), c.sent) << c.name;
  }
}

// Another program takes the clipboard: the change arrives from the X server and the timer sends it.
TEST_F(XClipboard, AnotherProgramsCopyReachesTheCore) {
  connect();
  // An empty `target` leaves xclip at its default, plain text. In the second case the %20 of the
  // URL must reach the core as a space, and the line end must not become part of the path.
  const struct {
    QStringList target;
    QByteArray input;
    std::string sent;
  } cases[] = {
      {{}, "из xclip", "clipboard из xclip"},
      {{"-t", "text/uri-list"}, "file:///tmp/x%20y\r\n", R"(clipboard_files ["/tmp/x y"])"},
  };
  for (const auto& c : cases) {
    fake::clearCalls();
    QProcess xclip;
    // xclip serves the selection from a child of its own until another owner takes it.
    xclip.start("xclip", QStringList{"-selection", "clipboard", "-i"} + c.target);
    ASSERT_TRUE(xclip.waitForStarted(10000));
    xclip.write(c.input);
    // xclip reads its input to the end before it takes the selection; with the channel open the
    // wait below would run out.
    xclip.closeWriteChannel();
    ASSERT_TRUE(xclip.waitForFinished(10000));
    // Keeps the event loop running while it waits, which both the X server's signal and the timer
    // need.
    QTRY_VERIFY_WITH_TIMEOUT(!sent().empty(), 10000);
    // One more poll after the timer's: the copy must still be in the log just once.
    session->pollLocalClipboard();
    EXPECT_THAT(sent(), ElementsAre(c.sent));
  }
  clipboard()->setText("конец", QClipboard::Clipboard);  // xclip's child leaves with the selection
}

TEST_F(XClipboard, RemoteFilesArePastableInFileManagers) {
  connect();
  event(ORVEX_EVENT_CLIPBOARD_FILES, R"({"files":["/tmp/a b","/tmp/д"]})");
  const QMimeData* data = clipboard()->mimeData(QClipboard::Clipboard);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->urls(), (QList<QUrl>{QUrl::fromLocalFile("/tmp/a b"), QUrl::fromLocalFile("/tmp/д")}));
  // The word "copy", then one percent-encoded URL per line with no line end after the last; д is
  // the UTF-8 bytes D0 B4.
  EXPECT_EQ(data->data("x-special/gnome-copied-files"), "copy\nfile:///tmp/a%20b\nfile:///tmp/%D0%B4");
  EXPECT_THAT(delegate.subtitles, ElementsAre(""));

  // Anything else leaves the clipboard and the subtitles as they are.
  for (const char* text :
       {R"({"files":[]})", "не JSON", R"({"files":"/tmp/a"})", R"(["/tmp/a"])", R"({"files":["/tmp/a",1]})"}) {
    // A list with one entry that is not a string is refused whole, its good path included.
    event(ORVEX_EVENT_CLIPBOARD_FILES, text);
    EXPECT_EQ(clipboard()->mimeData(QClipboard::Clipboard), data) << text;
  }
  EXPECT_EQ(delegate.subtitles.size(), 1u);
}

TEST_F(XClipboard, ProgressSubtitlesAndErrors) {
  connect();
  // The percentage is cut, not rounded: 9.0 of 9.2 EB is 97.8 and shows as 97. Multiplying that
  // `done` by 100 would overflow 64 bits. A total of 0 counts as 1, so 1 of 0 gives 100%, and
  // numbers sent as strings count as 0. An error clears the subtitle and raises an alert.
  const struct {
    const char* json;
    std::vector<QString> subtitles;
    std::vector<QString> alerts;
  } cases[] = {
      {R"({"done":512,"total":2048,"name":"N"})", {"Копирую файлы из Windows: 25% из 2.0 kB · N"}, {}},
      {R"({"done":1,"total":0,"name":""})", {"Копирую файлы из Windows: 100% из 1 bytes"}, {}},
      {R"({"done":"512","total":"x"})", {"Копирую файлы из Windows: 0% из 1 bytes"}, {}},
      {R"({"done":9000000000000000000,"total":9200000000000000000,"name":"big.iso"})",
       {"Копирую файлы из Windows: 97% из 9.2 EB · big.iso"},
       {}},
      {R"({"error":"Windows не отдала файл: его удалили или он занят."})",
       {""},
       {"Windows не отдала файл: его удалили или он занят."}},
      {"[]", {}, {}},
      {"не JSON", {}, {}},
  };
  for (const auto& c : cases) {
    delegate.subtitles.clear();
    delegate.alerts.clear();
    event(ORVEX_EVENT_CLIPBOARD_PROGRESS, c.json);
    EXPECT_EQ(delegate.subtitles, c.subtitles) << c.json;
    EXPECT_EQ(delegate.alerts, c.alerts) << c.json;
  }
}

TEST_F(XClipboard, TurnedOffNoPollAndNoRemoteWritesButProgressShows) {
  int reads = 0;
  setText("локально", &reads);
  const QMimeData* local = clipboard()->mimeData(QClipboard::Clipboard);
  connect(false);
  EXPECT_FALSE(session->clipboardPolling());
  event(ORVEX_EVENT_CLIPBOARD_TEXT, "удалённо");
  event(ORVEX_EVENT_CLIPBOARD_FILES, R"({"files":["/tmp/a"]})");
  EXPECT_EQ(clipboard()->mimeData(QClipboard::Clipboard), local);
  // The text copied before the connection was not offered either.
  EXPECT_THAT(sent(), IsEmpty());
  // Without a name the subtitle ends at the size, and 1000 bytes make 1.0 kB.
  event(ORVEX_EVENT_CLIPBOARD_PROGRESS, R"({"done":0,"total":1000})");
  EXPECT_THAT(delegate.subtitles, ElementsAre("Копирую файлы из Windows: 0% из 1.0 kB"));
}

TEST_F(XClipboard, PollStopsWhenTheSessionEnds) {
  const struct {
    const char* name;
    std::function<void(RDPSession&)> end;
  } cases[] = {
      {"ended", [](RDPSession&) { event(ORVEX_EVENT_SESSION_ENDED, "user initiated disconnect"); }},
      {"failed", [](RDPSession&) { event(ORVEX_EVENT_SESSION_FAILED, "connection refused"); }},
      {"disconnect", [](RDPSession& s) { s.disconnect(); }},
  };
  for (const auto& c : cases) {
    // Set before the connection. The test raises no end event in the "disconnect" case, so there
    // the poll must have stopped by the time disconnect() returns.
    fake::setScript([] {
      fake::Script s;
      s.endOnDisconnect = false;
      return s;
    }());
    connect();
    // Without a running poll the check after the end would prove nothing.
    ASSERT_TRUE(session->clipboardPolling()) << c.name;
    c.end(*session);
    EXPECT_FALSE(session->clipboardPolling()) << c.name;
    // The same order as in TearDown, needed here because the next case connects anew.
    session.reset();
    fake::close();
    QApplication::processEvents();
  }
}

}  // namespace
}  // namespace orvex::app
