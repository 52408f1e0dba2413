// The client against a real xrdp on loopback (started by the xrdp fixture): TCP, X.224
// negotiation, TLS, and the rest of the connection sequence up to its result.
//
// With ORVEX_RECORD_DIR set, each session is recorded there; the recordings under
// tests/data/recordings/ were made this way and are replayed by the library's tests.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "live_session.hpp"
#include "tessel/async/connector.hpp"
#include "tessel/async/frame_reader.hpp"
#include "tessel/async/recorder.hpp"
#include "tessel/async/test_sessions.hpp"
#include "tessel/async/test_support.hpp"
#include "tessel/tls/tls.hpp"

namespace tessel {
namespace {

namespace asio = boost::asio;
using async::AnyStream;
using async::Framed;
using connector::ConnectionResult;
using connector::ConnectorErrorExt;
using connector::ConnectorResult;

struct Peer {
  std::uint16_t port = 0;
  std::string certificate;  // the peer's self-signed certificate (PEM file)
};

struct Session {
  ConnectorResult<ConnectionResult> result;
  std::size_t public_key_size = 0;
  // Server PDUs of the active session read after the connection (xrdp paints its login screen).
  std::size_t active_pdus = 0;
};

Session failed(connector::ConnectorError error) { return Session{std::unexpected(std::move(error)), 0, 0}; }

// Reads server PDUs until none has come for `quiet`, counted from the first, which may take up to
// `first_within` (a loaded server is slow to start drawing); the frame reader makes giving up a
// read safe.
asio::awaitable<std::size_t> read_active_session(Framed& framed, std::chrono::milliseconds first_within,
                                                 std::chrono::milliseconds quiet) {
  using namespace asio::experimental::awaitable_operators;
  std::size_t count = 0;
  for (int guard = 0; guard < 10000; ++guard) {
    asio::steady_timer timer(co_await asio::this_coro::executor, count == 0 ? first_within : quiet);
    auto next = co_await (framed.read_pdu() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (next.index() != 0 || !std::get<0>(next)) break;
    ++count;
  }
  co_return count;
}

asio::awaitable<Session> connect(asio::io_context& io, const Peer& peer, connector::Config config,
                                 std::shared_ptr<async::Recorder> recorder) {
  live::ConnectOptions options;
  options.port = peer.port;
  options.config = std::move(config);
  options.recorder = std::move(recorder);
  auto connected = co_await live::connect(io, std::move(options));
  if (!connected) co_return failed(std::move(connected).error());
  const std::size_t active =
      co_await read_active_session(connected->framed, std::chrono::seconds(15), std::chrono::milliseconds(1500));
  co_return Session{std::move(connected->result), connected->public_key_size, active};
}

class XrdpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::filesystem::path state = XRDP_STATE_DIR;
    if (auto absent = live::read_line(state / "absent")) GTEST_SKIP() << "xrdp peer not available: " << *absent;
    auto port = live::read_line(state / "port");
    ASSERT_TRUE(port) << "the xrdp fixture did not start a server (" << state << ")";
    peer_.port = static_cast<std::uint16_t>(std::stoi(*port));
    peer_.certificate = (state / "cert.pem").string();
  }

  Session run_session(connector::Config config, const char* recording) {
    // Strict verification, with the peer's own certificate as the only trusted root.
    ::setenv("SSL_CERT_FILE", peer_.certificate.c_str(), 1);
    std::shared_ptr<async::Recorder> recorder;
    if (const char* dir = std::getenv("ORVEX_RECORD_DIR")) {
      auto created = async::Recorder::create((std::filesystem::path(dir) / recording).string());
      EXPECT_TRUE(created) << created.error().text();
      if (created) recorder = *created;
    }
    asio::io_context io;
    auto attempt = [&]() -> asio::awaitable<ConnectorResult<Session>> {
      Session s = co_await connect(io, peer_, std::move(config), recorder);
      co_return s;
    };
    auto limited = async::testing::run(io, async::within_time_limit(attempt(), std::chrono::seconds(30)));
    if (!limited) return failed(std::move(limited).error());
    return std::move(*limited);
  }

  Peer peer_;
};

TEST_F(XrdpTest, ConnectsOverTlsAndFinishesTheSequence) {
  for (const auto& recorded : async::testing::kRecordedSessions) {
    Session session =
        run_session(async::testing::recorded_session_config(recorded.width, recorded.height), recorded.file);
    ASSERT_TRUE(session.result) << error::report(session.result.error());
    const ConnectionResult& result = *session.result;
    EXPECT_EQ(result.desktop_size, (connector::DesktopSize{recorded.width, recorded.height}));
    EXPECT_EQ(result.io_channel_id, 1003);
    EXPECT_GT(result.user_channel_id, 1001);
    EXPECT_NE(result.share_id, 0u);
    EXPECT_EQ(session.public_key_size, 270u);  // RSA-2048 SubjectPublicKey (PKCS#1)
    EXPECT_GT(session.active_pdus, 0u);
  }
}

// 0x00RRGGBB of the client's image (blue, green, red, alpha in memory).
std::uint32_t pixel(const session::DecodedImage& image, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = image.data().data() + y * image.stride() + x * 4;
  return std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
}

std::uint32_t to_rgb565(std::uint32_t rgb) {
  return ((rgb >> 19) & 0x1f) << 11 | ((rgb >> 10) & 0x3f) << 5 | ((rgb >> 3) & 0x1f);
}

// The fixture's xrdp.ini pins the screen (204060) and the login window (c0a080, 350 × 430); the
// window is centred, so at 1024 × 768 it covers (337, 169) to (686, 598) with its frame.
TEST_F(XrdpTest, LoginScreenShowsThePinnedColours) {
  constexpr std::uint32_t kScreen = 0x204060, kWindow = 0xc0a080;
  struct Probe {
    std::uint32_t x, y, rgb;
  };
  constexpr Probe kProbes[] = {
      {0, 0, kScreen},     {1023, 767, kScreen}, {10, 700, kScreen},  {336, 400, kScreen},
      {687, 400, kScreen}, {500, 168, kScreen},  {500, 599, kScreen}, {337, 400, kWindow},
      {500, 169, kWindow}, {345, 560, kWindow},  {680, 420, kWindow}, {684, 595, kWindow},
  };
  for (std::uint32_t depth : {32u, 16u}) {
    SCOPED_TRACE(depth);
    live::Options options;
    options.port = peer_.port;
    options.trusted_certificate = peer_.certificate;
    options.config = live::config(1024, 768, depth, false);
    live::Outcome out = live::run(std::move(options));
    ASSERT_FALSE(out.error) << *out.error;
    EXPECT_TRUE(out.terminated || out.closed_by_server) << "no graceful end";
    ASSERT_TRUE(out.image);
    // At 16 bpp the colours went through 5-6-5 bits.
    auto reduce = [depth](std::uint32_t rgb) { return depth == 16 ? to_rgb565(rgb) : rgb; };
    for (const Probe& p : kProbes)
      EXPECT_EQ(reduce(pixel(*out.image, p.x, p.y)), reduce(p.rgb)) << "at (" << p.x << ", " << p.y << ")";
  }
}

}  // namespace
}  // namespace tessel
