#include "app/desktop/session_window.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QKeyEvent>
#include <QLocale>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QToolButton>
#include <cstdio>
#include <functional>

#include "app/desktop/key_table.hpp"
#include "app/desktop/lock_keys.hpp"
#include "app/desktop/session_menus.hpp"
#include "app/testing/fake_core.hpp"

namespace orvex::app {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The default fits a window with its bars on the offscreen platform's screen.
RDPLaunch launch(int width = 640, int height = 400) {
  RDPLaunch l;
  l.target = "wp-1";
  l.user = "ivan";
  l.password = "pw";
  l.width = width;
  l.height = height;
  l.gatewayURL = "wss://gw";
  l.ticket = "t";
  return l;
}

WorkplaceSettings windowed() {
  WorkplaceSettings s;
  s.fullscreen = false;
  return s;
}

class Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::setScript({});
    fake::clearCalls();
    Store::installShared(std::make_unique<Store>(std::make_shared<Defaults>()));
  }
  void TearDown() override {
    LockKeys::installReader({});
    for (SessionWindowController* c : QList(SessionWindowController::open())) delete c;
    fake::close();
    QApplication::processEvents();
  }
  static std::vector<std::string> callsAfterStart() {
    auto calls = fake::calls();
    std::erase(calls, "start");
    return calls;
  }
};

// A session whose desktop is width x height, shown by a bare view.
struct ViewRig {
  explicit ViewRig(int width, int height, QSize viewSize) : session(nullptr) {
    EXPECT_TRUE(session.start(launch(width, height)));
    fake::frame(std::vector<uint32_t>(static_cast<size_t>(width) * height), width, height);
    QApplication::processEvents();
    view.setSession(&session);
    view.resize(viewSize);
    fake::clearCalls();
  }
  void mouse(QEvent::Type type, QPointF at, Qt::MouseButton button, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QMouseEvent e(type, at, view.mapToGlobal(at), button, button, mods);
    QApplication::sendEvent(&view, &e);
  }
  // `qtKey` is the key Qt reports; Qt flips the flag of a modifier key in the state of its own event.
  void key(QEvent::Type type, uint32_t evdev, Qt::KeyboardModifiers mods = Qt::NoModifier, bool repeat = false,
           int qtKey = 0) {
    QKeyEvent e(type, qtKey, mods, evdev + 8, 0, 0, QString(), repeat);
    QApplication::sendEvent(&view, &e);
  }
  void wheel(QPoint pixels, QPoint angle, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QWheelEvent e(QPointF(5, 5), view.mapToGlobal(QPointF(5, 5)), pixels, angle, Qt::NoButton, mods, Qt::NoScrollPhase,
                  false);
    QApplication::sendEvent(&view, &e);
  }
  // One input event at (5, 5); a click is a press of the left button.
  enum class Event { KeyPress, KeyRelease, Click, Release, Move, Wheel };
  struct Input {
    Event event;
    Qt::KeyboardModifiers mods;
    uint32_t evdev = 0;
    int qtKey = 0;  // the key Qt reports, when it flips a flag
  };
  void send(const Input& in) {
    switch (in.event) {
      case Event::KeyPress:
      case Event::KeyRelease:
        key(in.event == Event::KeyPress ? QEvent::KeyPress : QEvent::KeyRelease, in.evdev, in.mods, false, in.qtKey);
        break;
      case Event::Click:
        mouse(QEvent::MouseButtonPress, QPointF(5, 5), Qt::LeftButton, in.mods);
        break;
      case Event::Release:
        mouse(QEvent::MouseButtonRelease, QPointF(5, 5), Qt::LeftButton, in.mods);
        break;
      case Event::Move:
        mouse(QEvent::MouseMove, QPointF(5, 5), Qt::NoButton, in.mods);
        break;
      case Event::Wheel:
        wheel(QPoint(), QPoint(0, 120), in.mods);
        break;
    }
  }
  // Presses modifier keys with the states real X11 events carry: the flags of the keys held before
  // the press, with the key's own flag flipped by Qt (so the second key of a pair clears it).
  void pressModifiers(const std::vector<uint32_t>& evdevs) {
    Qt::KeyboardModifiers held;
    for (uint32_t evdev : evdevs) {
      key(QEvent::KeyPress, evdev, held ^ flagOf(evdev));
      held |= flagOf(evdev);
    }
  }
  static Qt::KeyboardModifiers flagOf(uint32_t evdev) {
    switch (evdev) {
      case 42:
      case 54:
        return Qt::ShiftModifier;
      case 29:
      case 97:
        return Qt::ControlModifier;
      case 56:
        return Qt::AltModifier;
      case 100:
        return Qt::GroupSwitchModifier;
      case 125:
      case 126:
        return Qt::MetaModifier;
      default:
        return Qt::NoModifier;
    }
  }
  RDPSession session;
  RDPView view{nullptr, RDPView::Backend::Raster};
};

TEST_F(Desktop, ViewMapsCornersAndRegions) {
  ViewRig rig(2000, 1200, QSize(1000, 600));
  rig.mouse(QEvent::MouseButtonPress, QPointF(0, 0), Qt::LeftButton);
  rig.mouse(QEvent::MouseButtonRelease, QPointF(999.5, 599.9), Qt::LeftButton);
  rig.mouse(QEvent::MouseMove, QPointF(1500, -40), Qt::NoButton);  // a drag outside pins to the edge
  rig.view.region = QRectF(1920, 0, 1440, 900);
  EXPECT_EQ(rig.view.desktopPoint(QPointF(500, 300)), QPointF(2640, 450));
  EXPECT_THAT(fake::calls(), ElementsAre("move 0 0", "button 0 down", "move 1998 1198", "button 0 up", "move 1998 0"));
}

TEST_F(Desktop, ViewButtons) {
  ViewRig rig(200, 100, QSize(200, 100));
  const std::pair<Qt::MouseButton, std::string> cases[] = {{Qt::RightButton, "button 1 down"},
                                                           {Qt::MiddleButton, "button 2 down"},
                                                           {Qt::BackButton, "button 3 down"},
                                                           {Qt::ForwardButton, "button 4 down"},
                                                           {Qt::ExtraButton4, "button 2 down"}};
  for (const auto& [button, expected] : cases) {
    fake::clearCalls();
    rig.mouse(QEvent::MouseButtonPress, QPointF(10, 10), button);
    EXPECT_THAT(fake::calls(), ElementsAre("move 10 10", expected));
  }
}

TEST_F(Desktop, ViewWheel) {
  ViewRig rig(200, 100, QSize(200, 100));
  rig.wheel(QPoint(), QPoint(0, 120));        // one notch
  rig.wheel(QPoint(), QPoint(120, 0));        // horizontal: inverted for the session
  rig.wheel(QPoint(0, -3), QPoint(0, -360));  // precise: pixels x 4
  rig.wheel(QPoint(), QPoint(0, 30000 * 4));  // beyond 16 bits: clamped
  auto calls = fake::calls();
  std::erase_if(calls, [](const std::string& c) { return c.starts_with("move"); });
  EXPECT_THAT(calls, ElementsAre("wheel v 120", "wheel h -120", "wheel v -12", "wheel v 32767"));
}

TEST_F(Desktop, ViewKeys) {
  ViewRig rig(200, 100, QSize(200, 100));
  int toggles = 0;
  rig.view.onToggleFullScreen = [&] { ++toggles; };
  rig.key(QEvent::KeyPress, 30);                          // A
  rig.key(QEvent::KeyRelease, 30, Qt::NoModifier, true);  // auto-repeat release: skipped
  rig.key(QEvent::KeyPress, 30, Qt::NoModifier, true);    // repeat press: sent
  rig.key(QEvent::KeyRelease, 30);
  rig.key(QEvent::KeyPress, 42);  // left shift
  rig.key(QEvent::KeyPress, 54);  // right shift
  rig.key(QEvent::KeyRelease, 42);
  EXPECT_EQ(rig.view.pressedModifiers(), std::set<uint16_t>{60});
  rig.key(QEvent::KeyPress, 15, Qt::ShiftModifier);                       // Tab with right shift held
  rig.key(QEvent::KeyPress, 56, Qt::ShiftModifier | Qt::AltModifier);     // Alt
  rig.key(QEvent::KeyPress, 33, Qt::ControlModifier | Qt::MetaModifier);  // Ctrl+Super+F
  rig.key(QEvent::KeyRelease, 33, Qt::ControlModifier | Qt::MetaModifier);
  for (uint32_t enter : {28u, 96u}) {  // Ctrl+Alt+Enter, either Enter key
    rig.key(QEvent::KeyPress, enter, Qt::ControlModifier | Qt::AltModifier);
    rig.key(QEvent::KeyRelease, enter, Qt::ControlModifier | Qt::AltModifier);
  }
  // Super+C goes to the session, the Super flag pressing left Super first.
  rig.key(QEvent::KeyPress, 46, Qt::ShiftModifier | Qt::AltModifier | Qt::MetaModifier);
  rig.key(QEvent::KeyPress, 119);  // Pause: no code
  EXPECT_EQ(toggles, 3);
  EXPECT_THAT(fake::calls(), ElementsAre("key 0 down", "key 0 down", "key 0 up", "key 56 down", "key 60 down",
                                         "key 56 up", "key 48 down", "key 58 down", "key 55 down", "key 8 down"));
}

// A shortcut that the window manager takes can leave the view without the releases of its
// modifiers; the next pointer event's own modifier state releases them before the event goes out.
TEST_F(Desktop, ViewModifiersFollowTheEvent) {
  ViewRig rig(200, 100, QSize(200, 100));
  using Pointer = ViewRig::Event;
  const Qt::KeyboardModifiers none = Qt::NoModifier;
  struct Case {
    const char* name;
    std::vector<uint32_t> pressed;  // evdev codes whose releases never arrive
    Pointer pointer;
    Qt::KeyboardModifiers mods;
    std::vector<std::string> calls;
    std::set<uint16_t> stillHeld;
  };
  const Case cases[] = {
      {"press", {29, 56}, Pointer::Click, none, {"key 58 up", "key 59 up", "move 5 5", "button 0 down"}, {}},
      {"release", {29, 56}, Pointer::Release, none, {"key 58 up", "key 59 up", "move 5 5", "button 0 up"}, {}},
      {"move", {29, 56}, Pointer::Move, none, {"key 58 up", "key 59 up", "move 5 5"}, {}},
      {"wheel", {29, 56}, Pointer::Wheel, none, {"key 58 up", "key 59 up", "move 5 5", "wheel v 120"}, {}},
      {"still held",
       {29, 56},
       Pointer::Click,
       Qt::ControlModifier | Qt::AltModifier,
       {"move 5 5", "button 0 down"},
       {58, 59}},
      // Both Ctrl keys share one flag: both go when it is down, neither while it is up.
      {"left and right", {29, 97, 42}, Pointer::Move, Qt::ShiftModifier, {"key 59 up", "key 62 up", "move 5 5"}, {56}},
      {"right alt as AltGr", {100}, Pointer::Move, Qt::GroupSwitchModifier, {"move 5 5"}, {61}},
      {"super held", {125, 126}, Pointer::Move, Qt::MetaModifier, {"move 5 5"}, {54, 55}},
      {"super up", {125, 126}, Pointer::Move, none, {"key 54 up", "key 55 up", "move 5 5"}, {}},
      {"caps lock is no modifier", {58}, Pointer::Move, none, {"move 5 5"}, {}},
  };
  for (const Case& c : cases) {
    rig.view.clearPressedModifiers();
    rig.pressModifiers(c.pressed);
    fake::clearCalls();
    rig.send({c.pointer, c.mods});
    EXPECT_EQ(fake::calls(), c.calls) << c.name;
    EXPECT_EQ(rig.view.pressedModifiers(), c.stillHeld) << c.name;
  }

  // The client's own Ctrl+Alt+Enter still toggles after a pointer event that keeps both held.
  int toggles = 0;
  rig.view.onToggleFullScreen = [&] { ++toggles; };
  rig.view.clearPressedModifiers();
  fake::clearCalls();
  rig.key(QEvent::KeyPress, 29, Qt::ControlModifier);
  rig.key(QEvent::KeyPress, 56, Qt::ControlModifier | Qt::AltModifier);
  rig.mouse(QEvent::MouseMove, QPointF(5, 5), Qt::NoButton, Qt::ControlModifier | Qt::AltModifier);
  rig.key(QEvent::KeyPress, 28, Qt::ControlModifier | Qt::AltModifier);
  rig.key(QEvent::KeyRelease, 28, Qt::ControlModifier | Qt::AltModifier);
  EXPECT_EQ(toggles, 1);
  EXPECT_THAT(fake::calls(), ElementsAre("key 59 down", "key 58 down", "move 5 5"));
  EXPECT_EQ(rig.view.pressedModifiers(), (std::set<uint16_t>{58, 59}));
}

// Key events follow the same rule as pointer events, both ways: a modifier whose release the view
// missed is released before the event, and one held when the window gets the focus back (the focus
// loss released everything) is pressed before it.
TEST_F(Desktop, ViewModifiersFollowKeysAndFocus) {
  ViewRig rig(200, 100, QSize(200, 100));
  int toggles = 0;
  rig.view.onToggleFullScreen = [&] { ++toggles; };
  using Event = ViewRig::Event;
  using Input = ViewRig::Input;
  const auto down = [](uint32_t evdev, Qt::KeyboardModifiers mods, int qtKey = 0) {
    return Input{Event::KeyPress, mods, evdev, qtKey};
  };
  const auto up = [](uint32_t evdev, Qt::KeyboardModifiers mods) { return Input{Event::KeyRelease, mods, evdev}; };
  const auto click = [](Qt::KeyboardModifiers mods) { return Input{Event::Click, mods}; };
  const auto move = [](Qt::KeyboardModifiers mods) { return Input{Event::Move, mods}; };
  const auto wheel = [](Qt::KeyboardModifiers mods) { return Input{Event::Wheel, mods}; };
  const Qt::KeyboardModifiers none = Qt::NoModifier;
  const Qt::KeyboardModifiers shift = Qt::ShiftModifier;
  const Qt::KeyboardModifiers ctrl = Qt::ControlModifier;
  const Qt::KeyboardModifiers alt = Qt::AltModifier;
  const Qt::KeyboardModifiers altGr = Qt::GroupSwitchModifier;
  const Qt::KeyboardModifiers super = Qt::MetaModifier;
  struct Case {
    const char* name;
    std::vector<uint32_t> pressed;  // evdev codes of the modifiers held
    bool focusLost;                 // the window lost the focus after those presses and got it back
    Input input;
    std::vector<std::string> calls;
    std::set<uint16_t> stillHeld;
    int toggles = 0;
  };
  const Case cases[] = {
      {"key after lost releases", {29, 56}, false, down(35, none), {"key 58 up", "key 59 up", "key 4 down"}, {}},
      {"key up after lost releases", {29, 56}, false, up(35, none), {"key 58 up", "key 59 up", "key 4 up"}, {}},
      {"key with its modifiers held", {29, 56}, false, down(35, ctrl | alt), {"key 4 down"}, {58, 59}},
      {"click after the focus came back", {29}, true, click(ctrl), {"key 59 down", "move 5 5", "button 0 down"}, {59}},
      {"move after the focus came back", {29}, true, move(ctrl), {"key 59 down", "move 5 5"}, {59}},
      {"wheel after the focus came back", {29}, true, wheel(ctrl), {"key 59 down", "move 5 5", "wheel v 120"}, {59}},
      {"key after the focus came back", {29}, true, down(35, ctrl), {"key 59 down", "key 4 down"}, {59}},
      {"every modifier",
       {},
       false,
       move(shift | ctrl | alt | super),
       {"key 56 down", "key 59 down", "key 58 down", "key 55 down", "move 5 5"},
       {55, 56, 58, 59}},
      {"lost release, missed press", {42}, false, move(ctrl), {"key 56 up", "key 59 down", "move 5 5"}, {59}},
      {"AltGr", {}, false, down(16, altGr), {"key 61 down", "key 12 down"}, {61}},
      {"right alt covers Alt", {100}, false, down(16, alt), {"key 12 down"}, {61}},
      {"left alt is no AltGr", {56}, false, down(16, alt | altGr), {"key 61 down", "key 12 down"}, {58, 61}},
      // A modifier key's own event is not judged by its own flag, in either direction.
      {"own flag presses nothing more", {}, false, down(29, ctrl), {"key 59 down"}, {59}},
      {"sibling down without the shared flag", {42}, false, down(54, none), {"key 60 down"}, {56, 60}},
      {"sibling up without the shared flag", {42, 54}, false, up(54, none), {"key 60 up"}, {56}},
      {"right alt without Alt", {56}, false, down(100, none), {"key 61 down"}, {58, 61}},
      {"other flags judged", {29}, false, down(42, shift | alt), {"key 59 up", "key 58 down", "key 56 down"}, {56, 58}},
      // X11 reports Alt pressed with Shift held as Meta, with the state before the press (Shift);
      // Qt flips Meta in it, so the event says Shift+Meta.
      {"Shift+Alt reported as Meta", {42}, false, down(56, shift, Qt::Key_Meta), {"key 58 down"}, {56, 58}},
      {"keypad flag is no modifier", {}, false, down(79, Qt::KeypadModifier), {"key 83 down"}, {}},
      {"caps lock is left alone", {}, false, down(58, none), {"key 57 down"}, {}},
      // The client's own shortcuts: neither the toggling key nor its release reaches the session.
      {"full screen after the focus came back", {29, 56}, true, down(28, ctrl | alt), {}, {}, 1},
      {"full screen key up", {}, false, up(28, ctrl | alt), {}, {}},
      {"full screen with Super", {29, 125}, true, down(33, ctrl | super), {}, {}, 1},
      {"full screen with Super, key up", {}, false, up(33, ctrl | super), {}, {}},
  };
  for (const Case& c : cases) {
    rig.view.clearPressedModifiers();
    rig.pressModifiers(c.pressed);
    if (c.focusLost) rig.view.clearPressedModifiers();  // as the window does when it loses the focus
    fake::clearCalls();
    toggles = 0;
    rig.send(c.input);
    EXPECT_EQ(fake::calls(), c.calls) << c.name;
    EXPECT_EQ(rig.view.pressedModifiers(), c.stillHeld) << c.name;
    EXPECT_EQ(toggles, c.toggles) << c.name;
  }
}

// The server's lock keys are set to the user's when the window gets the focus back (it asks its
// view) and whenever a lock key is let go, before anything else goes out. The Synchronize event
// lets go of every key on the server, so the modifiers still held are pressed again after it. No
// state known, nothing sent.
TEST_F(Desktop, ViewLockKeysFollowTheUser) {
  ViewRig rig(200, 100, QSize(200, 100));
  using Event = ViewRig::Event;
  using Input = ViewRig::Input;
  const auto down = [](uint32_t evdev, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    return Input{Event::KeyPress, mods, evdev};
  };
  const auto up = [](uint32_t evdev, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    return Input{Event::KeyRelease, mods, evdev};
  };
  const Qt::KeyboardModifiers shift = Qt::ShiftModifier;
  const Qt::KeyboardModifiers ctrl = Qt::ControlModifier;
  struct Case {
    const char* name;
    std::vector<uint32_t> pressed;  // evdev codes of the modifiers held
    bool focusRegained;             // the window lost the focus after those presses and got it back
    std::optional<uint32_t> locks;  // what the window system shows
    std::vector<Input> inputs;
    std::vector<std::string> calls;
    std::set<uint16_t> stillHeld;
  };
  const Case cases[] = {
      {"focus regained with Num Lock on",
       {29},
       true,
       ORVEX_LOCK_NUM,
       {{Event::Click, ctrl}},
       {"locks 2", "key 59 down", "move 5 5", "button 0 down"},
       {59}},
      {"focus regained, no state known",
       {29},
       true,
       std::nullopt,
       {down(35, ctrl)},
       {"key 59 down", "key 4 down"},
       {59}},
      {"Num Lock let go", {}, false, ORVEX_LOCK_NUM, {down(69), up(69)}, {"key 71 down", "key 71 up", "locks 2"}, {}},
      {"Caps Lock let go with Shift held",
       {42},
       false,
       ORVEX_LOCK_CAPS | ORVEX_LOCK_NUM,
       {down(58, shift), up(58, shift), down(30, shift)},
       {"key 57 down", "key 57 up", "locks 6", "key 56 down", "key 0 down"},
       {56}},
      {"Scroll Lock has no key code", {}, false, ORVEX_LOCK_SCROLL, {down(70), up(70)}, {"locks 1"}, {}},
      {"Caps Lock let go, no state known",
       {},
       false,
       std::nullopt,
       {down(58), up(58)},
       {"key 57 down", "key 57 up"},
       {}},
  };
  for (const Case& c : cases) {
    LockKeys::installReader([locks = c.locks] { return locks; });
    rig.view.clearPressedModifiers();
    rig.pressModifiers(c.pressed);
    fake::clearCalls();
    if (c.focusRegained) {  // as the window does when it loses the focus and gets it back
      rig.view.clearPressedModifiers();
      rig.view.syncLockKeys();
    }
    for (const Input& input : c.inputs) rig.send(input);
    EXPECT_EQ(fake::calls(), c.calls) << c.name;
    EXPECT_EQ(rig.view.pressedModifiers(), c.stillHeld) << c.name;
  }
}

// The window tells the server the user's lock keys once the session starts and each time it gets
// the focus back, before the next input event; the offscreen platform shows no state.
TEST_F(Desktop, LockKeysFollowTheUserAtStartAndWhenTheFocusComesBack) {
  std::optional<uint32_t> locks = ORVEX_LOCK_NUM | ORVEX_LOCK_CAPS;
  LockKeys::installReader([&] { return locks; });
  auto c = SessionWindowController::create("W", "wp-1", windowed(), launch(), std::nullopt, nullptr);
  ASSERT_TRUE(c);
  EXPECT_THAT(fake::calls(), ElementsAre("start", "locks 6"));
  SessionWindow* window = (*c)->windows().first();
  QApplication::processEvents();
  const auto ctrlH = [&] {
    QKeyEvent e(QEvent::KeyPress, Qt::Key_H, Qt::ControlModifier, 35 + 8, 0, 0);
    QApplication::sendEvent(window->view, &e);
  };

  fake::clearCalls();
  QApplication::setActiveWindow(nullptr);
  locks = ORVEX_LOCK_NUM;  // Caps Lock turned off in another window
  QApplication::setActiveWindow(window);
  ctrlH();
  EXPECT_THAT(fake::calls(), ElementsAre("release_all", "locks 2", "key 59 down", "key 4 down"));

  LockKeys::installReader({});
  EXPECT_EQ(LockKeys::current(), std::nullopt);
  fake::clearCalls();
  QApplication::setActiveWindow(nullptr);
  QApplication::setActiveWindow(window);
  ctrlH();
  EXPECT_THAT(fake::calls(), ElementsAre("release_all", "key 59 down", "key 4 down"));
}

TEST(KeyTable, EvdevToKeyCodes) {
  const std::pair<uint32_t, std::optional<uint16_t>> cases[] = {{1, 53},
                                                                {16, 12},
                                                                {28, 36},
                                                                {57, 49},
                                                                {58, 57},
                                                                {103, 126},
                                                                {111, 117},
                                                                {125, 55},
                                                                {126, 54},
                                                                {100, 61},
                                                                {69, 71},
                                                                {119, std::nullopt},
                                                                {70, std::nullopt},
                                                                {99, std::nullopt},
                                                                {5000, std::nullopt}};
  for (const auto& [evdev, code] : cases) EXPECT_EQ(keyCodeForEvdev(evdev), code) << evdev;
}

TEST(MonitorLayoutTest, Examples) {
  auto layout = MonitorLayout::of({{nullptr, QRectF(0, 0, 1512, 982)}, {nullptr, QRectF(1512, 0, 1920, 1080)}});
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->spec, "0,0,1512,982,primary;1512,0,1920,1080");
  EXPECT_EQ(layout->width, 3432);
  EXPECT_EQ(layout->height, 1080);
  EXPECT_EQ(layout->plans[1].region, QRectF(1512, 0, 1920, 1080));

  layout = MonitorLayout::of({{nullptr, QRectF(0, 0, 1512, 982)}, {nullptr, QRectF(-1920, -298, 1920, 1080)}});
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->spec, "0,0,1512,982,primary;-1920,-298,1920,1080");
  EXPECT_EQ(layout->height, 1280);
  EXPECT_EQ(layout->plans[0].region, QRectF(1920, 298, 1512, 982));
  EXPECT_EQ(layout->plans[1].region, QRectF(0, 0, 1920, 1080));

  layout = MonitorLayout::of({{nullptr, QRectF(0, 0, 1511.6, 982)}, {nullptr, QRectF(1511.6, 0, 1920, 1080)}});
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->spec, "0,0,1512,982,primary;1512,0,1920,1080");

  EXPECT_FALSE(MonitorLayout::of({{nullptr, QRectF(0, 0, 3840, 2160)},
                                  {nullptr, QRectF(3840, 0, 3840, 2160)},
                                  {nullptr, QRectF(7680, 0, 3840, 2160)}}));
  EXPECT_FALSE(MonitorLayout::of({{nullptr, QRectF(0, 0, 1920, 1080)}}));
}

TEST_F(Desktop, ResizeBurstSendsOnceAndOnlyWorthwhileSizes) {
  auto controller = SessionWindowController::create("Бухгалтерия", "wp-1", windowed(), launch(), std::nullopt, nullptr);
  ASSERT_TRUE(controller);
  SessionWindowController* c = *controller;
  c->resizeDelayMs = 30;
  SessionWindow* window = c->windows().first();
  EXPECT_EQ(window->windowTitle(), "Бухгалтерия");
  ASSERT_NE(window->toolbar, nullptr);
  EXPECT_EQ(window->view->size(), QSize(640, 400));
  const int extra = window->height() - window->view->height();
  auto resizeView = [&](int w, int h) {
    window->resize(w, h + extra);
    QApplication::processEvents();
  };
  fake::clearCalls();
  for (int w : {900, 950, 1001}) resizeView(w, 700);
  QTest::qWait(100);
  EXPECT_THAT(callsAfterStart(), ElementsAre("resize 1000 700 100"));
  fake::clearCalls();
  resizeView(199, 700);
  QTest::qWait(60);
  resizeView(1000, 700);
  QTest::qWait(60);
  EXPECT_THAT(callsAfterStart(), IsEmpty());

  // Focus loss releases everything held.
  c->windowDidResignKey();
  EXPECT_THAT(callsAfterStart(), ElementsAre("release_all"));
}

TEST_F(Desktop, FixedResolutionNeverResizes) {
  WorkplaceSettings settings = windowed();
  settings.resolution = "1920 × 1080";
  auto c = SessionWindowController::create("W", "wp-1", settings, launch(), std::nullopt, nullptr);
  ASSERT_TRUE(c);
  (*c)->resizeDelayMs = 10;
  (*c)->windows().first()->resize(1400, 900);
  QTest::qWait(50);
  EXPECT_THAT(callsAfterStart(), IsEmpty());
}

// The desktop size the session was started with.
QSize startSize() {
  const auto started = fake::lastStart();
  if (!started) return {};
  const QJsonArray args = QJsonDocument::fromJson(QByteArray::fromStdString(started->config))["args"].toArray();
  QSize size;
  for (qsizetype i = 0; i + 1 < args.size(); ++i) {
    if (args[i].toString() == "--desktop-width") size.setWidth(args[i + 1].toString().toInt());
    if (args[i].toString() == "--desktop-height") size.setHeight(args[i + 1].toString().toInt());
  }
  return size;
}

bool barsShown(SessionWindow* window) { return window->menuBar->isVisible() && window->toolbar->isVisible(); }

// Lets the debounced resize run (the delay is 10 ms in these tests).
void settle() {
  QApplication::processEvents();
  QTest::qWait(60);
}

TEST_F(Desktop, FullScreenStartHidesTheBarsAndAsksForTheScreensSize) {
  const QSize screen = QGuiApplication::primaryScreen()->geometry().size();
  ASSERT_EQ(screen.width() % 4 + screen.height() % 4, 0) << "the launch below is the application's size";
  auto c = SessionWindowController::create("W", "wp-1", WorkplaceSettings{}, launch(screen.width(), screen.height()),
                                           std::nullopt, nullptr);
  ASSERT_TRUE(c);
  (*c)->resizeDelayMs = 10;
  SessionWindow* window = (*c)->windows().first();
  EXPECT_TRUE(window->isFullScreen());
  EXPECT_FALSE(window->menuBar->isVisible());
  EXPECT_FALSE(window->toolbar->isVisible());
  settle();
  EXPECT_EQ(window->view->size(), screen);
  EXPECT_EQ(startSize(), screen);
  EXPECT_THAT(callsAfterStart(), IsEmpty()) << "the start asked for another size than the view's";
}

// The desktop size last asked of the server: at the start, or by a resize since.
QSize askedSize() {
  QSize size = startSize();
  for (const std::string& call : fake::calls()) {
    int width = 0;
    int height = 0;
    int scale = 0;
    if (std::sscanf(call.c_str(), "resize %d %d %d", &width, &height, &scale) == 3) size = QSize(width, height);
  }
  return size;
}

// A window's view keeps the launch's size when the window fits the screen with its bars and its
// frame, and shrinks to fit otherwise (the application sizes a windowed desktop from the whole
// available height less a title bar, and the offscreen platform's frame has borders as well); the
// server is asked for the view's size either way.
TEST_F(Desktop, WindowedStartAsksForTheViewsSize) {
  const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
  const struct {
    const char* name;
    QSize launched;
    std::optional<QSize> view;  // none: shrunk to fit
  } cases[] = {
      {"fits", QSize(640, 400), QSize(640, 400)},
      {"the available area less a title bar", QSize(available.width(), available.height() - 28), std::nullopt},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    fake::clearCalls();
    auto c = SessionWindowController::create("W", "wp-1", windowed(), launch(t.launched.width(), t.launched.height()),
                                             std::nullopt, nullptr);
    ASSERT_TRUE(c);
    (*c)->resizeDelayMs = 10;
    SessionWindow* window = (*c)->windows().first();
    settle();
    const QSize view = window->view->size();
    const QRect frame = window->frameGeometry();
    EXPECT_TRUE(barsShown(window));
    EXPECT_NE(frame, window->geometry()) << "the platform gave the window no frame";
    EXPECT_TRUE(available.contains(frame));
    if (t.view) {
      EXPECT_EQ(view, *t.view);
      EXPECT_EQ(startSize(), view);
      EXPECT_THAT(callsAfterStart(), IsEmpty());
    } else {
      EXPECT_GT(frame.height() + 4, available.height()) << "shrunk more than it had to";
      EXPECT_EQ(view.height() % 4, 0);
      EXPECT_EQ(askedSize(), view);
    }
    delete *c;
  }
}

// The windowed geometry keeps the whole frame inside the available area, the view as large as it
// may be there; a frame that cannot fit at all keeps its title bar inside.
TEST(WindowedGeometry, FrameInsideTheAvailableArea) {
  const struct {
    const char* name;
    QSize wanted;
    QRect available;
    QMargins frame;
    QSize view;
    QPoint client;  // top-left
    bool fits;
  } cases[] = {
      {"a title bar of 34 and borders of 1", QSize(1600, 1000), QRect(0, 0, 1600, 1000), QMargins(1, 34, 1, 1),
       QSize(1596, 912), QPoint(2, 35), true},
      {"a screen right of another, below a panel", QSize(1280, 800), QRect(1920, 24, 1280, 776), QMargins(4, 24, 4, 4),
       QSize(1272, 696), QPoint(1924, 49), true},
      {"fits as wanted", QSize(1366, 700), QRect(0, 0, 1600, 1000), QMargins(1, 34, 1, 1), QSize(1366, 700),
       QPoint(117, 141), true},
      {"no window manager's frame", QSize(1600, 1000), QRect(0, 0, 1600, 1000), QMargins(), QSize(1600, 948),
       QPoint(0, 1), true},
      {"an area too small for the smallest view", QSize(640, 480), QRect(100, 50, 300, 240), QMargins(1, 34, 1, 1),
       QSize(296, 200), QPoint(102, 84), false},
  };
  constexpr int chrome = 50;
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    const WindowedGeometry g = windowedGeometry(t.wanted, chrome, t.available, t.frame);
    EXPECT_EQ(g.view, t.view);
    EXPECT_EQ(g.client, QRect(t.client, t.view + QSize(0, chrome)));
    const QRect frame = g.client.marginsAdded(t.frame);
    if (t.fits) {
      EXPECT_TRUE(t.available.contains(frame));
    } else {
      EXPECT_EQ(frame.top(), t.available.top());
      EXPECT_GE(frame.left(), t.available.left());
    }
  }
}

QAction* fullScreenEntry(QMenu& menu) {
  SessionMenus::shared().fill(&menu);
  for (QAction* action : menu.actions()) {
    if (action->text() == "Полноэкранный режим") return action;
  }
  return nullptr;
}

TEST_F(Desktop, FullScreenTogglesWithoutEndingTheSession) {
  const QSize screen = QGuiApplication::primaryScreen()->geometry().size();
  auto c = SessionWindowController::create("W", "wp-1", WorkplaceSettings{}, launch(screen.width(), screen.height()),
                                           std::nullopt, nullptr);
  ASSERT_TRUE(c);
  (*c)->resizeDelayMs = 10;
  SessionWindow* window = (*c)->windows().first();
  settle();
  ASSERT_EQ(window->view->size(), screen);
  QMenu menu;
  QAction* entry = fullScreenEntry(menu);
  ASSERT_NE(entry, nullptr);
  EXPECT_TRUE(entry->isCheckable());
  EXPECT_TRUE(entry->isChecked());
  EXPECT_TRUE(entry->isEnabled());
  EXPECT_EQ(entry->shortcut(), QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_Return));

  // Ctrl+Alt+Enter in the view: a window with its bars, and the smaller view's size asked for.
  fake::clearCalls();
  for (QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease}) {
    QKeyEvent key(type, Qt::Key_Return, Qt::ControlModifier | Qt::AltModifier, 28 + 8, 0, 0);
    QApplication::sendEvent(window->view, &key);
  }
  settle();
  EXPECT_FALSE(window->isFullScreen());
  EXPECT_TRUE(barsShown(window));
  EXPECT_TRUE(QGuiApplication::primaryScreen()->availableGeometry().contains(window->frameGeometry()))
      << "the window's frame runs past the screen";
  const QSize windowed = window->view->size();
  EXPECT_LT(windowed.height(), screen.height());
  EXPECT_THAT(callsAfterStart(), ElementsAre("resize " + std::to_string(windowed.width()) + " " +
                                             std::to_string(windowed.height()) + " 100"));
  entry = fullScreenEntry(menu);
  ASSERT_NE(entry, nullptr);
  EXPECT_FALSE(entry->isChecked());

  // The menu entry: full screen again, and the screen's size asked for.
  fake::clearCalls();
  entry->trigger();
  settle();
  EXPECT_TRUE(window->isFullScreen());
  EXPECT_FALSE(window->menuBar->isVisible());
  EXPECT_FALSE(window->toolbar->isVisible());
  EXPECT_EQ(window->view->size(), screen);
  EXPECT_THAT(callsAfterStart(),
              ElementsAre("resize " + std::to_string(screen.width()) + " " + std::to_string(screen.height()) + " 100"));
  EXPECT_TRUE(fake::sessionLive());
  EXPECT_THAT(SessionWindowController::open(), ElementsAre(*c));
}

// The most any pixel stands out from the picture's top-right corner, in grey levels.
int contrast(const QImage& shot) {
  const int background = qGray(shot.pixel(shot.width() - 1, 0));
  int most = 0;
  for (int y = 0; y < shot.height(); ++y)
    for (int x = 0; x < shot.width(); ++x) most = std::max(most, std::abs(qGray(shot.pixel(x, y)) - background));
  return most;
}

TEST_F(Desktop, MenuBarAndToolbarReadAboveTheBlackDesktop) {
  auto c = SessionWindowController::create("W", "wp-1", windowed(), launch(), std::nullopt, nullptr);
  ASSERT_TRUE(c);
  SessionWindow* window = (*c)->windows().first();
  auto* bar = window->findChild<QMenuBar*>();
  ASSERT_NE(bar, nullptr);
  ASSERT_NE(window->toolbar, nullptr);
  EXPECT_GE(contrast(bar->grab().toImage()), 100) << "the menu's title does not stand out";
  EXPECT_GE(contrast(window->toolbar->grab().toImage()), 100) << "the toolbar's buttons do not stand out";
  EXPECT_EQ(window->view->grab().toImage().pixel(10, 10), 0xff000000u) << "the desktop is black until its first frame";
}

QMessageBox* question(SessionWindow* window) { return window->findChild<QMessageBox*>(); }

void click(QMessageBox* box, const QString& text) {
  for (QAbstractButton* b : box->buttons()) {
    if (b->text() == text) b->click();
  }
}

TEST_F(Desktop, CloseAsksAndDisconnectEndsOnce) {
  int ends = 0;
  std::optional<QString> endError = "unset";
  auto c = SessionWindowController::create("Склад", "wp-1", windowed(), launch(), std::nullopt,
                                           [&](const std::optional<QString>& e) {
                                             ++ends;
                                             endError = e;
                                           });
  ASSERT_TRUE(c);
  SessionWindow* window = (*c)->windows().first();
  EXPECT_FALSE(window->close());
  QMessageBox* box = question(window);
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->text(), "Отключиться от «Склад»?");
  EXPECT_EQ(box->windowTitle(), "Тольвена клиент");
  EXPECT_EQ(box->windowModality(), Qt::WindowModal);
  click(box, "Отмена");
  QApplication::processEvents();
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(ends, 0);

  EXPECT_FALSE(window->close());
  click(question(window), "Отключиться");  // the fake core ends the session with code 3
  QApplication::processEvents();
  QApplication::processEvents();
  EXPECT_EQ(ends, 1);
  EXPECT_EQ(endError, std::nullopt);
  EXPECT_THAT(SessionWindowController::open(), IsEmpty());
}

TEST_F(Desktop, DisconnectFallsBackAfterTheDelayAndEndsOnce) {
  fake::setScript([] {
    fake::Script s;
    s.endOnDisconnect = false;
    s.endOnFree = false;
    return s;
  }());
  int ends = 0;
  auto c = SessionWindowController::create("W", "wp-1", windowed(), launch(), std::nullopt,
                                           [&](const std::optional<QString>&) { ++ends; });
  ASSERT_TRUE(c);
  (*c)->disconnectFallbackMs = 30;
  (*c)->disconnect();
  fake::event(ORVEX_EVENT_SESSION_ENDED, "");  // the end event and the fallback both arrive
  QTest::qWait(80);
  EXPECT_EQ(ends, 1);
  EXPECT_THAT(SessionWindowController::open(), IsEmpty());
}

TEST_F(Desktop, FailedStartShowsNothing) {
  fake::setScript([] {
    fake::Script s;
    s.refuse = true;
    s.error = "no";
    return s;
  }());
  auto c = SessionWindowController::create("W", "wp-1", {}, launch(), std::nullopt, nullptr);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message, "Сессия не запустилась: no");
  EXPECT_THAT(SessionWindowController::open(), IsEmpty());
}

TEST_F(Desktop, KeyControllerAndMenus) {
  auto a = SessionWindowController::create("A", "wp-a", windowed(), launch(), std::nullopt, nullptr);
  ASSERT_TRUE(a);
  SessionMenus& menus = SessionMenus::shared();
  menus.refresh();
  EXPECT_TRUE(menus.active);
  QMenu menu;
  menus.fill(&menu);
  QMenu* drives = menu.actions()[1]->menu();
  ASSERT_NE(drives, nullptr);
  ASSERT_EQ(drives->actions().size(), 1);
  EXPECT_EQ(drives->actions()[0]->text(), "Флешки выключены в настройках рабочего места");

  fake::setScript([] {
    fake::Script s;
    s.volumes = "[]";
    return s;
  }());
  menus.refresh();
  menus.fill(&menu);
  drives = menu.actions()[1]->menu();
  QStringList texts;
  for (QAction* item : drives->actions()) texts << (item->isSeparator() ? "—" : item->text());
  EXPECT_EQ(texts, (QStringList{"Флешек не вставлено", "—", "Подключать при запуске", "Подключать при вставке"}));

  // Turning "share on insert" off tells the core and stores the flag for the workplace.
  fake::clearCalls();
  drives->actions()[3]->trigger();
  EXPECT_THAT(fake::calls(), ElementsAre("share_on_insert off"));
  EXPECT_FALSE(Store::shared().settings("wp-a").volumesOnInsert);
  EXPECT_FALSE(menus.onInsert);

  // With no window active the most recently opened controller is the key one.
  fake::setScript({});
  auto b = SessionWindowController::create("B", "wp-b", windowed(), launch(), std::nullopt, nullptr);
  ASSERT_TRUE(b);
  QApplication::setActiveWindow(nullptr);
  EXPECT_EQ(SessionWindowController::key(), *b);
  QApplication::setActiveWindow((*a)->windows().first());
  EXPECT_EQ(SessionWindowController::key(), *a);

  delete *a;
  delete *b;
  menus.refresh();
  EXPECT_FALSE(menus.active);
  menus.fill(&menu);
  EXPECT_EQ(menu.actions()[1]->menu()->actions()[0]->text(), "Нет подключения");
  EXPECT_FALSE(menu.actions()[0]->isEnabled());
}

// Counts the key presses that reach a widget.
class KeyPresses : public QObject {
 public:
  explicit KeyPresses(QWidget* watched) { watched->installEventFilter(this); }
  int count = 0;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::KeyPress) ++count;
    return false;
  }
};

// However a menu of the session window closes (Escape, a click elsewhere, an item chosen), the keys
// typed next go to the session. Qt's menu bar would keep the keyboard after Escape: the next keys
// would move through its menus, and Return would send the item it highlights, Ctrl+Alt+Del.
TEST_F(Desktop, MenuClosedWithEscapeOrOtherwiseLeavesTheKeysToTheSession) {
  auto c = SessionWindowController::create("W", "wp-1", windowed(), launch(), std::nullopt, nullptr);
  ASSERT_TRUE(c);
  SessionWindow* window = (*c)->windows().first();
  QApplication::setActiveWindow(window);
  settle();
  auto* bar = qobject_cast<QMenuBar*>(window->menuBar);
  ASSERT_NE(bar, nullptr);
  auto* drives = window->toolbar->findChildren<QToolButton*>().value(1);
  ASSERT_NE(drives, nullptr);
  ASSERT_EQ(drives->text(), "Флешки и диски");
  KeyPresses barKeys(bar);

  // A key as the window system hands it to the window: to the open menu, else to the focus widget.
  auto type = [&](int qtKey, uint32_t evdev, const QString& text = {}) {
    for (QEvent::Type t : {QEvent::KeyPress, QEvent::KeyRelease}) {
      QKeyEvent e(t, qtKey, Qt::NoModifier, evdev + 8, 0, 0, text);
      QApplication::sendEvent(window->windowHandle(), &e);
    }
    QApplication::processEvents();
  };
  auto click = [&](QWidget* at, QPoint point) {
    QTest::mouseClick(window->windowHandle(), Qt::LeftButton, Qt::NoModifier, at->mapTo(window, point));
    QApplication::processEvents();
  };
  auto openMenuBar = [&] { click(bar, bar->actionGeometry(bar->actions().first()).center()); };
  auto openDrives = [&] { click(drives, drives->rect().center()); };
  auto escape = [&] { type(Qt::Key_Escape, 1); };
  const struct {
    const char* how;
    std::function<void()> open, close;
    bool ctrlAltDel;  // whether the closing chose «Отправить Ctrl+Alt+Del»
  } cases[] = {
      {"the menu bar's menu closed with Escape", openMenuBar, escape, false},
      {"the menu bar's menu closed with a click into the picture", openMenuBar,
       [&] { click(window->view, window->view->rect().center()); }, false},
      {"the menu bar's first item chosen with the keyboard", openMenuBar,
       [&] {
         type(Qt::Key_Down, 108);
         type(Qt::Key_Return, 28);
       },
       true},
      {"the toolbar's drives menu closed with Escape", openDrives, escape, false},
  };
  // The calls of the session's keys and of Ctrl+Alt+Del (not those of the pointer or the lock keys).
  auto keyCalls = [] {
    std::vector<std::string> calls = fake::calls();
    std::erase_if(calls, [](const std::string& call) { return !call.starts_with("key ") && call != "ctrl_alt_del"; });
    return calls;
  };
  for (const auto& way : cases) {
    SCOPED_TRACE(way.how);
    way.open();
    ASSERT_NE(QApplication::activePopupWidget(), nullptr) << "no menu opened";
    fake::clearCalls();
    way.close();
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr) << "the menu stayed open";
    // The release of the key that closed the menu goes to the view, as it does from the window system.
    std::vector<std::string> closing = keyCalls();
    std::erase_if(closing, [](const std::string& call) { return call.ends_with(" up"); });
    EXPECT_EQ(closing, way.ctrlAltDel ? std::vector<std::string>{"ctrl_alt_del"} : std::vector<std::string>{});

    fake::clearCalls();
    barKeys.count = 0;
    type(Qt::Key_A, 30, "a");
    type(Qt::Key_B, 48, "b");
    EXPECT_THAT(keyCalls(), ElementsAre("key 0 down", "key 0 up", "key 11 down", "key 11 up"));
    EXPECT_EQ(barKeys.count, 0) << "keys went to the menu bar";
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr) << "the keys opened a menu";
    EXPECT_EQ(window->focusWidget(), window->view);
    // Whatever was left open by a failure here does not spoil the next case.
    while (QWidget* popup = QApplication::activePopupWidget()) popup->close();
  }
}

TEST_F(Desktop, TwoScreensGiveTwoFramelessWindows) {
  MonitorLayout layout = *MonitorLayout::of({{nullptr, QRectF(0, 0, 800, 600)}, {nullptr, QRectF(800, 0, 640, 480)}});
  RDPLaunch l = launch(layout.width, layout.height);
  l.monitors = layout.spec;
  auto c = SessionWindowController::create("W", "wp-1", {}, l, layout, nullptr);
  ASSERT_TRUE(c);
  const auto& windows = (*c)->windows();
  ASSERT_EQ(windows.size(), 2);
  EXPECT_EQ(windows[0]->windowTitle(), "W — монитор 1");
  EXPECT_EQ(windows[1]->windowTitle(), "W — монитор 2");
  for (SessionWindow* w : windows) {
    EXPECT_TRUE(w->windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_EQ(w->toolbar, nullptr);
  }
  EXPECT_EQ(windows[1]->view->region, QRectF(800, 0, 640, 480));
  // The pointer maps through whichever window lies under it.
  const QPointF inSecond = windows[1]->view->mapToGlobal(QPointF(0, 0));
  EXPECT_EQ((*c)->desktopPoint(inSecond), QPointF(800, 0));
}

// On a real X display of two monitors side by side, 1280x800 (the primary) and 1024x768, as
// app_two_screens runs it on an Xvfb: one full-screen window on each screen, the primary's first.
class XScreens : public Desktop {};

TEST_F(XScreens, AMultiMonitorSessionOpensOneWindowPerScreen) {
  ASSERT_EQ(QGuiApplication::platformName(), QLatin1String("xcb")) << "runs on an X display (with_xvfb.sh)";
  ASSERT_EQ(QGuiApplication::screens().size(), 2) << "the X display must show two monitors";
  const auto layout = MonitorLayout::allScreens();
  ASSERT_TRUE(layout);
  ASSERT_EQ(layout->plans.size(), 2);
  EXPECT_EQ(layout->spec, "0,0,1280,800,primary;1280,0,1024,768");
  EXPECT_EQ(std::pair(layout->width, layout->height), std::pair(2304, 800));
  EXPECT_EQ(layout->plans[0].screen, QGuiApplication::primaryScreen());
  RDPLaunch l = launch(layout->width, layout->height);
  l.monitors = layout->spec;
  auto c = SessionWindowController::create("W", "wp-1", {}, l, layout, nullptr);
  ASSERT_TRUE(c);
  const auto& windows = (*c)->windows();
  ASSERT_EQ(windows.size(), 2);
  for (qsizetype i = 0; i < windows.size(); ++i) {
    SessionWindow* w = windows[i];
    QScreen* screen = layout->plans[i].screen;
    SCOPED_TRACE(screen->name().toStdString() + " " + std::to_string(i));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
    EXPECT_EQ(w->screen(), screen);
    EXPECT_TRUE(w->isFullScreen());
    EXPECT_TRUE(QTest::qWaitFor([&] { return w->geometry() == screen->geometry(); }, 2000))
        << "window at " << w->geometry().x() << "," << w->geometry().y() << " " << w->width() << "x" << w->height();
  }
}

// The session window shows the copy's progress under its title and its failure in an alert.
TEST_F(Desktop, FileCopyProgressAndFailureShowInTheWindow) {
  auto c = SessionWindowController::create("Склад", "wp-1", windowed(), launch(), std::nullopt, nullptr);
  ASSERT_TRUE(c.has_value());
  SessionWindow* window = (*c)->windows().first();
  QLocale::setDefault(QLocale::c());
  fake::event(ORVEX_EVENT_CLIPBOARD_PROGRESS, R"({"done":512,"total":2048,"name":"отчёт.xlsx"})");
  QApplication::processEvents();
  EXPECT_EQ(window->windowTitle(), "Склад — Копирую файлы из Windows: 25% из 2.0 kB · отчёт.xlsx");

  fake::event(ORVEX_EVENT_CLIPBOARD_PROGRESS, R"({"error":"Нет места на диске."})");
  QApplication::processEvents();
  QLocale::setDefault(QLocale::system());
  EXPECT_EQ(window->windowTitle(), "Склад");
  auto* box = window->findChild<QMessageBox*>();
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->text(), "Файлы не скопированы");
  EXPECT_EQ(box->informativeText(), "Нет места на диске.");
  box->close();
}

}  // namespace
}  // namespace orvex::app
