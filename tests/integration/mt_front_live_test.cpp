// The multitransport front before real servers, with the client as it ships (reliable UDP off):
// through the front the session still reaches its first frame with strict TLS towards the front's
// own certificate authority, and the client's answers to the front's offers are the declines it
// owes a server when it has no UDP.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "front.hpp"
#include "live_connect.hpp"
#include "tessel/client/rdp_client.hpp"
#include "tessel/tls/test_pki.hpp"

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

}  // namespace
}  // namespace tessel
