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

std::optional<std::string> read_line(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

class NoNetwork final : public async::NetworkClient {
 public:
  asio::awaitable<ConnectorResult<std::vector<std::uint8_t>>> send(const async::NetworkRequest&) override {
    co_return std::unexpected(ConnectorErrorExt::general("no network requests expected"));
  }
};

struct Session {
  ConnectorResult<ConnectionResult> result;
  std::size_t public_key_size = 0;
  // Server PDUs of the active session read after the connection (xrdp paints its login screen).
  std::size_t active_pdus = 0;
};

Session failed(connector::ConnectorError error) { return Session{std::unexpected(std::move(error)), 0, 0}; }

// Reads server PDUs until none has come for `quiet`; the frame reader makes giving up a read safe.
asio::awaitable<std::size_t> read_active_session(Framed& framed, std::chrono::milliseconds quiet) {
  using namespace asio::experimental::awaitable_operators;
  std::size_t count = 0;
  for (int guard = 0; guard < 10000; ++guard) {
    asio::steady_timer timer(co_await asio::this_coro::executor, quiet);
    auto next = co_await (framed.read_pdu() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (next.index() != 0 || !std::get<0>(next)) break;
    ++count;
  }
  co_return count;
}

asio::awaitable<Session> connect(asio::io_context& io, const Peer& peer, connector::Config config,
                                 std::shared_ptr<async::Recorder> recorder) {
  auto wrap = [&](AnyStream s) { return recorder ? async::record(std::move(s), recorder) : std::move(s); };
  asio::ip::tcp::socket socket(io);
  auto [ec] = co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), peer.port},
                                            asio::as_tuple(asio::use_awaitable));
  if (ec) co_return failed(ConnectorErrorExt::custom("TCP connect", async::IoError::from_code(ec)));

  Framed framed(wrap(async::make_stream(std::move(socket))));
  connector::ClientConnector client(std::move(config), async::testing::recorded_session_client_addr());
  auto begun = co_await async::connect_begin(framed, client);
  if (!begun) co_return failed(std::move(begun).error());

  // The recording goes on above TLS. Whatever the framed reader already holds goes to the TLS
  // layer first.
  if (recorder) recorder->mark_upgrade();
  auto upgraded =
      co_await tls::upgrade_with_certificate_validation(std::move(framed).into_stream(), "localhost", false);
  if (!upgraded) co_return failed(ConnectorErrorExt::custom("TLS upgrade", std::move(upgraded).error()));
  async::Upgraded token = async::mark_as_upgraded(*std::move(begun), client);

  auto key = tls::subject_public_key(upgraded->server_certificate.der());
  if (!key)
    co_return failed(ConnectorErrorExt::general("unable to extract tls server public key").with_source(key.error()));
  const std::size_t key_size = key->size();

  Framed tls_framed(wrap(async::start_frame_reader(std::move(upgraded->stream))));
  NoNetwork network;
  auto result =
      co_await async::connect_finalize(token, std::move(client), tls_framed, network,
                                       connector::sanitize_server_name("localhost"), std::move(*key), std::nullopt);
  if (!result) co_return failed(std::move(result).error());
  const std::size_t active = co_await read_active_session(tls_framed, std::chrono::milliseconds(1500));
  co_return Session{std::move(result), key_size, active};
}

class XrdpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::filesystem::path state = XRDP_STATE_DIR;
    if (auto absent = read_line(state / "absent")) GTEST_SKIP() << "xrdp peer not available: " << *absent;
    auto port = read_line(state / "port");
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

}  // namespace
}  // namespace tessel
