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
  // Key and button transitions in order: "key 1E down", "key E0 53 up", "button 1000 down 10,20".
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
        case 3:  // synchronize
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

// While the server holds the session in a reactivation, a host types 400 characters (Shift on
// every third), moves the pointer more than 2,000 times, clicks, sends Ctrl+Alt+Del and releases
// a held Shift with release-all. Once the reactivation ends the server receives every key and
// button transition in order, each button at its own position, the last pointer position, and
// nothing stays pressed.
TEST(Session, NoKeyIsLostWhileTheServerReactivates) {
  namespace ct = tessel::connector::testing;
  namespace ts = tessel::client::testing;
  namespace pdu = tessel::pdu;
  constexpr auto kHeldAtLeast = std::chrono::milliseconds(1500);

  // What the host sends, and the transitions the server must see for it.
  std::vector<std::string> expected;
  auto key = [&](OrvexSession* h, std::uint16_t mac, std::uint8_t scancode, bool down) {
    orvex_session_key_mac(h, mac, down);
    expected.push_back(fmt::format("key {:02X} {}", scancode, down ? "down" : "up"));
  };
  std::uint16_t x = 0, y = 0;
  int moves = 0;
  auto move = [&](OrvexSession* h, std::uint16_t to_x, std::uint16_t to_y) {
    orvex_session_mouse_move(h, to_x, to_y);
    x = to_x;
    y = to_y;
    ++moves;
  };
  auto click = [&](OrvexSession* h, bool down) {
    orvex_session_mouse_button(h, 0, down);
    expected.push_back(fmt::format("button 1000 {} {},{}", down ? "down" : "up", x, y));
  };

  tessel::tls::testing::Pki pki;
  tessel::tls::testing::TempDir dir;
  tessel::tls::testing::ScopedEnv roots("SSL_CERT_FILE",
                                        dir.write("ca.pem", tessel::tls::testing::to_pem(pki.ca.get())));

  asio::io_context io;
  asio::steady_timer released(io, asio::steady_timer::time_point::max());
  bool input_sent = false;  // on the server's thread
  std::chrono::steady_clock::duration held_for{};
  std::vector<Bytes> script = ts::sequence_after_confirm();
  // Deactivate All, then a hidden pointer: the host sees it once the client is in the
  // reactivation, where it stays until the server sends its Demand Active.
  script.back() = ct::share_control(ts::kServerIo, ts::kServerShareId, pdu::ServerDeactivateAll{});
  script.push_back(tessel::session::testing::fp_pdu(tessel::session::testing::fp_update(5, 0, {})));
  std::atomic<bool> all_seen = false;
  LoopbackRdpServer server(
      io, {.selected = 0x01,
           .carried = {},
           .script = script,
           .cert = pki.server.get(),
           .key = pki.server_key.get(),
           .end_when =
               [&](const Bytes& received) {
                 const ClientInput in = read_client_input(received);
                 const bool done = in.transitions.size() >= expected.size() && in.last_position &&
                                   *in.last_position == std::make_pair(x, y);
                 if (done) all_seen = true;
                 return done;
               },
           .tail = tessel::core::encode_vec(
                       pdu::X224<pdu::DisconnectProviderUltimatum>{{pdu::DisconnectReason::ProviderInitiated}})
                       .value(),
           .ending = LoopbackRdpServer::Ending::Close,
           // The reactivation lasts at least kHeldAtLeast and until the host has sent everything.
           .hold = [&]() -> asio::awaitable<void> {
             const auto start = std::chrono::steady_clock::now();
             asio::steady_timer least(io, kHeldAtLeast);
             co_await least.async_wait(asio::as_tuple(asio::use_awaitable));
             if (!input_sent) co_await released.async_wait(asio::as_tuple(asio::use_awaitable));
             held_for = std::chrono::steady_clock::now() - start;
           },
           .after_hold = {ct::share_control(ts::kServerIo, ts::kServerShareId,
                                            pdu::ServerDemandActive{pdu::DemandActive{"RDP", {}}}),
                          ct::share_data(ts::kServerIo, ts::kServerShareId,
                                         pdu::ShareDataPdu::font_map(pdu::FontPdu::default_font_map()))}});
  // The server's thread; stopped early only when the test has failed before the session ended.
  struct ServerThread {
    asio::io_context& io;
    std::thread thread{[this] { io.run(); }};
    ~ServerThread() {
      if (!thread.joinable()) return;
      io.stop();
      thread.join();
    }
  } server_thread{io};

  RecordingHost host;
  nlohmann::json config;
  config["args"] = {"127.0.0.1:" + std::to_string(server.port()),
                    "-u",
                    "user",
                    "--no-credssp",
                    "--desktop-width",
                    "1024",
                    "--desktop-height",
                    "768"};
  char* error = nullptr;
  OrvexSession* h = orvex_session_start(config.dump().c_str(), "pw", &error, host.callbacks());
  ASSERT_NE(h, nullptr) << (error != nullptr ? error : "");
  const bool reactivating = host.wait_for([&] {
    return std::any_of(host.pointers.begin(), host.pointers.end(),
                       [](const RecordingHost::Pointer& p) { return p.kind == ORVEX_POINTER_HIDDEN; }) ||
           host.closed > 0;
  });
  {
    auto lock = host.lock();
    if (!reactivating || host.closed > 0) {
      lock.unlock();
      orvex_session_free(h);
      ASSERT_TRUE(host.wait_closed());
      lock.lock();
      FAIL() << "the session did not reach the reactivation: "
             << (host.events.empty() ? "no event" : host.events.back().text);
    }
    ASSERT_FALSE(host.events.empty());
    EXPECT_EQ(host.events[0].code, ORVEX_EVENT_CONNECTED);
  }

  for (int i = 0; i < 400; ++i) {
    for (int j = 0; j < 5; ++j) {
      move(h, static_cast<std::uint16_t>(1 + (i * 5 + j) % 1000), static_cast<std::uint16_t>(1 + (i + j * 7) % 700));
    }
    const std::size_t letter = static_cast<std::size_t>(i) % std::size(kMacLetters);
    const bool shifted = i % 3 == 0;
    if (shifted) key(h, kMacShift, 0x2A, true);
    key(h, kMacLetters[letter], kLetterScancodes[letter], true);
    key(h, kMacLetters[letter], kLetterScancodes[letter], false);
    if (shifted) key(h, kMacShift, 0x2A, false);
    if (i == 200) {
      click(h, true);
      for (int j = 0; j < 3; ++j) move(h, static_cast<std::uint16_t>(500 + j), 400);
      click(h, false);
    }
    if (i == 300) {
      orvex_session_ctrl_alt_del(h);
      for (const char* t : {"key 1D down", "key 38 down", "key E0 53 down", "key E0 53 up", "key 38 up", "key 1D up"})
        expected.emplace_back(t);
    }
  }
  // Shift left held, then released by release-all.
  key(h, kMacShift, 0x2A, true);
  orvex_session_release_all(h);
  expected.emplace_back("key 2A up");
  move(h, 1003, 767);
  EXPECT_GE(moves, 2000);
  asio::post(io, [&] {
    input_sent = true;
    released.cancel();
  });

  // The server ends the session with its ultimatum once it has seen everything.
  const bool closed = host.wait_closed();
  EXPECT_TRUE(closed) << "the server never saw all the input";
  orvex_session_free(h);
  if (!closed) {
    EXPECT_TRUE(host.wait_closed());
  }
  server_thread.thread.join();

  EXPECT_TRUE(all_seen.load());
  EXPECT_GE(held_for, kHeldAtLeast);
  const ClientInput in = read_client_input(server.received());
  EXPECT_TRUE(in.reactivated);
  EXPECT_EQ(in.transitions, expected);
  // All of it met the reactivation: none went out before the client's answer to the Demand Active.
  EXPECT_EQ(in.after_reactivation, expected.size());
  ASSERT_TRUE(in.last_position);
  EXPECT_EQ(*in.last_position, std::make_pair(x, y));
  EXPECT_TRUE(in.keys_down.empty());
  EXPECT_TRUE(in.buttons_down.empty());
  auto lock = host.lock();
  ASSERT_FALSE(host.events.empty());
  EXPECT_EQ(host.events.back().code, ORVEX_EVENT_SESSION_ENDED) << host.events.back().text;
}

}  // namespace
}  // namespace orvex
