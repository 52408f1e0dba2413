// Goodput of the reliable UDP runtime against the multitransport test peers, in-process on
// loopback: tunnel payloads through `UdpTransport` (tunnel, TLS, reliable UDP) from the server to
// the client ("download") and from the client to the server ("upload"), 8 MiB per iteration in
// payloads of 65535 bytes, and a download through a lossy relay against the window's cap. The client's io_context runs
// on a thread of its own and the server on another; pin the process to two cores with taskset for one core per side.
// Counters: MB/s of payload, "of memcpy" (the same bytes copied once, timed in the same run), the driver's datagrams
// per second each way, its receive and send operations per datagram, the allocations per datagram
// of the client's thread (driver, TLS, tunnel and queues) and of the whole process (the server's
// included), and the client thread's context switches per datagram.
//
// Beside it: the same bytes through TLS over TCP on loopback, both ends in this process on the same
// two threads' worth of cores; the driver alone on a thread of its own (the reliable stream without
// TLS, read or written from another thread), whose allocations per datagram are the driver's own;
// and the round trip of a small message while a bulk transfer runs, through the transport and
// through TLS over TCP.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstring>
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

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

using Connected = std::promise<UdpTransportResult<UdpTransport>>;

// Runs `f` on `io`'s thread and returns what it returned.
template <class F>
auto on_thread(asio::io_context& io, F f) {
  std::promise<decltype(f())> result;
  asio::post(io, [&] { result.set_value(f()); });
  return result.get_future().get();
}

// What the client's thread has done: allocations and context switches.
struct ThreadCounts {
  std::size_t allocations = 0;
  long switches = 0;
};

ThreadCounts this_thread_counts() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return ThreadCounts{t_thread_allocations, usage.ru_nvcsw + usage.ru_nivcsw};
}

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
  ThreadCounts thread_counts() { return on_thread(io_, this_thread_counts); }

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

// The counters of a run: what the driver did between `before` and `after`, the allocations of the
// process, and the client thread's counts.
struct Snapshot {
  DriverStats driver;
  std::size_t process_allocations = 0;
  ThreadCounts thread;
  std::chrono::steady_clock::time_point at;
};

template <class Side>
Snapshot snapshot(Side& side) {
  return Snapshot{side.driver_stats(), g_allocations.load(), side.thread_counts(), std::chrono::steady_clock::now()};
}

void report(benchmark::State& state, std::size_t bytes_per_iteration, const Snapshot& before, const Snapshot& after,
            const char* thread_label) {
  const double seconds = std::chrono::duration<double>(after.at - before.at).count();
  const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(bytes_per_iteration);
  state.counters["MB/s"] = benchmark::Counter(bytes / 1e6 / seconds);
  report_memcpy_fraction(state, bytes_per_iteration, seconds);
  const double received = static_cast<double>(after.driver.datagrams_received - before.driver.datagrams_received);
  const double sent = static_cast<double>(after.driver.datagrams_sent - before.driver.datagrams_sent);
  const double datagrams = received + sent;
  state.counters["datagrams in/s"] = received / seconds;
  state.counters["datagrams out/s"] = sent / seconds;
  if (received > 0) {
    state.counters["receives/datagram"] =
        static_cast<double>(after.driver.receive_calls - before.driver.receive_calls) / received;
  }
  if (sent > 0) {
    state.counters["sends/datagram"] = static_cast<double>(after.driver.send_calls - before.driver.send_calls) / sent;
  }
  if (datagrams > 0) {
    state.counters[thread_label] =
        static_cast<double>(after.thread.allocations - before.thread.allocations) / datagrams;
    state.counters["allocs/datagram process"] =
        static_cast<double>(after.process_allocations - before.process_allocations) / datagrams;
    state.counters["switches/datagram"] =
        static_cast<double>(after.thread.switches - before.thread.switches) / datagrams;
  }
}

void BM_Download(benchmark::State& state) {
  Stack stack(false);
  if (!stack.ok()) return state.SkipWithError("the transport did not come up");
  const std::vector<std::uint8_t> block(kPerIteration, 0x5A);
  const Snapshot before = snapshot(stack);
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
  report(state, kPerIteration, before, snapshot(stack), "allocs/datagram client");
}

void BM_Upload(benchmark::State& state) {
  Stack stack(false);
  if (!stack.ok()) return state.SkipWithError("the transport did not come up");
  const Snapshot before = snapshot(stack);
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
  report(state, kPerIteration, before, snapshot(stack), "allocs/datagram client");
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

// The reliable stream alone: the driver on a thread of its own, the stream read or written from
// another, no TLS and no tunnel on either end. What the driver's thread allocates is the driver's.
class DriverStack {
 public:
  DriverStack()
      : server_(raw_stream_config()), driver_work_(driver_io_.get_executor()), user_work_(user_io_.get_executor()) {
    driver_thread_ = std::thread([this] { driver_io_.run(); });
    user_thread_ = std::thread([this] { user_io_.run(); });
    auto opened = std::make_shared<std::promise<UdpTransportResult<ReliableStream>>>();
    auto done = opened->get_future();
    asio::co_spawn(driver_io_,
                   open_into(UdpTransportConfig::make(server_.endpoint(), "127.0.0.1", {kCookie, kRequestId}), opened),
                   asio::detached);
    UdpTransportResult<ReliableStream> stream = done.get();
    if (stream) stream_.emplace(std::move(*stream));
  }
  ~DriverStack() {
    asio::post(driver_io_, [this] { stream_.reset(); });
    driver_work_.reset();
    user_work_.reset();
    user_thread_.join();
    driver_thread_.join();
  }

  bool ok() const { return stream_.has_value(); }
  mt::MultitransportTestServer& server() { return server_; }
  DriverStats driver_stats() const { return stream_->driver->stats(); }
  ThreadCounts thread_counts() { return on_thread(driver_io_, this_thread_counts); }

  // Runs `job` with a stream on the user's thread and waits for it.
  void run(std::function<asio::awaitable<void>(RdpeudpStream&)> job) {
    std::promise<void> finished;
    RdpeudpStream stream(stream_->shared, user_io_.get_executor());
    asio::co_spawn(user_io_, job(stream), [&](std::exception_ptr) { finished.set_value(); });
    finished.get_future().get();
  }

 private:
  static mt::ServerConfig raw_stream_config() {
    mt::ServerConfig config;
    config.stream.echo = false;
    return config;
  }

  static asio::awaitable<void> open_into(UdpTransportConfig config,
                                         std::shared_ptr<std::promise<UdpTransportResult<ReliableStream>>> opened) {
    auto opening = open_reliable_stream(std::move(config));
    opened->set_value(co_await std::move(opening));
  }

  mt::MultitransportTestServer server_;
  asio::io_context driver_io_;
  asio::io_context user_io_;
  asio::executor_work_guard<asio::io_context::executor_type> driver_work_;
  asio::executor_work_guard<asio::io_context::executor_type> user_work_;
  std::thread driver_thread_;
  std::thread user_thread_;
  std::optional<ReliableStream> stream_;
};

void BM_DriverDownload(benchmark::State& state) {
  DriverStack stack;
  if (!stack.ok()) return state.SkipWithError("the reliable stream did not come up");
  const std::vector<std::uint8_t> block(kPerIteration, 0x5A);
  const Snapshot before = snapshot(stack);
  for (auto _ : state) {
    stack.server().send(block);
    stack.run([](RdpeudpStream& stream) -> asio::awaitable<void> {
      std::vector<std::uint8_t> buffer(kPayload);
      std::size_t got = 0;
      while (got < kPerIteration) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), kTuple);
        if (ec) co_return;
        got += n;
      }
    });
  }
  report(state, kPerIteration, before, snapshot(stack), "allocs/datagram driver");
}

void BM_DriverUpload(benchmark::State& state) {
  DriverStack stack;
  if (!stack.ok()) return state.SkipWithError("the reliable stream did not come up");
  const Snapshot before = snapshot(stack);
  std::uint64_t target = 0;
  for (auto _ : state) {
    target += kPerIteration;
    stack.run([](RdpeudpStream& stream) -> asio::awaitable<void> {
      const std::vector<std::uint8_t> block(kPayload, 0xA5);
      for (std::size_t sent = 0; sent < kPerIteration; sent += kPayload) {
        auto [ec, n] = co_await asio::async_write(stream, asio::buffer(block), kTuple);
        if (ec) co_return;
      }
    });
    stack.server().wait_for([target](const mt::ServerObserved& seen) { return seen.stream.stream_bytes >= target; },
                            60s);
  }
  report(state, kPerIteration, before, snapshot(stack), "allocs/datagram driver");
}

// TLS over TCP on loopback for comparison: a server on a thread of its own (blocking OpenSSL
// through Asio) that answers commands, and a client on an io_context of its own thread. Commands:
// 'D' n: the server writes n bytes; 'U' n: it reads n bytes and answers one; 'E': it echoes
// everything until the client closes.
class TlsTcpPeer {
 public:
  using tcp = asio::ip::tcp;
  using TlsStream = asio::ssl::stream<tcp::socket>;

  TlsTcpPeer()
      : server_ctx_(asio::ssl::context::tls_server),
        client_ctx_(asio::ssl::context::tls_client),
        acceptor_(server_io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        client_(client_io_, client_ctx_),
        work_(client_io_.get_executor()) {
    const orvex::test_gateway::IssuedCertificate certificate = ca_.issue("127.0.0.1", "IP:127.0.0.1");
    SSL_CTX_use_certificate(server_ctx_.native_handle(), certificate.cert.get());
    SSL_CTX_use_PrivateKey(server_ctx_.native_handle(), certificate.key.get());
    client_ctx_.load_verify_file(ca_.ca_file());
    client_.set_verify_mode(asio::ssl::verify_peer);
    client_.set_verify_callback(asio::ssl::host_name_verification("127.0.0.1"));
    server_thread_ = std::thread([this] { serve(); });
    client_thread_ = std::thread([this] { client_io_.run(); });
    boost::system::error_code ec;
    client_.lowest_layer().connect(acceptor_.local_endpoint(), ec);
    if (!ec) client_.lowest_layer().set_option(tcp::no_delay(true), ec);
    if (!ec) client_.handshake(asio::ssl::stream_base::client, ec);
    ok_ = !ec;
  }
  ~TlsTcpPeer() {
    boost::system::error_code ignored;
    asio::post(client_io_, [this] {
      boost::system::error_code e;
      client_.lowest_layer().shutdown(tcp::socket::shutdown_both, e);
      client_.lowest_layer().close(e);
    });
    work_.reset();
    client_thread_.join();
    acceptor_.close(ignored);
    server_thread_.join();
  }

  bool ok() const { return ok_; }
  DriverStats driver_stats() const { return {}; }
  ThreadCounts thread_counts() { return on_thread(client_io_, this_thread_counts); }

  void run(std::function<asio::awaitable<void>(TlsStream&)> job) {
    std::promise<void> finished;
    asio::co_spawn(client_io_, job(client_), [&](std::exception_ptr) { finished.set_value(); });
    finished.get_future().get();
  }

  static std::array<std::uint8_t, 5> command(char op, std::uint32_t n) {
    std::array<std::uint8_t, 5> c{static_cast<std::uint8_t>(op)};
    std::memcpy(c.data() + 1, &n, 4);
    return c;
  }

 private:
  void serve() {
    boost::system::error_code ec;
    TlsStream stream(server_io_, server_ctx_);
    acceptor_.accept(stream.lowest_layer(), ec);
    if (!ec) stream.lowest_layer().set_option(tcp::no_delay(true), ec);
    if (!ec) stream.handshake(asio::ssl::stream_base::server, ec);
    std::vector<std::uint8_t> buffer(kPayload);
    while (!ec) {
      std::array<std::uint8_t, 5> c{};
      asio::read(stream, asio::buffer(c), ec);
      if (ec) break;
      std::uint32_t n = 0;
      std::memcpy(&n, c.data() + 1, 4);
      if (c[0] == 'D') {
        for (std::size_t sent = 0; sent < n && !ec; sent += buffer.size()) {
          asio::write(stream, asio::buffer(buffer.data(), std::min<std::size_t>(buffer.size(), n - sent)), ec);
        }
      } else if (c[0] == 'U') {
        for (std::size_t got = 0; got < n && !ec;) {
          got += stream.read_some(asio::buffer(buffer.data(), std::min<std::size_t>(buffer.size(), n - got)), ec);
        }
        if (!ec) asio::write(stream, asio::buffer(c.data(), 1), ec);
      } else {
        while (!ec) {
          const std::size_t got = stream.read_some(asio::buffer(buffer), ec);
          if (!ec) asio::write(stream, asio::buffer(buffer.data(), got), ec);
        }
      }
    }
  }

  orvex::test_gateway::TestCa ca_;
  asio::io_context server_io_;
  asio::io_context client_io_;
  asio::ssl::context server_ctx_;
  asio::ssl::context client_ctx_;
  tcp::acceptor acceptor_;
  TlsStream client_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread server_thread_;
  std::thread client_thread_;
  bool ok_ = false;
};

void report_tcp(benchmark::State& state, const Snapshot& before, const Snapshot& after) {
  const double seconds = std::chrono::duration<double>(after.at - before.at).count();
  const double bytes = static_cast<double>(state.iterations()) * kPerIteration;
  state.counters["MB/s"] = benchmark::Counter(bytes / 1e6 / seconds);
  report_memcpy_fraction(state, kPerIteration, seconds);
  state.counters["allocs/MB client"] =
      static_cast<double>(after.thread.allocations - before.thread.allocations) / (bytes / 1e6);
}

void BM_TlsTcpDownload(benchmark::State& state) {
  TlsTcpPeer peer;
  if (!peer.ok()) return state.SkipWithError("TLS over TCP did not come up");
  const Snapshot before = snapshot(peer);
  for (auto _ : state) {
    peer.run([](TlsTcpPeer::TlsStream& stream) -> asio::awaitable<void> {
      const auto c = TlsTcpPeer::command('D', kPerIteration);
      co_await asio::async_write(stream, asio::buffer(c), kTuple);
      std::vector<std::uint8_t> buffer(kPayload);
      for (std::size_t got = 0; got < kPerIteration;) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), kTuple);
        if (ec) co_return;
        got += n;
      }
    });
  }
  report_tcp(state, before, snapshot(peer));
}

void BM_TlsTcpUpload(benchmark::State& state) {
  TlsTcpPeer peer;
  if (!peer.ok()) return state.SkipWithError("TLS over TCP did not come up");
  const Snapshot before = snapshot(peer);
  for (auto _ : state) {
    peer.run([](TlsTcpPeer::TlsStream& stream) -> asio::awaitable<void> {
      const auto c = TlsTcpPeer::command('U', kPerIteration);
      co_await asio::async_write(stream, asio::buffer(c), kTuple);
      const std::vector<std::uint8_t> block(kPayload, 0xA5);
      for (std::size_t sent = 0; sent < kPerIteration; sent += kPayload) {
        auto [ec, n] = co_await asio::async_write(stream, asio::buffer(block), kTuple);
        if (ec) co_return;
      }
      std::array<std::uint8_t, 1> answer{};
      co_await asio::async_read(stream, asio::buffer(answer), kTuple);
    });
  }
  report_tcp(state, before, snapshot(peer));
}

// The round trip of a small message sent every 2 ms while payloads of 65535 bytes keep the way
// busy both ways (the peer echoes everything): its send time travels in the message.
constexpr std::size_t kPing = 64;
constexpr int kPings = 300;
constexpr auto kPingEvery = 2ms;

struct Latencies {
  std::vector<double> us;
  void report(benchmark::State& state) {
    if (us.empty()) return state.SkipWithError("no message came back");
    std::sort(us.begin(), us.end());
    state.counters["p50 us"] = us[us.size() / 2];
    state.counters["p99 us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    state.counters["messages"] = static_cast<double>(us.size());
  }
};

std::vector<std::uint8_t> ping_now() {
  std::vector<std::uint8_t> ping(kPing, 0);
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  std::memcpy(ping.data(), &now, sizeof now);
  return ping;
}

double ping_age_us(const std::uint8_t* ping) {
  std::chrono::steady_clock::rep sent = 0;
  std::memcpy(&sent, ping, sizeof sent);
  const auto age = std::chrono::steady_clock::now().time_since_epoch() - std::chrono::steady_clock::duration(sent);
  return std::chrono::duration<double, std::micro>(age).count();
}

// What the three coroutines of one run share; they all run on the client's thread.
struct UnderLoad {
  Latencies latencies;
  bool bulk_done = false;
  std::uint64_t bulk_sent = 0;
  std::uint64_t bulk_received = 0;
  bool finished() const {
    return bulk_done && latencies.us.size() == static_cast<std::size_t>(kPings) && bulk_received == bulk_sent;
  }
};

void BM_SmallMessageUnderLoad(benchmark::State& state) {
  Stack stack(true);
  if (!stack.ok()) return state.SkipWithError("the transport did not come up");
  UnderLoad run;
  for (auto _ : state) {
    stack.run([&run](UdpTransport& transport) -> asio::awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      auto bulk = [&]() -> asio::awaitable<void> {
        while (!run.bulk_done) {
          auto sending = transport.send(Payload(kPayload, 0xA5));
          if (!co_await std::move(sending)) co_return;
          run.bulk_sent += kPayload;
        }
      };
      auto pinger = [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (int i = 0; i < kPings; ++i) {
          timer.expires_after(kPingEvery);
          co_await timer.async_wait(kTuple);
          auto sending = transport.send(ping_now());
          if (!co_await std::move(sending)) co_return;
        }
        run.bulk_done = true;
      };
      auto receiver = [&]() -> asio::awaitable<void> {
        while (!run.finished()) {
          std::optional<Payload> payload = co_await transport.recv();
          if (!payload) co_return;
          if (payload->size() == kPing) {
            run.latencies.us.push_back(ping_age_us(payload->data()));
          } else {
            run.bulk_received += payload->size();
          }
        }
      };
      auto b = bulk();
      auto p = pinger();
      auto r = receiver();
      co_await (std::move(b) && std::move(p) && std::move(r));
    });
  }
  run.latencies.report(state);
}

void BM_TlsTcpSmallMessageUnderLoad(benchmark::State& state) {
  TlsTcpPeer peer;
  if (!peer.ok()) return state.SkipWithError("TLS over TCP did not come up");
  UnderLoad run;
  for (auto _ : state) {
    peer.run([&run](TlsTcpPeer::TlsStream& stream) -> asio::awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      const auto c = TlsTcpPeer::command('E', 0);
      co_await asio::async_write(stream, asio::buffer(c), kTuple);
      // Frames: a 4-byte length, then the bytes; one writer sends a ping when it is due and bulk
      // otherwise.
      auto writer = [&]() -> asio::awaitable<void> {
        std::vector<std::uint8_t> bulk(4 + kPayload, 0xA5);
        const std::uint32_t bulk_len = kPayload;
        std::memcpy(bulk.data(), &bulk_len, 4);
        auto next_ping = std::chrono::steady_clock::now() + kPingEvery;
        for (int pings = 0; pings < kPings;) {
          if (std::chrono::steady_clock::now() >= next_ping) {
            std::vector<std::uint8_t> frame(4 + kPing);
            const std::uint32_t len = kPing;
            std::memcpy(frame.data(), &len, 4);
            const std::vector<std::uint8_t> ping = ping_now();
            std::memcpy(frame.data() + 4, ping.data(), kPing);
            auto [ec, n] = co_await asio::async_write(stream, asio::buffer(frame), kTuple);
            if (ec) co_return;
            ++pings;
            next_ping += kPingEvery;
          } else {
            auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bulk), kTuple);
            if (ec) co_return;
            run.bulk_sent += kPayload;
          }
        }
        run.bulk_done = true;
      };
      auto reader = [&]() -> asio::awaitable<void> {
        std::vector<std::uint8_t> body(kPayload);
        while (!run.finished()) {
          std::uint32_t len = 0;
          auto [ec, n] = co_await asio::async_read(stream, asio::buffer(&len, 4), kTuple);
          if (ec || len > body.size()) co_return;
          auto [ec2, m] = co_await asio::async_read(stream, asio::buffer(body.data(), len), kTuple);
          if (ec2) co_return;
          if (len == kPing) {
            run.latencies.us.push_back(ping_age_us(body.data()));
          } else {
            run.bulk_received += len;
          }
        }
      };
      auto w = writer();
      auto r = reader();
      co_await (std::move(w) && std::move(r));
    });
  }
  run.latencies.report(state);
}

BENCHMARK(BM_Download)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);
BENCHMARK(BM_Upload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);
BENCHMARK(BM_DownloadLossy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
BENCHMARK(BM_TlsTcpDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);
BENCHMARK(BM_TlsTcpUpload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);
BENCHMARK(BM_DriverDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);
BENCHMARK(BM_DriverUpload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);
BENCHMARK(BM_SmallMessageUnderLoad)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_TlsTcpSmallMessageUnderLoad)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
