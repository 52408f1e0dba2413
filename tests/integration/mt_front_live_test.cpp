// The multitransport front before real servers, with the client as it ships (reliable UDP off):
// through the front the session still reaches its first frame with strict TLS towards the front's
// own certificate authority, and the client's answers to the front's offers are the declines it
// owes a server when it has no UDP.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include "frame_quality.hpp"
#include "front.hpp"
#include "live_connect.hpp"
#include "tessel/client/rdp_client.hpp"
#include "tessel/tls/test_pki.hpp"
#include "x_display.hpp"

namespace tessel {
namespace {

namespace asio = boost::asio;
namespace mt = orvex::mt_front;
using client::RdpOutputEvent;
using Clock = std::chrono::steady_clock;

client::Config config_for(std::uint16_t port, bool udp) {
  client::ConfigBuilder builder = client::ConfigBuilder()
                                      .with_destination(client::Destination{"127.0.0.1", port})
                                      .with_username("user")
                                      .with_password(auth::SecretString("password"))
                                      .with_desktop_width(1024)
                                      .with_desktop_height(768)
                                      .with_client_dir("C:\\Windows");
  builder.client_name = "orvex-test";
  builder.client_build = 2600;
  builder.platform = 1;
  auto config = std::move(builder).build();
  EXPECT_TRUE(config) << config.error().report();
  config->udp_multitransport = udp;
  return std::move(*config);
}

struct Outcome {
  std::optional<RdpOutputEvent::Frame> first_frame;
  bool front_done = false;
  int session_ends = 0;
  std::optional<std::string> failure;
};

// Runs the client against the front until its first frame and `front_done` holds for the front's
// state (or `limit` passes), then closes the session and takes events until the runner ends.
Outcome run_client(const mt::Front& front, const std::function<bool(const mt::FrontState&)>& front_done,
                   std::chrono::seconds limit, bool udp = false) {
  asio::io_context io;
  auto [sender, receiver] = client::output_channel(64);
  client::RdpClient runner(config_for(front.port(), udp), std::move(sender));
  auto input = runner.input_sender();
  Outcome out;
  bool ended = false;
  asio::co_spawn(io, std::move(runner).run(), [&](std::exception_ptr) { ended = true; });
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (auto event = co_await receiver.recv()) {
          if (auto* frame = std::get_if<RdpOutputEvent::Frame>(&event->value); frame && !out.first_frame)
            out.first_frame = std::move(*frame);
          if (const auto* failure = std::get_if<RdpOutputEvent::ConnectionFailure>(&event->value))
            out.failure = error::report(failure->error);
          if (std::holds_alternative<RdpOutputEvent::SessionEnded>(event->value)) ++out.session_ends;
        }
      },
      asio::detached);
  // The front's state is another thread's: look at it while the session runs.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(io);
        while (!ended && !(out.first_frame && front_done(front.state()))) {
          timer.expires_after(std::chrono::milliseconds(50));
          co_await timer.async_wait(asio::use_awaitable);
        }
        out.front_done = !ended;
        input.request_close();
      },
      asio::detached);
  io.run_for(limit);
  if (!ended) {
    input.request_close();
    io.run_for(std::chrono::seconds(10));
  }
  EXPECT_TRUE(ended) << "the runner did not end";
  return out;
}

std::optional<std::uint16_t> peer_port(const char* state, std::string& why) {
  if (auto absent = live::read_line(std::filesystem::path(state) / "absent")) {
    why = *absent;
    return std::nullopt;
  }
  auto port = live::read_line(std::filesystem::path(state) / "port");
  if (!port) {
    why = "the fixture did not start a server";
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(std::stoi(*port));
}

bool answered(const mt::FrontState& s, std::size_t offers) {
  if (s.offers.size() < offers) return false;
  for (const auto& o : s.offers)
    if (!o.hresult) return false;
  return true;
}

// Runs the client through a front before the peer of `state` with both offers; the front's state
// once the client answered them (nothing when the peer is absent).
std::optional<mt::FrontState> declined_offers_through_the_front(
    const char* state,
    const std::function<bool(const mt::FrontState&)>& also = [](const mt::FrontState&) { return true; }) {
  std::string why;
  auto port = peer_port(state, why);
  if (!port) {
    std::printf("peer not available: %s\n", why.c_str());
    return std::nullopt;
  }
  mt::FrontOptions options;
  options.server_port = *port;
  options.offer_after_licensing = 1;
  options.offer_after_first_output = 1;
  auto log = std::make_shared<std::vector<std::string>>();
  auto log_mutex = std::make_shared<std::mutex>();
  options.log = [log, log_mutex](const std::string& line) {
    std::lock_guard lock(*log_mutex);
    log->push_back(line);
  };
  auto front = mt::Front::start(options);
  EXPECT_TRUE(front);
  if (!front) return mt::FrontState{};
  // Strict TLS: the client trusts only the front's certificate authority, by name 127.0.0.1.
  tls::testing::ScopedEnv roots("SSL_CERT_FILE", front->ca_file());

  Outcome out = run_client(
      *front, [&](const mt::FrontState& s) { return answered(s, 2) && also(s); }, std::chrono::seconds(60));
  EXPECT_FALSE(out.failure) << *out.failure;
  EXPECT_TRUE(out.first_frame);
  if (out.first_frame) {
    EXPECT_EQ(out.first_frame->width, 1024);
    EXPECT_EQ(out.first_frame->height, 768);
  }
  EXPECT_TRUE(out.front_done) << "the client did not answer both offers (or the front saw too little)";
  EXPECT_EQ(out.session_ends, 1);

  mt::FrontState s = front->state();
  EXPECT_TRUE(s.errors.empty()) << s.errors.front();
  EXPECT_EQ(s.connections, 1);
  EXPECT_TRUE(s.licensing_done);
  EXPECT_TRUE(s.first_output);
  // The client without UDP declines the connection-time and the in-session offer alike.
  EXPECT_EQ(s.offers.size(), 2u);
  for (const auto& offer : s.offers) {
    EXPECT_EQ(offer.protocol, 1);
    EXPECT_EQ(offer.hresult, mt::multitransport::kEAbort) << "request " << offer.request_id;
  }
  if (s.offers.size() == 2) {
    EXPECT_NE(s.offers[0].cookie, s.offers[1].cookie);
  }
  if (::testing::Test::HasFailure()) {
    std::lock_guard lock(*log_mutex);
    for (const auto& line : *log) std::printf("front: %s\n", line.c_str());
  }
  return s;
}

TEST(MultitransportFrontLive, ShadowReachesAFrameAndTheClientDeclinesBothOffers) {
  // The client's first frame may come before the graphics pipeline's: wait for the pipeline too.
  const std::string graphics = "Microsoft::Windows::RDS::Graphics";
  auto s = declined_offers_through_the_front(SHADOW_STATE_DIR, [&](const mt::FrontState& state) {
    auto it = state.dvc_tcp_bytes.find(graphics);
    return it != state.dvc_tcp_bytes.end() && it->second.to_client > 0;
  });
  if (!s) GTEST_SKIP() << "the shadow server is not available";
  // The shadow server has a message channel of its own; the front's offers travel on it.
  EXPECT_TRUE(s->message_channel);
  EXPECT_FALSE(s->message_channel_owned);
  // The shadow server offers dynamic channels of version 1; the client was offered 3 and answered
  // 3 (the front relays the server's own version back to it).
  EXPECT_EQ(s->server_dvc_version, 1);
  EXPECT_EQ(s->client_dvc_version, 3);
  EXPECT_GT(s->tcp_channel_bytes["drdynvc"].to_client, 0u);
  // The graphics pipeline is open and its frames came over TCP (the front counts each dynamic
  // channel's bytes by path).
  EXPECT_NE(std::find(s->open_dvcs.begin(), s->open_dvcs.end(), graphics), s->open_dvcs.end())
      << ::testing::PrintToString(s->open_dvcs);
  EXPECT_GT(s->dvc_tcp_bytes[graphics].to_client, 0u) << [&] {
    std::string all;
    for (const auto& [name, bytes] : s->dvc_tcp_bytes)
      all += "'" + name + "' " + std::to_string(bytes.to_client) + "/" + std::to_string(bytes.to_server) + "; ";
    return all;
  }();
  EXPECT_GT(s->dvc_tcp_bytes[graphics].to_server, 0u);  // capabilities advertise, frame acknowledge
}

TEST(MultitransportFrontLive, XrdpGetsTheFrontsOwnMessageChannel) {
  auto s = declined_offers_through_the_front(XRDP_STATE_DIR);
  if (!s) GTEST_SKIP() << "xrdp is not available";
  // xrdp has no message channel: the front gave the client one, confirmed its join and kept the
  // client's answers from xrdp (which would end the connection on a PDU for an unknown channel).
  EXPECT_TRUE(s->message_channel);
  EXPECT_TRUE(s->message_channel_owned);
  EXPECT_TRUE(s->message_channel_joined);
}

TEST(MultitransportFrontLive, ShadowWithUdpOnAcceptsTheConnectionTimeOfferOverTheFront) {
  std::string why;
  auto port = peer_port(SHADOW_STATE_DIR, why);
  if (!port) GTEST_SKIP() << "shadow peer not available: " << why;
  mt::FrontOptions options;
  options.server_port = *port;
  options.offer_after_licensing = 1;
  auto front = mt::Front::start(options);
  ASSERT_TRUE(front);
  // Strict TLS on TCP and on UDP, both with the front's certificate authority.
  tls::testing::ScopedEnv roots("SSL_CERT_FILE", front->ca_file());

  Outcome out = run_client(
      *front,
      [](const mt::FrontState& s) { return answered(s, 1) && !s.tunnels.empty() && s.tunnels[0].tunnel_established; },
      std::chrono::seconds(60), /*udp=*/true);
  EXPECT_FALSE(out.failure) << *out.failure;
  ASSERT_TRUE(out.first_frame);
  EXPECT_TRUE(out.front_done);
  EXPECT_EQ(out.session_ends, 1);

  const mt::FrontState s = front->state();
  EXPECT_TRUE(s.errors.empty()) << s.errors.front();
  ASSERT_EQ(s.offers.size(), 1u);
  EXPECT_EQ(s.offers[0].hresult, mt::multitransport::kSOk);
  ASSERT_EQ(s.tunnels.size(), 1u);
  const mt::TunnelRecord& t = s.tunnels[0];
  EXPECT_TRUE(t.client_seen);
  EXPECT_TRUE(t.udp_established);
  EXPECT_TRUE(t.tls_established) << t.error;
  EXPECT_TRUE(t.request_matched) << "the tunnel request did not carry the offer's id and cookie";
  EXPECT_TRUE(t.tunnel_established) << t.error;
  EXPECT_EQ(s.udp_datagrams_dropped, 0u);
}

TEST(MultitransportFrontLive, ShadowWithUdpOnGetsTheSoftSyncRequestOnceTheTunnelIsUp) {
  std::string why;
  auto port = peer_port(SHADOW_STATE_DIR, why);
  if (!port) GTEST_SKIP() << "shadow peer not available: " << why;
  const std::string graphics = "Microsoft::Windows::RDS::Graphics";
  mt::FrontOptions options;
  options.server_port = *port;
  options.offer_after_licensing = 1;
  options.soft_sync_when_tunnel_up = true;
  options.soft_sync_channels = {graphics};
  auto front = mt::Front::start(options);
  ASSERT_TRUE(front);
  tls::testing::ScopedEnv roots("SSL_CERT_FILE", front->ca_file());
  Outcome out = run_client(
      *front, [&](const mt::FrontState& s) { return !s.soft_sync_responses.empty(); }, std::chrono::seconds(60),
      /*udp=*/true);
  EXPECT_TRUE(out.front_done) << "no Soft-Sync Response";
  EXPECT_EQ(out.session_ends, 1);

  // The request went out once, after the tunnel was up and the graphics pipeline open, and the
  // client moved the channel to the reliable tunnel (answering on drdynvc, which the front keeps
  // from the server).
  const mt::FrontState s = front->state();
  EXPECT_TRUE(s.errors.empty()) << s.errors.front();
  EXPECT_EQ(s.soft_sync_requests, 1);
  ASSERT_FALSE(s.tunnels.empty());
  EXPECT_TRUE(s.tunnels[0].tunnel_established);
  ASSERT_EQ(s.soft_sync_responses.size(), 1u);
  EXPECT_EQ(s.soft_sync_responses[0], std::vector<std::uint32_t>{mt::dvc::kTunnelUdpReliable});
  std::printf(
      "graphics bytes to the client: %llu over TCP, %llu through the tunnel\n",
      static_cast<unsigned long long>(s.dvc_tcp_bytes.count(graphics) ? s.dvc_tcp_bytes.at(graphics).to_client : 0),
      static_cast<unsigned long long>(s.dvc_udp_bytes.count(graphics) ? s.dvc_udp_bytes.at(graphics).to_client : 0));
}

// A session through the front that the test steers: it takes the client's events and looks at the
// front's state every 50 ms, answering reconnection offers with a reconnection.
class Steered {
 public:
  Steered(const mt::Front& front, client::Config config) : front_(front) {
    auto [sender, receiver] = client::output_channel(64);
    receiver_.emplace(std::move(receiver));
    client::RdpClient runner = client::RdpClient(std::move(config), std::move(sender)).with_auto_reconnect_maximum(2);
    input_.emplace(runner.input_sender());
    asio::co_spawn(io_, std::move(runner).run(), [this](std::exception_ptr) { ended_ = true; });
    asio::co_spawn(
        io_,
        [this]() -> asio::awaitable<void> {
          while (auto event = co_await receiver_->recv()) {
            if (auto* frame = std::get_if<RdpOutputEvent::Frame>(&event->value)) {
              last_frame_ = std::move(*frame);
              ++frames_;
            }
            if (auto* offer = std::get_if<RdpOutputEvent::AutoReconnectOffer>(&event->value)) {
              ++reconnect_offers_;
              offer->reply->send(client::AutoReconnectDecision::Reconnect);
            }
            if (std::holds_alternative<RdpOutputEvent::AutoReconnectSucceeded>(event->value)) ++reconnected_;
            if (const auto* failure = std::get_if<RdpOutputEvent::ConnectionFailure>(&event->value))
              failure_ = error::report(failure->error);
            if (auto* end = std::get_if<RdpOutputEvent::SessionEnded>(&event->value)) {
              ++session_ends_;
              if (const auto* e = std::get_if<session::SessionError>(&end->result)) failure_ = error::report(*e);
            }
          }
          events_ended_ = true;
        },
        asio::detached);
  }
  ~Steered() {
    if (!ended_) close();
  }

  // Runs until `done` holds (looked at every 50 ms) or `limit` passes; whether it held.
  bool until(const std::function<bool(const mt::FrontState&)>& done, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      if (done(front_.state())) return true;
      if (ended_ || Clock::now() >= deadline) return false;
      io_.run_for(std::chrono::milliseconds(50));
    }
  }
  // Closes the session and takes its events up to the last one (the runner's end comes before the
  // events it sent last are taken).
  void close() {
    input_->request_close();
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!(ended_ && events_ended_) && Clock::now() < deadline) io_.run_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(ended_) << "the runner did not end";
    EXPECT_TRUE(events_ended_) << "the runner's events did not end";
  }

  // Asks for a new desktop size, as a window resized by the user does.
  void resize(std::uint16_t width, std::uint16_t height) {
    EXPECT_TRUE(
        input_->try_send(client::RdpInputEvent{client::RdpInputEvent::Resize{width, height, 100, std::nullopt}}));
  }
  const std::optional<RdpOutputEvent::Frame>& last_frame() const { return last_frame_; }
  std::size_t frames() const { return frames_; }
  int session_ends() const { return session_ends_; }
  int reconnect_offers() const { return reconnect_offers_; }
  int reconnected() const { return reconnected_; }
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  const mt::Front& front_;
  asio::io_context io_;
  std::optional<client::OutputEventReceiver> receiver_;
  std::optional<client::RdpInputSender> input_;
  std::optional<RdpOutputEvent::Frame> last_frame_;
  std::size_t frames_ = 0;
  int session_ends_ = 0;
  int reconnect_offers_ = 0;
  int reconnected_ = 0;
  std::optional<std::string> failure_;
  bool ended_ = false;
  bool events_ended_ = false;
};

const std::string kGraphics = "Microsoft::Windows::RDS::Graphics";

std::uint64_t bytes_of(const std::map<std::string, mt::ChannelBytes>& m, const std::string& name, bool to_client) {
  auto it = m.find(name);
  if (it == m.end()) return 0;
  return to_client ? it->second.to_client : it->second.to_server;
}

// The graphics pipeline's bytes by path and the tunnels' payloads, for failure messages.
std::string graphics_paths(const mt::FrontState& s) {
  std::string out = "graphics bytes to client/server: TCP " +
                    std::to_string(bytes_of(s.dvc_tcp_bytes, kGraphics, true)) + "/" +
                    std::to_string(bytes_of(s.dvc_tcp_bytes, kGraphics, false)) + ", tunnel " +
                    std::to_string(bytes_of(s.dvc_udp_bytes, kGraphics, true)) + "/" +
                    std::to_string(bytes_of(s.dvc_udp_bytes, kGraphics, false)) + "; tunnel payloads from the client:";
  for (const auto& t : s.tunnels)
    out += " " + std::to_string(t.payloads) + " (server's datagrams " + std::to_string(t.data_sent) + ", resent " +
           std::to_string(t.retransmitted) + ")";
  return out;
}

// Whether the graphics pipeline's traffic has gone through the tunnel both ways (frames to the
// client, its acknowledgements back to the server through the front's relay).
bool graphics_over_udp(const mt::FrontState& s) {
  return !s.soft_sync_responses.empty() && bytes_of(s.dvc_udp_bytes, kGraphics, true) > 0 &&
         bytes_of(s.dvc_udp_bytes, kGraphics, false) > 0;
}

// Whether the server has confirmed the graphics pipeline's capabilities on the latest connection
// (its first message on the channel). The shadow server sends pipeline frames only for changes on
// its display, and the whole picture it owes a new client may leave by the bitmap path just before
// that confirmation, leaving the pipeline nothing to send: a test that needs pipeline frames
// changes the display once this holds.
bool graphics_confirmed(const mt::FrontState& s) {
  auto it = s.latest_dvc_messages_to_client.find(kGraphics);
  return it != s.latest_dvc_messages_to_client.end() && it->second > 0;
}

// The pipeline moved to the tunnel by the `moves`-th Soft-Sync and confirmed by the server.
bool graphics_moved(const mt::FrontState& s, std::size_t moves) {
  return s.soft_sync_responses.size() == moves && graphics_confirmed(s);
}

// The shadow server's display with the known picture on it, and the front before the server with
// a connection-time offer whose tunnel moves the graphics pipeline.
class ShadowOverUdp : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    auto port = peer_port(SHADOW_STATE_DIR, why);
    if (!port) GTEST_SKIP() << "shadow peer not available: " << why;
    auto display = live::read_line(std::filesystem::path(SHADOW_STATE_DIR) / "display");
    ASSERT_TRUE(display);
    display_ = *display;
    x_ = live::XDisplay::open(display_);
    ASSERT_TRUE(x_) << "cannot open X display " << display_;
    x_->paint_known_picture();
    mt::FrontOptions options;
    options.server_port = *port;
    options.offer_after_licensing = 1;
    options.soft_sync_when_tunnel_up = true;
    options.soft_sync_channels = {kGraphics};
    options.save_session_cookie = true;
    options.log = [this](const std::string& line) {
      std::lock_guard lock(log_mutex_);
      log_.push_back(line);
    };
    front_ = mt::Front::start(options);
    ASSERT_TRUE(front_);
    roots_.emplace("SSL_CERT_FILE", front_->ca_file());
  }
  void TearDown() override {
    if (!HasFailure()) return;
    std::lock_guard lock(log_mutex_);
    for (const auto& line : log_) std::printf("front: %s\n", line.c_str());
  }

  // Declared before the front, which logs into them until it is gone.
  std::mutex log_mutex_;
  std::vector<std::string> log_;
  std::string display_;
  std::optional<live::XDisplay> x_;
  std::unique_ptr<mt::Front> front_;
  std::optional<tls::testing::ScopedEnv> roots_;
};

TEST_F(ShadowOverUdp, TheGraphicsPipelineMovesToTheTunnelAndItsFrameIsTheDisplay) {
  Steered live(*front_, config_for(front_->port(), true));
  ASSERT_TRUE(live.until([](const mt::FrontState& s) { return graphics_moved(s, 1); }, std::chrono::seconds(40)))
      << "the graphics pipeline did not move; " << live.failure().value_or("") << "; "
      << graphics_paths(front_->state());
  // A new picture once the pipeline moved: its frame comes only through the tunnel.
  x_->paint_known_picture(true);
  auto capture = live::capture_root(display_);
  ASSERT_TRUE(capture);
  ASSERT_TRUE(live.until(graphics_over_udp, std::chrono::seconds(40)))
      << "the graphics pipeline did not go over UDP both ways; " << live.failure().value_or("") << "; "
      << graphics_paths(front_->state());
  // Take frames until none came for 1.5 s.
  const auto give_up = Clock::now() + std::chrono::seconds(15);
  for (std::size_t frames = 0; frames != live.frames() && Clock::now() < give_up;) {
    frames = live.frames();
    live.until([](const mt::FrontState&) { return false; }, std::chrono::milliseconds(1500));
  }
  ASSERT_TRUE(live.last_frame());
  const auto& frame = *live.last_frame();
  ASSERT_EQ(frame.width, capture->width);
  ASSERT_EQ(frame.height, capture->height);
  EXPECT_GT(psnr(frame, *capture), 30.0) << "the frame is not the display's picture; "
                                         << graphics_paths(front_->state());
  live.close();
  EXPECT_EQ(live.session_ends(), 1);
  EXPECT_FALSE(live.failure()) << *live.failure();

  const mt::FrontState s = front_->state();
  EXPECT_TRUE(s.errors.empty()) << s.errors.front();
  ASSERT_EQ(s.offers.size(), 1u);
  EXPECT_EQ(s.offers[0].hresult, mt::multitransport::kSOk);
  ASSERT_EQ(s.soft_sync_responses.size(), 1u);
  EXPECT_EQ(s.soft_sync_responses[0], std::vector<std::uint32_t>{mt::dvc::kTunnelUdpReliable});
  // Once the client answered the Soft-Sync, no graphics byte went over TCP either way.
  EXPECT_EQ(bytes_of(s.dvc_tcp_bytes_after_move, kGraphics, true), 0u);
  EXPECT_EQ(bytes_of(s.dvc_tcp_bytes_after_move, kGraphics, false), 0u);
  std::printf("graphics bytes to the client: %llu over TCP before the move, %llu through the tunnel\n",
              static_cast<unsigned long long>(bytes_of(s.dvc_tcp_bytes, kGraphics, true)),
              static_cast<unsigned long long>(bytes_of(s.dvc_udp_bytes, kGraphics, true)));
}

// The front's UDP side closed once the channel moved: the client ends the session as reconnectable,
// the runner reconnects through the front, and the new connection's tunnel carries the pipeline.
TEST_F(ShadowOverUdp, TheTunnelClosedAfterTheMoveEndsTheSessionAndTheRunnerReconnects) {
  Steered live(*front_, config_for(front_->port(), true));
  ASSERT_TRUE(live.until([](const mt::FrontState& s) { return graphics_moved(s, 1); }, std::chrono::seconds(40)))
      << "the graphics pipeline did not move; " << live.failure().value_or("") << "; "
      << graphics_paths(front_->state());
  x_->paint_known_picture(true);
  ASSERT_TRUE(live.until(graphics_over_udp, std::chrono::seconds(40)))
      << "the graphics pipeline did not go over UDP; " << live.failure().value_or("") << "; "
      << graphics_paths(front_->state());
  ASSERT_TRUE(front_->close_udp());
  ASSERT_TRUE(live.until([](const mt::FrontState& s) { return s.connections == 2 && graphics_moved(s, 2); },
                         std::chrono::seconds(40)))
      << "no second connection that moved the pipeline; " << live.failure().value_or("");
  // A change on the display makes the server send frames, which the client acknowledges through
  // the new tunnel.
  x_->paint_known_picture();
  EXPECT_TRUE(live.until([](const mt::FrontState& s) { return s.tunnels.size() == 2 && s.tunnels[1].payloads > 0; },
                         std::chrono::seconds(20)))
      << "nothing through the second tunnel; " << live.failure().value_or("") << "; "
      << graphics_paths(front_->state());
  EXPECT_EQ(live.reconnect_offers(), 1);
  EXPECT_EQ(live.reconnected(), 1);
  live.close();
  EXPECT_EQ(live.session_ends(), 1);
  const mt::FrontState s = front_->state();
  EXPECT_TRUE(s.errors.empty()) << s.errors.front();
  EXPECT_EQ(s.udp_closes, 1);
  ASSERT_EQ(s.offers.size(), 2u);
  for (const auto& offer : s.offers) EXPECT_EQ(offer.hresult, mt::multitransport::kSOk);
}

// What the default logger writes while it lives.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(captured_)) {
    spdlog::default_logger()->sinks().push_back(sink_);
  }
  ~LogCapture() { spdlog::default_logger()->sinks().pop_back(); }
  std::string text() const { return captured_.str(); }

 private:
  std::ostringstream captured_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// The front's knobs against the client with UDP on: a second offer (in the session: a server
// makes its connection-time offers before the Demand Active, which the front cannot hold back) is
// declined and the first tunnel goes on carrying the graphics pipeline; an offer without Soft-Sync is declined, and a
// tunnel the front closes before the Soft-Sync leaves the session on TCP (neither ends it).
TEST(ShadowOverUdpKnobs, OffersTheClientDeclinesAndATunnelLostBeforeTheMove) {
  std::string why;
  auto port = peer_port(SHADOW_STATE_DIR, why);
  if (!port) GTEST_SKIP() << "shadow peer not available: " << why;
  auto display = live::read_line(std::filesystem::path(SHADOW_STATE_DIR) / "display");
  ASSERT_TRUE(display);
  auto x = live::XDisplay::open(*display);
  ASSERT_TRUE(x) << "cannot open X display " << *display;
  // Each case changes the picture once: from one known picture to the other.
  bool second = false;
  x->paint_known_picture(second);
  struct Case {
    const char* name;
    std::function<void(mt::FrontOptions&)> knob;
    std::vector<std::uint32_t> hresults;
    bool tunnel;  // the client brought a tunnel up
    int closes;   // tunnels the front closed
    bool moves;   // the graphics pipeline moved to the tunnel
    const char* warning;
  };
  const std::vector<Case> cases = {
      {"a second offer of the same protocol, in the session",
       [](mt::FrontOptions& o) { o.offer_after_first_output = 1; },
       {mt::multitransport::kSOk, mt::multitransport::kEAbort},
       true,
       0,
       true,
       "Rejecting duplicate multitransport request"},
      {"an offer without Soft-Sync in the multitransport flags",
       [](mt::FrontOptions& o) { o.multitransport_flags = mt::gcc::kTransportUdpReliable; },
       {mt::multitransport::kEAbort},
       false,
       0,
       false,
       "Rejecting multitransport request without Soft-Sync"},
      {"the tunnel closed before the Soft-Sync",
       [](mt::FrontOptions& o) { o.close_udp_when_tunnel_up = true; },
       {mt::multitransport::kSOk},
       true,
       1,
       false,
       "Reliable UDP tunnel closed before Soft-Sync; continuing with TCP"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mt::FrontOptions options;
    options.server_port = *port;
    options.offer_after_licensing = 1;
    options.soft_sync_when_tunnel_up = true;
    options.soft_sync_channels = {kGraphics};
    c.knob(options);
    auto front = mt::Front::start(options);
    ASSERT_TRUE(front);
    tls::testing::ScopedEnv roots("SSL_CERT_FILE", front->ca_file());
    LogCapture log;
    Steered live(*front, config_for(front->port(), true));
    // Every offer answered, the front done with its tunnel and the graphics pipeline confirmed
    // (and moved, where the case moves it); then a change on the display, whose frames and their
    // acknowledgements still flow both ways: through the tunnel, or over TCP (growing from here).
    const bool ready = live.until(
        [&](const mt::FrontState& s) {
          return answered(s, c.hresults.size()) && s.udp_closes == c.closes &&
                 (!c.tunnel || (!s.tunnels.empty() && s.tunnels[0].tunnel_established)) &&
                 (c.moves ? graphics_moved(s, 1) : graphics_confirmed(s));
        },
        std::chrono::seconds(30));
    EXPECT_TRUE(ready) << live.failure().value_or("") << "; " << graphics_paths(front->state());
    const mt::FrontState then = front->state();
    second = !second;
    x->paint_known_picture(second);
    const bool flowed =
        ready &&
        live.until(
            [&](const mt::FrontState& s) {
              if (c.moves) return graphics_over_udp(s);
              return bytes_of(s.dvc_tcp_bytes, kGraphics, true) > bytes_of(then.dvc_tcp_bytes, kGraphics, true) &&
                     bytes_of(s.dvc_tcp_bytes, kGraphics, false) > bytes_of(then.dvc_tcp_bytes, kGraphics, false);
            },
            std::chrono::seconds(30));
    EXPECT_TRUE(flowed) << live.failure().value_or("") << "; " << graphics_paths(front->state());
    live.close();
    EXPECT_EQ(live.session_ends(), 1);
    EXPECT_EQ(live.reconnect_offers(), 0);
    EXPECT_FALSE(live.failure()) << *live.failure();
    EXPECT_NE(log.text().find(c.warning), std::string::npos);
    const mt::FrontState s = front->state();
    EXPECT_TRUE(s.errors.empty()) << s.errors.front();
    ASSERT_EQ(s.offers.size(), c.hresults.size());
    for (std::size_t i = 0; i < c.hresults.size(); ++i) EXPECT_EQ(s.offers[i].hresult, c.hresults[i]) << i;
    EXPECT_EQ(!s.tunnels.empty() && s.tunnels[0].client_seen, c.tunnel);
    // The declined offer's tunnel never saw the client.
    for (std::size_t i = 1; i < s.tunnels.size(); ++i) EXPECT_FALSE(s.tunnels[i].client_seen) << i;
    if (c.moves) {
      EXPECT_EQ(bytes_of(s.dvc_tcp_bytes_after_move, kGraphics, true), 0u);
      EXPECT_EQ(bytes_of(s.dvc_tcp_bytes_after_move, kGraphics, false), 0u);
    } else {
      EXPECT_EQ(s.soft_sync_requests, 0);
      EXPECT_EQ(bytes_of(s.dvc_udp_bytes, kGraphics, true) + bytes_of(s.dvc_udp_bytes, kGraphics, false), 0u);
    }
  }
}

// xrdp behind the front with an offer in the session, after the first frame: the client accepts
// it, the display-control channel moves to the tunnel, and a resize travels through the tunnel to
// xrdp, which reactivates the session at the new size.
TEST(MultitransportFrontLive, XrdpMovesDisplayControlInTheSessionAndResizesOverUdp) {
  std::string why;
  auto port = peer_port(XRDP_STATE_DIR, why);
  if (!port) GTEST_SKIP() << "xrdp is not available: " << why;
  const std::string display_control = "Microsoft::Windows::RDS::DisplayControl";
  mt::FrontOptions options;
  options.server_port = *port;
  options.offer_after_first_output = 1;
  options.soft_sync_when_tunnel_up = true;
  options.soft_sync_channels = {display_control};
  auto log = std::make_shared<std::vector<std::string>>();
  auto log_mutex = std::make_shared<std::mutex>();
  options.log = [log, log_mutex](const std::string& line) {
    std::lock_guard lock(*log_mutex);
    log->push_back(line);
  };
  auto front = mt::Front::start(options);
  ASSERT_TRUE(front);
  tls::testing::ScopedEnv roots("SSL_CERT_FILE", front->ca_file());
  {
    Steered live(*front, config_for(front->port(), true));
    ASSERT_TRUE(
        live.until([](const mt::FrontState& s) { return s.soft_sync_responses.size() == 1; }, std::chrono::seconds(30)))
        << "display control did not move; " << live.failure().value_or("");
    live.resize(800, 600);
    EXPECT_TRUE(live.until(
        [&](const mt::FrontState& s) {
          return bytes_of(s.dvc_udp_bytes, display_control, false) > 0 && live.last_frame() &&
                 live.last_frame()->width == 800 && live.last_frame()->height == 600;
        },
        std::chrono::seconds(30)))
        << "no frame of the new size after a layout through the tunnel; " << live.failure().value_or("");
    live.close();
    EXPECT_EQ(live.session_ends(), 1);
    EXPECT_EQ(live.reconnect_offers(), 0);
    EXPECT_FALSE(live.failure()) << *live.failure();
  }
  const mt::FrontState s = front->state();
  EXPECT_TRUE(s.errors.empty()) << s.errors.front();
  // One connection: the new size came by reactivation, not by a reconnection.
  EXPECT_EQ(s.connections, 1);
  ASSERT_EQ(s.offers.size(), 1u);
  EXPECT_EQ(s.offers[0].hresult, mt::multitransport::kSOk);
  ASSERT_EQ(s.tunnels.size(), 1u);
  EXPECT_TRUE(s.tunnels[0].tunnel_established) << s.tunnels[0].error;
  ASSERT_EQ(s.soft_sync_responses.size(), 1u);
  EXPECT_EQ(s.soft_sync_responses[0], std::vector<std::uint32_t>{mt::dvc::kTunnelUdpReliable});
  // The layout went through the tunnel only.
  EXPECT_EQ(bytes_of(s.dvc_tcp_bytes_after_move, display_control, false), 0u);
  if (::testing::Test::HasFailure()) {
    std::lock_guard lock(*log_mutex);
    for (const auto& line : *log) std::printf("front: %s\n", line.c_str());
  }
}

}  // namespace
}  // namespace tessel
