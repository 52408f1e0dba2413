/*
 * Drives the session's C interface end to end against a scripted runner and a recording host, so
 * no server is needed. A test hands start_session a JSON configuration, callbacks and seams; the
 * runner then plays its steps, and the host records what comes back through the callbacks. Input
 * travels the other way: the orvex_session functions queue events, which the tests take from the
 * probe that test and runner share. The probe is read under its mutex, and a host must live until
 * on_closed has arrived. Several tests rest on an input queue that holds 128 entries.
 */
#include "orvex/session.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "orvex/seams.hpp"
#include "orvex/testing/recording_host.hpp"
#include "orvex/testing/scripted_runner.hpp"

namespace orvex {
namespace {

using tessel::client::RdpInputEvent;
using tessel::client::RdpOutputEvent;
using testing::AwaitClose;
using testing::Emit;
using testing::RecordingHost;
using testing::ScriptedProbe;
using Event = RecordingHost::Event;

const std::vector<std::string> kArgs{"127.0.0.1:3389", "-u", "alice"};

// The extra keys come in by value and "args" is written last, so an "args" key in extra would be
// replaced by the first parameter.
std::string config_json(const std::vector<std::string>& args = kArgs, nlohmann::json extra = nlohmann::json::object()) {
  extra["args"] = args;
  return extra.dump();
}

// Wraps a factory rather than a finished event: the event is built when the runner reaches the
// step, on the thread that runs it. The frame and thread-end tests depend on that.
Emit emit(std::function<RdpOutputEvent()> make) { return Emit{std::move(make)}; }
Emit connected() {
  return emit([] { return RdpOutputEvent{RdpOutputEvent::Connected{}}; });
}

// A started scripted session and its host.
struct Started {
  // Shared with the seams, so the test can still look at the configuration and the queues after
  // the runner has been given them.
  std::shared_ptr<ScriptedProbe> probe = std::make_shared<ScriptedProbe>();
  RecordingHost host;
  OrvexSession* session = nullptr;

  // The JSON text and password need to live only until start_session returns. A failed start
  // leaves session null, so tests check it before using the handle.
  explicit Started(std::vector<testing::Step> steps, const std::string& json = config_json(), bool regions = true,
                   const char* password = "pw") {
    session = start_session(json.c_str(), password, nullptr, host.callbacks(regions),
                            testing::scripted_seams(probe, std::move(steps)));
  }
  // The host outlives its session: on_closed is its last callback.
  ~Started() {
    // The handle goes first, while host is still alive: members are destroyed after this body, and
    // the wait below holds them until the last callback has come.
    if (session != nullptr) orvex_session_free(session);
    // A start that fails before a runner exists has closed the host inside start_session, so there
    // is nothing left to wait for here.
    if (probe->created) {
      EXPECT_TRUE(host.wait_closed());
    }
  }
  // Waits for on_closed before copying, so the list is final and a test can compare it whole,
  // including that no second end event was added.
  std::vector<Event> events_when_closed() {
    EXPECT_TRUE(host.wait_closed());
    auto lock = host.lock();
    return host.events;
  }
};

// A refused start returns null, yet still calls on_closed exactly once, before start_session
// returns. A host can therefore release its context in on_closed whether or not the start worked.
TEST(Start, FailuresCloseOnceOnTheCallersThread) {
  struct Case {
    const char* name;
    const char* json;
    const char* message;  // the start of the text
  } cases[] = {
      {"no record", nullptr, "session configuration: "},
      {"empty object", "{}", "session configuration: missing key \"args\""},
      {"args twice", R"({"args":[],"args":[]})", "session configuration: duplicate key \"args\""},
      {"no address and no terminal", R"({"args":["-u","alice"]})", "Address prompt"},
      {"unknown option", R"({"args":["--no-such-option"]})", ""},
      {"bad value", R"({"args":["h","-u","a","--desktop-width","0"]})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The second pass gives no place for the error text: the start must fail in the same way and
    // close the host just as often.
    for (bool with_error_out : {true, false}) {
      auto probe = std::make_shared<ScriptedProbe>();
      // A fresh host for each pass, so that the count of one belongs to this start alone.
      RecordingHost host;
      char* error = nullptr;
      OrvexSession* session = start_session(c.json, "pa55-SECRET", with_error_out ? &error : nullptr, host.callbacks(),
                                            testing::scripted_seams(probe, {}));
      EXPECT_EQ(session, nullptr);
      EXPECT_EQ(host.closed, 1);
      // The matching thread id shows that on_closed ran within the call and not on a thread the
      // session had started.
      EXPECT_EQ(host.closed_on_thread, std::this_thread::get_id());
      EXPECT_TRUE(host.events.empty());
      EXPECT_FALSE(probe->created);
      if (!with_error_out) continue;
      ASSERT_NE(error, nullptr);
      // The text belongs to the caller and goes back through orvex_string_free; the copy keeps it
      // usable for the checks after that.
      const std::string text = error;
      orvex_string_free(error);
      EXPECT_TRUE(text.starts_with(c.message)) << text;
      EXPECT_FALSE(text.empty());
      // The password was passed to this start, so the message must not carry it out to a host that
      // may log or show it.
      EXPECT_EQ(text.find("pa55-SECRET"), std::string::npos) << text;
    }
  }
}

TEST(Start, ErrorTextHasNoNul) {
  RecordingHost host;
  char* error = nullptr;
  const std::string json = R"({"args":["--no\u0000such"]})";
  EXPECT_EQ(start_session(json.c_str(), nullptr, &error, host.callbacks(), testing::scripted_seams(nullptr, {})),
            nullptr);
  ASSERT_NE(error, nullptr);
  const std::string text = error;
  orvex_string_free(error);
  // A NUL inside the message would end the C string after "--no". It arrives as a space, so the
  // rest of the option name stays readable.
  EXPECT_NE(text.find("--no such"), std::string::npos) << text;
}

TEST(Start, WhatTheRunnerIsGiven) {
  {
    // No password: "--password" and an empty value; desktop updates with a region callback.
    Started s({AwaitClose{}}, config_json(kArgs, {{"desktop_updates", true}}), true, nullptr);
    ASSERT_NE(s.session, nullptr);
    // Declared after s, so it is released before the destructor of s frees the session. Holding it
    // across that point could block a runner that needs the probe's mutex.
    auto lock = std::lock_guard(s.probe->mutex);
    ASSERT_TRUE(s.probe->config);
    EXPECT_EQ(s.probe->config->connector.credentials.secret(), "");
    EXPECT_EQ(s.probe->config->connector.credentials.username(), "alice");
    EXPECT_EQ(s.probe->config->destination, (tessel::client::Destination{"127.0.0.1", 3389}));
    EXPECT_TRUE(s.probe->region_updates);
  }
  {
    // Desktop updates asked for, but the host gave no region callback.
    Started s({AwaitClose{}}, config_json(kArgs, {{"desktop_updates", true}}), false);
    ASSERT_NE(s.session, nullptr);
    auto lock = std::lock_guard(s.probe->mutex);
    // Region updates need both the configuration key and the callback. With either one missing the
    // runner must not be asked for them.
    EXPECT_FALSE(s.probe->region_updates);
  }
}

// Checks three separate outcomes of the options: the drive spec passed to attach_drives, whether
// the text clipboard hook is called, and the clipboard mode in the runner's configuration.
TEST(Start, ClipboardAndDrivesDecision) {
  struct Case {
    const char* name;
    std::vector<std::string> extra_args;
    nlohmann::json extra;
    // No value means that neither drives nor file copy were asked for. File copy without drives
    // gives a default-constructed string instead, so the two cases stay distinct.
    std::optional<std::string> spec;
    // Whether the text clipboard hook is expected to run. It can differ from mode: with
    // "--clipboard-type=disable" in one element the mode is Disabled while the hook still runs
    // once.
    bool clipboard;
    tessel::client::ClipboardMode mode = tessel::client::ClipboardMode::Enabled;
  };
  using nlohmann::json;
  using tessel::client::ClipboardMode;
  const std::vector<Case> cases{
      Case{"defaults", {}, json::object(), std::nullopt, true},
      Case{"file copy", {}, json::object({{"clipboard_files", true}}), std::string(), true},
      Case{"file copy, clipboard off",
           {"--clipboard-type", "disable"},
           json::object({{"clipboard_files", true}}),
           std::nullopt,
           false,
           ClipboardMode::Disabled},
      // Joined by "=", the option turns the channel off but not the text clipboard.
      Case{"file copy, clipboard off in one element",
           {"--clipboard-type=disable"},
           json::object({{"clipboard_files", true}}),
           std::string(),
           true,
           ClipboardMode::Disabled},
      Case{"drives", {}, json::object({{"drives", "@volumes"}}), std::string("@volumes"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto probe = std::make_shared<ScriptedProbe>();
    auto seams = testing::scripted_seams(probe, {AwaitClose{}});
    // Collects each call rather than the last one, so the comparison with a one-element list also
    // proves that attach_drives ran exactly once.
    std::vector<std::optional<std::string>> specs;
    int clipboards = 0;
    bool files_flag = false;
    seams.attach_drives = [&](SessionRunner&, const std::optional<std::string>& spec)
        -> std::expected<std::optional<tessel::viewer::VolumeWatcher>, std::string> {
      specs.push_back(spec);
      // No watcher and no error: the drives are attached and there are no volumes to follow.
      return std::nullopt;
    };
    seams.text_clipboard = [&](SessionRunner&, tessel::client::RdpInputSender, bool files,
                               ClipboardNotifier) -> std::unique_ptr<TextClipboard> {
      ++clipboards;
      files_flag = files;
      // A null clipboard is not a failed start; the session has to run without one.
      return nullptr;
    };
    auto args = kArgs;
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    RecordingHost host;
    OrvexSession* session = start_session(config_json(args, c.extra).c_str(), "pw", nullptr, host.callbacks(), seams);
    ASSERT_NE(session, nullptr);
    {
      auto lock = std::lock_guard(probe->mutex);
      ASSERT_TRUE(probe->config);
      EXPECT_EQ(probe->config->clipboard, c.mode);
    }
    // The hooks refer to locals of this loop pass, so the session is freed and closed before those
    // locals are read and go out of scope.
    orvex_session_free(session);
    EXPECT_TRUE(host.wait_closed());
    EXPECT_EQ(specs, (std::vector<std::optional<std::string>>{c.spec}));
    EXPECT_EQ(clipboards, c.clipboard ? 1 : 0);
    // The files flag follows the "clipboard_files" key, but stays false where the hook never ran,
    // as in the case with the clipboard off in two elements.
    EXPECT_EQ(files_flag, c.clipboard && c.extra.contains("clipboard_files"));
  }
}

// Pass 0 refuses in attach_drives. Pass 1 lets that succeed with a watcher, which leads on to
// volume_watcher, and refuses there. In both passes the hook's own text must reach the caller
// unchanged.
TEST(Start, BackEndRefusalsFailTheStart) {
  for (int refused : {0, 1}) {
    auto probe = std::make_shared<ScriptedProbe>();
    auto seams = testing::scripted_seams(probe, {});
    seams.attach_drives = [&](SessionRunner&, const std::optional<std::string>&)
        -> std::expected<std::optional<tessel::viewer::VolumeWatcher>, std::string> {
      if (refused == 0) return std::unexpected(std::string("TESSEL_DRIVE: too many shared folders"));
      return tessel::viewer::VolumeWatcher{};  // volumes to watch; the watcher does not start
    };
    seams.volume_watcher =
        [](tessel::viewer::VolumeWatcher,
           tessel::client::RdpInputSender) -> std::expected<std::unique_ptr<VolumeControl>, std::string> {
      return std::unexpected(std::string("unable to start the volume watcher"));
    };
    RecordingHost host;
    char* error = nullptr;
    EXPECT_EQ(start_session(config_json().c_str(), "pw", &error, host.callbacks(), seams), nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_STREQ(error, refused == 0 ? "TESSEL_DRIVE: too many shared folders" : "unable to start the volume watcher");
    orvex_string_free(error);
    EXPECT_EQ(host.closed, 1);
  }
}

TEST(Session, FramesRegionsPointersThenOneEnd) {
  // Holds the address of the runner's pixels. It is shared because the step writes it later, on
  // the session's side, and the test reads it after the end.
  auto frame_data = std::make_shared<const std::uint32_t*>(nullptr);
  auto pointer = std::make_shared<tessel::graphics::DecodedPointer>();
  pointer->width = 2;
  pointer->height = 1;
  pointer->hotspot_x = 1;
  // Two by one pixels at four bytes each make the eight bytes.
  pointer->bitmap_data = {1, 2, 3, 4, 5, 6, 7, 8};
  Started s({connected(), emit([frame_data] {
               // Four by three makes twelve pixels, so index 11, checked below, is the last one.
               // The address is noted before the frame is moved away.
               RdpOutputEvent::Frame frame{4, 3, tessel::client::PixelBuffer(12, 0x00102030u)};
               *frame_data = frame.pixels.data();
               return RdpOutputEvent{std::move(frame)};
             }),
             // A 1×1 rectangle at the last column and row of a 1920×1080 desktop.
             emit([] {
               // The corners are inclusive: from column 1919 to 1919 is 1919 - 1919 + 1 = 1 pixel
               // wide, and the same for rows. An exclusive reading would give an empty rectangle.
               return RdpOutputEvent{RdpOutputEvent::Region{{0x00ABCDEFu}, 1919, 1079, 1919, 1079, 1920, 1080}};
             }),
             emit([pointer] { return RdpOutputEvent{RdpOutputEvent::PointerBitmap{pointer}}; }), AwaitClose{}});
  ASSERT_NE(s.session, nullptr);
  // The disconnect must wait until all three kinds have arrived, or it could end the session with
  // some of the steps not yet delivered.
  ASSERT_TRUE(
      s.host.wait_for([&] { return !s.host.frames.empty() && !s.host.regions.empty() && !s.host.pointers.empty(); }));
  orvex_session_disconnect(s.session);
  // This also waits for on_closed. From here the host's lists no longer change, so they are read
  // below without its lock.
  EXPECT_EQ(s.events_when_closed(), (std::vector<Event>{{ORVEX_EVENT_CONNECTED, ""},
                                                        {ORVEX_EVENT_SESSION_ENDED, "user initiated disconnect"}}));
  const auto& frame = s.host.frames.at(0);
  EXPECT_EQ(frame.data, *frame_data);  // the runner's buffer itself
  EXPECT_EQ(frame.pixels.at(11), 0x00102030u);
  const auto& region = s.host.regions.at(0);
  EXPECT_EQ(std::tie(region.x, region.y, region.width, region.height, region.desktop_width, region.desktop_height),
            std::make_tuple(1919, 1079, 1, 1, 1920, 1080));
  // A region's pixel gets its top byte set, 0x00ABCDEF becoming 0xFFABCDEF, whereas the frame
  // above is handed on as it is, with a zero top byte.
  EXPECT_EQ(region.pixels, std::vector<std::uint32_t>{0xFFABCDEFu});
  const auto& p = s.host.pointers.at(0);
  EXPECT_EQ(std::tie(p.kind, p.has_data, p.width, p.height, p.hotspot_x),
            std::make_tuple(ORVEX_POINTER_BITMAP, true, 2, 1, 1));
  EXPECT_EQ(s.host.closed, 1);
  // Leaves a late callback time to show itself; without the pause the count would be read before a
  // stray call could happen.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(s.host.calls_after_closed, 0);
}

// However a session finishes, the host gets one final event, 3 for an end or 4 for a failure, and
// the first cause wins: whatever the runner reports or throws afterwards is not passed on.
TEST(Session, OneEndEvent) {
  auto failure = [](const char* text) {
    return emit([text] {
      return RdpOutputEvent{RdpOutputEvent::ConnectionFailure{tessel::connector::ConnectorErrorExt::general(text)}};
    });
  };
  auto session_error = emit(
      [] { return RdpOutputEvent{RdpOutputEvent::SessionEnded{tessel::session::SessionErrorExt::general("read")}}; });
  struct Case {
    const char* name;
    std::vector<testing::Step> steps;
    std::vector<int> codes;
    const char* last_text;  // part of the last event's text
  };
  std::vector<Case> cases;
  // The failure gives 4 at once. The session error and even the Connected after it add nothing, so
  // the list stays {4}.
  cases.push_back({"failure, then an end", {failure("no route"), session_error, connected()}, {4}, "no route"});
  // The script runs out after Connected without reporting an end, so the session supplies one
  // itself: 1, then 3 with the disconnect text.
  cases.push_back({"a silent end", {connected()}, {1, 3}, "user initiated disconnect"});
  // A fault in the runner must not escape to the host. It turns into event 4, its text behind
  // "internal error: ".
  cases.push_back({"a runner fault", {connected(), testing::Fault{"boom"}}, {1, 4}, "internal error: boom"});
  cases.push_back({"a fault after the end", {failure("no route"), testing::Fault{"boom"}}, {4}, "no route"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Started s(std::move(c.steps));
    ASSERT_NE(s.session, nullptr);
    const auto events = s.events_when_closed();
    std::vector<int> codes;
    for (const auto& e : events) codes.push_back(e.code);
    EXPECT_EQ(codes, c.codes);
    ASSERT_FALSE(events.empty());
    EXPECT_NE(events.back().text.find(c.last_text), std::string::npos) << events.back().text;
    EXPECT_EQ(s.host.closed, 1);
  }
}

TEST(Session, FreeWhileRunningStillEndsOnce) {
  Started s({connected(), AwaitClose{}});
  // Connected must be in before the free, or the free could win the race and the expected list
  // would lack its first event.
  ASSERT_TRUE(s.host.wait_events(1));
  orvex_session_free(s.session);
  // The handle is gone; clearing it keeps the destructor of s from freeing it a second time.
  s.session = nullptr;
  EXPECT_EQ(s.events_when_closed(), (std::vector<Event>{{ORVEX_EVENT_CONNECTED, ""},
                                                        {ORVEX_EVENT_SESSION_ENDED, "user initiated disconnect"}}));
  EXPECT_EQ(s.host.closed, 1);
}

// A host may exit, or unload the core, once it has had on_closed: by then the threads that ran the
// session have ended, even while the host still holds the handle.
TEST(Session, ItsThreadsHaveEndedByOnClosed) {
  // Static, because a thread_local destructor runs when its thread exits and cannot reach the
  // test's ordinary locals.
  static std::atomic<int> ended{0};
  struct MarksThreadEnd {
    ~MarksThreadEnd() { ended.fetch_add(1); }
  };
  Started s({emit([] {
               // Constructed on the thread that runs this step and destroyed when that thread
               // exits, so the counter rises only once the thread has really ended.
               thread_local MarksThreadEnd mark;
               return RdpOutputEvent{RdpOutputEvent::Connected{}};
             }),
             AwaitClose{}});
  ASSERT_TRUE(s.host.wait_events(1));
  orvex_session_disconnect(s.session);
  ASSERT_TRUE(s.host.wait_closed());
  // Read before the handle is freed, since s does that at the end of the test. The one therefore
  // comes from the session ending, not from the free.
  EXPECT_EQ(ended.load(), 1);
}

std::vector<tessel::pdu::input::FastPathInputEvent> fast_path(const RdpInputEvent& event) {
  const auto* batch = std::get_if<RdpInputEvent::FastPath>(&event.value);
  // Other kinds of input, such as a resize, give an empty list, so callers need no check of their
  // own.
  if (batch == nullptr) return {};
  return {batch->events.begin(), batch->events.end()};
}

// Takes what the input functions queue until `done` holds for all of it or ten seconds passed.
template <class P>
std::vector<RdpInputEvent> take_input_until(Started& s, P done) {
  std::vector<RdpInputEvent> taken;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The predicate sees everything taken so far, not just the newest part. On a timeout the list
  // comes back short, and the caller's own check then reports it.
  while (!done(taken) && std::chrono::steady_clock::now() < deadline) {
    auto more = s.probe->take_input();
    if (more.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (auto& event : more) taken.push_back(std::move(event));
  }
  return taken;
}

std::pair<int, int> position_of(const tessel::pdu::input::FastPathInputEvent& event) {
  const auto* mouse = std::get_if<tessel::pdu::input::MousePdu>(&event.value);
  // The pair matches no position the tests send, so an event of another kind fails the comparison.
  if (mouse == nullptr) return {-1, -1};
  return {mouse->x_position, mouse->y_position};
}

// The queued events as text: "key 1E down", "move 3,4", "button 1000 down 3,4", "wheel", "resize
// 800x600".
std::vector<std::string> described(const std::vector<RdpInputEvent>& input) {
  using tessel::pdu::input::FastPathInputEvent;
  std::vector<std::string> out;
  for (const auto& queued : input) {
    // A resize gives one string here, and the loop below then finds no fast-path events in it. A
    // batch gives one string per event, so batching does not show in the text.
    if (const auto* resize = std::get_if<RdpInputEvent::Resize>(&queued.value)) {
      out.push_back("resize " + std::to_string(resize->width) + "x" + std::to_string(resize->height));
    }
    for (const auto& event : fast_path(queued)) {
      // Bit 0x02 marks an extended key and bit 0x01 a release: scancode 53 with flags 0x03 reads
      // "key E0 53 up".
      if (const auto* key = std::get_if<FastPathInputEvent::KeyboardEvent>(&event.value)) {
        out.push_back(fmt::format("key {}{:02X} {}", (key->flags.bits & 0x02) ? "E0 " : "", key->scancode,
                                  (key->flags.bits & 0x01) ? "up" : "down"));
      } else if (const auto* mouse = std::get_if<tessel::pdu::input::MousePdu>(&event.value)) {
        const auto flags = mouse->flags.bits;
        // A move has this flag and no other. Otherwise a bit within 0x7000 names the button and
        // 0x8000 tells a press: 0x9000 reads "button 1000 down". Mouse events with neither are
        // described as wheel.
        if (flags == 0x0800) {
          out.push_back(fmt::format("move {},{}", mouse->x_position, mouse->y_position));
        } else if ((flags & 0x7000) != 0) {
          out.push_back(fmt::format("button {:04X} {} {},{}", flags & 0x7000, (flags & 0x8000) ? "down" : "up",
                                    mouse->x_position, mouse->y_position));
        } else {
          out.push_back("wheel");
        }
      } else {
        out.push_back("other");
      }
    }
  }
  return out;
}

TEST(Session, InputBatches) {
  Started s({AwaitClose{}});
  ASSERT_NE(s.session, nullptr);
  auto* h = s.session;

  // Ignored calls queue nothing.
  orvex_session_mouse_button(h, 5, true);
  orvex_session_mouse_button(h, -1, true);
  orvex_session_key_mac(h, 0x34, true);
  orvex_session_key_mac(h, 0x7F, true);
  orvex_session_wheel(h, true, 0);
  orvex_session_mouse_move(h, 0, 0);
  // Button numbers out of range, the two key codes, a wheel step of zero and a move to 0,0 in a
  // fresh session must leave no trace, not even an empty batch.
  EXPECT_TRUE(s.probe->take_input().empty());

  orvex_session_key_mac(h, 0x3B, true);    // Control held
  orvex_session_mouse_button(h, 1, true);  // the right button
  orvex_session_ctrl_alt_del(h);
  orvex_session_release_all(h);
  // The size is adjusted on its way: the odd width 1001 drops to 1000, the height 150 rises to
  // 200, and a scale of 0 becomes 100.
  orvex_session_resize(h, 1001, 150, 0);
  auto input = s.probe->take_input();
  // Five calls make five queue entries. Events that belong together, such as those of
  // Ctrl+Alt+Del, share one entry and so cannot be split by other input.
  ASSERT_EQ(input.size(), 5u);
  EXPECT_EQ(fast_path(input[0]).size(), 1u);
  EXPECT_EQ(fast_path(input[1]).size(), 1u);
  // Ctrl+Alt+Del while Control is held: one batch of seven, Control left released.
  EXPECT_EQ(fast_path(input[2]).size(), 7u);
  // Release-all: only the right button is still held.
  EXPECT_EQ(fast_path(input[3]).size(), 1u);
  const auto* resize = std::get_if<RdpInputEvent::Resize>(&input[4].value);
  ASSERT_NE(resize, nullptr);
  EXPECT_EQ(std::tie(resize->width, resize->height, resize->scale_factor), std::make_tuple(1000, 200, 100u));

  // A full queue holds input without blocking: the moves past its room become one, the last,
  // which goes out once there is room. After the end every send is dropped.
  for (int i = 0; i < 200; ++i) orvex_session_mouse_move(h, static_cast<std::uint16_t>(i + 1), 1);
  // The moves run from x = 1 to 200. The first 128 fill the queue and the other 72 merge into one
  // entry at 200,1, which makes 129.
  const auto moved = take_input_until(s, [](const auto& taken) { return taken.size() >= 129; });
  ASSERT_EQ(moved.size(), 129u);
  ASSERT_EQ(fast_path(moved.back()).size(), 1u);
  EXPECT_EQ(position_of(fast_path(moved.back())[0]), std::make_pair(200, 1));
  orvex_session_disconnect(h);
  EXPECT_TRUE(s.host.wait_closed());
  orvex_session_mouse_move(h, 7, 7);
  orvex_session_resize(h, 800, 600, 100);
  orvex_session_release_all(h);
}

std::vector<RdpInputEvent::Resize> resizes(const std::vector<RdpInputEvent>& input) {
  std::vector<RdpInputEvent::Resize> found;
  for (const auto& event : input) {
    if (const auto* resize = std::get_if<RdpInputEvent::Resize>(&event.value)) found.push_back(*resize);
  }
  return found;
}

std::tuple<int, int, unsigned> size_of(const RdpInputEvent::Resize& r) { return {r.width, r.height, r.scale_factor}; }

// A resize that finds the input queue full is held, not lost: the rest of a burst replaces it,
// and the last size goes out once the session takes an event off the queue.
TEST(Session, ResizeAgainstAFullQueueEndsAtTheLastSize) {
  Started s({AwaitClose{}});
  ASSERT_NE(s.session, nullptr);
  auto* h = s.session;
  auto queued = [&] {
    std::lock_guard lock(s.probe->mutex);
    return s.probe->input->size();
  };
  auto fill = [&] {
    // Each move has a new x so that it counts as a change. The limit of 1000 ends the loop if the
    // queue never fills, and the assertion then reports it; that assertion leaves only this
    // lambda.
    for (int i = 0; queued() < 128 && i < 1000; ++i) orvex_session_mouse_move(h, static_cast<std::uint16_t>(i + 1), 2);
    ASSERT_EQ(queued(), 128u);
  };
  fill();
  orvex_session_resize(h, 800, 600, 100);
  orvex_session_resize(h, 1024, 768, 100);
  orvex_session_resize(h, 1281, 720, 150);
  // The calls returned although there was no room, and none of them pushed out a queued move.
  EXPECT_EQ(queued(), 128u);
  {
    std::lock_guard lock(s.probe->mutex);
    // Takes a single event, leaving 127. The queue can get back to 128 only if the held size is
    // put in, which the loop below waits for.
    ASSERT_TRUE(s.probe->input->try_recv());
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (queued() < 128 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto input = s.probe->take_input();
  ASSERT_EQ(input.size(), 128u) << "the held size never went out";
  auto sent = resizes(input);
  // One resize for three calls: 800x600 and 1024x768 were replaced while held, and 1281 went out
  // as the even 1280.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(size_of(sent[0]), std::make_tuple(1280, 720, 150u));
  EXPECT_TRUE(std::holds_alternative<RdpInputEvent::Resize>(input.back().value));

  // With room again a resize goes straight out, once.
  orvex_session_resize(h, 640, 480, 100);
  // Taken at once, without waiting: with room in the queue the call itself has to queue the event.
  // A count of one also shows that the earlier size is not sent again.
  sent = resizes(s.probe->take_input());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(size_of(sent[0]), std::make_tuple(640, 480, 100u));

  // A size still held when the session ends goes nowhere, and the end comes once.
  fill();
  orvex_session_resize(h, 1920, 1080, 100);
  orvex_session_disconnect(h);
  EXPECT_EQ(s.events_when_closed(), (std::vector<Event>{{ORVEX_EVENT_SESSION_ENDED, "user initiated disconnect"}}));
  // The session is over but the handle is still owned by s, so the call is allowed and must simply
  // do nothing.
  orvex_session_resize(h, 800, 600, 100);
}

// Fills the input queue with moves along y = 2 (x from 1 up); the events it queued.
std::size_t fill_queue(Started& s) {
  auto queued = [&] {
    std::lock_guard lock(s.probe->mutex);
    return s.probe->input->size();
  };
  for (int i = 0; queued() < 128 && i < 1000; ++i)
    orvex_session_mouse_move(s.session, static_cast<std::uint16_t>(i + 1), 2);
  // Returned rather than asserted here, because the ASSERT macros work only in functions that
  // return void; callers compare it with 128.
  return queued();
}

// Input that finds the queue full is held, not dropped, and goes out in order once there is room:
// every key and button transition, each button at its own position, runs of moves merged into
// their last. A resize waits behind the input held before it.
TEST(Session, InputAgainstAFullQueueKeepsItsOrder) {
  Started s({AwaitClose{}});
  ASSERT_NE(s.session, nullptr);
  auto* h = s.session;
  ASSERT_EQ(fill_queue(s), 128u);
  orvex_session_key_mac(h, 0x00, true);  // A
  // The moves to x = 10 to 59 merge into 59,20. The button press that follows ends the run, so
  // later moves cannot shift where the press happened.
  for (int i = 0; i < 50; ++i) orvex_session_mouse_move(h, static_cast<std::uint16_t>(10 + i), 20);
  orvex_session_mouse_button(h, 0, true);
  for (int i = 0; i < 3; ++i) orvex_session_mouse_move(h, static_cast<std::uint16_t>(70 + i), 30);
  orvex_session_mouse_button(h, 0, false);
  // Asked for between the button's release and the key's, yet expected last: a resize keeps its
  // own place and lets held input go first, even input that came after it.
  orvex_session_resize(h, 800, 600, 100);
  orvex_session_key_mac(h, 0x00, false);
  orvex_session_wheel(h, true, 120);
  orvex_session_ctrl_alt_del(h);
  orvex_session_key_mac(h, 0x38, true);  // Shift, left held for release-all
  orvex_session_release_all(h);
  for (int i = 0; i < 10; ++i) orvex_session_mouse_move(h, static_cast<std::uint16_t>(90 + i), 40);
  // The resize is the last thing to go out, so seeing it at the back means that nothing is still
  // held.
  auto taken = take_input_until(s, [](const auto& input) {
    return !input.empty() && std::holds_alternative<RdpInputEvent::Resize>(input.back().value);
  });
  ASSERT_GE(taken.size(), 128u);
  // Drops the 128 moves that filled the queue, one entry each; what is left is the input that had
  // to be held.
  taken.erase(taken.begin(), taken.begin() + 128);
  // Ctrl+Alt+Del takes six events here, not the seven of the earlier test, since Control was not
  // held. Release-all adds just "key 2A up": A and the button were already released.
  EXPECT_EQ(described(taken),
            (std::vector<std::string>{"key 1E down", "move 59,20", "button 1000 down 59,20", "move 72,30",
                                      "button 1000 up 72,30", "key 1E up", "wheel", "key 1D down", "key 38 down",
                                      "key E0 53 down", "key E0 53 up", "key 38 up", "key 1D up", "key 2A down",
                                      "key 2A up", "move 99,40", "resize 800x600"}));
}

// Past the held bound input is dropped and the input state left as it was, so that it keeps
// matching what the server was told: a key whose release was dropped is still released by
// release-all, which always fits.
TEST(Session, InputPastTheHeldBoundLeavesTheStateAsTheServerHasIt) {
  Started s({AwaitClose{}});
  ASSERT_NE(s.session, nullptr);
  auto* h = s.session;
  ASSERT_EQ(fill_queue(s), 128u);
  orvex_session_key_mac(h, 0x00, true);  // A, held on the server
  // S typed until the input held reaches its bound.
  const std::size_t bound = kHeldInputEvents - kReleaseAllEvents;
  // A's press is the first held event, so bound - 1 more fill the space, odd ones pressing S and
  // even ones releasing it. That number has to be even, so that S ends released and release-all
  // has only A to let go.
  for (std::size_t held = 1; held < bound; ++held) orvex_session_key_mac(h, 0x01, held % 2 == 1);
  orvex_session_key_mac(h, 0x00, false);  // dropped: A stays held
  orvex_session_key_mac(h, 0x02, true);   // dropped: D is never pressed
  orvex_session_mouse_move(h, 500, 500);  // dropped
  orvex_session_release_all(h);           // releases A
  // The 128 queued moves, the held events up to the bound, and the one release of A.
  const std::size_t expected = 128 + bound + 1;
  // Counts events rather than queue entries, since held input may go out in batches of any size.
  // An entry without fast-path events counts as one.
  auto count = [](const std::vector<RdpInputEvent>& input) {
    std::size_t n = 0;
    for (const auto& event : input) n += std::max<std::size_t>(fast_path(event).size(), 1);
    return n;
  };
  auto taken = take_input_until(s, [&](const auto& input) { return count(input) >= expected; });
  const auto text = described(taken);
  ASSERT_EQ(text.size(), expected);
  EXPECT_EQ(text[128], "key 1E down");
  EXPECT_EQ(text.back(), "key 1E up");
  // One release, not two: the dropped one never reached the server and the state still had A down,
  // so release-all sent it.
  EXPECT_EQ(std::count(text.begin(), text.end(), "key 1E up"), 1);
  EXPECT_EQ(std::count(text.begin(), text.end(), "key 20 down"), 0);
  EXPECT_EQ(std::count(text.begin(), text.end(), "move 500,500"), 0);

  // Once the held input has gone out, input is taken again.
  orvex_session_key_mac(h, 0x02, true);
  // D's press was accepted this time, so release-all finds it held and sends its release. The
  // dropped press earlier left nothing behind that would disturb this pair.
  orvex_session_release_all(h);
  EXPECT_EQ(described(take_input_until(s, [](const auto& input) { return input.size() >= 2; })),
            (std::vector<std::string>{"key 20 down", "key 20 up"}));
}

// A host may call in with no session, so each function has to accept a null handle; those with a
// result return null or false.
TEST(CInterface, NullEverywhere) {
  orvex_session_resize(nullptr, 1, 1, 1);
  orvex_session_key_mac(nullptr, 0, true);
  orvex_session_mouse_button(nullptr, 0, true);
  orvex_session_mouse_move(nullptr, 1, 1);
  orvex_session_wheel(nullptr, true, 1);
  orvex_session_release_all(nullptr);
  orvex_session_ctrl_alt_del(nullptr);
  orvex_session_clipboard_set(nullptr, "x");
  orvex_session_clipboard_set_files(nullptr, "[]");
  EXPECT_EQ(orvex_session_volumes(nullptr), nullptr);
  EXPECT_FALSE(orvex_session_share_volume(nullptr, "/media/x", true));
  orvex_session_share_on_insert(nullptr, true);
  orvex_session_disconnect(nullptr);
  orvex_session_free(nullptr);
  orvex_string_free(nullptr);

  // A live session without clipboard or volume control.
  Started s({AwaitClose{}});
  ASSERT_NE(s.session, nullptr);
  orvex_session_clipboard_set(s.session, nullptr);
  orvex_session_clipboard_set(s.session, "text");
  orvex_session_clipboard_set_files(s.session, nullptr);
  orvex_session_clipboard_set_files(s.session, "not json");
  // Valid JSON but not a list of strings. Like the null and the broken text before it, it must be
  // ignored without an exception crossing the C interface.
  orvex_session_clipboard_set_files(s.session, R"(["/a", 1])");
  EXPECT_EQ(orvex_session_volumes(s.session), nullptr);
  EXPECT_FALSE(orvex_session_share_volume(s.session, nullptr, true));
  EXPECT_FALSE(orvex_session_share_volume(s.session, "/media/x", true));
  orvex_session_share_on_insert(s.session, true);
}

// The clipboard and volume calls reach their back ends; clipboard events reach on_event.
TEST(CInterface, ClipboardAndVolumes) {
  struct Clipboard final : TextClipboard {
    // Points at the test's own list, which outlives the session. The hook sets it before handing
    // the object over.
    std::vector<std::string>* log;
    void replace_local(std::string text) override { log->push_back("text " + text); }
    void set_local_files(std::vector<std::string> paths) override {
      log->push_back("files " + std::to_string(paths.size()));
    }
  };
  struct Volumes final : VolumeControl {
    std::vector<Volume> list() override { return {{"Stick \"1\"", "/media/s1", true}, {"B", "/media/b", false}}; }
    // Accepts one path and refuses the others, so both results of orvex_session_share_volume can
    // be seen.
    std::expected<void, std::string> set_shared(const std::string& path, bool) override {
      if (path == "/media/s1") return {};
      return std::unexpected(std::string("volume not mounted"));
    }
    void set_share_on_insert(bool) override {}
  };
  std::vector<std::string> calls;
  // Filled in by the hook, so the test can raise clipboard events itself, as a real clipboard
  // would.
  ClipboardNotifier notify;
  auto probe = std::make_shared<ScriptedProbe>();
  auto seams = testing::scripted_seams(probe, {AwaitClose{}});
  seams.text_clipboard = [&](SessionRunner&, tessel::client::RdpInputSender, bool,
                             ClipboardNotifier notifier) -> std::unique_ptr<TextClipboard> {
    notify = std::move(notifier);
    auto clipboard = std::make_unique<Clipboard>();
    clipboard->log = &calls;
    return clipboard;
  };
  // Returning a watcher is what makes the start go on to volume_watcher and so gives the session
  // its volume control.
  seams.attach_drives = [](SessionRunner&, const std::optional<std::string>&)
      -> std::expected<std::optional<tessel::viewer::VolumeWatcher>, std::string> {
    return tessel::viewer::VolumeWatcher{};
  };
  seams.volume_watcher = [](tessel::viewer::VolumeWatcher, tessel::client::RdpInputSender)
      -> std::expected<std::unique_ptr<VolumeControl>, std::string> { return std::make_unique<Volumes>(); };
  RecordingHost host;
  OrvexSession* session =
      start_session(config_json(kArgs, {{"drives", "@volumes"}}).c_str(), "pw", nullptr, host.callbacks(), seams);
  ASSERT_NE(session, nullptr);
  // C3 A9 is a valid two-byte character and passes unchanged. FF can never occur in UTF-8 and is
  // replaced by EF BF BD, the replacement character.
  orvex_session_clipboard_set(session, "caf\xC3\xA9\xFF");
  orvex_session_clipboard_set_files(session, R"(["/a","/b"])");
  // An object instead of an array is ignored, which is why the log below holds one "files" entry
  // and not two.
  orvex_session_clipboard_set_files(session, R"({"files":["/a"]})");
  EXPECT_EQ(calls, (std::vector<std::string>{"text caf\xC3\xA9\xEF\xBF\xBD", "files 2"}));

  char* volumes = orvex_session_volumes(session);
  ASSERT_NE(volumes, nullptr);
  // The quotes in the volume's name have to be escaped, or the host could not parse the list.
  EXPECT_STREQ(
      volumes,
      R"([{"name":"Stick \"1\"","path":"/media/s1","shared":true},{"name":"B","path":"/media/b","shared":false}])");
  orvex_string_free(volumes);
  EXPECT_TRUE(orvex_session_share_volume(session, "/media/s1", true));
  EXPECT_FALSE(orvex_session_share_volume(session, "/media/none", true));

  ASSERT_TRUE(notify);
  // The length is given because the text contains a NUL. It reaches the host as a space, "a b",
  // since a C string would otherwise end after the first letter.
  notify({ClipboardEvent::Kind::RemoteText, std::string("a\0b", 3)});
  notify({ClipboardEvent::Kind::FilesReady, R"({"files":[]})"});
  notify({ClipboardEvent::Kind::Progress, R"({"error":"x"})"});
  orvex_session_free(session);
  EXPECT_TRUE(host.wait_closed());
  // Compares the first three events only, as the session's own end event follows them.
  EXPECT_EQ(std::vector<Event>(host.events.begin(), host.events.begin() + 3),
            (std::vector<Event>{{ORVEX_EVENT_CLIPBOARD_TEXT, "a b"},
                                {ORVEX_EVENT_CLIPBOARD_FILES, R"({"files":[]})"},
                                {ORVEX_EVENT_CLIPBOARD_PROGRESS, R"({"error":"x"})"}}));
}

// The real text clipboard behind the hooks: local text and files go out on the runner's clipboard
// queue; remote text and a download come back as events 5, 7 and 6.
TEST(CInterface, TextClipboardBehindTheHooks) {
  namespace cliprdr = tessel::cliprdr;
  using cliprdr::ClipboardMessage;
  // A writable array, because mkdtemp replaces the X characters in place.
  char dir[] = "/tmp/orvex-clipboard-test-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::filesystem::path tmp = dir;
  std::filesystem::create_directory(tmp / "in");
  std::ofstream(tmp / "in" / "f.txt") << "local";

  auto probe = std::make_shared<ScriptedProbe>();
  auto seams = testing::scripted_seams(probe, {AwaitClose{}});
  // Only the text clipboard is the real one; the runner and the other hooks stay scripted.
  seams.text_clipboard = default_seams().text_clipboard;
  RecordingHost host;
  ::setenv("XDG_CACHE_HOME", (tmp / "cache").c_str(), 1);
  // XDG_CACHE_HOME is set just around this call, so the start has to read it. The download is
  // later expected below that directory although the variable is gone by then.
  OrvexSession* session =
      start_session(config_json(kArgs, {{"clipboard_files", true}}).c_str(), "pw", nullptr, host.callbacks(), seams);
  ::unsetenv("XDG_CACHE_HOME");
  ASSERT_NE(session, nullptr);
  std::unique_ptr<cliprdr::CliprdrBackend> backend;
  {
    std::lock_guard lock(probe->mutex);
    ASSERT_TRUE(probe->clipboard_factory);
    // From here the test takes the part of the clipboard channel: it calls the backend as the
    // runner would and reads the answers from the queue.
    backend = probe->clipboard_factory->build_cliprdr_backend();
  }
  const auto take = [&] {
    std::vector<ClipboardMessage::Value> out;
    std::lock_guard lock(probe->mutex);
    // std::get throws for any other kind of input, so an unexpected event on this queue fails the
    // test instead of being skipped.
    while (auto ev = probe->clipboard_input->try_recv())
      out.push_back(std::move(std::get<RdpInputEvent::Clipboard>(ev->value).message.value));
    return out;
  };

  orvex_session_clipboard_set(session, "текст");
  backend->on_request_format_list();
  backend->on_format_data_request({cliprdr::ClipboardFormatId::CF_UNICODETEXT});
  backend->on_ready();
  auto sent = take();
  // Setting the text and the three backend calls leave two messages: one announcement with a
  // single format, and the answer to the data request.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(std::get<ClipboardMessage::InitiateCopy>(sent[0]).formats.size(), 1u);
  EXPECT_EQ(std::get<ClipboardMessage::FormatData>(sent[1]).response,
            cliprdr::FormatDataResponse::new_unicode_string("текст"));

  orvex_session_clipboard_set_files(session, nlohmann::json::array({(tmp / "in" / "f.txt").string()}).dump().c_str());
  sent = take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(std::get<ClipboardMessage::InitiateFileCopy>(sent[0]).files.at(0).name, "f.txt");

  const cliprdr::ClipboardFormat file_list{{0xC0FE}, cliprdr::ClipboardFormatName::file_list()};
  backend->on_remote_copy(std::vector{file_list});
  cliprdr::FileDescriptor remote;
  remote.name = "r.txt";
  remote.file_size = 2;
  backend->on_remote_file_list(std::vector{remote}, std::nullopt);
  sent = take();
  ASSERT_EQ(sent.size(), 2u);
  const auto request = std::get<ClipboardMessage::FileContentsRequest>(sent[1]).request;
  // The answer repeats the request's stream_id, which ties it to the file being fetched. Its two
  // bytes match the announced file_size and complete the download.
  backend->on_file_contents_response(
      {false, request.stream_id, tessel::pdu::MaybeOwnedBytes::owned(std::vector<std::uint8_t>{'h', 'i'})});
  const cliprdr::ClipboardFormat text{cliprdr::ClipboardFormatId::CF_UNICODETEXT, std::nullopt};
  backend->on_remote_copy(std::vector{text});
  backend->on_format_data_response(cliprdr::FormatDataResponse::new_unicode_string("из Windows"));

  backend.reset();
  orvex_session_free(session);
  ASSERT_TRUE(host.wait_closed());
  std::vector<Event> clipboard;
  // Keeps the clipboard events, codes 5 to 7, and so drops the session's own end event.
  for (const auto& e : host.events)
    if (e.code >= ORVEX_EVENT_CLIPBOARD_TEXT && e.code <= ORVEX_EVENT_CLIPBOARD_PROGRESS) clipboard.push_back(e);
  ASSERT_EQ(clipboard.size(), 4u);
  const auto files = nlohmann::json::parse(clipboard[2].text).at("files");
  ASSERT_EQ(files.size(), 1u);
  const std::filesystem::path downloaded = files[0].get<std::string>();
  // The file lies two directories below "clipboard". Those two names are not predicted; only the
  // base is checked.
  EXPECT_EQ(downloaded.parent_path().parent_path().parent_path(), tmp / "cache" / "Orvex Client" / "clipboard");
  // Progress comes first at 0 and then at 2 of 2 bytes, before the files are announced. The third
  // text is compared with itself because it contains the unpredictable path; its content is
  // checked separately.
  EXPECT_EQ(clipboard, (std::vector<Event>{{ORVEX_EVENT_CLIPBOARD_PROGRESS, R"({"done":0,"name":"","total":2})"},
                                           {ORVEX_EVENT_CLIPBOARD_PROGRESS, R"({"done":2,"name":"r.txt","total":2})"},
                                           {ORVEX_EVENT_CLIPBOARD_FILES, clipboard[2].text},
                                           {ORVEX_EVENT_CLIPBOARD_TEXT, "из Windows"}}));
  std::ifstream in(downloaded);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "hi");
  std::filesystem::remove_all(tmp);
}

}  // namespace
}  // namespace orvex
