// The CredSSP drivers over an in-memory stream whose far end is a CredSSP server made of
// gss-ntlmssp (an independent NTLM acceptor) and the test's own binding checks.
#include "tessel/async/credssp.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <deque>
#include <sstream>

#include "tessel/async/connector.hpp"
#include "tessel/async/log.hpp"
#include "tessel/async/test_support.hpp"
#include "tessel/auth/gss_acceptor_test_support.hpp"
#include "tessel/core/decode.hpp"
#include "tessel/core/encode.hpp"

// gss-ntlmssp keeps some allocations of each context past gss_delete_sec_context.
extern "C" const char* __lsan_default_suppressions() { return "leak:gssntlmssp.so\n"; }
// OpenSSL is built without frame pointers: only full unwinding reaches the gss-ntlmssp frames
// below its allocations, which the suppression needs to see.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

namespace tessel::async {
namespace {

using V = std::vector<std::uint8_t>;

constexpr const char* kPassword = "Pa55-w0rd-for-test";

// The server side of CredSSP, answering each complete client TSRequest.
struct CredsspServer {
  enum class Behaviour { Complete, CloseAfterAuthenticate, WrongBinding };

  explicit CredsspServer(const std::string& password) : acceptor("EXAMPLE", "alice", password) {}

  auth::test::GssNtlmAcceptor acceptor;
  V server_key;
  Behaviour behaviour = Behaviour::Complete;
  std::optional<std::uint32_t> early_result;  // sent after the credentials (HYBRID_EX)
  std::size_t requests = 0;
  std::optional<V> delegated_password;  // UTF-16LE, as received
  bool closed = false;

  static V hash(const std::string& magic, const V& nonce, const V& key) {
    V data(magic.begin(), magic.end());
    data.push_back(0);
    data.insert(data.end(), nonce.begin(), nonce.end());
    data.insert(data.end(), key.begin(), key.end());
    V out(32);
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
    return out;
  }

  // The bytes to send back for one client TSRequest.
  V answer(const auth::TsRequest& request) {
    ++requests;
    auth::TsRequest reply;
    if (requests == 1) {
      reply.nego_tokens.push_back(acceptor.accept(request.nego_tokens.at(0)).value_or(V{}));
    } else if (requests == 2) {
      if (!acceptor.accept(request.nego_tokens.at(0)) || behaviour == Behaviour::CloseAfterAuthenticate) {
        closed = true;
        return {};
      }
      // The client's binding comes first: it also moves the acceptor's sealing state on.
      const V& nonce = request.client_nonce.value();
      if (acceptor.unwrap(request.pub_key_auth.value()) !=
          hash("CredSSP Client-To-Server Binding Hash", nonce, server_key))
        ADD_FAILURE() << "client binding";
      V value = hash("CredSSP Server-To-Client Binding Hash", nonce, server_key);
      if (behaviour == Behaviour::WrongBinding) value[0] ^= 1;
      reply.pub_key_auth = acceptor.wrap(value).value();
    } else {
      V plain = acceptor.unwrap(request.auth_info.value()).value();
      auto creds = auth::TsCredentials::decode(plain).value();
      auto password = auth::TsPasswordCreds::decode(creds.credentials.bytes()).value().password;
      delegated_password = V(password.bytes().begin(), password.bytes().end());
      if (!early_result) return {};
      V result(4);
      for (int i = 0; i < 4; ++i) result[i] = static_cast<std::uint8_t>(*early_result >> (8 * i));
      return result;
    }
    return core::encode_vec(reply).value();
  }
};

// A stream whose far end is the server: client writes are framed as TSRequests and answered.
class ServerStream final : public AsyncReadWrite {
 public:
  ServerStream(asio::any_io_executor ex, CredsspServer& server) : ex_(std::move(ex)), server_(server) {}

  asio::any_io_executor get_executor() override { return ex_; }
  void async_read_some(asio::mutable_buffer buffer, IoHandler handler) override {
    if (replies_.empty()) {
      return post_completion(ex_, std::move(handler), error_code(asio::error::eof), std::size_t{0});
    }
    const std::size_t n = std::min(buffer.size(), replies_.size());
    std::copy_n(replies_.begin(), n, static_cast<std::uint8_t*>(buffer.data()));
    replies_.erase(replies_.begin(), replies_.begin() + static_cast<std::ptrdiff_t>(n));
    post_completion(ex_, std::move(handler), error_code(), n);
  }
  void async_write_some(asio::const_buffer buffer, IoHandler handler) override {
    const auto* p = static_cast<const std::uint8_t*>(buffer.data());
    inbox_.insert(inbox_.end(), p, p + buffer.size());
    connector::CredsspTsRequestHint hint;
    for (;;) {
      auto size = hint.find_size(inbox_);
      if (!size || !*size || (*size)->length > inbox_.size()) break;
      V frame(inbox_.begin(), inbox_.begin() + static_cast<std::ptrdiff_t>((*size)->length));
      inbox_.erase(inbox_.begin(), inbox_.begin() + static_cast<std::ptrdiff_t>((*size)->length));
      V reply = server_.answer(core::decode<auth::TsRequest>(frame).value());
      replies_.insert(replies_.end(), reply.begin(), reply.end());
    }
    post_completion(ex_, std::move(handler), error_code(), buffer.size());
  }
  void close() override {}

 private:
  asio::any_io_executor ex_;
  CredsspServer& server_;
  V inbox_;
  std::deque<std::uint8_t> replies_;
};

class NoNetwork final : public NetworkClient {
 public:
  asio::awaitable<connector::ConnectorResult<V>> send(const NetworkRequest&) override {
    ADD_FAILURE() << "NTLM made a network request";
    co_return std::unexpected(connector::ConnectorErrorExt::general("no network in this test"));
  }
};

// The connector in its CredSSP phase, with `selected` as the server's choice.
connector::ClientConnector connector_at_credssp(std::uint32_t selected, const std::string& password) {
  connector::Config config;
  config.desktop_size = {1024, 768};
  config.enable_tls = true;
  config.enable_credssp = true;
  config.credentials.value = connector::UsernamePassword{"alice", password};
  config.domain = "EXAMPLE";
  connector::ClientConnector c(std::move(config), connector::SocketAddress::v4({127, 0, 0, 1}, 50000));
  core::WriteBuf out;
  EXPECT_TRUE(c.step({}, std::nullopt, out));
  V confirm{0x03, 0x00, 0x00, 0x13, 0x0E, 0xD0, 0x00, 0x00, 0x12, 0x34, 0x00, 0x02, 0x00, 0x08, 0x00};
  for (int i = 0; i < 4; ++i) confirm.push_back(static_cast<std::uint8_t>(selected >> (8 * i)));
  out.clear();
  EXPECT_TRUE(c.step(confirm, std::nullopt, out));
  c.mark_security_upgrade_as_done();
  EXPECT_TRUE(c.should_perform_credssp());
  return c;
}

// Adds a sink to the default logger and the drivers' logger at trace level while it lives.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(captured_)) {
    for (auto logger : {spdlog::default_logger()}) {
      loggers_.push_back({logger, logger->level()});
      logger->sinks().push_back(sink_);
      logger->set_level(spdlog::level::trace);
    }
  }
  ~LogCapture() {
    for (auto& [logger, level] : loggers_) {
      logger->sinks().pop_back();
      logger->set_level(level);
    }
  }
  std::string text() const { return captured_.str(); }

 private:
  std::ostringstream captured_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  std::vector<std::pair<std::shared_ptr<spdlog::logger>, spdlog::level::level_enum>> loggers_;
};

struct StepRun {
  connector::ConnectorResult<void> result;
  std::string log;
};

// Runs the CredSSP step of a connector against `server`, capturing the log at every level.
StepRun run_step(CredsspServer& server, connector::ClientConnector& c) {
  LogCapture capture;

  asio::io_context io;
  server.server_key = V(270, 0x5A);
  Framed framed(AnyStream(std::make_unique<ServerStream>(io.get_executor(), server)));
  NoNetwork network;
  core::WriteBuf out;
  // Callers run the exchange inside the time limit of the connection attempt.
  auto result =
      testing::run(io, within_time_limit(perform_credssp_step(framed, c, out, connector::sanitize_server_name("rdp01"),
                                                              server.server_key, network, std::nullopt),
                                         std::chrono::seconds(30)));
  return StepRun{std::move(result), capture.text()};
}

V utf16(const std::string& s) {
  V out;
  for (char ch : s) out.insert(out.end(), {static_cast<std::uint8_t>(ch), 0});
  return out;
}

TEST(PerformCredssp, HybridEndsRightAfterTheCredentials) {
  CredsspServer server(kPassword);
  ASSERT_TRUE(server.acceptor.ready());
  auto c = connector_at_credssp(0x02, kPassword);
  StepRun run = run_step(server, c);
  ASSERT_TRUE(run.result.has_value()) << tessel::error::report(run.result.error());
  EXPECT_EQ(server.requests, 3u);
  EXPECT_EQ(server.delegated_password, utf16(kPassword));
  EXPECT_FALSE(c.should_perform_credssp());
  EXPECT_STREQ(c.state().name(), "BasicSettingsExchangeSendInitial");
  // The log names the messages but shows neither the password nor the NTLM response.
  EXPECT_NE(run.log.find("NTLM AUTHENTICATE ("), std::string::npos);
  EXPECT_EQ(run.log.find(kPassword), std::string::npos);
  EXPECT_EQ(run.log.find("4e544c4d"), std::string::npos);
}

TEST(PerformCredssp, HybridExReadsTheEarlyUserAuthorizationResult) {
  struct Case {
    std::uint32_t result;
    const char* error;  // nullptr: success
  };
  for (const Case& c : {Case{0, nullptr}, Case{5, "[CredSSP] access denied"}}) {
    CredsspServer server(kPassword);
    server.early_result = c.result;
    auto connector = connector_at_credssp(0x0A, kPassword);
    StepRun run = run_step(server, connector);
    if (c.error == nullptr) {
      ASSERT_TRUE(run.result.has_value()) << tessel::error::report(run.result.error());
      EXPECT_FALSE(connector.should_perform_credssp());
    } else {
      ASSERT_FALSE(run.result.has_value());
      EXPECT_EQ(tessel::error::report(run.result.error()), c.error);
      EXPECT_TRUE(connector.should_perform_credssp());
    }
  }
}

TEST(PerformCredssp, AServerThatClosesDuringAuthenticationIsReportedAsSuch) {
  // As a server does when it refuses the password: it just closes the connection.
  CredsspServer server("another password");
  auto c = connector_at_credssp(0x0A, kPassword);
  StepRun run = run_step(server, c);
  ASSERT_FALSE(run.result.has_value());
  EXPECT_TRUE(server.closed);
  EXPECT_STREQ(run.result.error().context(), "read frame by hint");
  EXPECT_NE(tessel::error::report(run.result.error()).find("network-level authentication"), std::string::npos);
  EXPECT_TRUE(c.should_perform_credssp());
  EXPECT_EQ(run.log.find(kPassword), std::string::npos);
}

TEST(PerformCredssp, ProviderFailuresCarryTheCredsspKind) {
  CredsspServer server(kPassword);
  server.behaviour = CredsspServer::Behaviour::WrongBinding;
  auto c = connector_at_credssp(0x02, kPassword);
  StepRun run = run_step(server, c);
  ASSERT_FALSE(run.result.has_value());
  EXPECT_STREQ(run.result.error().context(), "CredSSP");
  EXPECT_TRUE(run.result.error().kind().is<connector::ConnectorErrorKind::Credssp>());
  EXPECT_FALSE(server.delegated_password.has_value());
}

TEST(PerformCredssp, ASilentServerRunsIntoTheTimeLimit) {
  // The far end of a socket pair takes the first message and never answers.
  asio::io_context io;
  asio::local::stream_protocol::socket client(io), server(io);
  asio::local::connect_pair(client, server);
  Framed framed(make_stream(std::move(client)));
  auto c = connector_at_credssp(0x02, kPassword);
  NoNetwork network;
  core::WriteBuf out;
  auto result =
      testing::run(io, within_time_limit(perform_credssp_step(framed, c, out, connector::sanitize_server_name("rdp01"),
                                                              V(270, 0x5A), network, std::nullopt),
                                         std::chrono::milliseconds(100)));
  ASSERT_FALSE(result.has_value());
  EXPECT_STREQ(result.error().context(), "connection sequence timed out");
  EXPECT_TRUE(c.should_perform_credssp());
}

}  // namespace
}  // namespace tessel::async
