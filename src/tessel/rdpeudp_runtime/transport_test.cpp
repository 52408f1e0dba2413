// The runtime against the multitransport test peers on loopback: the engine's test server behind a
// real socket, an OpenSSL server on its reliable stream and a tunnel server inside that.
#include "tessel/rdpeudp_runtime/transport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>
#include <thread>
#include <tuple>

#include "multitransport/multitransport_server.hpp"
#include "tessel/rdpeudp_runtime/driver.hpp"
#include "tessel/rdpeudp_runtime/tls.hpp"
#include "tessel/tls/test_pki.hpp"

namespace tessel::rdpeudp_runtime {
namespace {

namespace asio = boost::asio;
namespace mt = orvex::test_multitransport;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

const mt::Cookie kCookie = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr std::uint32_t kRequestId = 0x2A;

// Fills the buffer from a 32-bit linear congruential sequence and keeps the top byte of each step,
// so the same size and seed give the same bytes in every run. Content that hardly repeats makes a
// lost, doubled or swapped chunk show up in a comparison. Adding 1 to the seed keeps the start
// value from being zero for seed 0.
Bytes pattern(std::size_t size, std::uint8_t seed) {
  Bytes out(size);
  std::uint32_t x = 0x9E3779B9u * (seed + 1u);
  for (auto& b : out) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

// Waits on the caller's executor until `done` holds, looking every millisecond; false after
// `limit`.
asio::awaitable<bool> eventually(std::function<bool()> done, std::chrono::milliseconds limit = 20s) {
  // The wait suspends the coroutine instead of blocking the thread, so the transport's tasks on
  // the same io_context keep running between looks. A condition that already holds returns true
  // without suspending.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) co_return false;
    timer.expires_after(1ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return true;
}

class TransportTest : public ::testing::Test {
 protected:
  // The server: the version it selects, TLS with a certificate of the test CA for the loopback
  // addresses, and a tunnel that expects our request and echoes.
  mt::ServerConfig server_config(std::optional<std::uint16_t> version = rdpeudp::kUdpVersion3) {
    // An empty `version` makes a server that leaves the handshake unanswered, which
    // HandshakeFailures relies on. Tests that want the bare reliable stream reset `tls` and
    // `tunnel` on the returned config.
    mt::ServerConfig config;
    config.udp.version = version;
    // The config points at the fixture's `ca_`. The servers are locals of the test bodies, so they
    // are gone before the fixture's members are destroyed.
    config.stream.tls = mt::TlsServerConfig{&ca_};
    config.stream.tunnel = mt::TunnelServerConfig{kRequestId, kCookie};
    return config;
  }

  UdpTransportConfig client_config(const mt::MultitransportTestServer& server) {
    UdpTransportConfig config = UdpTransportConfig::make(server.endpoint(), "127.0.0.1", {kCookie, kRequestId});
    // What tests wait for comes in milliseconds; a stuck phase fails the test well before these.
    config.handshake_timeout = 20s;
    config.tunnel_timeout = 20s;
    return config;
  }

  // Runs `scenario` on the test's io_context until it and everything it started have ended.
  void run(std::function<asio::awaitable<void>()> scenario) {
    // Set only when the scenario returns normally. `detached` drops an exception that escapes the
    // coroutine, so this flag is what turns such an exception, or a scenario still suspended at
    // the deadline, into a test failure.
    bool finished = false;
    asio::co_spawn(
        io_,
        [&finished, scenario = std::move(scenario)]() -> asio::awaitable<void> {
          co_await scenario();
          finished = true;
        },
        asio::detached);
    // An io_context that has run out of work counts as stopped, and `run_for` would return at once
    // without this. It matters for the tests that call `run` more than once; before the first run
    // it does nothing.
    io_.restart();
    // Returns as soon as no work is left, so tasks left behind by a scenario also have to end. The
    // 60 seconds are above the 20-second limits inside the scenarios, which lets those report the
    // more exact failure first.
    io_.run_for(60s);
    // A fatal assertion returns only from `run`; the test body carries on after the call.
    ASSERT_TRUE(finished) << "the scenario did not finish";
  }

  // The member order matters: `roots_` reads the path from `ca_` while it is constructed, and
  // `io_` comes last so that coroutines still suspended in it are destroyed first.
  orvex::test_gateway::TestCa ca_;
  // OpenSSL takes its default trust roots from this variable, which lets the client's strict
  // validation accept certificates issued by `ca_`.
  tls::testing::ScopedEnv roots_{"SSL_CERT_FILE", ca_.ca_file()};
  asio::io_context io_;
};

// Records a failed connect as a test failure and returns nullopt so that the scenario can stop.
// The ASSERT macros contain a plain `return`, which a coroutine may not use; hence the pairs of
// EXPECT and `co_return` throughout the scenarios.
asio::awaitable<std::optional<UdpTransport>> connected(UdpTransportConfig config) {
  UdpTransportResult<UdpTransport> transport = co_await connect_udp(std::move(config));
  EXPECT_TRUE(transport) << tessel::error::report(transport.error());
  if (!transport) co_return std::nullopt;
  co_return std::optional<UdpTransport>(std::move(*transport));
}

TEST_F(TransportTest, EachVersionCarriesTlsAndTheTunnel) {
  for (const std::uint16_t version : {rdpeudp::kUdpVersion3, rdpeudp::kUdpVersion2, rdpeudp::kUdpVersion1}) {
    SCOPED_TRACE(version);
    mt::MultitransportTestServer server(server_config(version));
    run([&]() -> asio::awaitable<void> {
      auto connecting = connected(client_config(server));
      std::optional<UdpTransport> transport = co_await std::move(connecting);
      if (!transport) co_return;
      // The tunnel data PDU has a 16-bit payload length, so 65535 is the largest payload it can
      // describe. The echo shows that this size passes in both directions as one payload.
      const Bytes largest = pattern(65535, 1);
      auto sending = transport->send(largest);
      EXPECT_TRUE(co_await std::move(sending));
      std::optional<Payload> echoed = co_await transport->recv();
      EXPECT_EQ(echoed, largest);

      // One byte more, 65536, no longer fits in 16 bits. `send` has to report it to the caller,
      // with the size in the message.
      auto refusing = transport->send(Bytes(65536));
      UdpTransportResult<void> refused = co_await std::move(refusing);
      EXPECT_FALSE(refused);
      if (refused) co_return;
      EXPECT_EQ(refused.error().to_string(),
                "[send] send payload of 65536 bytes exceeds the 65535-byte tunnel data limit");
    });
    const mt::ServerObserved seen = server.observed();
    EXPECT_TRUE(seen.stream.request_matched);
    // The client offers version 3 in every round, whichever version the server is set to select.
    EXPECT_EQ(seen.client_version, rdpeudp::kUdpVersion3);
    // The SYN leaves padded to the MTU; the final ACK of the handshake does not.
    ASSERT_GE(seen.first_sizes.size(), 2u);
    EXPECT_EQ(seen.first_sizes[0], 1232u);
    EXPECT_LT(seen.first_sizes[1], 100u);
  }
}

TEST_F(TransportTest, DroppingTheTransportFailsThePendingReadAndStopsAllThreeTasks) {
  mt::MultitransportTestServer server(server_config());
  // Lives outside the scenario because the checks after `run` still need it. It is taken before
  // the transport is dropped, since afterwards there is no transport left to ask.
  std::optional<UdpTransport::Watch> watch;
  run([&]() -> asio::awaitable<void> {
    auto connecting = connected(client_config(server));
    std::optional<UdpTransport> transport = co_await std::move(connecting);
    if (!transport) co_return;
    watch = transport->watch();
    // The data loop is reading the stream when the transport goes.
    {
      // Waits for the server's side of the tunnel as well, so the drop hits an established tunnel
      // and not the tail of its creation.
      auto waiting = eventually([&] { return server.observed().stream.tunnel_established; });
      EXPECT_TRUE(co_await std::move(waiting));
    }
    transport.reset();
    {
      auto waiting = eventually([&] { return watch->all_ended(); });
      EXPECT_TRUE(co_await std::move(waiting));
    }
  });
  ASSERT_TRUE(watch && watch->all_ended());
  // The driver is ended by cancellation, while the data loop below ends by itself with an outcome
  // that can be taken.
  EXPECT_EQ(watch->driver->end(), TaskState<DriverResult<void>>::End::Cancelled);
  std::optional<UdpTransportResult<void>> loop = watch->data_loop->take_outcome();
  // `tunnel_data_loop` returns without error at a normal end of stream. An error here therefore
  // shows that the drop reached the pending read as a failure and was not mistaken for the server
  // closing.
  ASSERT_TRUE(loop && !*loop);
  EXPECT_EQ(tessel::error::report(loop->error()), "[read tunnel pdu] TLS error, caused by: RDPEUDP2 transport error");
  // The report text does not carry the I/O kind, so it is read from the typed error:
  // ConnectionAborted must survive the way up through TLS.
  const auto* tls_error = loop->error().kind().get<UdpTransportErrorKind::Tls>();
  ASSERT_NE(tls_error, nullptr);
  EXPECT_EQ(tls_error->error.get().kind(), async::IoErrorKind::ConnectionAborted);
}

TEST_F(TransportTest, AReaderThatStopsPausesReceivingAtOneMebibyteAndResumes) {
  mt::ServerConfig config = server_config();
  // Without TLS and the tunnel, the bytes in the read buffer are exactly the bytes the server
  // sent, so the buffered count can be compared with the limit directly.
  config.stream.tls.reset();
  config.stream.tunnel.reset();
  mt::MultitransportTestServer server(config);
  // Three mebibytes, 3145728 bytes, against a limit of one: the buffer cannot take it all, so
  // receiving has to pause.
  const Bytes sent = pattern(3 << 20, 2);
  run([&]() -> asio::awaitable<void> {
    auto opening = open_reliable_stream(client_config(server));
    UdpTransportResult<ReliableStream> opened = co_await std::move(opening);
    EXPECT_TRUE(opened);
    if (!opened) co_return;
    ReliableStream stream = std::move(*opened);
    server.send(sent);
    // Nobody reads: the driver fills read_buf up to the limit and stops taking datagrams.
    {
      auto waiting = eventually([&] { return stream.shared->read_buffered() >= SharedIo::kBufferLimit; });
      EXPECT_TRUE(co_await std::move(waiting));
    }
    {
      auto waiting = eventually([&] { return server.observed().udp.data_sent > 0; });
      EXPECT_TRUE(co_await std::move(waiting));
    }
    const std::size_t buffered = stream.shared->read_buffered();
    // At most what one datagram releases from the reorder buffer comes in past the limit.
    EXPECT_LT(buffered, SharedIo::kBufferLimit + 128 * 1024);
    // The rest of the data is still outside the buffer. The limit plus 128 KiB is 1179648 bytes,
    // well below the 3145728 sent.
    EXPECT_LT(buffered, sent.size());

    RdpeudpStream reader(stream.shared, co_await asio::this_coro::executor);
    Bytes got(sent.size());
    // `async_read` completes only with all three mebibytes or an error. Since at most a little
    // over one was buffered, success proves that receiving resumed as the reader made room.
    std::tuple<error_code, std::size_t> read =
        co_await asio::async_read(reader, asio::buffer(got), asio::as_tuple(asio::use_awaitable));
    EXPECT_FALSE(std::get<0>(read));
    EXPECT_EQ(std::get<1>(read), sent.size());
    // Compared as a bool so that a mismatch does not print megabytes of bytes.
    EXPECT_TRUE(got == sent);
  });
}

TEST_F(TransportTest, AMebibyteWriteDrainsThroughTheEngine) {
  mt::ServerConfig config = server_config();
  config.stream.tls.reset();
  config.stream.tunnel.reset();
  mt::MultitransportTestServer server(config);
  // One write larger than the engine's send queue takes (512 chunks of 1089 bytes).
  const Bytes written = pattern(SharedIo::kBufferLimit, 3);
  run([&]() -> asio::awaitable<void> {
    auto opening = open_reliable_stream(client_config(server));
    UdpTransportResult<ReliableStream> opened = co_await std::move(opening);
    EXPECT_TRUE(opened);
    if (!opened) co_return;
    ReliableStream stream = std::move(*opened);
    RdpeudpStream rdpeudp(stream.shared, co_await asio::this_coro::executor);
    // Calls `async_write_some` directly. `asio::async_write` would loop over short writes and hide
    // the partial write this test rules out.
    std::tuple<error_code, std::size_t> write =
        co_await rdpeudp.async_write_some(asio::buffer(written), asio::as_tuple(asio::use_awaitable));
    EXPECT_FALSE(std::get<0>(write));
    EXPECT_EQ(std::get<1>(write), written.size()) << "a write is never partial";
    Bytes echoed(written.size());
    std::tuple<error_code, std::size_t> read =
        co_await asio::async_read(rdpeudp, asio::buffer(echoed), asio::as_tuple(asio::use_awaitable));
    EXPECT_FALSE(std::get<0>(read));
    EXPECT_TRUE(echoed == written);
  });
}

TEST_F(TransportTest, ABlockingCertificateCallbackLeavesTheCallersOtherCoroutinesRunning) {
  mt::ServerConfig config = server_config();
  // A certificate for another name: strict validation fails and the callback decides.
  config.stream.tls->san = "DNS:other.invalid";
  mt::MultitransportTestServer server(config);
  // Atomic because the callback runs on a different thread from the one running `io_`. `ticks` and
  // `handshaking` are touched only by coroutines on `io_` and need no such protection.
  std::atomic<int> asked = 0;
  auto callback =
      std::make_shared<const tls::CertificateValidationCallback>([&](core::Bytes, std::string_view, std::string_view) {
        ++asked;
        std::this_thread::sleep_for(2s);
        return true;
      });
  int ticks = 0;
  bool handshaking = true;
  run([&]() -> asio::awaitable<void> {
    // The ticker shares the single thread that runs `io_` with the connecting coroutine. If the
    // callback's sleep happened on that thread, the ticks would stop with it.
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [&]() -> asio::awaitable<void> {
          asio::steady_timer timer(co_await asio::this_coro::executor);
          while (handshaking) {
            timer.expires_after(10ms);
            co_await timer.async_wait(asio::use_awaitable);
            ++ticks;
          }
        },
        asio::detached);
    UdpTransportConfig client = client_config(server);
    client.tls.certificate_callback = callback;
    auto connecting = connected(std::move(client));
    std::optional<UdpTransport> transport = co_await std::move(connecting);
    // Cleared before the failure check, so the ticker ends on both paths. Left set, it would keep
    // `io_` busy until the deadline in `run`.
    handshaking = false;
    if (!transport) co_return;
    const Bytes hello = pattern(100, 4);
    auto sending = transport->send(hello);
    EXPECT_TRUE(co_await std::move(sending));
    EXPECT_EQ(co_await transport->recv(), hello);
  });
  EXPECT_EQ(asked, 1);
  // Two seconds in the callback: a stalled executor would have ticked a handful of times at most.
  EXPECT_GT(ticks, 50);
}

TEST_F(TransportTest, ClosingTheStreamEndsAHandshakeOnTheWorkerAtOnce) {
  // A TLS server that never sends its ServerHello: only the close can end the handshake.
  mt::ServerConfig config = server_config();
  config.stream.tls->withhold_server_hello = true;
  mt::MultitransportTestServer server(config);
  run([&]() -> asio::awaitable<void> {
    auto opening = open_reliable_stream(client_config(server));
    UdpTransportResult<ReliableStream> opened = co_await std::move(opening);
    EXPECT_TRUE(opened);
    if (!opened) co_return;
    ReliableStream stream = std::move(*opened);
    UdpTlsConfig tls{address_text(server.endpoint()),
                     std::make_shared<const tls::CertificateValidationCallback>(
                         [](core::Bytes, std::string_view, std::string_view) { return true; }),
                     false};
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer closer(executor, 100ms);
    // The handler holds its own shared pointer to the stream's state. The kind given to `fail` is
    // the one the handshake must return below, which tells this close from any other failure.
    closer.async_wait(
        [shared = stream.shared](boost::system::error_code) { shared->fail(async::IoErrorKind::TimedOut); });
    auto upgrading = tls_upgrade(RdpeudpStream(stream.shared, executor), "127.0.0.1", tls, executor);
    async::IoResult<std::unique_ptr<TlsOverUdp>> upgraded = co_await std::move(upgrading);
    EXPECT_FALSE(upgraded);
    if (upgraded) co_return;
    EXPECT_EQ(upgraded.error().kind(), async::IoErrorKind::TimedOut);
    EXPECT_EQ(upgraded.error().text(), "RDPEUDP2 transport error");
  });
}

TEST_F(TransportTest, HandshakeFailures) {
  {
    // With no version selected the server never completes the handshake, so the client's own
    // timeout has to end it. It is cut to 200 ms below to keep the test short.
    mt::MultitransportTestServer silent(server_config(std::nullopt));
    run([&]() -> asio::awaitable<void> {
      UdpTransportConfig config = client_config(silent);
      config.handshake_timeout = 200ms;
      auto connecting = connect_udp(config);
      UdpTransportResult<UdpTransport> t = co_await std::move(connecting);
      EXPECT_FALSE(t);
      if (t) co_return;
      EXPECT_EQ(t.error().to_string(), "[connect udp] RDP-UDP handshake timed out");
    });
  }
  // A port nobody listens on: the socket reports the refusal and the driver ends with it.
  asio::ip::udp::endpoint closed;
  {
    // Binding to port 0 lets the system pick a free port. The endpoint is read while the socket is
    // open, and leaving the block closes it, so nothing listens there when the client connects.
    asio::ip::udp::socket probe(io_, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    closed = probe.local_endpoint();
  }
  run([&]() -> asio::awaitable<void> {
    UdpTransportConfig config = UdpTransportConfig::make(closed, "127.0.0.1", {kCookie, kRequestId});
    auto connecting = connect_udp(config);
    UdpTransportResult<UdpTransport> t = co_await std::move(connecting);
    EXPECT_FALSE(t);
    if (t) co_return;
    EXPECT_TRUE(t.error().kind().is<UdpTransportErrorKind::Handshake>()) << tessel::error::report(t.error());
    // The outer kind says only that the handshake failed; the socket's refusal is looked for in
    // the full report, which includes the causes.
    EXPECT_NE(tessel::error::report(t.error()).find("UDP socket error"), std::string::npos);
  });
}

}  // namespace
}  // namespace tessel::rdpeudp_runtime
