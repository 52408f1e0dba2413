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

#include "live_connect.hpp"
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

// Everything logged at any level while it lives.
class LogCapture {
 public:
  // The initialiser hands captured_ to the sink by reference, so captured_ must stay declared
  // before sink_: members are built in declaration order and destroyed in reverse.
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(captured_)) { add(spdlog::default_logger()); }
  ~LogCapture() {
    for (auto& [logger, level] : loggers_) {
      // pop_back takes off whichever sink is last, so a sink added to the logger during the
      // capture has to be gone again by now, and nested captures must end in reverse order.
      logger->sinks().pop_back();
      logger->set_level(level);
    }
  }
  std::string text() const { return captured_.str(); }

 private:
  void add(std::shared_ptr<spdlog::logger> logger) {
    // The level is saved before it is lowered below, since the destructor restores from this
    // entry.
    loggers_.push_back({logger, logger->level()});
    logger->sinks().push_back(sink_);
    logger->set_level(spdlog::level::trace);
  }
  std::ostringstream captured_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  std::vector<std::pair<std::shared_ptr<spdlog::logger>, spdlog::level::level_enum>> loggers_;
};

// SetUp reads the server's port and credentials from files in the state directory; the tests then
// pass config() to run(), which makes one connection attempt and returns its result or error.
class ShadowNlaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::filesystem::path state = SHADOW_NLA_STATE_DIR;
    // Checked before the port: an "absent" file skips the test with its text as the reason,
    // whereas a missing port without it is a failure.
    if (auto absent = live::read_line(state / "absent")) GTEST_SKIP() << "shadow peer not available: " << *absent;
    auto port = live::read_line(state / "port");
    ASSERT_TRUE(port) << "the shadow fixture did not start a server (" << state << ")";
    port_ = static_cast<std::uint16_t>(std::stoi(*port));
    user_ = live::read_line(state / "user").value_or("");
    password_ = live::read_line(state / "password").value_or("");
  }

  // The password is a parameter so that a test can pair the fixture's user with a wrong one.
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
    live::ConnectOptions options;
    options.port = port_;
    options.config = std::move(config);
    // The shadow server's certificate is a fresh self-signed one; CredSSP binds its key anyway.
    options.server_name = "127.0.0.1";
    options.accept_any_certificate = true;
    asio::io_context io;
    // io is declared before connected, so it outlives whatever the connection still holds on
    // return.
    auto connected = async::testing::run(io, live::connect(io, std::move(options)));
    if (!connected) return std::unexpected(std::move(connected).error());
    return std::move(connected->result);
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
  // The prefix makes this differ from the real password whatever that is.
  const std::string wrong = "Wrong-" + password_;
  LogCapture capture;
  auto result = run(config(wrong));
  ASSERT_FALSE(result.has_value());
  const std::string text = tessel::error::report(result.error());
  EXPECT_NE(text.find("network-level authentication"), std::string::npos) << text;
  const std::string log = capture.text();
  // Shows that the capture works and that the exchange got as far as this message; without it, an
  // empty log would pass the next check.
  EXPECT_NE(log.find("NTLM AUTHENTICATE ("), std::string::npos);
  EXPECT_EQ(log.find(wrong), std::string::npos);
  EXPECT_EQ(text.find(wrong), std::string::npos);
}

}  // namespace
}  // namespace tessel
