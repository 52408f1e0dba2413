// The C interface against the FreeRDP shadow server, driven through orvex.h as a host drives it:
// a key held down and released by release-all as the X server sees it, a handle freed in the
// middle of a session, and network-level authentication refusing a wrong password. Logged in to
// xrdp: the lock keys the host says are on are on in the session's X server, also after a resize.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "live_connect.hpp"
#include "orvex/orvex.h"
#include "orvex/testing/recording_host.hpp"
#include "tessel/tls/test_pki.hpp"
// Xlib's macros clash with names above: it comes last.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include "x_display.hpp"

namespace {

using orvex::testing::RecordingHost;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::uint16_t kMacShiftLeft = 0x38;

struct Peer {
  std::uint16_t port = 0;
  std::string user = "user";
  std::string password = "password";
  std::string display;
  fs::path root;  // the test CA that issued the server's certificate
};

std::optional<Peer> read_peer(const fs::path& state, std::string& why) {
  if (auto absent = tessel::live::read_line(state / "absent")) {
    why = *absent;
    return std::nullopt;
  }
  auto port = tessel::live::read_line(state / "port");
  if (!port) {
    why = "the fixture did not start a server";
    return std::nullopt;
  }
  Peer peer;
  peer.port = static_cast<std::uint16_t>(std::stoi(*port));
  if (auto user = tessel::live::read_line(state / "user")) peer.user = *user;
  if (auto password = tessel::live::read_line(state / "password")) peer.password = *password;
  if (auto display = tessel::live::read_line(state / "display")) peer.display = *display;
  peer.root = state / "ca.pem";
  return peer;
}

std::string config_for(const Peer& peer, const std::optional<fs::path>& log_file = std::nullopt,
                       const std::string& log_filter = "info") {
  nlohmann::json config;
  config["args"] = {
      "127.0.0.1:" + std::to_string(peer.port), "-u", peer.user, "--desktop-width", "1024", "--desktop-height", "768"};
  if (log_file) {
    config["log_file"] = log_file->string();
    config["log_filter"] = log_filter;
  }
  return config.dump();
}

// The last `lines` lines of a log, for a failed test's output.
std::string log_tail(const fs::path& log, std::size_t lines) {
  std::ifstream in(log);
  std::vector<std::string> kept;
  for (std::string line; std::getline(in, line);) {
    kept.push_back(std::move(line));
    if (kept.size() > lines) kept.erase(kept.begin());
  }
  std::string text;
  for (const auto& line : kept) text += line + "\n";
  return text;
}

// A started session. Its host lives until on_closed has come: when that never happens the test
// has failed and the host is left to the session rather than freed under it.
class Session {
 public:
  Session(const Peer& peer, const std::string& config, const std::string& password)
      : roots_("SSL_CERT_FILE", peer.root.string()), host_(std::make_unique<RecordingHost>()) {
    char* error = nullptr;
    handle_ = orvex_session_start(config.c_str(), password.c_str(), &error, host_->callbacks());
    if (error != nullptr) {
      ADD_FAILURE() << "start failed: " << error;
      orvex_string_free(error);
    }
  }
  ~Session() {
    if (handle_ != nullptr) orvex_session_free(handle_);
    if (!host_->wait_closed()) {
      ADD_FAILURE() << "on_closed did not come";
      (void)host_.release();
    }
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  OrvexSession* handle() const { return handle_; }
  RecordingHost& host() { return *host_; }

  // Connected, and a first frame shown.
  bool wait_shown() {
    return host_->wait_for([&] {
      bool connected = false;
      for (const auto& e : host_->events) connected = connected || e.code == ORVEX_EVENT_CONNECTED;
      return connected && !host_->frames.empty();
    });
  }

  // Frees the handle now; the session still ends by itself.
  void free() {
    orvex_session_free(handle_);
    handle_ = nullptr;
  }

  // The events once the session has closed, after a pause in which no callback may come.
  std::vector<RecordingHost::Event> events_when_closed() {
    EXPECT_TRUE(host_->wait_closed());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto lock = host_->lock();
    EXPECT_EQ(host_->closed, 1);
    EXPECT_EQ(host_->calls_after_closed, 0) << "a callback came after on_closed";
    return host_->events;
  }

 private:
  tessel::tls::testing::ScopedEnv roots_;
  std::unique_ptr<RecordingHost> host_;
  OrvexSession* handle_ = nullptr;
};

std::vector<std::int32_t> end_codes(const std::vector<RecordingHost::Event>& events) {
  std::vector<std::int32_t> codes;
  for (const auto& e : events)
    if (e.code == ORVEX_EVENT_SESSION_ENDED || e.code == ORVEX_EVENT_SESSION_FAILED) codes.push_back(e.code);
  return codes;
}

// Polls `holds` for up to `limit`.
template <class F>
bool eventually(F holds, Clock::duration limit = std::chrono::seconds(5)) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (holds()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return holds();
}

class ShadowCore : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    peer_ = read_peer(SHADOW_STATE_DIR, why);
    if (!peer_) GTEST_SKIP() << "shadow peer not available: " << why;
    display_.reset(XOpenDisplay(peer_->display.c_str()));
    ASSERT_TRUE(display_) << "cannot open X display " << peer_->display;
  }
  // A failed run shows what the session logged.
  void TearDown() override {
    if (HasFailure()) std::cerr << "---- session log (last lines) ----\n" << log_tail(log_, 200);
  }

  // The session's configuration, logging at debug level into the test's own file.
  std::string config() const { return config_for(*peer_, log_, "debug"); }

  bool key_down(KeyCode code) {
    char keys[32] = {};
    XQueryKeymap(display_.get(), keys);
    return (keys[code / 8] >> (code % 8)) & 1;
  }
  bool any_key_down() {
    char keys[32] = {};
    XQueryKeymap(display_.get(), keys);
    return std::any_of(std::begin(keys), std::end(keys), [](char c) { return c != 0; });
  }

  struct CloseDisplay {
    void operator()(Display* d) const { XCloseDisplay(d); }
  };
  std::optional<Peer> peer_;
  std::unique_ptr<Display, CloseDisplay> display_;
  tessel::tls::testing::TempDir log_dir_;
  fs::path log_ = log_dir_.path / "session.log";
};

TEST_F(ShadowCore, ReleaseAllLetsGoOfAHeldKey) {
  const KeyCode shift = XKeysymToKeycode(display_.get(), XK_Shift_L);
  ASSERT_NE(shift, 0);
  ASSERT_FALSE(any_key_down()) << "a key is down before the test";
  Session s(*peer_, config(), peer_->password);
  ASSERT_NE(s.handle(), nullptr);
  ASSERT_TRUE(s.wait_shown());

  orvex_session_key_mac(s.handle(), kMacShiftLeft, true);
  EXPECT_TRUE(eventually([&] { return key_down(shift); })) << "the server never saw the key pressed";
  // Still held a while later: nothing but release-all lets go of it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(key_down(shift));

  orvex_session_release_all(s.handle());
  EXPECT_TRUE(eventually([&] { return !any_key_down(); })) << "the key is still down after release-all";

  orvex_session_disconnect(s.handle());
  EXPECT_EQ(end_codes(s.events_when_closed()), std::vector<std::int32_t>{ORVEX_EVENT_SESSION_ENDED});
}

TEST_F(ShadowCore, FreeingTheHandleMidSessionEndsItOnce) {
  Session s(*peer_, config(), peer_->password);
  ASSERT_NE(s.handle(), nullptr);
  ASSERT_TRUE(s.wait_shown());
  // Traffic in flight both ways as the handle goes: input queued, the server redrawing.
  for (std::uint16_t i = 0; i < 50; ++i)
    orvex_session_mouse_move(s.handle(), static_cast<std::uint16_t>(100 + i * 7), 200);
  tessel::live::XDisplay::open(peer_->display)->paint_known_picture();
  s.free();
  EXPECT_EQ(end_codes(s.events_when_closed()).size(), 1u) << "not exactly one end event";
}

TEST(ShadowNlaCore, AWrongPasswordFailsNamingAuthentication) {
  std::string why;
  auto peer = read_peer(SHADOW_NLA_STATE_DIR, why);
  if (!peer) GTEST_SKIP() << "shadow NLA peer not available: " << why;
  tessel::tls::testing::TempDir dir;
  const fs::path log = dir.path / "session.log";
  const std::string wrong = "Wrong-" + peer->password + "-31";
  std::vector<RecordingHost::Event> events;
  {
    Session s(*peer, config_for(*peer, log), wrong);
    ASSERT_NE(s.handle(), nullptr);
    events = s.events_when_closed();
  }
  ASSERT_EQ(end_codes(events), std::vector<std::int32_t>{ORVEX_EVENT_SESSION_FAILED});
  for (const auto& e : events) {
    EXPECT_EQ(e.text.find(wrong), std::string::npos) << e.text;
    if (e.code == ORVEX_EVENT_SESSION_FAILED) {
      EXPECT_NE(e.text.find("authentication"), std::string::npos) << e.text;
    }
  }
  std::ifstream in(log);
  const std::string logged{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_NE(logged.find("Session started"), std::string::npos);
  EXPECT_EQ(logged.find(wrong), std::string::npos) << "the password was logged";
}

// Logged in to xrdp (the login fixture), whose session's X display the test opens as root with the
// account's authority file.
class XrdpLoginCore : public ::testing::Test {
 protected:
  struct CloseDisplay {
    void operator()(Display* d) const { XCloseDisplay(d); }
  };

  void SetUp() override {
    const fs::path state = XRDP_LOGIN_STATE_DIR;
    if (auto error = tessel::live::read_line(state / "error")) FAIL() << "xrdp login fixture: " << *error;
    auto port = tessel::live::read_line(state / "port");
    auto user = tessel::live::read_line(state / "user");
    auto password = tessel::live::read_line(state / "password");
    ASSERT_TRUE(port && user && password) << "the xrdp login fixture did not start (" << state << ")";
    peer_.port = static_cast<std::uint16_t>(std::stoi(*port));
    peer_.user = *user;
    peer_.password = *password;
    peer_.root = state / "cert.pem";
    display_file_ = state / "display";
    ::setenv("XAUTHORITY", ("/home/" + peer_.user + "/.Xauthority").c_str(), 1);
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "---- session log (last lines) ----\n" << log_tail(log_, 200);
  }

  std::string config(std::uint16_t width, std::uint16_t height) const {
    nlohmann::json config;
    config["args"] = {"127.0.0.1:" + std::to_string(peer_.port),
                      "-u",
                      peer_.user,
                      "--autologon",
                      "--desktop-width",
                      std::to_string(width),
                      "--desktop-height",
                      std::to_string(height)};
    config["log_file"] = log_.string();
    config["log_filter"] = "debug";
    return config.dump();
  }

  // The session's X display, once a session has written it and it opens.
  bool open_display() {
    const auto name = tessel::live::read_line(display_file_);
    if (!name || name->empty()) return false;
    x_.reset(XOpenDisplay(name->c_str()));
    return x_ != nullptr;
  }

  // Whether the X server's keyboard indicator of that name is lit; nothing when it has none.
  std::optional<bool> indicator(const char* name) {
    Bool on = False;
    if (!XkbGetNamedIndicator(x_.get(), XInternAtom(x_.get(), name, False), nullptr, &on, nullptr, nullptr))
      return std::nullopt;
    return on == True;
  }
  bool num_and_caps_lock_on() { return indicator("Num Lock") == true && indicator("Caps Lock") == true; }
  std::string locks() {
    auto text = [](std::optional<bool> on) { return on ? (*on ? "on" : "off") : "unknown"; };
    return std::string("Num Lock ") + text(indicator("Num Lock")) + ", Caps Lock " + text(indicator("Caps Lock"));
  }

  // The size of the session's X display, read on a fresh connection; nothing when it does not open.
  std::optional<std::pair<int, int>> display_size() {
    const auto name = tessel::live::read_line(display_file_);
    if (!name || name->empty()) return std::nullopt;
    std::unique_ptr<Display, CloseDisplay> fresh(XOpenDisplay(name->c_str()));
    if (!fresh) return std::nullopt;
    return std::pair{DisplayWidth(fresh.get(), DefaultScreen(fresh.get())),
                     DisplayHeight(fresh.get(), DefaultScreen(fresh.get()))};
  }

  Peer peer_;
  fs::path display_file_;
  std::unique_ptr<Display, CloseDisplay> x_;
  tessel::tls::testing::TempDir log_dir_;
  fs::path log_ = log_dir_.path / "session.log";
};

// The host says Num Lock and Caps Lock are on as it starts the session. Both are on in the
// session's X server once the session is up, and again after a resize, whose reactivation makes
// xrdp reload its keyboard with every lock off.
TEST_F(XrdpLoginCore, LockKeysFollowTheUserAtTheStartAndAfterAResize) {
  // A session of this account that is still running keeps the locks an earlier test left: they
  // are put off first, so that only this session can turn them on.
  if (open_display()) {
    const unsigned num_lock = XkbKeysymToModifiers(x_.get(), XK_Num_Lock);
    XkbLockModifiers(x_.get(), XkbUseCoreKbd, LockMask | num_lock, 0);
    XSync(x_.get(), False);
    ASSERT_TRUE(eventually([&] { return indicator("Num Lock") == false && indicator("Caps Lock") == false; }))
        << locks();
    x_.reset();
  }

  Session s(peer_, config(1024, 768), peer_.password);
  ASSERT_NE(s.handle(), nullptr);
  orvex_session_locks(s.handle(), ORVEX_LOCK_NUM | ORVEX_LOCK_CAPS);
  ASSERT_TRUE(eventually(
      [&] {
        return display_size() == std::pair{1024, 768};
      },
      std::chrono::seconds(30)))
      << "the session's X display never came up at 1024x768";
  ASSERT_TRUE(open_display());
  EXPECT_TRUE(eventually([&] { return num_and_caps_lock_on(); }, std::chrono::seconds(10)))
      << "after the start: " << locks();

  orvex_session_resize(s.handle(), 800, 600, 100);
  // xrdp reloads its keyboard in the reactivation that follows the new size.
  ASSERT_TRUE(eventually(
      [&] {
        return display_size() == std::pair{800, 600};
      },
      std::chrono::seconds(30)))
      << "the session's X display never came to 800x600";
  EXPECT_TRUE(eventually([&] { return num_and_caps_lock_on(); }, std::chrono::seconds(10)))
      << "after the resize: " << locks();

  orvex_session_disconnect(s.handle());
  EXPECT_EQ(end_codes(s.events_when_closed()), std::vector<std::int32_t>{ORVEX_EVENT_SESSION_ENDED});
}

}  // namespace
