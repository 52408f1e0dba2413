// The road a user takes to a logged-in desktop, driven through the C interface as the desktop
// client drives it: a grant from the test broker, the broker relaying to the test proxy, xrdp
// logging the fixture's user in. Two resizes in quick succession end with the server's X display,
// the desktop of the frames the core delivers and the host's view at the last size, a point of the
// view reaching the same point of the remote display, and the session still up: asked at once, and
// asked 0.7 s apart, the second while the first is still being applied. Keys typed while the
// session is resized twice reach an X client on the remote display whole, in order, and released.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "orvex/orvex.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Size = std::pair<int, int>;

std::string line_of(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

std::string output_of(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  std::string out;
  if (!pipe) return out;
  char buffer[256];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) out.append(buffer, n);
  return out;
}

// A command run as the session's user on its X display.
std::string in_session(const std::string& user, const std::string& display, const std::string& command) {
  return output_of("runuser -u '" + user + "' -- env HOME='/home/" + user + "' DISPLAY='" + display + "' " + command +
                   " 2>/dev/null");
}

std::optional<Size> x_size(const std::string& user, const std::string& display) {
  int w = 0, h = 0;
  if (std::sscanf(in_session(user, display, "xdotool getdisplaygeometry").c_str(), "%d %d", &w, &h) != 2)
    return std::nullopt;
  return Size{w, h};
}

std::optional<Size> x_pointer(const std::string& user, const std::string& display) {
  int x = 0, y = 0;
  if (std::sscanf(in_session(user, display, "xdotool getmouselocation").c_str(), "x:%d y:%d", &x, &y) != 2)
    return std::nullopt;
  return Size{x, y};
}

std::string text(const std::optional<Size>& size) {
  return size ? std::to_string(size->first) + "x" + std::to_string(size->second) : "(none)";
}

// A JSON request to the broker; the answer's body parsed (null when it is not JSON).
nlohmann::json broker_post(const std::string& url, const nlohmann::json& body, const std::string& token = {}) {
  std::string command = "curl -s -X POST -H 'Content-Type: application/json'";
  if (!token.empty()) command += " -H 'Authorization: Bearer " + token + "'";
  command += " --data '" + body.dump() + "' '" + url + "'";
  return nlohmann::json::parse(output_of(command), nullptr, false);
}

// What the host keeps of the session: the desktop the newest picture belongs to.
struct Host {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<Size> desktop;
  bool connected = false;
  bool ended = false;
  std::string failure;
  int closed = 0;

  OrvexCallbacks callbacks() {
    OrvexCallbacks cb{};
    cb.context = this;
    cb.on_frame = [](void* c, const std::uint32_t*, std::uint16_t w, std::uint16_t h) {
      static_cast<Host*>(c)->update([&](Host& host) { host.desktop = Size{w, h}; });
    };
    cb.on_region = [](void* c, const std::uint32_t*, std::uint16_t, std::uint16_t, std::uint16_t, std::uint16_t,
                      std::uint16_t dw, std::uint16_t dh) {
      static_cast<Host*>(c)->update([&](Host& host) { host.desktop = Size{dw, dh}; });
    };
    cb.on_pointer = [](void*, std::int32_t, const std::uint8_t*, std::uint16_t, std::uint16_t, std::uint16_t,
                       std::uint16_t) {};
    cb.on_event = [](void* c, std::int32_t code, const char* text) {
      static_cast<Host*>(c)->update([&](Host& host) {
        if (code == ORVEX_EVENT_CONNECTED) host.connected = true;
        if (code == ORVEX_EVENT_SESSION_FAILED) host.failure = text != nullptr ? text : "failed";
        if (code == ORVEX_EVENT_SESSION_ENDED) host.ended = true;
      });
    };
    cb.on_closed = [](void* c) { static_cast<Host*>(c)->update([](Host& host) { ++host.closed; }); };
    return cb;
  }
  template <class F>
  void update(F f) {
    std::lock_guard lock(mutex);
    f(*this);
    changed.notify_all();
  }
  template <class F>
  auto with(F f) {
    std::lock_guard lock(mutex);
    return f(*this);
  }
};

// Polls `holds` until it is true or `limit` has passed.
template <class F>
bool within(std::chrono::seconds limit, F holds) {
  const auto end = Clock::now() + limit;
  while (!holds()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// A session on the broker road, up at 1024x768 on a logged-in xrdp desktop; freed at the end.
class ResizeLive : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path login = XRDP_LOGIN_STATE_DIR;
    const fs::path state = E2E_LOGIN_STATE_DIR;
    if (fs::exists(login / "error")) FAIL() << "xrdp login fixture: " << line_of(login / "error");
    if (fs::exists(state / "absent")) GTEST_SKIP() << "peers not available: " << line_of(state / "absent");
    const std::string address = line_of(state / "address");
    ASSERT_TRUE(address.starts_with("http://")) << "the broker did not start";
    user_ = line_of(login / "user");
    const std::string password = line_of(login / "password");
    const std::string workplace = line_of(state / "workplace");

    // Signed in to the broker, the workplace asked for until it is granted.
    const nlohmann::json signed_in = broker_post(
        address + "/api/v1/auth", {{"login", line_of(state / "login")}, {"password", line_of(state / "password")}});
    ASSERT_TRUE(signed_in.is_object() && signed_in.contains("session_token")) << signed_in.dump();
    nlohmann::json grant;
    ASSERT_TRUE(within(std::chrono::seconds(20),
                       [&] {
                         grant = broker_post(address + "/api/v1/connect",
                                             {{"resource_id", workplace}, {"gateway_logon", true}},
                                             signed_in["session_token"].get<std::string>());
                         return grant.is_object() && grant.contains("ticket");
                       }))
        << "no grant: " << grant.dump();

    // The session as the desktop client starts it, with the session's user and the grant's ticket,
    // the gateway address formed from the broker's.
    const nlohmann::json config = {
        {"args",
         {workplace + ":3389", "-u", user_, "--autologon", "--desktop-width", "1024", "--desktop-height", "768",
          "--scale-desktop", "100", "--rdstillway-url",
          "ws://" + address.substr(7) + grant["gateway_path"].get<std::string>(), "--rdstillway-token",
          grant["ticket"].get<std::string>(), "--clipboard-type", "disable"}},
        {"desktop_updates", true},
        {"log_file", (state / "session.log").string()},
        {"log_filter", "info,tessel_client=debug"}};
    char* error = nullptr;
    session_ = orvex_session_start(config.dump().c_str(), password.c_str(), &error, host_.callbacks());
    ASSERT_NE(session_, nullptr) << (error != nullptr ? error : "");

    ASSERT_TRUE(within(std::chrono::seconds(30),
                       [&] {
                         display_ = line_of(login / "display");
                         return host_.with([](Host& h) {
                           return h.connected && h.desktop == Size{1024, 768};
                         }) && !display_.empty() &&
                                x_size(user_, display_) == Size{1024, 768};
                       }))
        << "the session never came up at 1024x768: " << host_.with([](Host& h) { return h.failure; });
  }

  void TearDown() override {
    if (session_ == nullptr) return;
    orvex_session_free(session_);
    EXPECT_TRUE(within(std::chrono::seconds(20), [&] { return host_.with([](Host& h) { return h.closed > 0; }); }));
  }

  bool up() {
    return host_.with([](Host& h) { return h.failure.empty() && !h.ended && h.closed == 0; });
  }
  std::string how() {
    return host_.with([](Host& h) {
      if (!h.failure.empty()) return "the session failed: " + h.failure;
      return std::string(h.ended || h.closed != 0 ? "the session ended" : "the session is up");
    });
  }
  // True once the frames and the server's display are at `size`, or the session is down.
  bool reached(Size size) {
    return within(std::chrono::seconds(30),
                  [&] {
                    return !up() ||
                           (host_.with([&](Host& h) { return h.desktop == size; }) && x_size(user_, display_) == size);
                  }) &&
           up();
  }

  std::string user_;
  std::string display_;
  Host host_;
  OrvexSession* session_ = nullptr;
};

TEST_F(ResizeLive, TwoQuickResizesEndAtTheLastSizeOnTheServerInTheFramesAndUnderThePointer) {
  // Two sizes asked `gap` apart, as a window resized twice is: the server's display, the frames and
  // the view's pointer end at the second, and the session is still up.
  auto resize_twice = [&](Size first, Size last, std::chrono::milliseconds gap) {
    SCOPED_TRACE("asked " + text(first) + ", then " + text(last) + " " + std::to_string(gap.count()) + " ms later");
    orvex_session_resize(session_, static_cast<std::uint16_t>(first.first), static_cast<std::uint16_t>(first.second),
                         100);
    std::this_thread::sleep_for(gap);
    orvex_session_resize(session_, static_cast<std::uint16_t>(last.first), static_cast<std::uint16_t>(last.second),
                         100);
    EXPECT_TRUE(reached(last)) << "asked " << text(last) << "; the X display is " << text(x_size(user_, display_))
                               << ", the frames " << text(host_.with([](Host& h) { return h.desktop; })) << "; "
                               << how();
    if (::testing::Test::HasFailure()) return;

    // A point of the host's view (the size it asked for) goes to the desktop of the frames, scaled
    // as the desktop client's view maps it, and reaches the same point of the remote display.
    const Size point{last.first * 3 / 4, last.second * 2 / 3};
    const Size desktop = host_.with([](Host& h) { return h.desktop.value_or(Size{0, 0}); });
    orvex_session_mouse_move(session_, static_cast<std::uint16_t>(point.first * desktop.first / last.first),
                             static_cast<std::uint16_t>(point.second * desktop.second / last.second));
    std::optional<Size> reached;
    EXPECT_TRUE(within(std::chrono::seconds(15), [&] { return (reached = x_pointer(user_, display_)) == point; }))
        << "the view's " << point.first << "," << point.second << " reached " << text(reached);
    EXPECT_TRUE(up()) << how();
  };
  resize_twice({800, 600}, {900, 700}, std::chrono::milliseconds(0));
  if (!::testing::Test::HasFailure()) resize_twice({1100, 700}, {1300, 850}, std::chrono::milliseconds(700));
}

// What an X client on the remote display saw of the keyboard: the characters of the presses, in
// order, and whether every key that went down came up again.
struct KeysSeen {
  std::string typed;
  bool balanced = true;
  std::string held;  // the keys still down, by keycode
};

// Reads xev's log: "KeyPress event, ..." and, a line or two further, "    state 0x1, keycode 38
// (keysym 0x41, A), ...".
KeysSeen keys_seen(const fs::path& log) {
  KeysSeen seen;
  std::ifstream in(log);
  std::map<int, int> down;
  std::string line;
  int pending = 0;  // +1 after a KeyPress line, -1 after a KeyRelease line
  while (std::getline(in, line)) {
    if (line.starts_with("KeyPress event"))
      pending = 1;
    else if (line.starts_with("KeyRelease event"))
      pending = -1;
    else if (pending != 0) {
      int keycode = 0;
      unsigned keysym = 0;
      char name[64] = {};
      const auto at = line.find("keycode ");
      if (at == std::string::npos ||
          std::sscanf(line.c_str() + at, "keycode %d (keysym 0x%x, %63[^)])", &keycode, &keysym, name) != 3)
        continue;
      if ((down[keycode] != 0) == (pending > 0)) seen.balanced = false;
      down[keycode] = pending > 0 ? 1 : 0;
      if (pending > 0 && keysym >= 0x20 && keysym < 0x7f) seen.typed.push_back(static_cast<char>(keysym));
      pending = 0;
    }
  }
  for (const auto& [keycode, n] : down) {
    if (n != 0) seen.held += std::to_string(keycode) + " ";
  }
  return seen;
}

// A session with xev covering the remote display and the pointer over it: an X client there takes
// the keyboard while the pointer is over it (the session runs no window manager, so the focus
// follows the pointer). xev's log records what the remote side saw of the keys.
class KeysLive : public ResizeLive {
 protected:
  void SetUp() override {
    ResizeLive::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    log_ = "/home/" + user_ + "/keys.log";
    in_session(
        user_, display_,
        "sh -c 'rm -f " + log_ + "; stdbuf -oL xev -geometry 1024x768+0+0 -event keyboard >" + log_ + " 2>&1 &'");
    ASSERT_TRUE(within(std::chrono::seconds(15), [&] {
      return !in_session(user_, display_, "xdotool search --name 'Event Tester'").empty();
    })) << "xev did not map its window";
    orvex_session_mouse_move(session_, 400, 300);
    ASSERT_TRUE(within(std::chrono::seconds(15), [&] { return x_pointer(user_, display_) == Size{400, 300}; }));
  }
  void TearDown() override {
    if (!log_.empty()) in_session(user_, display_, "pkill -x xev");
    ResizeLive::TearDown();
  }

  // Types the end mark and waits until xev has seen it and every key come up again.
  KeysSeen typed_to_the_end() {
    orvex_session_key_mac(session_, 0x2F, true);
    orvex_session_key_mac(session_, 0x2F, false);
    KeysSeen seen;
    EXPECT_TRUE(within(std::chrono::seconds(30),
                       [&] {
                         seen = keys_seen(log_);
                         return (seen.typed.ends_with('.') && seen.held.empty()) || !up();
                       }))
        << "typed \"" << seen.typed << "\"; " << how() << "; xev wrote " << output_of("tail -c 600 '" + log_ + "'");
    return seen;
  }

  std::string log_;
};

TEST_F(KeysLive, KeysTypedThroughTwoResizesArriveWholeInOrderAndNoneStaysPressed) {
  // Letters by their macOS key codes; every third one with Shift. Between two keys the pointer
  // moves five times, as a hand on the mouse would, staying over the X client at every size.
  struct Letter {
    char c;
    std::uint16_t mac;
  };
  constexpr Letter kLetters[] = {{'a', 0x00}, {'s', 0x01}, {'d', 0x02}, {'f', 0x03}, {'g', 0x05}, {'h', 0x04},
                                 {'j', 0x26}, {'k', 0x28}, {'l', 0x25}, {'q', 0x0C}, {'w', 0x0D}, {'e', 0x0E},
                                 {'r', 0x0F}, {'t', 0x11}, {'y', 0x10}, {'u', 0x20}, {'i', 0x22}, {'o', 0x1F},
                                 {'p', 0x23}, {'z', 0x06}, {'x', 0x07}, {'c', 0x08}, {'v', 0x09}, {'b', 0x0B},
                                 {'n', 0x2D}, {'m', 0x2E}};
  constexpr std::uint16_t kShift = 0x38;
  constexpr int kCount = 400;
  std::string expected;
  for (int i = 0; i < kCount; ++i) {
    if (i == 100) orvex_session_resize(session_, 900, 700, 100);
    if (i == 250) orvex_session_resize(session_, 1024, 768, 100);
    const Letter& letter = kLetters[(i * 7) % std::size(kLetters)];
    const bool shifted = i % 3 == 0;
    if (shifted) orvex_session_key_mac(session_, kShift, true);
    orvex_session_key_mac(session_, letter.mac, true);
    orvex_session_key_mac(session_, letter.mac, false);
    if (shifted) orvex_session_key_mac(session_, kShift, false);
    expected.push_back(shifted ? static_cast<char>(letter.c - 'a' + 'A') : letter.c);
    for (int m = 0; m < 5; ++m) {
      orvex_session_mouse_move(session_, static_cast<std::uint16_t>(300 + (i * 5 + m) % 400),
                               static_cast<std::uint16_t>(200 + (i * 3 + m) % 300));
      std::this_thread::sleep_for(std::chrono::milliseconds(4));
    }
  }
  // A last key marks the end of what was typed; its release, the end of what was sent.
  const KeysSeen seen = typed_to_the_end();
  expected.push_back('.');
  EXPECT_EQ(seen.typed, expected);
  EXPECT_TRUE(seen.balanced && seen.held.empty()) << "keys still down (X keycodes): " << seen.held;
  EXPECT_TRUE(reached({1024, 768})) << how();
}

// xrdp reloads its keyboard at the end of a reactivation and forgets the keys held. Shift held
// through a resize still shifts the letters typed after it.
TEST_F(KeysLive, ShiftHeldThroughAResizeStillShiftsTheLettersAfterIt) {
  constexpr std::uint16_t kShift = 0x38, kA = 0x00, kB = 0x0B, kC = 0x08, kD = 0x02;
  auto type = [&](std::uint16_t mac) {
    orvex_session_key_mac(session_, mac, true);
    orvex_session_key_mac(session_, mac, false);
  };
  orvex_session_key_mac(session_, kShift, true);
  type(kA);
  type(kB);
  // The resize waits until the session is up and has typed the first two.
  ASSERT_TRUE(within(std::chrono::seconds(15), [&] { return keys_seen(log_).typed == "AB" || !up(); }) && up())
      << "typed \"" << keys_seen(log_).typed << "\"; " << how();
  orvex_session_resize(session_, 900, 700, 100);
  ASSERT_TRUE(reached({900, 700})) << how();
  type(kC);
  type(kD);
  orvex_session_key_mac(session_, kShift, false);
  // X clients see Shift pressed twice: xrdp lets go of it at the reactivation without a release.
  // The end mark, a period rather than ">", shows that Shift came up.
  const KeysSeen seen = typed_to_the_end();
  EXPECT_EQ(seen.typed, "ABCD.");
  EXPECT_TRUE(seen.held.empty()) << "keys still down (X keycodes): " << seen.held;
}

}  // namespace
