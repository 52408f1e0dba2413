// The client against FreeRDP's shadow server requiring network-level authentication (started by
// the shadow NLA fixture): TCP, X.224 negotiation, TLS, CredSSP with NTLM and the rest of the
// connection sequence up to its result.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "tessel/async/connector.hpp"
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

// Everything logged at any level while it lives.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(captured_)) { add(spdlog::default_logger()); }
  ~LogCapture() {
    for (auto& [logger, level] : loggers_) {
      logger->sinks().pop_back();
      logger->set_level(level);
    }
  }
  std::string text() const { return captured_.str(); }

 private:
  void add(std::shared_ptr<spdlog::logger> logger) {
    loggers_.push_back({logger, logger->level()});
    logger->sinks().push_back(sink_);
    logger->set_level(spdlog::level::trace);
  }
  std::ostringstream captured_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  std::vector<std::pair<std::shared_ptr<spdlog::logger>, spdlog::level::level_enum>> loggers_;
};

asio::awaitable<ConnectorResult<ConnectionResult>> connect(asio::io_context& io, std::uint16_t port,
                                                           connector::Config config) {
  asio::ip::tcp::socket socket(io);
  auto [ec] =
      co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(ConnectorErrorExt::custom("TCP connect", async::IoError::from_code(ec)));

  Framed framed(async::make_stream(std::move(socket)));
  connector::ClientConnector client(std::move(config), async::testing::recorded_session_client_addr());
  auto begun = co_await async::connect_begin(framed, client);
  if (!begun) co_return std::unexpected(std::move(begun).error());

  // The shadow server's certificate is a fresh self-signed one; CredSSP binds its key anyway.
  auto upgraded = co_await tls::upgrade_with_certificate_validation(std::move(framed).into_stream(), "127.0.0.1", true);
  if (!upgraded) co_return std::unexpected(ConnectorErrorExt::custom("TLS upgrade", std::move(upgraded).error()));
  async::Upgraded token = async::mark_as_upgraded(*std::move(begun), client);
  auto key = tls::subject_public_key(upgraded->server_certificate.der());
  if (!key)
    co_return std::unexpected(
        ConnectorErrorExt::general("unable to extract tls server public key").with_source(key.error()));

  // CredSSP messages are DER, not TPKT or fast-path frames: the connection's frame reader, which
  // hands on whole TPKT and fast-path frames only, would hold a TSRequest back. The sequence runs
  // on the TLS stream itself.
  Framed tls_framed(std::move(upgraded->stream));
  NoNetwork network;
  co_return co_await async::connect_finalize(token, std::move(client), tls_framed, network,
                                             connector::sanitize_server_name("127.0.0.1"), std::move(*key),
                                             std::nullopt);
}

class ShadowNlaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::filesystem::path state = SHADOW_NLA_STATE_DIR;
    if (auto absent = read_line(state / "absent")) GTEST_SKIP() << "shadow peer not available: " << *absent;
    auto port = read_line(state / "port");
    ASSERT_TRUE(port) << "the shadow fixture did not start a server (" << state << ")";
    port_ = static_cast<std::uint16_t>(std::stoi(*port));
    user_ = read_line(state / "user").value_or("");
    password_ = read_line(state / "password").value_or("");
  }

  connector::Config config(const std::string& password) const {
    connector::Config config;
    config.desktop_size = {1024, 768};
    config.enable_tls = true;
    config.enable_credssp = true;
    config.credentials.value = connector::UsernamePassword{user_, password};
    config.client_name = "orvex-test";
    config.client_build = 19041;
    return config;
  }

  ConnectorResult<ConnectionResult> run(connector::Config config) {
    asio::io_context io;
    auto limited = async::testing::run(
        io, async::within_time_limit(connect(io, port_, std::move(config)), std::chrono::seconds(30)));
    return limited;
  }

  std::uint16_t port_ = 0;
  std::string user_;
  std::string password_;
};

TEST_F(ShadowNlaTest, AuthenticatesWithNtlmAndFinishesTheSequence) {
  auto result = run(config(password_));
  ASSERT_TRUE(result.has_value()) << tessel::error::report(result.error());
  EXPECT_GT(result->desktop_size.width, 0);
}

TEST_F(ShadowNlaTest, AWrongPasswordFailsInTheAuthenticationPhaseWithoutLeakingSecrets) {
  const std::string wrong = "Wrong-" + password_;
  LogCapture capture;
  auto result = run(config(wrong));
  ASSERT_FALSE(result.has_value());
  const std::string text = tessel::error::report(result.error());
  EXPECT_NE(text.find("network-level authentication"), std::string::npos) << text;
  const std::string log = capture.text();
  EXPECT_NE(log.find("NTLM AUTHENTICATE ("), std::string::npos);
  EXPECT_EQ(log.find(wrong), std::string::npos);
  EXPECT_EQ(text.find(wrong), std::string::npos);
}

}  // namespace
}  // namespace tessel
