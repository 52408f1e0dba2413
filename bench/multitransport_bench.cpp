// Goodput of the reliable UDP runtime against the multitransport test peers, in-process on
// loopback: tunnel payloads through `UdpTransport` (tunnel, TLS, reliable UDP) from the server to
// the client ("download") and from the client to the server ("upload"), 8 MiB per iteration in
// payloads of 65535 bytes, and a download through a lossy relay against the window's cap. The client's io_context runs
// on a thread of its own and the server on another; pin the process to two cores with taskset for one core per side.
// Counters: MB/s of payload, "of memcpy" (the same bytes copied once, timed in the same run), the driver's datagrams
// per second each way, its receive and send operations per datagram, and the allocations of the
// whole process per datagram received (the server's included, so an upper bound on the driver's).
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "allocation_counter.hpp"
#include "gateway/test_ca.hpp"
#include "memcpy_reference.hpp"
#include "multitransport/multitransport_server.hpp"
#include "multitransport/udp_relay.hpp"
#include "tessel/rdpeudp_runtime/driver.hpp"
#include "tessel/rdpeudp_runtime/transport.hpp"
#include "tessel/tls/test_pki.hpp"

namespace {

namespace asio = boost::asio;
namespace mt = orvex::test_multitransport;
using namespace tessel::rdpeudp_runtime;
using namespace std::chrono_literals;

constexpr std::size_t kPayload = 65535;
constexpr std::size_t kPerIteration = 128 * kPayload;  // 8 MiB
const mt::Cookie kCookie = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr std::uint32_t kRequestId = 7;

using Connected = std::promise<UdpTransportResult<UdpTransport>>;

asio::awaitable<void> connect_into(UdpTransportConfig config, std::shared_ptr<Connected> connected) {
  auto connecting = connect_udp(std::move(config));
  connected->set_value(co_await std::move(connecting));
}

// The client side: a transport on an io_context of its own thread, to a server that echoes or
// drops what it gets.
class Stack {
 public:
  explicit Stack(bool echo, std::optional<tessel::rdpeudp::testing::LinkConfig> link = std::nullopt)
      : roots_("SSL_CERT_FILE", ca_.ca_file()), server_(server_config(echo)), work_(io_.get_executor()) {
    if (link) relay_.emplace(server_.endpoint(), *link);
    thread_ = std::thread([this] { io_.run(); });
    const asio::ip::udp::endpoint to = relay_ ? relay_->endpoint() : server_.endpoint();
    UdpTransportConfig config = UdpTransportConfig::make(to, "127.0.0.1", {kCookie, kRequestId});
    auto connected = std::make_shared<Connected>();
    auto done = connected->get_future();
    asio::co_spawn(io_, connect_into(std::move(config), connected), asio::detached);
    UdpTransportResult<UdpTransport> t = done.get();
    if (t) transport_.emplace(std::move(*t));
  }
  ~Stack() {
    asio::post(io_, [this] { transport_.reset(); });
    work_.reset();
    thread_.join();
  }

  bool ok() const { return transport_.has_value(); }
  mt::MultitransportTestServer& server() { return server_; }
  DriverStats driver_stats() const { return transport_->driver()->stats(); }

  // Runs `job` on the client's thread and waits for it.
  void run(std::function<asio::awaitable<void>(UdpTransport&)> job) {
    std::promise<void> finished;
    asio::co_spawn(io_, job(*transport_), [&](std::exception_ptr) { finished.set_value(); });
    finished.get_future().get();
  }

 private:
  mt::ServerConfig server_config(bool echo) {
    mt::ServerConfig config;
    config.stream.tls = mt::TlsServerConfig{&ca_};
    config.stream.tunnel = mt::TunnelServerConfig{kRequestId, kCookie};
    config.stream.echo = echo;
    return config;
  }

  orvex::test_gateway::TestCa ca_;
  tessel::tls::testing::ScopedEnv roots_;
  mt::MultitransportTestServer server_;
  std::optional<mt::UdpRelay> relay_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  std::optional<UdpTransport> transport_;
};

void report(benchmark::State& state, const DriverStats& before, const DriverStats& after, std::size_t allocations,
            double seconds) {
  const double bytes = static_cast<double>(state.iterations()) * kPerIteration;
  state.counters["MB/s"] = benchmark::Counter(bytes / 1e6 / seconds);
  report_memcpy_fraction(state, kPerIteration, seconds);
  const double received = static_cast<double>(after.datagrams_received - before.datagrams_received);
  const double sent = static_cast<double>(after.datagrams_sent - before.datagrams_sent);
  state.counters["datagrams in/s"] = received / seconds;
  state.counters["datagrams out/s"] = sent / seconds;
  if (received > 0) {
    state.counters["receives/datagram"] = static_cast<double>(after.receive_calls - before.receive_calls) / received;
    state.counters["allocs/datagram in"] = static_cast<double>(allocations) / received;
  }
  if (sent > 0) state.counters["sends/datagram"] = static_cast<double>(after.send_calls - before.send_calls) / sent;
}

void BM_Download(benchmark::State& state) {
  Stack stack(false);
  if (!stack.ok()) return state.SkipWithError("the transport did not come up");
  const std::vector<std::uint8_t> block(kPerIteration, 0x5A);
  const DriverStats before = stack.driver_stats();
  const std::size_t allocations_before = g_allocations.load();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    stack.server().send(block);
    stack.run([](UdpTransport& transport) -> asio::awaitable<void> {
      std::size_t got = 0;
      while (got < kPerIteration) {
        std::optional<Payload> payload = co_await transport.recv();
        if (!payload) co_return;
        got += payload->size();
      }
    });
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  report(state, before, stack.driver_stats(), g_allocations.load() - allocations_before, seconds);
}

void BM_Upload(benchmark::State& state) {
  Stack stack(false);
  if (!stack.ok()) return state.SkipWithError("the transport did not come up");
  const DriverStats before = stack.driver_stats();
  const std::size_t allocations_before = g_allocations.load();
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t target = 0;
  for (auto _ : state) {
    target += kPerIteration;
    stack.run([](UdpTransport& transport) -> asio::awaitable<void> {
      for (std::size_t sent = 0; sent < kPerIteration; sent += kPayload) {
        auto sending = transport.send(Payload(kPayload, 0xA5));
        if (!co_await std::move(sending)) co_return;
      }
    });
    stack.server().wait_for([target](const mt::ServerObserved& seen) { return seen.stream.payload_bytes >= target; },
                            60s);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  report(state, before, stack.driver_stats(), g_allocations.load() - allocations_before, seconds);
}

// Through the seeded relay at 1 % loss each way and 20 ms of round trip, as a fraction of what the
// window allows: 64 packets of 1089 payload bytes per round trip.
void BM_DownloadLossy(benchmark::State& state) {
  tessel::rdpeudp::testing::LinkConfig link;
  link.seed = 7;
  link.loss = 0.01;
  link.delay_ms = 10;
  Stack stack(false, link);
  if (!stack.ok()) return state.SkipWithError("the transport did not come up");
  constexpr std::size_t kBytes = 32 * kPayload;  // 2 MiB
  const std::vector<std::uint8_t> block(kBytes, 0x5A);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    stack.server().send(block);
    stack.run([](UdpTransport& transport) -> asio::awaitable<void> {
      std::size_t got = 0;
      while (got < kBytes) {
        std::optional<Payload> payload = co_await transport.recv();
        if (!payload) co_return;
        got += payload->size();
      }
    });
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double rate = static_cast<double>(state.iterations()) * kBytes / seconds;
  state.counters["MB/s"] = rate / 1e6;
  state.counters["of window cap"] = rate / (64.0 * 1089.0 / 0.020);
}

BENCHMARK(BM_Download)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);
BENCHMARK(BM_Upload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);
BENCHMARK(BM_DownloadLossy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

}  // namespace
