/*
 * Drives the client's connection paths against loopback servers and checks which step a failure is
 * blamed on, what an established connection carries, and when UDP or the gateway is tried. Tests
 * on the `Pki` fixture share its certificates, trusted roots, `io` context and input channel.
 * `run` drives one coroutine at a time on that context, so servers and pending accepts advance
 * only while a client operation, or an explicit `run_for`, is running. The lower-level tests enter
 * through `upgrade` or the console handshake with a stream they made themselves, while the path
 * tests call `connect_direct` or `connect_preferring_direct`.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tessel/client/rdp/direct.hpp"
#include "tessel/client/rdp/security_upgrade.hpp"
#include "tessel/client/rdp/test_server.hpp"
#include "tessel/client/rdp/vmconnect_path.hpp"
#include "tessel/connector/test_server.hpp"
#include "tessel/netio/tcp.hpp"
#include "tessel/tls/test_pki.hpp"
#include "tessel/vmconnect/test_server.hpp"

// The console test's CredSSP acceptor, gss-ntlmssp, keeps some allocations of each context (its
// own and OpenSSL objects it made) past gss_delete_sec_context; OpenSSL has no frame pointers, so
// only full unwinding reaches the frames the suppression looks for.
extern "C" const char* __lsan_default_suppressions() { return "leak:gssntlmssp.so\n"; }
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

namespace tessel::client {
namespace {

namespace ct = connector::testing;
using asio::ip::tcp;
using V = std::vector<std::uint8_t>;
using namespace std::chrono_literals;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::uint16_t kIo = testing::kServerIo;
constexpr std::uint16_t kMessage = testing::kServerMessage;
const V kFastPath = testing::kFirstSessionPdu;

// Runs `op` until it completes; whatever else runs on `io` (a server, the connection's reader)
// stays pending.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> op) {
  // Optional storage lets T be a type without a default constructor, such as the `ConnectorResult`
  // values used below.
  std::optional<T> result;
  auto into = [](asio::awaitable<T> op, std::optional<T>& out) -> asio::awaitable<void> {
    out.emplace(co_await std::move(op));
  };
  // A failure is rethrown from the completion handler, so it leaves through `io.run()` and reaches
  // the test. On success `stop()` is what ends `run()`, since a server or reader may still have
  // work queued.
  asio::co_spawn(io, into(std::move(op), result), [&](std::exception_ptr failure) {
    if (failure) std::rethrow_exception(failure);
    io.stop();
  });
  // The previous call left the context stopped, and a stopped context returns from `run()` at
  // once. Without the restart, the second use of `run` in a test would find no result.
  io.restart();
  io.run();
  // Throws `bad_optional_access` if the context ran out of work before `op` finished, for instance
  // when nothing is left that could wake it.
  return std::move(result).value();
}

// Full text of an error with its context in brackets, such as "[gateway refused] general error".
// Tests print it when an unexpected failure needs explaining.
std::string chain(const connector::ConnectorError& e) { return tessel::error::report(e); }

bool contains(const V& haystack, const V& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// Request id first, then result code, four bytes each. Tests search the server's received bytes
// for this run of eight, so the framing around it doesn't matter.
V response_body(std::uint32_t request_id, std::uint32_t hr) {
  V v;
  ct::put_u32(v, request_id);
  ct::put_u32(v, hr);
  return v;
}

// Collects what the default logger writes while it lives.
class LogCapture {
 public:
  // The level drops to debug because the logger filters by level before any sink sees the message.
  // The old level is read first so the destructor can put it back.
  LogCapture() : level_(spdlog::default_logger()->level()) {
    spdlog::default_logger()->sinks().push_back(sink_);
    spdlog::default_logger()->set_level(spdlog::level::debug);
  }
  ~LogCapture() {
    // Removes whichever sink is last, so captures must end in the reverse order of their creation
    // and nobody else may leave a sink added in between. spdlog doesn't lock this list, so no
    // other thread may be logging at that moment.
    spdlog::default_logger()->sinks().pop_back();
    spdlog::default_logger()->set_level(level_);
  }
  std::size_t count(const std::string& text) {
    std::size_t n = 0;
    // Counts lines, not occurrences: a line that holds the text twice still adds one.
    for (const std::string& line : sink_->last_formatted()) n += line.find(text) != std::string::npos;
    return n;
  }

 private:
  // Keeps the latest 64 messages. In a longer run the oldest fall out and `count` no longer sees
  // them.
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  spdlog::level::level_enum level_;
};

using testing::LoopbackRdpServer;
using testing::sequence_after_confirm;

// A TLS server that plays `script` after the upgrade, with `carried` sent ahead of it.
LoopbackRdpServer::Settings tls_server(std::vector<V> script, X509* cert, EVP_PKEY* key, V carried = {}) {
  LoopbackRdpServer::Settings settings;
  settings.carried = std::move(carried);
  settings.script = std::move(script);
  settings.cert = cert;
  settings.key = key;
  return settings;
}

Config base_config(std::uint16_t port) {
  ConfigBuilder b;
  b = std::move(b).with_destination(Destination{"127.0.0.1", port}).with_username("alice");
  b = std::move(b).with_password(auth::SecretString("pw")).with_client_dir("d").with_credssp(false);
  b.client_build = 1;
  b.platform = 3;
  b.client_name = "c";
  Config config = std::move(b).build().value();
  // Turned off so the server's certificate is really checked, against the roots that the fixture
  // puts in place.
  config.dangerous_certificate_policy = false;
  return config;
}

struct Pki : ::testing::Test {
  tls::testing::Pki pki;
  tls::testing::TempDir dir;
  // OpenSSL takes its default trust file from this variable, so certificates signed by the test CA
  // verify. The initializer uses `pki` and `dir`, which therefore have to be declared before it.
  tls::testing::ScopedEnv roots{"SSL_CERT_FILE", dir.write("roots.pem", tls::testing::to_pem(pki.ca.get()))};
  asio::io_context io;
  // The tests pass only `first`. Storing the whole pair keeps the receiving half alive for as long
  // as the sender is in use.
  std::pair<RdpInputSender, InputReceivers> channel = RdpInputSender::channel_with_close_signal(8);
};

// `config` and `input` are references held by a suspended coroutine. Passing a temporary such as
// `base_config(port)` works because `run` finishes the coroutine within the same full expression;
// storing the awaitable and running it later would leave them dangling.
asio::awaitable<ConnectorResult<EstablishedConnection>> upgrade(const Config& config, const RdpInputSender& input,
                                                                std::optional<connector::SocketAddress> udp,
                                                                UdpBootstrap bootstrap = bootstrap_udp_transport) {
  auto socket = co_await netio::connect_tcp("127.0.0.1", *config.destination.port);
  // The client address is a fixed made-up value, not the socket's own. Whether `udp` is set
  // decides both the connector's UDP flag here and the address handed to the upgrade, so the two
  // can't disagree.
  auto connector = build_connector(config, connector::SocketAddress::v4({127, 0, 0, 1}, 50000), input, nullptr, nullptr,
                                   true, udp.has_value(), std::nullopt);
  co_return co_await security_upgrade_and_finalize(async::Framed(async::make_stream(std::move(*socket))),
                                                   std::move(*connector), config, udp, std::move(bootstrap));
}

// The session's first PDU, read from the connection the path returned.
V first_session_pdu(asio::io_context& io, EstablishedConnection& connection) {
  auto pdu = run(io, connection.framed.read_pdu());
  // A failed read gives an empty vector, which then shows up as a mismatch with `kFastPath`.
  if (!pdu) return {};
  return V(pdu->bytes.bytes().begin(), pdu->bytes.bytes().end());
}

TEST_F(Pki, TheBytesReadAheadOfTheUpgradeComeFirst) {
  // The start of the MCS Connect Response arrives with the confirmation, before the upgrade; the
  // rest of it comes over TLS. The sequence reads it whole only if the bytes read ahead come first.
  std::vector<V> script = sequence_after_confirm();
  // Copy first, then erase the same 20 bytes, so that `carried` followed by `script[0]` is still
  // the original message. `script[0]` must be at least 20 bytes long.
  const V carried(script[0].begin(), script[0].begin() + 20);
  script[0].erase(script[0].begin(), script[0].begin() + 20);
  LoopbackRdpServer server(io, tls_server(script, pki.server.get(), pki.server_key.get(), carried));
  // A UDP address brings the bootstrap settings along.
  auto connected =
      run(io, upgrade(base_config(server.port()), channel.first, connector::SocketAddress::v4({127, 0, 0, 1}, 3389)));
  ASSERT_TRUE(connected) << chain(connected.error());
  EXPECT_TRUE(server.upgraded());
  EXPECT_EQ(connected->result.io_channel_id, kIo);
  // Settings without a transport: the address made UDP possible, but no tunnel was opened during
  // this sequence.
  EXPECT_TRUE(connected->udp.bootstrap.has_value());
  EXPECT_FALSE(connected->udp.transport);
  EXPECT_EQ(first_session_pdu(io, *connected), kFastPath);
}

TEST_F(Pki, CertificatesThePolicyRefusesFailTheUpgrade) {
  // Signed by the trusted CA, so the chain itself verifies; the mismatch is the name,
  // other.invalid against the destination 127.0.0.1. It is made for the server's key so that key
  // can be served with it.
  tls::testing::Cert other = tls::testing::make_cert("other", pki.server_key.get(), pki.ca.get(), pki.ca_key.get(),
                                                     false, "DNS:other.invalid", 7);
  LoopbackRdpServer server(io, tls_server(sequence_after_confirm(), other.get(), pki.server_key.get()));
  auto failed = run(io, upgrade(base_config(server.port()), channel.first, std::nullopt));
  ASSERT_FALSE(failed);
  EXPECT_STREQ(failed.error().context(), "TLS upgrade");
  // The context names only the step that failed. The reason sits deeper in the chain, hence the
  // search through the whole report.
  EXPECT_NE(chain(failed.error()).find("certificate"), std::string::npos) << chain(failed.error());
}

// Stands in for an open UDP tunnel where only its existence matters: receiving gives an empty
// optional at once, and sending drops the data and reports success.
class FakeTransport final : public UdpTransport {
 public:
  asio::awaitable<std::optional<std::vector<std::uint8_t>>> recv() override { co_return std::nullopt; }
  asio::awaitable<rdpeudp_runtime::UdpTransportResult<void>> send(std::vector<std::uint8_t>) override {
    co_return rdpeudp_runtime::UdpTransportResult<void>{};
  }
  asio::awaitable<void> shut_down() override { co_return; }
};

// A bootstrap that records its calls and succeeds or fails as told.
struct FakeBootstrap {
  bool succeed = true;
  std::vector<std::uint32_t> requests;
  UdpBootstrap fn() {
    // The lambda is a coroutine, so its captured `this` lives in the closure and not in the
    // coroutine frame. Both the returned callable and this object must outlive the awaited call.
    return [this](UdpBootstrapConfig, pdu::MultitransportRequestPdu request)
               -> asio::awaitable<ConnectorResult<std::unique_ptr<UdpTransport>>> {
      // Recorded before the outcome is chosen, so failed attempts count too: the failing case
      // below still expects {1}.
      requests.push_back(request.request_id);
      if (!succeed) co_return std::unexpected(connector::ConnectorErrorExt::general("no UDP peer"));
      co_return std::make_unique<FakeTransport>();
    };
  }
};

pdu::MultitransportRequestPdu request(std::uint32_t id, std::uint16_t protocol) {
  pdu::MultitransportRequestPdu r;
  r.request_id = id;
  r.requested_protocol = static_cast<pdu::RequestedProtocol>(protocol);
  return r;
}

TEST(MultitransportDecisions, EachRequestOfAConnection) {
  struct Step {
    std::uint32_t id;
    std::uint16_t protocol;
    bool soft_sync;
    bool accepted;
  };
  // The steps of a case run in order on one tunnel. In the first case request 1 opens protocol 1
  // and request 2 asks for it again, so it is declined and only {1} reaches the bootstrap. In the
  // second, request 1 lacks Soft-Sync and is declined, yet it uses up the protocol, so request 2
  // is declined as well and the bootstrap is never called.
  const struct {
    const char* name;
    bool bootstrap_succeeds;
    std::vector<Step> steps;
    std::vector<std::uint32_t> bootstrapped;
    const char* warning;
  } cases[] = {
      {"success, then a duplicate", true, {{1, 1, true, true}, {2, 1, true, false}}, {1}, ""},
      {"no Soft-Sync, then the same protocol with it",
       true,
       {{1, 1, false, false}, {2, 1, true, false}},
       {},
       "Rejecting multitransport request without Soft-Sync"},
      {"the bootstrap fails", false, {{1, 1, true, false}}, {1}, "Reliable UDP bootstrap failed; continuing with TCP"},
      {"lossy UDP goes to the bootstrap too",
       false,
       {{5, 2, true, false}},
       {5},
       "Reliable UDP bootstrap failed; continuing with TCP"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    LogCapture log;
    FakeBootstrap fake{c.bootstrap_succeeds, {}};
    const UdpBootstrap bootstrap = fake.fn();
    UdpTunnel tunnel;
    // The fake ignores the contents of these settings; a default-filled value is enough to make
    // UDP available to the tunnel.
    tunnel.bootstrap = UdpBootstrapConfig{};
    for (const Step& step : c.steps) {
      auto answer =
          run(io, answer_multitransport_request(tunnel, request(step.id, step.protocol), step.soft_sync, bootstrap));
      // A default-constructed answer means accepted, and a declined request carries 0x80004004.
      EXPECT_EQ(answer, step.accepted ? async::MultitransportAnswer() : async::MultitransportAnswer(0x80004004));
    }
    EXPECT_EQ(fake.requests, c.bootstrapped);
    // A willing bootstrap isn't enough, it must also have been called: the second case has one
    // that would succeed, but no request gets that far, so the transport stays null.
    EXPECT_EQ(tunnel.transport != nullptr, c.bootstrap_succeeds && !c.bootstrapped.empty());
    // One entry in each case, even after two requests, because the steps of a case repeat one
    // protocol and a declined request is remembered too.
    EXPECT_EQ(tunnel.attempted_protocols.size(), 1u);
    if (*c.warning != '\0') {
      EXPECT_EQ(log.count(c.warning), 1u);
    }
  }
}

TEST_F(Pki, MultitransportDuringTheSequenceWithAPeerAddress) {
  // Two requests for the same protocol under different ids, so the answers can be told apart: 0x42
  // should open the tunnel and 0x43 should be declined as a repeat.
  std::vector<V> requests = {ct::indication(ct::kServerUserId, kMessage, ct::multitransport_request(0x42, 1)),
                             ct::indication(ct::kServerUserId, kMessage, ct::multitransport_request(0x43, 1))};
  LoopbackRdpServer server(io,
                           tls_server(sequence_after_confirm(requests, true), pki.server.get(), pki.server_key.get()));
  FakeBootstrap fake;
  auto connected = run(io, upgrade(base_config(server.port()), channel.first,
                                   connector::SocketAddress::v4({127, 0, 0, 1}, 3389), fake.fn()));
  ASSERT_TRUE(connected) << chain(connected.error());
  // The braces make a one-element list holding 0x42, not a vector of 0x42 zeros.
  EXPECT_EQ(fake.requests, std::vector<std::uint32_t>{0x42});
  EXPECT_TRUE(connected->udp.transport);
  ASSERT_TRUE(connected->udp.bootstrap);
  EXPECT_EQ(connected->udp.bootstrap->server_name, "127.0.0.1");
  // The endpoint takes the destination's TCP port, not the 3389 of the UDP address passed in
  // above.
  EXPECT_EQ(connected->udp.bootstrap->endpoint, "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(first_session_pdu(io, *connected), kFastPath);
  // Closing the client's end lets the server finish reading. The context must then run again, as
  // `run` stopped it once the PDU arrived and bytes may still be on their way to `received()`.
  connected->framed.stream().close();
  io.restart();
  // An upper limit, not a fixed wait: `run_for` returns early when no work is left.
  io.run_for(2s);
  EXPECT_TRUE(contains(server.received(), response_body(0x42, 0)));
  EXPECT_TRUE(contains(server.received(), response_body(0x43, 0x80004004)));
}

TEST_F(Pki, DirectPathFailures) {
  // Port 0 makes the system pick a free port. Closing the acceptor afterwards leaves a port with
  // no listener, so connecting is refused at once. The number must be read before the close.
  tcp::acceptor closed(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t refused = closed.local_endpoint().port();
  closed.close();
  // Takes `config` by value because `connect_direct` keeps a reference to it; the copy lives until
  // `run` returns.
  auto attempt = [&](Config config, std::chrono::milliseconds limit) {
    return run(io, connect_direct(config, channel.first, nullptr, nullptr, std::nullopt, limit));
  };

  // Five seconds is far more than a refusal needs, so the error comes from the connect step and
  // not from the limit.
  auto no_server = attempt(base_config(refused), 5s);
  ASSERT_FALSE(no_server);
  EXPECT_STREQ(no_server.error().context(), "TCP connect");

  // A server that accepts and never answers runs into the attempt's limit.
  tcp::acceptor silent(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Keeps the accepted socket open. If it were dropped, the client would see the connection end
  // instead of silence, and fail for another reason.
  std::optional<tcp::socket> held;
  silent.async_accept([&](boost::system::error_code, tcp::socket s) { held.emplace(std::move(s)); });
  const auto start = std::chrono::steady_clock::now();
  auto stalled = attempt(base_config(silent.local_endpoint().port()), 200ms);
  ASSERT_FALSE(stalled);
  EXPECT_STREQ(stalled.error().context(), "connection sequence timed out");
  // Loose enough for a slow machine with a 200 ms limit, yet tight enough to show that the
  // caller's limit was the one applied.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST_F(Pki, DirectFirstFallsBackToTheGateway) {
  tcp::acceptor closed(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const Config config = base_config(closed.local_endpoint().port());
  closed.close();
  const Transport::Gateway gateway{"gw.example", "gwuser", auth::SecretString("gwpw"), GatewayUsage::PreferDirect};

  // Shared by the three blocks below: the first raises it to 1, and the last checks that it is
  // still 1.
  int gateway_calls = 0;
  GatewayConnect failing_gateway =
      [&](const Config&, const Transport::Gateway& g, const RdpInputSender&, CliprdrBackendFactory*,
          RdpdrBackendFactory*,
          const std::optional<pdu::ServerAutoReconnect>&) -> asio::awaitable<ConnectorResult<EstablishedConnection>> {
    ++gateway_calls;
    EXPECT_EQ(g.host, "gw.example");
    co_return std::unexpected(connector::ConnectorErrorExt::general("gateway refused"));
  };

  {
    LogCapture log;
    auto [close, receiver] = make_signal();
    auto outcome = run(io, connect_preferring_direct(config, gateway, channel.first, nullptr, nullptr, std::nullopt,
                                                     receiver, failing_gateway));
    // Two layers: the outer value says the operation wasn't cancelled, the inner one whether a
    // connection came of it. Here the attempt ran to its end and failed.
    ASSERT_TRUE(outcome.has_value());
    ASSERT_FALSE(outcome->has_value());
    // The caller gets the gateway's error; the direct one appears only in the log line.
    EXPECT_EQ(chain(outcome->error()), "[gateway refused] general error");
    EXPECT_EQ(gateway_calls, 1);
    EXPECT_EQ(log.count("Direct connection failed; falling back to RD Gateway"), 1u);
  }
  {
    // Without a gateway client the fallback says so.
    auto [close, receiver] = make_signal();
    auto outcome =
        run(io, connect_preferring_direct(config, gateway, channel.first, nullptr, nullptr, std::nullopt, receiver));
    ASSERT_TRUE(outcome.has_value());
    ASSERT_FALSE(outcome->has_value());
    EXPECT_STREQ(outcome->error().context(), "gateway connections are not available");
  }
  {
    // A close during the direct attempt ends it; no gateway attempt follows.
    tcp::acceptor silent(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::optional<tcp::socket> held;
    silent.async_accept([&](boost::system::error_code, tcp::socket s) { held.emplace(std::move(s)); });
    auto [close, receiver] = make_signal();
    // Fires while the direct attempt is waiting for the silent server, so the close arrives in the
    // middle of an operation.
    asio::steady_timer later(io, 50ms);
    later.async_wait([close = close](boost::system::error_code) { close.set(); });
    auto outcome =
        run(io, connect_preferring_direct(base_config(silent.local_endpoint().port()), gateway, channel.first, nullptr,
                                          nullptr, std::nullopt, receiver, failing_gateway));
    // The outer error means cancelled, as opposed to the failed connections in the blocks above.
    EXPECT_FALSE(outcome.has_value());
    EXPECT_EQ(gateway_calls, 1);
  }
}

// A stream whose writes never complete: a console host that accepted and never reads.
class StalledStream final : public async::AsyncReadWrite {
 public:
  explicit StalledStream(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  asio::any_io_executor get_executor() override { return ex_; }
  void async_read_some(asio::mutable_buffer, async::IoHandler handler) override { stall(std::move(handler)); }
  void async_write_some(asio::const_buffer, async::IoHandler handler) override { stall(std::move(handler)); }
  // Does nothing to pending operations, so code under test that only closes the stream would hang.
  // Ending them takes cancellation.
  void close() override {}

 private:
  // Completes only when cancelled, as a socket's operation does.
  void stall(async::IoHandler handler) {
    // The slot is read from the handler, so this must come before the handler is moved away.
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto held = std::make_shared<async::IoHandler>(std::move(handler));
    slot.assign([held, ex = ex_](asio::cancellation_type) {
      // The handler is moved out on the first cancellation, and the check makes a further one do
      // nothing. Completion goes through the executor with zero bytes and `operation_aborted`.
      if (*held)
        async::post_completion(ex, std::move(*held), async::error_code(asio::error::operation_aborted), std::size_t{0});
    });
  }
  asio::any_io_executor ex_;
};

TEST_F(Pki, ConsolePathChecksItsSettingsAndTheBlobDeadline) {
  Config config = base_config(1);
  // The handshake takes over its stream and connector, so these two lambdas build a fresh pair for
  // each attempt. No socket is involved, and port 1 is never contacted.
  auto stalled = [&] { return async::Framed(async::AnyStream(std::make_unique<StalledStream>(io.get_executor()))); };
  auto connector = [&] {
    return build_connector(config, connector::SocketAddress::v4({127, 0, 0, 1}, 1), channel.first, nullptr, nullptr,
                           true, false, std::nullopt)
        .value();
  };
  auto attempt = [&](std::chrono::steady_clock::time_point deadline) {
    return run(io, vmconnect_handshake_and_finalize(stalled(), connector(), config, deadline));
  };

  auto no_id = attempt(std::chrono::steady_clock::now() + 1s);
  ASSERT_FALSE(no_id);
  EXPECT_STREQ(no_id.error().context(), "vmconnect path requires a VM ID");
  config.vmconnect_vm_id = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  // Cleared explicitly so that, with the VM ID now set, the mode is the one setting missing.
  config.vmconnect_mode.reset();
  auto no_mode = attempt(std::chrono::steady_clock::now() + 1s);
  ASSERT_FALSE(no_mode);
  EXPECT_STREQ(no_mode.error().context(), "vmconnect path requires a console mode");
  config.vmconnect_mode = ConsoleMode::Enhanced;
  const auto start = std::chrono::steady_clock::now();
  auto late = attempt(start + 100ms);
  ASSERT_FALSE(late);
  EXPECT_STREQ(late.error().context(), "timed out writing preconnection blob");
  // Measured from the same `start` the deadline was computed from, so an error that came before
  // the 100 ms were up would fail here.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
}

TEST_F(Pki, DirectPathOpensAVirtualMachinesConsole) {
  vmconnect::testing::VmConsoleServer::Settings settings;
  settings.password = "console-pw";
  vmconnect::testing::VmConsoleServer server(io, pki, settings);
  // The server needs this library at run time to accept CredSSP. Where it is absent the test is
  // skipped, not failed.
  if (!server.ready()) GTEST_SKIP() << "gss-ntlmssp is not installed";
  ConfigBuilder b;
  // Built separately from `base_config`, which turns CredSSP off; this path has to complete it, as
  // `credssp_done` checks below.
  b = std::move(b).with_destination(Destination{"127.0.0.1", server.port()}).with_username("alice");
  b = std::move(b).with_domain("EXAMPLE").with_password(auth::SecretString("console-pw")).with_client_dir("d");
  b = std::move(b).with_vmconnect_mode("6ba7b810-9dad-11d1-80b4-00c04fd430c8", ConsoleMode::Basic);
  b.client_build = 1;
  b.platform = 3;
  b.client_name = "c";
  Config config = std::move(b).build().value();
  config.udp_multitransport = true;  // no UDP for a console

  auto connected = run(io, connect_direct(config, channel.first, nullptr, nullptr, std::nullopt));
  ASSERT_TRUE(connected) << chain(connected.error());
  EXPECT_TRUE(server.seen().credssp_done);
  EXPECT_FALSE(server.seen().blob.empty());
  // Still empty although UDP was requested: with a VM ID set, the direct path never takes the peer
  // address that UDP would need.
  EXPECT_FALSE(connected->udp.bootstrap);
  EXPECT_TRUE(connected->udp.attempted_protocols.empty());
}

}  // namespace
}  // namespace tessel::client
