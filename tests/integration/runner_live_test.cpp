// The session runner against real servers: `RdpClient::run` over the direct path, with strict
// TLS whose only exception is the peer's own certificate (pinned from its fixture's files). Frames,
// input and the end of the session are seen only through the runner's input and output channels,
// as a host sees them.
#include <X11/cursorfont.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "frame_quality.hpp"
#include "live_connect.hpp"
#include "pulse_monitor.hpp"
#include "rdstillway_connect.hpp"
#include "tessel/client/rdp/direct.hpp"
#include "tessel/client/rdp_client.hpp"
#include "tessel/cliprdr/backend.hpp"
#include "tessel/dvc/client.hpp"
#include "tessel/logging/logging.hpp"
#include "tessel/rdpsnd/client.hpp"
#include "tessel/rdpsnd_native/playback.hpp"
#include "tessel/tls/test_pki.hpp"
#include "x_display.hpp"

namespace tessel {
namespace {

namespace asio = boost::asio;
using client::RdpOutputEvent;
using Clock = std::chrono::steady_clock;

// The DER of the first certificate of a PEM file.
std::optional<std::vector<std::uint8_t>> certificate_der(const std::filesystem::path& pem) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(pem.c_str(), "r"), std::fclose);
  if (!file) return std::nullopt;
  std::unique_ptr<X509, void (*)(X509*)> cert(PEM_read_X509(file.get(), nullptr, nullptr, nullptr), X509_free);
  if (!cert) return std::nullopt;
  unsigned char* der = nullptr;
  const int length = i2d_X509(cert.get(), &der);
  if (length <= 0) return std::nullopt;
  std::vector<std::uint8_t> out(der, der + length);
  OPENSSL_free(der);
  return out;
}

// The first *.crt or cert.pem under `folder` (the shadow server writes its own on first start).
std::optional<std::filesystem::path> find_certificate(const std::filesystem::path& folder) {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (it->path().extension() == ".crt" || name == "cert.pem") return it->path();
  }
  return std::nullopt;
}

struct Peer {
  std::uint16_t port = 0;
  std::vector<std::uint8_t> certificate;
  std::string user = "user";
  std::string password = "password";
  std::string display;
};

// Reads a fixture's state; nothing (with the reason) when the peer is absent or unusable.
std::optional<Peer> read_peer(const std::filesystem::path& state, std::string& why) {
  if (auto absent = live::read_line(state / "absent")) {
    why = *absent;
    return std::nullopt;
  }
  Peer peer;
  auto port = live::read_line(state / "port");
  if (!port) {
    why = "the fixture did not start a server";
    return std::nullopt;
  }
  peer.port = static_cast<std::uint16_t>(std::stoi(*port));
  if (auto user = live::read_line(state / "user")) peer.user = *user;
  if (auto password = live::read_line(state / "password")) peer.password = *password;
  if (auto display = live::read_line(state / "display")) peer.display = *display;
  std::optional<std::filesystem::path> pem;
  if (std::filesystem::exists(state / "cert.pem")) pem = state / "cert.pem";
  if (!pem) {
    if (auto tmp = live::read_line(state / "tmpdir")) pem = find_certificate(*tmp);
  }
  auto der = pem ? certificate_der(*pem) : std::nullopt;
  if (!der) {
    why = "no certificate of the peer to pin";
    return std::nullopt;
  }
  peer.certificate = std::move(*der);
  return peer;
}

client::Config config_for(const Peer& peer, std::uint16_t width, std::uint16_t height, bool autologon = false) {
  auto pinned = std::make_shared<const tls::CertificateValidationCallback>(
      [der = peer.certificate](core::Bytes certificate, std::string_view, std::string_view) {
        return std::equal(certificate.begin(), certificate.end(), der.begin(), der.end());
      });
  client::ConfigBuilder builder = client::ConfigBuilder()
                                      .with_destination(client::Destination{"127.0.0.1", peer.port})
                                      .with_username(peer.user)
                                      .with_password(auth::SecretString(peer.password))
                                      .with_desktop_width(width)
                                      .with_desktop_height(height)
                                      .with_client_dir("C:\\Windows")
                                      .with_autologon(autologon)
                                      .with_certificate_validation_callback(std::move(pinned));
  builder.client_name = "orvex-test";
  // xrdp resizes a session through a deactivation-reactivation only for clients of build 420 or
  // later; an older one's X display changes size while the client is never told.
  builder.client_build = 2600;
  builder.platform = 1;
  auto config = std::move(builder).build();
  EXPECT_TRUE(config) << config.error().report();
  return std::move(*config);
}

// A runner driven the way a host drives it: events are taken on the test's thread.
class Live {
 public:
  using ClipboardFactory = std::function<std::unique_ptr<cliprdr::CliprdrBackendFactory>(client::RdpInputSender)>;

  explicit Live(client::Config config, std::optional<client::ConnectPaths> paths = std::nullopt,
                const ClipboardFactory& clipboard = {}) {
    auto [sender, receiver] = client::output_channel(64);
    output_.emplace(std::move(receiver));
    client::RdpClient runner(std::move(config), std::move(sender));
    if (paths) runner = std::move(runner).with_connect_paths(std::move(*paths));
    input_ = runner.input_sender();
    if (clipboard) runner = std::move(runner).with_cliprdr_backend_factory(clipboard(*input_));
    asio::co_spawn(io_, std::move(runner).run(), [this](std::exception_ptr) { ended_ = true; });
  }

  client::RdpInputSender& input() { return *input_; }

  // Takes events until `accept` says so or `timeout` passes; keeps the newest frame. It returns by
  // the deadline (and a moment) even if a receive never ends; `accept` is not called after that.
  bool until(const std::function<bool(const RdpOutputEvent&)>& accept, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // Shared with the taking coroutine, which may outlive this call.
    struct Taking {
      std::function<bool(const RdpOutputEvent&)> accept;
      bool found = false;
      bool done = false;
      bool abandoned = false;
    };
    auto taking = std::make_shared<Taking>(Taking{accept});
    asio::co_spawn(
        io_,
        [this, taking, deadline]() -> asio::awaitable<void> {
          using namespace asio::experimental::awaitable_operators;
          while (Clock::now() < deadline && !taking->abandoned) {
            asio::steady_timer timer(io_, deadline);
            auto next = co_await (output_->recv() || timer.async_wait(asio::use_awaitable));
            if (next.index() != 0 || taking->abandoned) break;
            auto event = std::get<0>(std::move(next));
            if (!event) break;
            if (auto* end = std::get_if<RdpOutputEvent::SessionEnded>(&event->value)) {
              ++session_ends_;
              if (const auto* error = std::get_if<session::SessionError>(&end->result))
                end_error_ = error::report(*error);
            }
            if (const auto* failure = std::get_if<RdpOutputEvent::ConnectionFailure>(&event->value))
              end_error_ = error::report(failure->error);
            if (auto* frame = std::get_if<RdpOutputEvent::Frame>(&event->value)) last_frame_ = *frame;
            if (taking->accept(*event)) {
              taking->found = true;
              break;
            }
          }
          taking->done = true;
        },
        asio::detached);
    const auto give_up = deadline + std::chrono::seconds(2);
    while (!taking->done && Clock::now() < give_up) io_.run_one_for(std::chrono::milliseconds(50));
    if (!taking->done) {
      taking->abandoned = true;
      ADD_FAILURE() << "taking events did not end by its deadline";
    }
    return taking->found;
  }

  // Runs the session, taking its events, until `done` holds (checked at least every 200 ms) or
  // `timeout` passes; false on the time-out.
  bool until_true(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!done()) {
      if (ended_ || Clock::now() >= deadline) return false;
      until([&](const RdpOutputEvent&) { return done(); }, std::chrono::milliseconds(200));
    }
    return true;
  }

  // A test that stopped early still ends its session before the io_context goes.
  ~Live() {
    if (!ended_) close();
  }

  // Closes the session and takes everything until the runner has ended (at most 20 s).
  void close() {
    input_->request_close();
    run_to_end(std::chrono::seconds(20));
  }

  // Takes everything until the runner ends on its own; false when it still runs after `limit`.
  bool run_to_end(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    until([](const RdpOutputEvent&) { return false; }, limit);
    while (!ended_ && Clock::now() < deadline) io_.run_one_for(std::chrono::milliseconds(50));
    return ended_;
  }

  const std::optional<RdpOutputEvent::Frame>& last_frame() const { return last_frame_; }
  int session_ends() const { return session_ends_; }
  // The report of the error the session ended or failed to connect with, if any.
  const std::optional<std::string>& end_error() const { return end_error_; }

 private:
  asio::io_context io_;
  // A context out of work stops, and then runs nothing posted later: once a runner has ended on its
  // own, the next wait for its events would spin without ever taking them.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::optional<client::OutputEventReceiver> output_;
  std::optional<client::RdpInputSender> input_;
  std::optional<RdpOutputEvent::Frame> last_frame_;
  int session_ends_ = 0;
  std::optional<std::string> end_error_;
  bool ended_ = false;
};

bool is(const RdpOutputEvent& event, std::uint8_t tag) { return event.tag() == tag; }

std::size_t differing(const RdpOutputEvent::Frame& a, const RdpOutputEvent::Frame& b) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < std::min(a.pixels.size(), b.pixels.size()); ++i) n += a.pixels[i] != b.pixels[i];
  return n;
}

// Waits for the session's first picture, then until frames stop changing for `quiet`; all within
// `limit`. The quiet counts only from a picture: a loaded server may take longer than `quiet` to
// answer the connection, and the time before its first picture says nothing about its being done.
// False when no picture came. `seen`, when given, is shown every event taken.
bool settle(Live& live, std::chrono::milliseconds quiet, std::chrono::milliseconds limit,
            const std::function<void(const RdpOutputEvent&)>& seen = {}) {
  const auto end = Clock::now() + limit;
  const auto picture = [&seen](const RdpOutputEvent& e) {
    if (seen) seen(e);
    return is(e, 3);
  };
  if (!live.last_frame() && !live.until(picture, limit)) return false;
  while (Clock::now() < end && live.until(picture, quiet)) {
  }
  return true;
}

pdu::input::FastPathInputEvent key(std::uint8_t scancode, bool release) {
  pdu::input::FastPathInputEvent::KeyboardEvent event{};
  event.scancode = scancode;
  if (release) event.flags = pdu::input::fast_path::KeyboardFlags::RELEASE;
  return pdu::input::FastPathInputEvent{event};
}

// xrdp's login screen at 1024x768, settled; a typed "a" lands in its password field and changes
// the picture.
void expect_a_typed_key_changes_the_login_screen(Live& live) {
  ASSERT_TRUE(settle(live, std::chrono::milliseconds(1500), std::chrono::seconds(10))) << "no picture came";
  const RdpOutputEvent::Frame before = *live.last_frame();
  EXPECT_EQ(before.width, 1024);
  EXPECT_EQ(before.height, 768);
  client::FastPathEvents events;
  events.push_back(key(0x1E, false));
  events.push_back(key(0x1E, true));
  ASSERT_TRUE(live.input().try_send(client::RdpInputEvent{client::RdpInputEvent::FastPath{std::move(events)}}));
  EXPECT_TRUE(live.until(
      [&before](const RdpOutputEvent& e) {
        const auto* frame = std::get_if<RdpOutputEvent::Frame>(&e.value);
        return frame && differing(*frame, before) > 0;
      },
      std::chrono::seconds(10)))
      << "the typed key changed nothing";
}

TEST(RunnerLive, XrdpLoginBoxTakesAKeyAndTheSessionEndsOnce) {
  std::string why;
  auto peer = read_peer(XRDP_STATE_DIR, why);
  if (!peer) GTEST_SKIP() << "xrdp peer not available: " << why;
  Live live(config_for(*peer, 1024, 768));
  ASSERT_TRUE(live.until([](const RdpOutputEvent& e) { return is(e, 0); }, std::chrono::seconds(20)));
  expect_a_typed_key_changes_the_login_screen(live);
  if (::testing::Test::HasFatalFailure()) return;
  live.close();
  EXPECT_EQ(live.session_ends(), 1);
}

class ShadowRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    peer_ = read_peer(SHADOW_STATE_DIR, why);
    if (!peer_) GTEST_SKIP() << "shadow peer not available: " << why;
    x_ = live::XDisplay::open(peer_->display);
    ASSERT_TRUE(x_) << "cannot open X display " << peer_->display;
    x_->paint_known_picture();
  }
  std::optional<Peer> peer_;
  std::optional<live::XDisplay> x_;
};

TEST_F(ShadowRunner, FrameEqualsTheDisplayAndTheMouseReachesIt) {
  auto capture = live::capture_root(peer_->display);
  ASSERT_TRUE(capture);
  Live live(
      config_for(*peer_, static_cast<std::uint16_t>(capture->width), static_cast<std::uint16_t>(capture->height)));
  ASSERT_TRUE(live.until([](const RdpOutputEvent& e) { return is(e, 0); }, std::chrono::seconds(20)));
  ASSERT_TRUE(settle(live, std::chrono::milliseconds(1500), std::chrono::seconds(15))) << "no picture came";
  const auto& frame = *live.last_frame();
  ASSERT_EQ(frame.width, capture->width);
  ASSERT_EQ(frame.height, capture->height);
  // The shadow server sends the desktop through the graphics pipeline as H.264, which is lossy:
  // the frame must match the capture closely, not bit for bit.
  EXPECT_GT(psnr(frame, *capture), 30.0) << "the frame is not the display's picture";

  pdu::input::MousePdu move;
  move.flags = pdu::input::PointerFlags::MOVE;
  move.x_position = 123;
  move.y_position = 77;
  client::FastPathEvents events;
  events.push_back(pdu::input::FastPathInputEvent{move});
  ASSERT_TRUE(live.input().try_send(client::RdpInputEvent{client::RdpInputEvent::FastPath{std::move(events)}}));
  std::optional<std::pair<int, int>> pointer;
  for (int i = 0; i < 60 && pointer != std::pair{123, 77}; ++i) {
    live.until([](const RdpOutputEvent&) { return false; }, std::chrono::milliseconds(50));
    pointer = x_->pointer();
  }
  EXPECT_EQ(pointer, (std::pair{123, 77}));
  live.close();
  EXPECT_EQ(live.session_ends(), 1);
}

TEST(RunnerLive, ShadowWithNetworkLevelAuthentication) {
  std::string why;
  auto peer = read_peer(SHADOW_NLA_STATE_DIR, why);
  if (!peer) GTEST_SKIP() << "shadow NLA peer not available: " << why;
  Live live(config_for(*peer, 1024, 768));
  ASSERT_TRUE(live.until([](const RdpOutputEvent& e) { return is(e, 0); }, std::chrono::seconds(20)));
  EXPECT_TRUE(live.until([](const RdpOutputEvent& e) { return is(e, 3); }, std::chrono::seconds(10)));
  live.close();
  EXPECT_EQ(live.session_ends(), 1);
}

std::string describe(const std::optional<RdpOutputEvent::Frame>& frame) {
  if (!frame) return "none";
  std::string text = std::to_string(frame->width) + "x" + std::to_string(frame->height);
  for (std::size_t i : {std::size_t{5} * frame->width + 5, frame->pixels.size() / 2, frame->pixels.size() - 1}) {
    char pixel[16];
    std::snprintf(pixel, sizeof pixel, " %06x", frame->pixels[i]);
    text += pixel;
  }
  return text;
}

const RdpOutputEvent::Frame* frame_of(const RdpOutputEvent& event) {
  return std::get_if<RdpOutputEvent::Frame>(&event.value);
}

// The direct path with a connector whose dynamic-channel host has no display-control listener (the
// one built in is replaced by a bare host).
client::ConnectPaths without_display_control() {
  client::ConnectPaths paths = client::ConnectPaths::defaults();
  paths.direct = [](client::ConnectInputs in) -> asio::awaitable<client::ConnectResult> {
    co_return co_await client::connect_direct(
        in.config, in.input, in.cliprdr_factory, in.rdpdr_factory, in.auto_reconnect_cookie,
        async::kDefaultConnectTimeLimit, client::bootstrap_udp_transport,
        [](connector::ClientConnector& c) { c.attach_static_channel(std::make_unique<dvc::DrdynvcClient>()); });
  };
  return paths;
}

client::RdpInputEvent resize(std::uint16_t width, std::uint16_t height) {
  return client::RdpInputEvent{client::RdpInputEvent::Resize{width, height, 100, std::nullopt}};
}

// The shadow server never opens display control. Without a listener a resize reconnects at once;
// with the built-in one it waits for capabilities that never come and reconnects when that wait
// runs out. Either way the runner connects again and frames follow.
TEST_F(ShadowRunner, ResizeWithoutDisplayControlReconnects) {
  struct Case {
    const char* name;
    bool listener;
    client::ResizeTimeoutReason reason;
  };
  for (const Case& c :
       {Case{"no listener", false, client::ResizeTimeoutReason::DisplayControlUnavailable},
        Case{"listener, channel never opened", true, client::ResizeTimeoutReason::CapabilitiesTimedOut}}) {
    SCOPED_TRACE(c.name);
    Live live(config_for(*peer_, 1024, 768),
              c.listener ? std::nullopt : std::optional<client::ConnectPaths>(without_display_control()));
    ASSERT_TRUE(live.until([](const RdpOutputEvent& e) { return is(e, 3); }, std::chrono::seconds(20)));
    const auto asked = Clock::now();
    ASSERT_TRUE(live.input().try_send(resize(800, 600)));
    std::optional<client::ResizeTimeoutReason> reason;
    ASSERT_TRUE(live.until(
        [&reason](const RdpOutputEvent& e) {
          if (const auto* r = std::get_if<RdpOutputEvent::ResizeReconnect>(&e.value)) reason = r->reason;
          return reason.has_value();
        },
        std::chrono::seconds(10)))
        << "no reconnection for the new size";
    EXPECT_EQ(reason, c.reason);
    if (!c.listener) {
      EXPECT_LT(Clock::now() - asked, std::chrono::seconds(2)) << "the reconnection waited";
    }
    EXPECT_TRUE(live.until([](const RdpOutputEvent& e) { return is(e, 0); }, std::chrono::seconds(20)))
        << "no Connected after the reconnection";
    EXPECT_TRUE(live.until([](const RdpOutputEvent& e) { return is(e, 3); }, std::chrono::seconds(10)));
    live.close();
    EXPECT_EQ(live.session_ends(), 1);
  }
}

// A server killed in the middle of a session: the run ends by itself, promptly, with one
// `SessionEnded` that carries the error.
TEST(RunnerKilledServer, RunEndsWithTheError) {
  const std::filesystem::path state = SHADOW_KILLED_STATE_DIR;
  std::string why;
  auto peer = read_peer(state, why);
  if (!peer) GTEST_SKIP() << "shadow peer not available: " << why;
  auto pid = live::read_line(state / "shadow.pid");
  ASSERT_TRUE(pid);
  Live live(config_for(*peer, 1024, 768));
  ASSERT_TRUE(live.until([](const RdpOutputEvent& e) { return is(e, 3); }, std::chrono::seconds(20)))
      << live.end_error().value_or("no frame and no error");
  ASSERT_EQ(::kill(static_cast<pid_t>(std::stol(*pid)), SIGKILL), 0);
  const auto killed = Clock::now();
  ASSERT_TRUE(live.run_to_end(std::chrono::seconds(10))) << "the run did not end after the server died";
  EXPECT_LT(Clock::now() - killed, std::chrono::seconds(5));
  EXPECT_EQ(live.session_ends(), 1);
  EXPECT_TRUE(live.end_error()) << "the session ended without an error";
}

// The test proxy's workplace `destination` over ws, with the proxy's token; none when the proxy
// fixture did not start.
std::optional<live::RdstillwayTarget> proxy_target(const std::string& destination) {
  const std::filesystem::path proxy = RDSTILLWAY_PROXY_STATE_DIR;
  auto port = live::read_line(proxy / "ws_port");
  auto token = live::read_line(proxy / "token");
  if (!port || !token) return std::nullopt;
  live::RdstillwayTarget target;
  target.url = "ws://127.0.0.1:" + *port + "/";
  target.destination = destination;
  target.token = *token;
  return target;
}

// The test proxy's workplace "xrdp": connected over the RDStillway transport to xrdp's login
// screen, frames arrive and a close ends the session once.
TEST(RunnerRdstillway, XrdpThroughTheProxy) {
  if (live::read_line(std::filesystem::path(XRDP_STATE_DIR) / "absent")) GTEST_SKIP() << "xrdp is not available";
  auto target = proxy_target("xrdp:3389");
  ASSERT_TRUE(target) << "the proxy fixture did not start (" << RDSTILLWAY_PROXY_STATE_DIR << ")";
  Live live(live::rdstillway_config(*target));
  ASSERT_TRUE(live.until([](const RdpOutputEvent& e) { return is(e, 0); }, std::chrono::seconds(20)));
  ASSERT_TRUE(live.until([](const RdpOutputEvent& e) { return is(e, 3); }, std::chrono::seconds(10)));
  EXPECT_EQ(live.last_frame()->width, 1024);
  EXPECT_EQ(live.last_frame()->height, 768);
  live.close();
  EXPECT_EQ(live.session_ends(), 1);
  EXPECT_FALSE(live.end_error());
}

// The test proxy's workplace "shadow-nla" over the RDStillway transport: the shadow server never
// opens display control, so a resize waits for capabilities until its time runs out, and then the
// session goes on at its size instead of reconnecting.
TEST(RunnerRdstillway, ShadowThroughTheProxyKeepsItsSize) {
  const std::filesystem::path shadow = SHADOW_NLA_STATE_DIR;
  if (live::read_line(shadow / "absent")) GTEST_SKIP() << "the shadow server is not available";
  auto target = proxy_target("shadow-nla:3389");
  ASSERT_TRUE(target) << "the proxy fixture did not start (" << RDSTILLWAY_PROXY_STATE_DIR << ")";
  target->username = live::read_line(shadow / "user").value_or("");
  target->password = live::read_line(shadow / "password").value_or("");
  target->credssp = true;
  Live live(live::rdstillway_config(*target));
  ASSERT_TRUE(live.until([](const RdpOutputEvent& e) { return is(e, 3); }, std::chrono::seconds(20)));
  ASSERT_TRUE(live.input().try_send(resize(800, 600)));
  // Past the three seconds the request may wait: neither a reconnection nor an end comes.
  EXPECT_FALSE(live.until(
      [](const RdpOutputEvent& e) {
        return std::holds_alternative<RdpOutputEvent::ResizeReconnect>(e.value) ||
               std::holds_alternative<RdpOutputEvent::SessionEnded>(e.value);
      },
      std::chrono::seconds(4)))
      << "the session reconnected or ended";
  EXPECT_EQ(live.session_ends(), 0);
  ASSERT_TRUE(live.last_frame());
  EXPECT_EQ(live.last_frame()->width, 1024);
  EXPECT_EQ(live.last_frame()->height, 768);
  live.close();
  EXPECT_EQ(live.session_ends(), 1);
  EXPECT_FALSE(live.end_error());
}

// Logged in to xrdp: a resize goes through display control and a reactivation, without a
// reconnection, and frames come at the new size showing the session's desktop.
TEST(RunnerXrdpLogin, ResizeThroughDisplayControl) {
  const std::filesystem::path state = XRDP_LOGIN_STATE_DIR;
  if (auto error = live::read_line(state / "error")) FAIL() << "xrdp login fixture: " << *error;
  std::string why;
  auto peer = read_peer(state, why);
  ASSERT_TRUE(peer) << why;
  auto color = live::read_line(state / "color");
  ASSERT_TRUE(color);
  const auto desktop = static_cast<std::uint32_t>(std::stoul(*color, nullptr, 16));
  // xrdp sends RemoteFX to this client, which is lossy: each channel within a few steps.
  auto shows_desktop = [desktop](const RdpOutputEvent::Frame& f, std::uint16_t width, std::uint16_t height) {
    const auto near = [&f, desktop](std::size_t x, std::size_t y, int within) {
      const std::uint32_t pixel = f.pixels[y * f.width + x];
      for (int shift : {0, 8, 16})
        if (std::abs(int((pixel >> shift) & 0xff) - int((desktop >> shift) & 0xff)) > within) return false;
      return true;
    };
    // A tile cut by the desktop's edge keeps some of RemoteFX's loss in its last pixels; the very
    // last one is painted all the same, not left black.
    return f.width == width && f.height == height && near(5, 5, 8) && near(width / 2, height / 2, 8) &&
           near(width - 4, height - 4, 8) && near(width - 1, height - 1, 64);
  };

  Live live(config_for(*peer, 1024, 768, true));
  // Once the user's desktop is up, not while xrdp still shows its own screens.
  ASSERT_TRUE(live.until(
      [&](const RdpOutputEvent& e) {
        const auto* f = frame_of(e);
        return f && shows_desktop(*f, 1024, 768);
      },
      std::chrono::seconds(30)))
      << "the desktop never came up; last frame: " << describe(live.last_frame());
  ASSERT_TRUE(live.input().try_send(resize(800, 600)));
  std::optional<client::ResizeTimeoutReason> reconnected;
  EXPECT_TRUE(live.until(
      [&](const RdpOutputEvent& e) {
        if (const auto* r = std::get_if<RdpOutputEvent::ResizeReconnect>(&e.value)) reconnected = r->reason;
        const auto* f = frame_of(e);
        return f && shows_desktop(*f, 800, 600);
      },
      std::chrono::seconds(15)))
      << "no frame of the desktop at 800x600; last frame: " << describe(live.last_frame());
  EXPECT_FALSE(reconnected) << "the resize reconnected instead of using display control, reason "
                            << static_cast<int>(*reconnected);
  live.close();
  EXPECT_EQ(live.session_ends(), 1);
}

// ---- the clipboard ----

constexpr std::uint32_t kUnicodeText = 13;  // CF_UNICODETEXT

// What the session's clipboard back end saw; shared with the test's thread.
struct ClipboardSeen {
  std::mutex mutex;
  bool ready = false;
  int format_list_responses = 0;
  std::optional<std::string> remote_text;  // the last text the server sent
  std::string offered;                     // what the client answers a request for text with
  int text_requests = 0;

  template <class F>
  auto with(F f) {
    std::lock_guard lock(mutex);
    return f(*this);
  }
};

// A back end that does what a host's would, in the smallest way: it announces the local clipboard
// when the server asks, fetches the server's text whenever the server offers some, and answers a
// request for text with `offered`.
class RecordingClipboard final : public cliprdr::CliprdrBackend {
 public:
  RecordingClipboard(std::shared_ptr<ClipboardSeen> seen, client::RdpInputSender input)
      : seen_(std::move(seen)), input_(std::move(input)) {}

  std::string debug() const override { return "RecordingClipboard"; }
  std::string_view temporary_directory() override { return ".cliprdr"; }
  cliprdr::ClipboardGeneralCapabilityFlags client_capabilities() override { return {}; }
  void on_ready() override {
    seen_->with([](ClipboardSeen& s) { return s.ready = true; });
  }
  void on_request_format_list() override { queue(cliprdr::ClipboardMessage::InitiateCopy{}); }
  void on_format_list_response(bool) override {
    seen_->with([](ClipboardSeen& s) { return ++s.format_list_responses; });
  }
  void on_process_negotiated_capabilities(cliprdr::ClipboardGeneralCapabilityFlags) override {}
  void on_remote_copy(std::span<const cliprdr::ClipboardFormat> formats) override {
    for (const auto& format : formats) {
      if (format.id.value == kUnicodeText) {
        queue(cliprdr::ClipboardMessage::InitiatePaste{cliprdr::ClipboardFormatId{kUnicodeText}});
        return;
      }
    }
  }
  void on_format_data_request(cliprdr::FormatDataRequest request) override {
    if (request.format.value != kUnicodeText) {
      queue(cliprdr::ClipboardMessage::FormatData{cliprdr::FormatDataResponse::new_error()});
      return;
    }
    const std::string text = seen_->with([](ClipboardSeen& s) {
      ++s.text_requests;
      return s.offered;
    });
    queue(cliprdr::ClipboardMessage::FormatData{cliprdr::FormatDataResponse::new_unicode_string(text)});
  }
  void on_format_data_response(cliprdr::FormatDataResponse response) override {
    if (response.is_error) return;
    auto text = response.to_unicode_string();
    if (text) seen_->with([&](ClipboardSeen& s) { return s.remote_text = std::move(*text); });
  }
  void on_file_contents_request(cliprdr::FileContentsRequest) override {}
  void on_file_contents_response(cliprdr::FileContentsResponse) override {}
  void on_lock(cliprdr::LockDataId) override {}
  void on_unlock(cliprdr::LockDataId) override {}

 private:
  template <class M>
  void queue(M message) {
    EXPECT_TRUE(input_.send_clipboard(cliprdr::ClipboardMessage{std::move(message)}));
  }

  std::shared_ptr<ClipboardSeen> seen_;
  client::RdpInputSender input_;
};

class RecordingClipboardFactory final : public cliprdr::CliprdrBackendFactory {
 public:
  RecordingClipboardFactory(std::shared_ptr<ClipboardSeen> seen, client::RdpInputSender input)
      : seen_(std::move(seen)), input_(std::move(input)) {}
  std::unique_ptr<cliprdr::CliprdrBackend> build_cliprdr_backend() override {
    return std::make_unique<RecordingClipboard>(seen_, input_);
  }

 private:
  std::shared_ptr<ClipboardSeen> seen_;
  client::RdpInputSender input_;
};

// Everything every logger writes, at every level, while it lives.
class TraceLog {
 public:
  TraceLog() {
    sink_->set_pattern("%n %l %v");
    spdlog::apply_all([this](const std::shared_ptr<spdlog::logger>& logger) {
      levels_.emplace_back(logger, logger->level());
      logger->sinks().push_back(sink_);
      logger->set_level(spdlog::level::trace);
    });
  }
  ~TraceLog() {
    for (auto& [logger, level] : levels_) {
      std::erase(logger->sinks(), sink_);
      logger->set_level(level);
    }
    // Loggers made meanwhile copied the default logger's sinks.
    spdlog::apply_all([this](const std::shared_ptr<spdlog::logger>& logger) { std::erase(logger->sinks(), sink_); });
  }
  std::string text() {
    sink_->flush();
    return out_.str();
  }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
  std::vector<std::pair<std::shared_ptr<spdlog::logger>, spdlog::level::level_enum>> levels_;
};

// Runs `command` as the fixture's account in its session, with `input` on its standard input;
// its standard output.
std::string in_session(const Peer& peer, const std::string& display, const std::string& command,
                       const std::optional<std::string>& input = std::nullopt) {
  const std::string line =
      "runuser -u '" + peer.user + "' -- env HOME='/home/" + peer.user + "' DISPLAY='" + display + "' " + command;
  std::string out;
  if (input) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(line.c_str(), "w"), ::pclose);
    if (!pipe) return out;
    std::fwrite(input->data(), 1, input->size(), pipe.get());
  } else {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(line.c_str(), "r"), ::pclose);
    if (!pipe) return out;
    char buffer[256];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) out.append(buffer, n);
  }
  return out;
}

// Logged in to xrdp, through its channel server and the session's X clipboard: the channel opens,
// text copied in the session arrives on the client's side, and text the client offers is pasted
// in the session. None of that text reaches the log, even at trace level.
TEST(RunnerXrdpLogin, ClipboardBothWays) {
  const std::filesystem::path state = XRDP_LOGIN_STATE_DIR;
  if (auto error = live::read_line(state / "error")) FAIL() << "xrdp login fixture: " << *error;
  std::string why;
  auto peer = read_peer(state, why);
  ASSERT_TRUE(peer) << why;
  ASSERT_EQ(std::system("command -v xclip >/dev/null && command -v runuser >/dev/null"), 0)
      << "xclip is not installed (scripts/packages.txt)";
  const std::string from_session = "Привет из сессии: буфер обмена";
  const std::string from_client = "Ёлка и ёжик с клиента";

  TraceLog log;
  auto seen = std::make_shared<ClipboardSeen>();
  seen->offered = from_client;
  Live live(config_for(*peer, 800, 600, true), std::nullopt, [seen](client::RdpInputSender input) {
    return std::make_unique<RecordingClipboardFactory>(seen, std::move(input));
  });
  ASSERT_TRUE(
      live.until_true([&] { return seen->with([](ClipboardSeen& s) { return s.ready; }); }, std::chrono::seconds(30)))
      << "the clipboard channel never became ready" << live.end_error().value_or("");
  std::optional<std::string> display;
  ASSERT_TRUE(live.until_true(
      [&] {
        display = live::read_line(state / "display");
        return display && !display->empty();
      },
      std::chrono::seconds(15)))
      << "the session never wrote its display";

  // Copied in the session: a Format List with text, then the text on request.
  in_session(*peer, *display, "xclip -selection clipboard -i >/dev/null 2>&1", from_session);
  EXPECT_TRUE(
      live.until_true([&] { return seen->with([&](ClipboardSeen& s) { return s.remote_text == from_session; }); },
                      std::chrono::seconds(15)))
      << "the session's text never arrived; last: "
      << seen->with([](ClipboardSeen& s) { return s.remote_text.value_or("(none)"); });

  // Offered by the client, pasted in the session. The server has taken the offer once it answers
  // the Format List.
  const int responses = seen->with([](ClipboardSeen& s) { return s.format_list_responses; });
  ASSERT_TRUE(live.input().send_clipboard(cliprdr::ClipboardMessage{cliprdr::ClipboardMessage::InitiateCopy{
      {cliprdr::ClipboardFormat{cliprdr::ClipboardFormatId{kUnicodeText}, std::nullopt}}}}));
  ASSERT_TRUE(
      live.until_true([&] { return seen->with([&](ClipboardSeen& s) { return s.format_list_responses > responses; }); },
                      std::chrono::seconds(15)));
  auto pasted = std::async(std::launch::async, [&] {
    return in_session(*peer, *display, "timeout 20 xclip -selection clipboard -o 2>/dev/null");
  });
  EXPECT_TRUE(live.until_true([&] { return pasted.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                              std::chrono::seconds(25)));
  EXPECT_EQ(pasted.get(), from_client);
  EXPECT_GE(seen->with([](ClipboardSeen& s) { return s.text_requests; }), 1);

  live.close();
  EXPECT_EQ(live.session_ends(), 1);
  const std::string logged = log.text();
  EXPECT_NE(logged.find("tessel_cliprdr"), std::string::npos) << "the channel's log was not captured";
  for (const std::string& text : {from_session, from_client, std::string("Привет"), std::string("Ёлка")})
    EXPECT_EQ(logged.find(text), std::string::npos) << "clipboard text in the log";
}

// ---- sound ----

// Counts the lines of the loggers it is attached to, while the session runs; detaches itself when
// destroyed.
class LogLines {
 public:
  LogLines() = default;
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;
  ~LogLines() { detach(); }

  void attach(const char* name, spdlog::level::level_enum level) { attach(logging::module_logger(name), level); }
  void attach(std::shared_ptr<spdlog::logger> logger, spdlog::level::level_enum level) {
    logger->sinks().push_back(sink_);
    attached_.emplace_back(logger, logger->level());
    logger->set_level(level);
  }
  void detach() {
    for (auto& [logger, level] : attached_) {
      std::erase(logger->sinks(), sink_);
      logger->set_level(level);
    }
    attached_.clear();
  }
  std::size_t count(std::string_view text) const { return sink_->count(text); }

 private:
  class Sink final : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::size_t count(std::string_view text) {
      std::lock_guard guard(mutex_);
      return static_cast<std::size_t>(
          std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.find(text) != l.npos; }));
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      lines_.emplace_back(msg.payload.begin(), msg.payload.end());
    }
    void flush_() override {}

   private:
    std::vector<std::string> lines_;
  };

  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
  std::vector<std::pair<std::shared_ptr<spdlog::logger>, spdlog::level::level_enum>> attached_;
};

// xrdp's channel server takes the sound of the session's programs on a socket of its own, from the
// sound server module xrdp pairs with (which Debian does not package): frames of {u32 0, u32 length
// + 8} followed by 16-bit stereo 44.1 kHz PCM, and {u32 1, u32 8} when the sound stops. The test
// plays that module's part.
class XrdpSoundFeed {
 public:
  // Connects to the channel server of X display `display` (":N" or ":N.S"), waiting for its socket
  // with a generous limit.
  static std::optional<XrdpSoundFeed> connect(const std::string& display) {
    const auto colon = display.find(':');
    if (colon == std::string::npos) return std::nullopt;
    const std::string number = display.substr(colon + 1, display.find('.', colon) - colon - 1);
    const std::string path = "/run/xrdp/sockdir/xrdp_chansrv_audio_out_socket_" + number;
    for (const auto deadline = Clock::now() + std::chrono::seconds(20); Clock::now() < deadline;) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof addr.sun_path - 1));
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return XrdpSoundFeed(fd);
      ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
  }
  XrdpSoundFeed(XrdpSoundFeed&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ~XrdpSoundFeed() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Writes `seconds` of a 440 Hz tone at half scale in 20 ms frames at the pace of the sound, then
  // the end of the sound.
  bool play_tone(double seconds) {
    constexpr int kRate = 44100;
    constexpr int kFrames = kRate / 50;
    const auto start = Clock::now();
    for (int frame = 0; frame < static_cast<int>(seconds * 50); ++frame) {
      std::vector<std::uint8_t> message;
      put(message, 0);
      put(message, kFrames * 4 + 8);
      for (int i = 0; i < kFrames; ++i) {
        const auto s =
            static_cast<std::int16_t>(16384 * std::sin(2 * M_PI * 440 * (frame * kFrames + i) / double(kRate)));
        for (int channel = 0; channel < 2; ++channel) {
          message.push_back(static_cast<std::uint8_t>(s));
          message.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) >> 8));
        }
      }
      if (!write_all(message)) return false;
      std::this_thread::sleep_until(start + (frame + 1) * std::chrono::milliseconds(20));
    }
    std::vector<std::uint8_t> end;
    put(end, 1);
    put(end, 8);
    return write_all(end);
  }

 private:
  explicit XrdpSoundFeed(int fd) : fd_(fd) {}
  static void put(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
  }
  bool write_all(const std::vector<std::uint8_t>& bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
      const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
    }
    return true;
  }
  int fd_ = -1;
};

// Logged in to xrdp with the sound fed to its channel server: the session plays the tone on the
// default output, where the private sound server's null sink hears it. xrdp offers PCM at 44.1 and
// 22.05 kHz and one format of tag 0x0069, no Opus; of the client's offer it takes PCM 44.1 kHz
// stereo. Once the session is closed no thread of the sound path is left.
TEST(RunnerAudio, XrdpPlaysAToneInPcm) {
  const std::filesystem::path state = XRDP_LOGIN_STATE_DIR;
  if (auto error = live::read_line(state / "error")) FAIL() << "xrdp login fixture: " << *error;
  std::string why;
  auto peer = read_peer(state, why);
  ASSERT_TRUE(peer) << why;
  if (!live::use_private_pulse(PULSE_STATE_DIR, why)) GTEST_SKIP() << "no private PulseAudio: " << why;

  const std::size_t threads_before = live::thread_count();
  LogLines log;
  log.attach("tessel_rdpsnd::client", spdlog::level::debug);
  log.attach("tessel_rdpsnd_native::playback", spdlog::level::debug);
  {
    auto config = config_for(*peer, 800, 600, true);
    ASSERT_TRUE(config.audio_playback);
    Live live(config);
    // The channel is ready once the server's training is answered.
    ASSERT_TRUE(live.until_true([&] { return log.count("Training(") > 0; }, std::chrono::seconds(30)))
        << "xrdp never trained the audio channel";
    auto display = live::read_line(state / "display");
    ASSERT_TRUE(display && !display->empty()) << "the session wrote no display";
    auto feed = XrdpSoundFeed::connect(*display);
    ASSERT_TRUE(feed) << "xrdp's channel server takes no sound for display " << *display;

    live::MonitorRecorder recorder(4.0);
    ASSERT_TRUE(recorder.wait_started());
    auto played = std::async(std::launch::async, [&] { return feed->play_tone(2.0); });
    EXPECT_TRUE(live.until_true([&] { return played.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                                std::chrono::seconds(20)));
    EXPECT_TRUE(played.get());
    // The tail still plays while the monitor records.
    EXPECT_TRUE(live.until_true([&] { return recorder.done(); }, std::chrono::seconds(20)));
    const auto heard = live::measure(recorder.finish());
    EXPECT_GT(heard.samples, std::size_t{live::kMonitorRate});  // more than a second of the tone
    EXPECT_NEAR(heard.frequency, 440, 10);
    EXPECT_NEAR(heard.rms, 16384 / std::sqrt(2.0), 3000);
    live.close();
    EXPECT_EQ(live.session_ends(), 1);
    EXPECT_FALSE(live.end_error());
  }
  EXPECT_EQ(log.count("New audio format format=AudioFormat { format: 0x0001, n_channels: 2, n_samples_per_sec: 44100"),
            1u);
  log.detach();
  EXPECT_EQ(live::thread_count(), threads_before);
}

// The microphone and the shadow server: the server opens "AUDIO_INPUT", and the version and the
// formats are agreed (of its PCM formats the client keeps mono 44.1 and 22.05 kHz and stereo 44.1
// kHz, in its own order). Its Open then asks for capture in stereo 44.1 kHz PCM encoded as the
// client's first format, mono 44.1 kHz: the capture back end converts no channel layout, so it
// refuses the Open, and the session goes on without sending sound. Nothing of the capture path is
// left once the session is closed.
TEST(RunnerAudio, ShadowAsksForStereoCaptureSentAsMonoAndIsRefused) {
  std::string why;
  auto peer = read_peer(SHADOW_STATE_DIR, why);
  if (!peer) GTEST_SKIP() << "shadow peer not available: " << why;
  if (!live::use_private_pulse(PULSE_STATE_DIR, why)) GTEST_SKIP() << "no private PulseAudio: " << why;

  const std::size_t threads_before = live::thread_count();
  LogLines log;
  {
    auto config = config_for(*peer, 1024, 768);
    config.audio_capture = true;
    log.attach("tessel_rdpeai::client", spdlog::level::trace);
    log.attach("tessel_rdpsnd_native::capture", spdlog::level::debug);
    Live live(config);
    ASSERT_TRUE(
        live.until_true([&] { return log.count("AUDIO_INPUT capture open failed") > 0; }, std::chrono::seconds(30)))
        << "the server never opened the microphone";
    EXPECT_EQ(log.count("AUDIO_INPUT formats negotiated count=3"), 1u);
    EXPECT_EQ(log.count("initial_format: 0, capture_format: AudioFormat { format: 0x0001, n_channels: 2, "
                        "n_samples_per_sec: 44100"),
              1u);
    EXPECT_EQ(log.count("Refusing capture open: encode format differs from capture"), 1u);
    EXPECT_EQ(log.count("AUDIO_INPUT capture stream running"), 0u);
    // The session went on, to the user's close.
    EXPECT_EQ(live.session_ends(), 0);
    live.close();
    EXPECT_EQ(live.session_ends(), 1);
    EXPECT_FALSE(live.end_error());
  }
  log.detach();
  EXPECT_EQ(live::thread_count(), threads_before);
}

// ---- through the test gateway ----
//
// The gateway fixture runs two test gateways: WebSocket with NTLM, and dual HTTP with Basic. Both
// relay a channel for 127.0.0.1 to the port it names, and one for "localhost" to xrdp whatever the
// port. Strict TLS throughout: the gateways' test CA and the peer's root are the only trusted
// certificates (SSL_CERT_FILE), and no certificate callback is set.

struct GatewayFixture {
  std::filesystem::path state;
  std::uint16_t ws_port = 0;
  std::uint16_t dual_port = 0;
  std::string ntlm_user, basic_user, password;
};

std::optional<GatewayFixture> read_gateway(std::string& why) {
  GatewayFixture g;
  g.state = GATEWAY_STATE_DIR;
  auto ws = live::read_line(g.state / "ws_port");
  auto dual = live::read_line(g.state / "dual_port");
  auto ntlm = live::read_line(g.state / "ntlm_user");
  auto basic = live::read_line(g.state / "basic_user");
  auto password = live::read_line(g.state / "password");
  if (!ws || !dual || !ntlm || !basic || !password) {
    why = "the gateway fixture did not start (" + g.state.string() + ")";
    return std::nullopt;
  }
  g.ws_port = static_cast<std::uint16_t>(std::stoi(*ws));
  g.dual_port = static_cast<std::uint16_t>(std::stoi(*dual));
  g.ntlm_user = *ntlm;
  g.basic_user = *basic;
  g.password = *password;
  return g;
}

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A file of trusted roots: the gateways' test CA and the peer's root; removed with the object.
class GatewayRoots {
 public:
  GatewayRoots(const GatewayFixture& gateway, const std::filesystem::path& peer_root) {
    std::string name = (std::filesystem::temp_directory_path() / "orvex-gateway-roots-XXXXXX").string();
    const int fd = ::mkstemp(name.data());
    if (fd >= 0) ::close(fd);
    path_ = name;
    std::ofstream(path_) << file_text(gateway.state / "ca.pem") << file_text(peer_root);
    env_.emplace("SSL_CERT_FILE", path_.string());
  }
  ~GatewayRoots() { std::filesystem::remove(path_); }

 private:
  std::filesystem::path path_;
  std::optional<tls::testing::ScopedEnv> env_;
};

enum class GatewayKind { WebSocketNtlm, DualHttpBasic };

// GatewayUsage::Always, which X11's headers make a number.
constexpr client::GatewayUsage kGatewayAlways{};

// A session to `peer` (by 127.0.0.1 and its port unless `destination` says otherwise) through the
// gateway of `kind`.
client::Config gateway_config(const Peer& peer, const GatewayFixture& gateway, GatewayKind kind,
                              client::GatewayUsage usage = kGatewayAlways,
                              std::optional<client::Destination> destination = std::nullopt, std::uint16_t width = 1024,
                              std::uint16_t height = 768) {
  const bool ws = kind == GatewayKind::WebSocketNtlm;
  client::ConfigBuilder builder =
      client::ConfigBuilder()
          .with_destination(destination.value_or(client::Destination{"127.0.0.1", peer.port}))
          .with_username(peer.user)
          .with_password(auth::SecretString(peer.password))
          .with_desktop_width(width)
          .with_desktop_height(height)
          .with_client_dir("C:\\Windows")
          .with_transport(client::TransportKind{client::TransportKind::Gateway{
              "127.0.0.1:" + std::to_string(ws ? gateway.ws_port : gateway.dual_port), usage}})
          .with_gateway_username(ws ? gateway.ntlm_user : gateway.basic_user)
          .with_gateway_password(auth::SecretString(gateway.password));
  builder.client_name = "orvex-test";
  builder.client_build = 2600;
  builder.platform = 1;
  auto config = std::move(builder).build();
  EXPECT_TRUE(config) << config.error().report();
  return std::move(*config);
}

// The lines of the gateway's event log (ws.out or dual.out) from `from` on.
std::vector<std::string> gateway_events(const GatewayFixture& gateway, GatewayKind kind, std::size_t from = 0) {
  std::istringstream in(file_text(gateway.state / (kind == GatewayKind::WebSocketNtlm ? "ws.out" : "dual.out")));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines.size())));
  return lines;
}

bool has_line_starting(const std::vector<std::string>& lines, const std::string& prefix) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
}

// Whether the gateway reports a line starting with `prefix` after its first `from` lines. It prints
// what it saw every 100 ms, so a line may follow the event by that much or more on a loaded machine.
bool gateway_logged(const GatewayFixture& gateway, GatewayKind kind, std::size_t from, const std::string& prefix) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!has_line_starting(gateway_events(gateway, kind, from), prefix)) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// xrdp's login screen through each gateway: frames come, a typed key changes them, and the
// gateway opened the transport it was meant to, authenticated the user and relayed the channel.
TEST(RunnerGateway, XrdpLoginBoxOverBothTransports) {
  std::string why;
  auto peer = read_peer(XRDP_STATE_DIR, why);
  if (!peer) GTEST_SKIP() << "xrdp peer not available: " << why;
  auto gateway = read_gateway(why);
  ASSERT_TRUE(gateway) << why;
  GatewayRoots roots(*gateway, std::filesystem::path(XRDP_STATE_DIR) / "cert.pem");
  struct Case {
    GatewayKind kind;
    const char* transport;
    std::string user;
  };
  for (const Case& c : {Case{GatewayKind::WebSocketNtlm, "transport websocket", "EXAMPLE\\gwuser"},
                        Case{GatewayKind::DualHttpBasic, "transport dual-http", "gwuser"}}) {
    SCOPED_TRACE(c.transport);
    const std::size_t seen = gateway_events(*gateway, c.kind).size();
    Live live(gateway_config(*peer, *gateway, c.kind));
    ASSERT_TRUE(live.until([](const RdpOutputEvent& e) { return is(e, 0); }, std::chrono::seconds(20)))
        << live.end_error().value_or("no Connected and no error");
    expect_a_typed_key_changes_the_login_screen(live);
    if (::testing::Test::HasFatalFailure()) return;
    live.close();
    EXPECT_EQ(live.session_ends(), 1);
    EXPECT_FALSE(live.end_error());

    EXPECT_TRUE(gateway_logged(*gateway, c.kind, seen, c.transport));
    EXPECT_TRUE(gateway_logged(*gateway, c.kind, seen, "authenticated " + c.user));
    EXPECT_TRUE(gateway_logged(*gateway, c.kind, seen, "channel 127.0.0.1:" + std::to_string(peer->port)));
    EXPECT_FALSE(has_line_starting(gateway_events(*gateway, c.kind, seen), "malformed"));
  }
}

// The shadow server with network-level authentication: CredSSP inside TLS inside the tunnel, and
// the frame is the painted display.
TEST(RunnerGateway, ShadowWithNlaShowsThePaintedDisplay) {
  std::string why;
  auto peer = read_peer(SHADOW_NLA_STATE_DIR, why);
  if (!peer) GTEST_SKIP() << "shadow NLA peer not available: " << why;
  auto gateway = read_gateway(why);
  ASSERT_TRUE(gateway) << why;
  GatewayRoots roots(*gateway, std::filesystem::path(SHADOW_NLA_STATE_DIR) / "ca.pem");
  auto x = live::XDisplay::open(peer->display);
  ASSERT_TRUE(x) << "cannot open X display " << peer->display;
  x->paint_known_picture();
  auto capture = live::capture_root(peer->display);
  ASSERT_TRUE(capture);
  Live live(gateway_config(*peer, *gateway, GatewayKind::WebSocketNtlm, kGatewayAlways, std::nullopt,
                           static_cast<std::uint16_t>(capture->width), static_cast<std::uint16_t>(capture->height)));
  ASSERT_TRUE(live.until([](const RdpOutputEvent& e) { return is(e, 0); }, std::chrono::seconds(20)))
      << live.end_error().value_or("no Connected and no error");
  ASSERT_TRUE(settle(live, std::chrono::milliseconds(1500), std::chrono::seconds(15))) << "no picture came";
  ASSERT_EQ(live.last_frame()->width, capture->width);
  ASSERT_EQ(live.last_frame()->height, capture->height);
  EXPECT_GT(psnr(*live.last_frame(), *capture), 30.0) << "the frame is not the display's picture";
  live.close();
  EXPECT_EQ(live.session_ends(), 1);
  EXPECT_FALSE(live.end_error());
}

// Direct first: the destination refuses the direct connection (nothing listens on its port), the
// session says so once and reaches xrdp through the gateway, which maps "localhost" to it.
TEST(RunnerGateway, UnreachableDirectAddressFallsBackToTheGateway) {
  std::string why;
  auto peer = read_peer(XRDP_STATE_DIR, why);
  if (!peer) GTEST_SKIP() << "xrdp peer not available: " << why;
  auto gateway = read_gateway(why);
  ASSERT_TRUE(gateway) << why;
  GatewayRoots roots(*gateway, std::filesystem::path(XRDP_STATE_DIR) / "cert.pem");
  // A loopback port held by a socket that does not listen: a connection to it is refused.
  asio::io_context io;
  asio::ip::tcp::socket held(io, asio::ip::tcp::v4());
  held.bind({asio::ip::make_address("127.0.0.1"), 0});
  const std::uint16_t closed_port = held.local_endpoint().port();
  const std::size_t seen = gateway_events(*gateway, GatewayKind::DualHttpBasic).size();
  TraceLog log;
  Live live(gateway_config(*peer, *gateway, GatewayKind::DualHttpBasic, client::GatewayUsage::PreferDirect,
                           client::Destination{"localhost", closed_port}));
  ASSERT_TRUE(live.until([](const RdpOutputEvent& e) { return is(e, 3); }, std::chrono::seconds(20)))
      << live.end_error().value_or("no frame and no error");
  live.close();
  EXPECT_EQ(live.session_ends(), 1);
  EXPECT_FALSE(live.end_error());
  const std::string logged = log.text();
  std::size_t fallbacks = 0;
  for (std::size_t at = logged.find(" info Direct connection failed; falling back to RD Gateway");
       at != std::string::npos; at = logged.find(" info Direct connection failed; falling back to RD Gateway", at + 1))
    ++fallbacks;
  EXPECT_EQ(fallbacks, 1u) << logged;
  EXPECT_TRUE(
      gateway_logged(*gateway, GatewayKind::DualHttpBasic, seen, "channel localhost:" + std::to_string(closed_port)));
}

// ---- a resize the server never confirms ----

// The session's X display size, read as its user.
std::optional<std::pair<int, int>> x_display_size(const Peer& peer, const std::string& display) {
  int width = 0, height = 0;
  if (std::sscanf(in_session(peer, display, "xdotool getdisplaygeometry 2>/dev/null").c_str(), "%d %d", &width,
                  &height) != 2)
    return std::nullopt;
  return std::pair{width, height};
}

// Through the test proxy to the logged-in xrdp, as a client of an old build: xrdp then resizes its
// display without a word to the client, so every resize times out unconfirmed and the session goes
// on. A size asked while the first waited is still what the server ends at.
TEST(RunnerRdstillwayLogin, UnconfirmedResizesStillEndAtTheLastSizeAsked) {
  const std::filesystem::path state = XRDP_LOGIN_STATE_DIR;
  const std::filesystem::path proxy = E2E_LOGIN_STATE_DIR;
  if (auto error = live::read_line(state / "error")) FAIL() << "xrdp login fixture: " << *error;
  std::string why;
  auto peer = read_peer(state, why);
  ASSERT_TRUE(peer) << why;
  auto port = live::read_line(proxy / "proxy" / "port");
  auto ticket = live::read_line(proxy / "ticket");
  auto workplace = live::read_line(proxy / "workplace");
  ASSERT_TRUE(port && ticket && workplace) << "the proxy fixture did not start (" << E2E_LOGIN_STATE_DIR << ")";
  live::RdstillwayTarget target;
  target.url = "ws://127.0.0.1:" + *port + "/";
  target.destination = *workplace + ":3389";
  target.token = *ticket;
  target.username = peer->user;
  target.password = peer->password;
  client::Config config = live::rdstillway_config(target);
  config.connector.client_build = 10;
  config.connector.autologon = true;

  Live live(std::move(config));
  std::optional<std::string> display;
  ASSERT_TRUE(live.until_true(
      [&] {
        display = live::read_line(state / "display");
        return display && !display->empty() && x_display_size(*peer, *display) == std::pair{1024, 768};
      },
      std::chrono::seconds(30)))
      << "the session never came up at 1024x768" << live.end_error().value_or("");
  // The X display may be at that size from an earlier session before xrdp has taken this one to
  // it: xrdp ends a session of this build that asks for a new size so early.
  ASSERT_TRUE(settle(live, std::chrono::milliseconds(1500), std::chrono::seconds(15))) << "no picture came";

  auto ends_at = [&](int width, int height) {
    std::optional<std::pair<int, int>> size;
    const bool reached = live.until_true(
        [&] {
          return (size = x_display_size(*peer, *display)) == std::pair{width, height};
        },
        std::chrono::seconds(15));
    EXPECT_TRUE(reached) << "asked " << width << "x" << height << ", the X display is "
                         << (size ? std::to_string(size->first) + "x" + std::to_string(size->second) : "unknown");
    return reached;
  };
  ASSERT_TRUE(live.input().try_send(resize(800, 600)));
  ASSERT_TRUE(live.input().try_send(resize(900, 700)));
  ends_at(900, 700);
  EXPECT_FALSE(live.end_error());
  live.close();
  EXPECT_EQ(live.session_ends(), 1);
}

// ---- the pointer's shape across a resize ----

// Logged in to xrdp, the pointer enters a window with the text cursor as the client's window is
// resized: xrdp sends that cursor's shape during the reactivation, and afterwards names it by its
// cache index alone. Each time the pointer comes back over the window, the text cursor shows.
TEST(RunnerXrdpLogin, PointerShapeSentDuringAResizeIsShownAfterIt) {
  const std::filesystem::path state = XRDP_LOGIN_STATE_DIR;
  if (auto error = live::read_line(state / "error")) FAIL() << "xrdp login fixture: " << *error;
  std::string why;
  auto peer = read_peer(state, why);
  ASSERT_TRUE(peer) << why;

  TraceLog log;
  Live live(config_for(*peer, 1024, 768, true));
  // The session's own X display, through its account's authority file.
  ::setenv("XAUTHORITY", ("/home/" + peer->user + "/.Xauthority").c_str(), 1);
  std::unique_ptr<Display, int (*)(Display*)> x(nullptr, XCloseDisplay);
  ASSERT_TRUE(live.until_true(
      [&] {
        const auto display = live::read_line(state / "display");
        if (display && !display->empty()) x.reset(XOpenDisplay(display->c_str()));
        return x != nullptr;
      },
      std::chrono::seconds(30)))
      << "the session's X display never opened";
  // The pointer as the client shows it; nothing for the default or a hidden pointer.
  std::shared_ptr<const graphics::DecodedPointer> shown;
  auto watch = [&](const RdpOutputEvent& e) {
    if (const auto* p = std::get_if<RdpOutputEvent::PointerBitmap>(&e.value)) shown = p->pointer;
    if (is(e, 6) || is(e, 7)) shown = nullptr;
  };
  // The text cursor over 0–299, the hand over 300–599, the X cursor on the root, where the pointer
  // starts (also at the smaller size): each first move of the pointer changes its shape.
  Display* d = x.get();
  const Window root = DefaultRootWindow(d);
  XWarpPointer(d, None, root, 0, 0, 0, 0, 800, 600);
  XDefineCursor(d, root, XCreateFontCursor(d, XC_X_cursor));
  const std::pair<Window, unsigned> windows[] = {
      {XCreateSimpleWindow(d, root, 0, 0, 300, 500, 0, 0, 0xffffff), XC_xterm},
      {XCreateSimpleWindow(d, root, 300, 0, 300, 500, 0, 0, 0x00ff00), XC_hand2},
  };
  for (const auto& [window, cursor] : windows) {
    XDefineCursor(d, window, XCreateFontCursor(d, cursor));
    XMapWindow(d, window);
  }
  XSync(d, False);
  // xrdp shows screens of its own before it attaches the session's X server, and input sent before
  // that is lost: moves go out once a picture shows both windows, and what came with it has settled.
  const auto near = [](const RdpOutputEvent::Frame& f, std::size_t x_position, std::size_t y_position,
                       std::uint32_t colour) {
    if (x_position >= f.width || y_position >= f.height) return false;
    const std::uint32_t pixel = f.pixels[y_position * f.width + x_position];
    for (int shift : {0, 8, 16})  // RemoteFX is lossy: each channel within a few steps
      if (std::abs(int((pixel >> shift) & 0xff) - int((colour >> shift) & 0xff)) > 16) return false;
    return true;
  };
  auto shows_windows = [&](const RdpOutputEvent& e, std::uint16_t width, std::uint16_t height) {
    watch(e);
    const auto* f = frame_of(e);
    return f && f->width == width && f->height == height && near(*f, 150, 250, 0xffffff) &&
           near(*f, 450, 250, 0x00ff00);
  };
  ASSERT_TRUE(
      live.until([&](const RdpOutputEvent& e) { return shows_windows(e, 1024, 768); }, std::chrono::seconds(30)))
      << "no picture of the windows; last frame: " << describe(live.last_frame());
  settle(live, std::chrono::milliseconds(1500), std::chrono::seconds(15), watch);

  auto move = [&](std::uint16_t x_position, std::uint16_t y_position) {
    pdu::input::MousePdu m;
    m.flags = pdu::input::PointerFlags::MOVE;
    m.x_position = x_position;
    m.y_position = y_position;
    client::FastPathEvents events;
    events.push_back(pdu::input::FastPathInputEvent{m});
    ASSERT_TRUE(live.input().try_send(client::RdpInputEvent{client::RdpInputEvent::FastPath{std::move(events)}}));
  };
  auto pointer_at = [&](int x_position, int y_position) {
    Window root_back = 0, child = 0;
    int root_x = -1, root_y = -1, window_x = 0, window_y = 0;
    unsigned mask = 0;
    return XQueryPointer(d, root, &root_back, &child, &root_x, &root_y, &window_x, &window_y, &mask) &&
           root_x == x_position && root_y == y_position;
  };
  auto same = [](const std::shared_ptr<const graphics::DecodedPointer>& a,
                 const std::shared_ptr<const graphics::DecodedPointer>& b) { return a == b || (a && b && *a == *b); };
  // The pointer's appearance once the server has answered a move: the session's X server has the
  // pointer there and the client shows another shape than before, as every move here enters a
  // window whose cursor differs from the last. What shows when no answer comes in time.
  auto shape_at = [&](std::uint16_t x_position, std::uint16_t y_position) {
    const auto before = shown;
    move(x_position, y_position);
    const auto answered = [&] { return !same(shown, before) && pointer_at(x_position, y_position); };
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!answered() && Clock::now() < deadline)
      live.until(
          [&](const RdpOutputEvent& e) {
            watch(e);
            return answered();
          },
          std::chrono::milliseconds(200));
    return shown;
  };
  const auto text = shape_at(150, 250);
  const auto hand = shape_at(450, 250);
  ASSERT_TRUE(text && hand);
  ASSERT_FALSE(*text == *hand);

  ASSERT_TRUE(live.input().try_send(resize(900, 700)));
  for (std::uint16_t i = 0; i < 10; ++i) {
    move(static_cast<std::uint16_t>(150 + i), 260);
    live.until(
        [&](const RdpOutputEvent& e) {
          watch(e);
          return false;
        },
        std::chrono::milliseconds(10));
  }
  // The reactivation is over once a picture at the new size shows the windows again.
  ASSERT_TRUE(live.until([&](const RdpOutputEvent& e) { return shows_windows(e, 900, 700); }, std::chrono::seconds(30)))
      << "no picture of the windows at 900x700; last frame: " << describe(live.last_frame());
  settle(live, std::chrono::milliseconds(1500), std::chrono::seconds(15), watch);
  for (std::uint16_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(::testing::Message() << "return " << i);
    shape_at(450, 250);
    const auto over_text = shape_at(150, static_cast<std::uint16_t>(250 + i));
    ASSERT_TRUE(over_text);
    EXPECT_TRUE(*over_text == *text) << "the text window shows another cursor";
  }
  EXPECT_EQ(log.text().find("Cached pointer not found"), std::string::npos);
  x.reset();
  live.close();
  EXPECT_EQ(live.session_ends(), 1);
}

}  // namespace
}  // namespace tessel
