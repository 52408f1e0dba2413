// The multitransport front before real servers, with the client as it ships (reliable UDP off):
// through the front the session still reaches its first frame with strict TLS towards the front's
// own certificate authority, and the client's answers to the front's offers are the declines it
// owes a server when it has no UDP.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <filesystem>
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

client::Config config_for(std::uint16_t port) {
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
  config->udp_multitransport = false;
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
                   std::chrono::seconds limit) {
  asio::io_context io;
  auto [sender, receiver] = client::output_channel(64);
  client::RdpClient runner(config_for(front.port()), std::move(sender));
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

TEST(MultitransportFrontLive, ShadowReachesAFrameAndTheClientDeclinesBothOffers) {
  std::string why;
  auto port = peer_port(SHADOW_STATE_DIR, why);
  if (!port) GTEST_SKIP() << "shadow peer not available: " << why;
  mt::FrontOptions options;
  options.server_port = *port;
  options.offer_after_licensing = 1;
  options.offer_after_first_output = 1;
  auto front = mt::Front::start(options);
  ASSERT_TRUE(front);
  // Strict TLS: the client trusts only the front's certificate authority, by name 127.0.0.1.
  tls::testing::ScopedEnv roots("SSL_CERT_FILE", front->ca_file());

  Outcome out = run_client(
      *front, [](const mt::FrontState& s) { return answered(s, 2); }, std::chrono::seconds(60));
  EXPECT_FALSE(out.failure) << *out.failure;
  ASSERT_TRUE(out.first_frame);
  EXPECT_EQ(out.first_frame->width, 1024);
  EXPECT_EQ(out.first_frame->height, 768);
  EXPECT_TRUE(out.front_done);
  EXPECT_EQ(out.session_ends, 1);

  const mt::FrontState s = front->state();
  EXPECT_TRUE(s.errors.empty()) << s.errors.front();
  EXPECT_EQ(s.connections, 1);
  EXPECT_TRUE(s.licensing_done);
  // The shadow server has a message channel of its own; the front's offers travel on it.
  ASSERT_TRUE(s.message_channel);
  EXPECT_FALSE(s.message_channel_owned);
  // The client without UDP declines the connection-time and the in-session offer alike.
  ASSERT_EQ(s.offers.size(), 2u);
  for (const auto& offer : s.offers) {
    EXPECT_EQ(offer.protocol, 1);
    EXPECT_EQ(offer.hresult, mt::multitransport::kEAbort) << "request " << offer.request_id;
  }
  EXPECT_NE(s.offers[0].cookie, s.offers[1].cookie);
  // The shadow server offers dynamic channels of version 1; the client was offered 3 and answered
  // 3 (the front relays the server's own version back to it).
  EXPECT_EQ(s.server_dvc_version, 1);
  EXPECT_EQ(s.client_dvc_version, 3);
  EXPECT_GT(s.tcp_channel_bytes.at("drdynvc").to_client, 0u);
}

}  // namespace
}  // namespace tessel
