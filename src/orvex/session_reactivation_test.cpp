// The C interface against a scripted server on loopback that holds the session in a
// deactivation-reactivation while the host types and moves the pointer. The server reads the
// client's input with a decoder of its own, not the client's library.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "orvex/orvex.h"
#include "orvex/testing/recording_host.hpp"
#include "tessel/client/rdp/test_server.hpp"
#include "tessel/session/test_support.hpp"
#include "tessel/tls/test_pki.hpp"

namespace orvex {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;
using tessel::client::testing::LoopbackRdpServer;
using testing::RecordingHost;

// What the client sent after TLS, as the server reads it.
struct ClientInput {
  // Key and button transitions and Synchronize events in order: "key 1E down", "key E0 53 up",
  // "button 1000 down 10,20", "sync 06".
  std::vector<std::string> transitions;
  // How many of them came after the client's second Confirm Active (the reactivation's).
  std::size_t after_reactivation = 0;
  bool reactivated = false;
  std::optional<std::pair<std::uint16_t, std::uint16_t>> last_position;
  std::set<std::string> keys_down;
  std::set<std::uint16_t> buttons_down;
};

std::uint16_t u16_at(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8)); }

// Decodes whole frames, TPKT or fast-path, up to the first incomplete one. Of the TPKT frames it
// looks only for the share-control type of a Confirm Active; of the fast-path ones it takes
// keyboard and mouse events.
ClientInput read_client_input(const Bytes& stream) {
  ClientInput in;
  int confirm_actives = 0;
  std::size_t pos = 0;
  while (pos + 2 <= stream.size()) {
    const std::uint8_t first = stream[pos];
    if (first == 0x03) {
      if (pos + 4 > stream.size()) break;
      const std::size_t length = std::size_t{stream[pos + 2]} << 8 | stream[pos + 3];
      if (length < 4 || pos + length > stream.size()) break;
      // TPKT (4), X.224 data (3), MCS Send Data Request (1 + 2 + 2 + 1, then a length of 1 or 2).
      std::size_t at = pos + 7;
      if (length > 14 && stream[at] == 0x64) {
        at += 6;
        at += (stream[at] & 0x80) ? 2 : 1;
        if (at + 4 <= pos + length && (u16_at(stream, at + 2) & 0x0F) == 0x03) {
          if (++confirm_actives == 2) in.reactivated = true;
        }
      }
      pos += length;
      continue;
    }
    if ((first & 0x03) != 0) break;  // not a fast-path input PDU
    std::size_t at = pos + 1;
    std::size_t length = stream[at++];
    if (length & 0x80) {
      if (at >= stream.size()) break;
      length = (length & 0x7F) << 8 | stream[at++];
    }
    if (length < 2 || pos + length > stream.size()) break;
    std::size_t count = (first >> 2) & 0x0F;
    if (count == 0) count = stream[at++];
    for (std::size_t i = 0; i < count && at < pos + length; ++i) {
      const std::uint8_t header = stream[at++];
      const std::uint8_t flags = header & 0x1F;
      switch (header >> 5) {
        case 0: {  // scan code
          const std::string key = fmt::format("{}{:02X}", (flags & 0x02) ? "E0 " : "", stream[at++]);
          const bool up = (flags & 0x01) != 0;
          in.transitions.push_back(fmt::format("key {} {}", key, up ? "up" : "down"));
          if (in.reactivated) ++in.after_reactivation;
          if (up) {
            in.keys_down.erase(key);
          } else {
            in.keys_down.insert(key);
          }
          break;
        }
        case 1:
        case 2: {  // mouse, extended mouse
          const std::uint16_t pointer = u16_at(stream, at);
          const std::uint16_t x = u16_at(stream, at + 2);
          const std::uint16_t y = u16_at(stream, at + 4);
          at += 6;
          in.last_position.emplace(x, y);
          const std::uint16_t button = pointer & ((header >> 5) == 1 ? 0x7000 : 0x0003);
          if (button == 0) break;  // a move (or a wheel step)
          const bool down = (pointer & 0x8000) != 0;
          in.transitions.push_back(fmt::format("button {:04X} {} {},{}", button, down ? "down" : "up", x, y));
          if (in.reactivated) ++in.after_reactivation;
          if (down) {
            in.buttons_down.insert(button);
          } else {
            in.buttons_down.erase(button);
          }
          break;
        }
        case 3:  // synchronize: the lock keys are the event's flags
          in.transitions.push_back(fmt::format("sync {:02X}", flags));
          if (in.reactivated) ++in.after_reactivation;
          break;
        case 4:  // Unicode
        case 5:  // relative mouse (flags and two deltas)
          at += (header >> 5) == 4 ? 2 : 6;
          break;
        default:
          at += 4;  // quality of experience
          break;
      }
    }
    pos += length;
  }
  return in;
}

// A-S-D-F-H-G-Z-X-C-V as macOS key codes, and their scan codes.
constexpr std::uint16_t kMacLetters[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
constexpr std::uint8_t kLetterScancodes[] = {0x1E, 0x1F, 0x20, 0x21, 0x23, 0x22, 0x2C, 0x2D, 0x2E, 0x2F};
constexpr std::uint16_t kMacShift = 0x38;

// A session of the C interface against the scripted server, which deactivates it (once `until`
// holds for what the client has sent, when given) and holds the reactivation for at least
// `held_at_least` and until the test lets it go; with `picture_first`, a picture (the session's
// first) goes just before the deactivation. Its Demand Active, Font Map and a default pointer
// follow. The server ends the session with its ultimatum once `end_when` holds for the client's
// input; `end_when` is asked only after the reactivation was let go.
class HeldReactivation {
 public:
  struct Options {
    std::function<bool(const ClientInput&)> end_when;
    std::function<bool(const ClientInput&)> until = {};
    std::chrono::milliseconds held_at_least{0};
    bool picture_first = false;
  };

  explicit HeldReactivation(Options options)
      : options_(std::move(options)),
        roots_("SSL_CERT_FILE", dir_.write("ca.pem", tessel::tls::testing::to_pem(pki_.ca.get()))),
        server_(io_, settings()) {}

  ~HeldReactivation() {
    if (h != nullptr) {
      orvex_session_free(h);
      host.wait_closed();
    }
    if (!server_thread_.joinable()) return;
    io_.stop();
    server_thread_.join();
  }

  // Starts the session and waits until it has connected.
  ::testing::AssertionResult start() {
    server_thread_ = std::thread([this] { io_.run(); });
    nlohmann::json config;
    config["args"] = {"127.0.0.1:" + std::to_string(server_.port()),
                      "-u",
                      "user",
                      "--no-credssp",
                      "--desktop-width",
                      "1024",
                      "--desktop-height",
                      "768"};
    char* error = nullptr;
    h = orvex_session_start(config.dump().c_str(), "pw", &error, host.callbacks());
    if (h == nullptr) return ::testing::AssertionFailure() << (error != nullptr ? error : "no handle");
    if (!host.wait_for([&] { return !host.events.empty() || host.closed > 0; }))
      return ::testing::AssertionFailure() << "no event";
    auto lock = host.lock();
    if (host.events.empty() || host.events[0].code != ORVEX_EVENT_CONNECTED)
      return ::testing::AssertionFailure()
             << "the session did not connect: " << (host.events.empty() ? "closed" : host.events[0].text);
    return ::testing::AssertionSuccess();
  }

  // Waits until the host has been shown the pointer of `kind` after `count` pointers.
  ::testing::AssertionResult pointer_shown(std::int32_t kind, std::size_t count = 0) {
    const bool shown = host.wait_for([&] {
      return host.closed > 0 ||
             std::any_of(host.pointers.begin() + static_cast<std::ptrdiff_t>(std::min(count, host.pointers.size())),
                         host.pointers.end(), [&](const RecordingHost::Pointer& p) { return p.kind == kind; });
    });
    auto lock = host.lock();
    if (!shown || host.closed > 0)
      return ::testing::AssertionFailure()
             << "no pointer of kind " << kind << ": " << (host.events.empty() ? "no event" : host.events.back().text);
    return ::testing::AssertionSuccess();
  }
  // Waits until the client is in the reactivation.
  ::testing::AssertionResult reactivating() { return pointer_shown(ORVEX_POINTER_HIDDEN); }
  // Waits until the reactivation has ended.
  ::testing::AssertionResult reactivated() {
    std::size_t hidden = 0;
    {
      auto lock = host.lock();
      for (std::size_t i = 0; i < host.pointers.size(); ++i)
        if (host.pointers[i].kind == ORVEX_POINTER_HIDDEN) hidden = i + 1;
    }
    return pointer_shown(ORVEX_POINTER_DEFAULT, hidden);
  }

  // Lets the server go on with the reactivation.
  void let_go() {
    asio::post(io_, [this] {
      let_go_ = true;
      released_.cancel();
    });
  }

  // Waits until the server has ended the session, and what it received. On success the session
  // ended with the server's ultimatum after the server saw what `end_when` asks.
  ClientInput finish() {
    const bool closed = host.wait_closed();
    EXPECT_TRUE(closed) << "the server never saw all the input";
    orvex_session_free(h);
    h = nullptr;
    if (!closed) {
      EXPECT_TRUE(host.wait_closed());
    }
    server_thread_.join();
    EXPECT_TRUE(all_seen_.load());
    auto lock = host.lock();
    EXPECT_FALSE(host.events.empty() || host.events.back().code != ORVEX_EVENT_SESSION_ENDED)
        << (host.events.empty() ? "no event" : host.events.back().text);
    ClientInput in = read_client_input(server_.received());
    EXPECT_TRUE(in.reactivated);
    return in;
  }

  std::chrono::steady_clock::duration held_for() const { return held_for_; }

  RecordingHost host;
  OrvexSession* h = nullptr;

 private:
  LoopbackRdpServer::Settings settings() {
    namespace ct = tessel::connector::testing;
    namespace ts = tessel::client::testing;
    namespace pdu = tessel::pdu;
    using tessel::session::testing::fp_pdu;
    using tessel::session::testing::fp_update;
    // Deactivate All, then a hidden pointer: the host sees it once the client is in the
    // reactivation, where it stays until the server sends its Demand Active.
    std::vector<Bytes> deactivation = {ct::share_control(ts::kServerIo, ts::kServerShareId, pdu::ServerDeactivateAll{}),
                                       fp_pdu(fp_update(5, 0, {}))};
    if (options_.picture_first) deactivation.insert(deactivation.begin(), fp_pdu(fp_update(1, 0, small_bitmap())));
    std::vector<Bytes> script = ts::sequence_after_confirm();
    std::vector<Bytes> then;
    if (options_.until) {
      then = deactivation;
    } else {
      script.pop_back();
      script.insert(script.end(), deactivation.begin(), deactivation.end());
    }
    return {.selected = 0x01,
            .carried = {},
            .script = std::move(script),
            .cert = pki_.server.get(),
            .key = pki_.server_key.get(),
            .end_when =
                [this](const Bytes& received) {
                  const bool done = options_.end_when(read_client_input(received));
                  if (done) all_seen_ = true;
                  return done;
                },
            .tail = tessel::core::encode_vec(
                        pdu::X224<pdu::DisconnectProviderUltimatum>{{pdu::DisconnectReason::ProviderInitiated}})
                        .value(),
            .ending = LoopbackRdpServer::Ending::Close,
            .hold = [this]() -> asio::awaitable<void> {
              const auto start = std::chrono::steady_clock::now();
              asio::steady_timer least(io_, options_.held_at_least);
              co_await least.async_wait(asio::as_tuple(asio::use_awaitable));
              if (!let_go_) co_await released_.async_wait(asio::as_tuple(asio::use_awaitable));
              held_for_ = std::chrono::steady_clock::now() - start;
            },
            .after_hold = {ct::share_control(ts::kServerIo, ts::kServerShareId,
                                             pdu::ServerDemandActive{pdu::DemandActive{"RDP", {}}}),
                           ct::share_data(ts::kServerIo, ts::kServerShareId,
                                          pdu::ShareDataPdu::font_map(pdu::FontPdu::default_font_map())),
                           fp_pdu(fp_update(6, 0, {}))},
            .until = options_.until
                         ? [this](const Bytes& received) { return options_.until(read_client_input(received)); }
                         : std::function<bool(const Bytes&)>{},
            .then = std::move(then)};
  }

  // A bitmap update of one uncompressed 32-bit rectangle of 4 × 2 pixels.
  static Bytes small_bitmap() {
    using tessel::session::testing::put_u16;
    Bytes out;
    put_u16(out, 1);  // bitmap update
    put_u16(out, 1);  // one rectangle
    for (std::uint16_t v : {8, 4, 11, 5, 4, 2, 32, 0, 32}) put_u16(out, v);
    out.insert(out.end(), 32, 0x7F);
    return out;
  }

  Options options_;
  tessel::tls::testing::Pki pki_;
  tessel::tls::testing::TempDir dir_;
  tessel::tls::testing::ScopedEnv roots_;
  asio::io_context io_;
  asio::steady_timer released_{io_, asio::steady_timer::time_point::max()};
  bool let_go_ = false;  // on the server's thread
  std::chrono::steady_clock::duration held_for_{};
  std::atomic<bool> all_seen_ = false;
  LoopbackRdpServer server_;
  std::thread server_thread_;
};

// What a host sends, and the key and button transitions the server must see for it.
struct Typist {
  OrvexSession* h;
  std::vector<std::string> expected;
  std::uint16_t x = 0, y = 0;
  int moves = 0;

  void key(std::uint16_t mac, std::uint8_t scancode, bool down) {
    orvex_session_key_mac(h, mac, down);
    expected.push_back(fmt::format("key {:02X} {}", scancode, down ? "down" : "up"));
  }
  void move(std::uint16_t to_x, std::uint16_t to_y) {
    orvex_session_mouse_move(h, to_x, to_y);
    x = to_x;
    y = to_y;
    ++moves;
  }
  void click(bool down) {
    orvex_session_mouse_button(h, 0, down);
    expected.push_back(fmt::format("button 1000 {} {},{}", down ? "down" : "up", x, y));
  }
};

// While the server holds the session in a reactivation, a host types 400 characters (Shift on
// every third), moves the pointer more than 2,000 times, clicks, sends Ctrl+Alt+Del and releases
// a held Shift with release-all. Once the reactivation ends the server receives every key and
// button transition in order, each button at its own position, the last pointer position, and
// nothing stays pressed.
TEST(Session, NoKeyIsLostWhileTheServerReactivates) {
  constexpr auto kHeldAtLeast = std::chrono::milliseconds(1500);
  Typist t{};
  // Read by the server only once the reactivation was let go, when the host has sent everything.
  HeldReactivation rig({.end_when =
                            [&](const ClientInput& in) {
                              return in.transitions.size() >= t.expected.size() && in.last_position &&
                                     *in.last_position == std::make_pair(t.x, t.y);
                            },
                        .held_at_least = kHeldAtLeast});
  ASSERT_TRUE(rig.start());
  ASSERT_TRUE(rig.reactivating());
  t.h = rig.h;

  for (int i = 0; i < 400; ++i) {
    for (int j = 0; j < 5; ++j) {
      t.move(static_cast<std::uint16_t>(1 + (i * 5 + j) % 1000), static_cast<std::uint16_t>(1 + (i + j * 7) % 700));
    }
    const std::size_t letter = static_cast<std::size_t>(i) % std::size(kMacLetters);
    const bool shifted = i % 3 == 0;
    if (shifted) t.key(kMacShift, 0x2A, true);
    t.key(kMacLetters[letter], kLetterScancodes[letter], true);
    t.key(kMacLetters[letter], kLetterScancodes[letter], false);
    if (shifted) t.key(kMacShift, 0x2A, false);
    if (i == 200) {
      t.click(true);
      for (int j = 0; j < 3; ++j) t.move(static_cast<std::uint16_t>(500 + j), 400);
      t.click(false);
    }
    if (i == 300) {
      orvex_session_ctrl_alt_del(rig.h);
      for (const char* e : {"key 1D down", "key 38 down", "key E0 53 down", "key E0 53 up", "key 38 up", "key 1D up"})
        t.expected.emplace_back(e);
    }
  }
  // Shift left held, then released by release-all.
  t.key(kMacShift, 0x2A, true);
  orvex_session_release_all(rig.h);
  t.expected.emplace_back("key 2A up");
  t.move(1003, 767);
  EXPECT_GE(t.moves, 2000);
  rig.let_go();

  const ClientInput in = rig.finish();
  EXPECT_GE(rig.held_for(), kHeldAtLeast);
  EXPECT_EQ(in.transitions, t.expected);
  // All of it met the reactivation: none went out before the client's answer to the Demand Active.
  EXPECT_EQ(in.after_reactivation, t.expected.size());
  ASSERT_TRUE(in.last_position);
  EXPECT_EQ(*in.last_position, std::make_pair(t.x, t.y));
  EXPECT_TRUE(in.keys_down.empty());
  EXPECT_TRUE(in.buttons_down.empty());
}

// A host types far more than the session holds for a server that does not listen: 3,000 letters,
// each with a pointer move between its press and its release, with Shift and the left button held
// from the start. Past the bound presses and moves are dropped, releases are not: every press the
// server received has its release, in order, and once it listens again it holds nothing down.
TEST(Session, NoReleaseIsDroppedPastTheHeldBound) {
  Typist t{};
  HeldReactivation rig({.end_when = [](const ClientInput& in) {
    return !in.transitions.empty() && in.transitions.back() == "key 2A up";
  }});
  ASSERT_TRUE(rig.start());
  ASSERT_TRUE(rig.reactivating());
  t.h = rig.h;

  t.move(10, 10);
  t.key(kMacShift, 0x2A, true);
  t.click(true);
  for (int i = 0; i < 3000; ++i) {
    const std::size_t letter = static_cast<std::size_t>(i) % std::size(kMacLetters);
    t.key(kMacLetters[letter], kLetterScancodes[letter], true);
    t.move(static_cast<std::uint16_t>(20 + i % 900), static_cast<std::uint16_t>(20 + i % 700));
    t.key(kMacLetters[letter], kLetterScancodes[letter], false);
  }
  t.click(false);
  t.key(kMacShift, 0x2A, false);
  rig.let_go();

  const ClientInput in = rig.finish();
  // The bound was passed: much of it never went out.
  EXPECT_LT(in.transitions.size(), t.expected.size() / 2);
  EXPECT_GT(in.transitions.size(), 1000u);
  // Each key and button alternates down and up, starting down, and nothing stays down.
  std::set<std::string> down;
  for (const std::string& transition : in.transitions) {
    const bool up = transition.find(" up") != std::string::npos;
    const std::string what = transition.substr(0, transition.find(up ? " up" : " down"));
    if (up) {
      EXPECT_EQ(down.erase(what), 1u) << "released without a press: " << transition;
    } else {
      EXPECT_TRUE(down.insert(what).second) << "pressed twice: " << transition;
    }
  }
  EXPECT_TRUE(down.empty());
  EXPECT_TRUE(in.keys_down.empty());
  EXPECT_TRUE(in.buttons_down.empty());
  // What went out kept its order: the server's transitions are those sent, some left out. A
  // release goes at the last position that went out, not at the one sent with it.
  auto without_position = [](const std::string& transition) {
    return transition.starts_with("button ") ? transition.substr(0, transition.rfind(' ')) : transition;
  };
  std::size_t at = 0;
  for (const std::string& transition : in.transitions) {
    while (at < t.expected.size() && without_position(t.expected[at]) != without_position(transition)) ++at;
    ASSERT_LT(at, t.expected.size()) << "out of order: " << transition;
    ++at;
  }
  EXPECT_EQ(in.transitions.back(), "key 2A up");
}

// The server goes on with the reactivation once Shift's first press has reached it.
bool shift_went_down(const ClientInput& in) {
  return std::find(in.transitions.begin(), in.transitions.end(), "key 2A down") != in.transitions.end();
}

// Shift is down when the server deactivates the session, and the server forgets it at the
// reactivation. The client presses it again once the reactivation ends, before a letter typed
// after it, and before input that came during it, which keeps its order.
TEST(Session, ModifiersOutliveAReactivation) {
  struct Case {
    const char* name;
    bool during;  // the input after Shift down goes in during the reactivation, else after it
    bool shift_up_first;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"a letter after the reactivation",
       false,
       false,
       {"key 2A down", "key 2A down", "key 1E down", "key 1E up", "key 2A up"}},
      {"Shift up and a letter during it",
       true,
       true,
       {"key 2A down", "key 2A down", "key 2A up", "key 1E down", "key 1E up"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeldReactivation rig({.end_when = [&](const ClientInput& in) { return in.transitions.size() >= c.expected.size(); },
                          .until = shift_went_down});
    ASSERT_TRUE(rig.start());
    orvex_session_key_mac(rig.h, kMacShift, true);
    ASSERT_TRUE(rig.reactivating());
    auto rest = [&] {
      if (c.shift_up_first) orvex_session_key_mac(rig.h, kMacShift, false);
      orvex_session_key_mac(rig.h, kMacLetters[0], true);
      orvex_session_key_mac(rig.h, kMacLetters[0], false);
      if (!c.shift_up_first) orvex_session_key_mac(rig.h, kMacShift, false);
    };
    if (c.during) rest();
    rig.let_go();
    if (!c.during) {
      ASSERT_TRUE(rig.reactivated());
      rest();
    }
    const ClientInput in = rig.finish();
    EXPECT_EQ(in.transitions, c.expected);
    // Only the first Shift down went out before the reactivation.
    EXPECT_EQ(in.after_reactivation, c.expected.size() - 1);
    EXPECT_TRUE(in.keys_down.empty());
  }
}

// The host says Num Lock and Caps Lock are on and holds Shift; the server resets its keyboard at a
// reactivation. Right after it the client sends the Synchronize event again, then Shift (which the
// event lets go of), then the keypad key typed afterwards. When the session drew its first picture
// before the reactivation, the same two went out at that picture too. A host that never says its
// lock keys gets no Synchronize event at all (the modifier test above).
TEST(Session, LockKeysFollowTheUserThroughAReactivation) {
  constexpr std::uint16_t kMacKeypad1 = 0x53;
  struct Case {
    const char* name;
    bool picture_first;
    std::vector<std::string> expected;
  };
  const std::vector<std::string> after = {"sync 06", "key 2A down", "key 4F down", "key 4F up", "key 2A up"};
  auto with = [&](std::vector<std::string> before) {
    before.insert(before.end(), after.begin(), after.end());
    return before;
  };
  const Case cases[] = {
      {"no picture before the reactivation", false, with({"sync 06", "key 2A down"})},
      {"the first picture before it", true, with({"sync 06", "key 2A down", "sync 06", "key 2A down"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeldReactivation rig({.end_when = [&](const ClientInput& in) { return in.transitions.size() >= c.expected.size(); },
                          .until = shift_went_down,
                          .picture_first = c.picture_first});
    ASSERT_TRUE(rig.start());
    orvex_session_locks(rig.h, ORVEX_LOCK_NUM | ORVEX_LOCK_CAPS);
    orvex_session_key_mac(rig.h, kMacShift, true);
    ASSERT_TRUE(rig.reactivating());
    rig.let_go();
    ASSERT_TRUE(rig.reactivated());
    orvex_session_key_mac(rig.h, kMacKeypad1, true);
    orvex_session_key_mac(rig.h, kMacKeypad1, false);
    orvex_session_key_mac(rig.h, kMacShift, false);
    const ClientInput in = rig.finish();
    EXPECT_EQ(in.transitions, c.expected);
    EXPECT_EQ(in.after_reactivation, after.size());
    EXPECT_TRUE(in.keys_down.empty());
  }
}

}  // namespace
}  // namespace orvex
