// The gateway tunnel as a byte stream: MB/s of TLS inside the tunnel (the session's layers,
// `GwClient` + TLS + `Framed`), beside the same TLS over a plain TCP connection and a memcpy of the
// same bytes, all in one run.
//
// The test gateway (WebSocket or dual HTTP, Basic authentication) and a TLS sink/source run on a
// server thread, the client on the benchmark's thread, each pinned to one CPU of the program's
// affinity set (run it under `taskset -c A,B`). The source sends 16 KiB PDUs; the sink takes 64 KiB
// writes and says when it has them all. "allocs/packet" counts the client thread's allocations per
// Data packet the gateway sent, or received from the client (steady state: set-up excluded); the
// raw cases read the tunnel without TLS or framing, so that the figure is the tunnel's alone.
//
// The latency cases time a 100-byte write answered by the sink while the source streams to the
// same client: p50 and p99 in microseconds, through the tunnel and plain.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "allocation_counter.hpp"
#include "gateway/http_gateway.hpp"
#include "gateway/run_op.hpp"
#include "gateway/test_ca.hpp"
#include "gateway/tsgu_server.hpp"
#include "memcpy_reference.hpp"
#include "tessel/async/framed.hpp"
#include "tessel/mstsgu/gw_client.hpp"
#include "tessel/tls/tls.hpp"

namespace {

namespace asio = boost::asio;
namespace tg = orvex::test_gateway;
using tcp = asio::ip::tcp;
using namespace tessel;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t kPdu = 16 * 1024;
constexpr std::size_t kWrite = 64 * 1024;
constexpr std::size_t kSmall = 100;
constexpr const char* kPassword = "bench-pw";

// The CPUs the program was given, read before any thread pins itself: a thread inherits its
// creator's affinity, so the server thread, started after the benchmark's thread has pinned itself,
// would otherwise find only that one CPU and share it.
const cpu_set_t kProgramCpus = [] {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) CPU_ZERO(&allowed);
  return allowed;
}();

// Pins the calling thread to the `index`-th CPU the program may run on.
void pin_to(int index) {
  const cpu_set_t& allowed = kProgramCpus;
  int seen = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    if (seen++ != index) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    pthread_setaffinity_np(pthread_self(), sizeof(one), &one);
    return;
  }
}

// A TPKT-framed PDU of `size` bytes whose first payload byte is `kind`.
std::vector<std::uint8_t> pdu(std::size_t size, std::uint8_t kind) {
  std::vector<std::uint8_t> out(size, 0x5A);
  out[0] = 3;
  out[1] = 0;
  out[2] = static_cast<std::uint8_t>(size >> 8);
  out[3] = static_cast<std::uint8_t>(size);
  out[4] = kind;
  return out;
}

// The TLS peer behind the gateway. After the handshake the client names what it wants in one byte:
//   'S' source: 16 KiB PDUs until the client goes;
//   'K' sink: an 8-byte count, that many bytes read, then one byte back; again until the client goes;
//   'L' latency: the source, and each 100-byte message read answered by a 100-byte PDU ahead of
//       the next 16 KiB one.
// Plain (no TLS) serves the source alone, for the raw tunnel cases.
class SinkSource {
 public:
  SinkSource(asio::io_context& io, const tg::IssuedCertificate& certificate, bool plain)
      : acceptor_(io, {asio::ip::address_v4::loopback(), 0}), plain_(plain) {
    SSL_CTX_use_certificate(ctx_.native_handle(), certificate.cert.get());
    SSL_CTX_use_PrivateKey(ctx_.native_handle(), certificate.key.get());
    asio::co_spawn(io, accept(), asio::detached);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  using Tls = asio::ssl::stream<tcp::socket>;

  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
      if (ec) co_return;
      if (plain_) {
        asio::co_spawn(acceptor_.get_executor(), plain_source(std::move(socket)), asio::detached);
      } else {
        asio::co_spawn(acceptor_.get_executor(), serve(std::make_shared<Tls>(std::move(socket), ctx_)), asio::detached);
      }
    }
  }

  static asio::awaitable<void> plain_source(tcp::socket socket) {
    const auto bulk = pdu(kPdu, 'B');
    for (;;) {
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bulk), kTuple);
      if (ec) co_return;
    }
  }

  static asio::awaitable<void> serve(std::shared_ptr<Tls> tls) {
    if (std::get<0>(co_await tls->async_handshake(asio::ssl::stream_base::server, kTuple))) co_return;
    std::uint8_t mode = 0;
    if (std::get<0>(co_await asio::async_read(*tls, asio::buffer(&mode, 1), kTuple))) co_return;
    if (mode == 'K') co_return co_await sink(tls);
    auto answers = std::make_shared<int>(0);
    if (mode == 'L') asio::co_spawn(tls->get_executor(), read_small(tls, answers), asio::detached);
    const auto bulk = pdu(kPdu, 'B');
    const auto answer = pdu(kSmall, 'A');
    for (;;) {
      if (*answers > 0) {
        --*answers;
        if (std::get<0>(co_await asio::async_write(*tls, asio::buffer(answer), kTuple))) co_return;
        continue;
      }
      if (std::get<0>(co_await asio::async_write(*tls, asio::buffer(bulk), kTuple))) co_return;
    }
  }

  static asio::awaitable<void> read_small(std::shared_ptr<Tls> tls, std::shared_ptr<int> answers) {
    std::uint8_t message[kSmall];
    for (;;) {
      if (std::get<0>(co_await asio::async_read(*tls, asio::buffer(message), kTuple))) co_return;
      ++*answers;
    }
  }

  static asio::awaitable<void> sink(std::shared_ptr<Tls> tls) {
    std::vector<std::uint8_t> buffer(kWrite);
    for (;;) {
      std::uint64_t left = 0;
      if (std::get<0>(co_await asio::async_read(*tls, asio::buffer(&left, 8), kTuple))) co_return;
      while (left > 0) {
        auto [ec, n] = co_await tls->async_read_some(
            asio::buffer(buffer.data(), std::min<std::uint64_t>(left, buffer.size())), kTuple);
        if (ec) co_return;
        left -= n;
      }
      const std::uint8_t done = 1;
      if (std::get<0>(co_await asio::async_write(*tls, asio::buffer(&done, 1), kTuple))) co_return;
    }
  }

  asio::ssl::context ctx_{asio::ssl::context::tls_server};
  tcp::acceptor acceptor_;
  bool plain_;
};

enum Path { kPlainTls = 0, kWebSocket = 1, kDualHttp = 2 };

const char* path_name(Path path) {
  switch (path) {
    case kPlainTls:
      return "plain TLS";
    case kWebSocket:
      return "WebSocket";
    case kDualHttp:
      return "dual HTTP";
  }
  return "?";
}

// The server thread: the gateway, the TLS sink/source and the plain source.
class Servers {
 public:
  explicit Servers(Path path) {
    ::setenv("SSL_CERT_FILE", ca_.ca_file().c_str(), 1);
    ::setenv("NO_PROXY", "*", 1);
    tls_peer_.emplace(io_, peer_cert_, false);
    plain_peer_.emplace(io_, peer_cert_, true);
    if (path != kPlainTls) {
      tg::GatewayScript script;
      script.offered = {R"(Basic realm="gw")"};
      script.basic_users = {{"alice", kPassword}};
      script.transport = path == kWebSocket ? tg::TransportMode::WebSocket : tg::TransportMode::DualHttp;
      script.handler = [this](tg::PacketSender sender, const tg::TransportInfo&) -> std::unique_ptr<tg::PacketHandler> {
        return std::make_unique<tg::TsguPacketHandler<tg::PacketHandler, tg::PacketSender>>(io_.get_executor(), tsgu_,
                                                                                            record_, sender);
      };
      gateway_.emplace(io_, gateway_cert_, std::move(script));
    }
    thread_ = std::thread([this] {
      pin_to(1);
      io_.run();
    });
  }
  ~Servers() {
    work_.reset();
    io_.stop();
    thread_.join();
  }

  std::uint16_t gateway_port() const { return gateway_->port(); }
  std::uint16_t tls_port() const { return tls_peer_->port(); }
  std::uint16_t plain_port() const { return plain_peer_->port(); }

  // The Data packets the gateway has sent to clients so far (read on the server thread).
  std::uint64_t data_packets() {
    std::promise<std::uint64_t> count;
    asio::post(io_, [&] { count.set_value(record_->data_packets_to_client); });
    return count.get_future().get();
  }
  // The Data packets the gateway has received from clients so far.
  std::uint64_t data_packets_from_client() {
    std::promise<std::uint64_t> count;
    asio::post(io_, [&] { count.set_value(record_->data_packets_from_client); });
    return count.get_future().get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  tg::TestCa ca_;
  tg::IssuedCertificate gateway_cert_ = ca_.issue("gateway", "IP:127.0.0.1");
  tg::IssuedCertificate peer_cert_ = ca_.issue("127.0.0.1", "IP:127.0.0.1");
  tg::TsguScript tsgu_;
  std::shared_ptr<tg::TsguRecord> record_ = std::make_shared<tg::TsguRecord>();
  std::optional<SinkSource> tls_peer_;
  std::optional<SinkSource> plain_peer_;
  std::optional<tg::HttpGateway> gateway_;
  std::thread thread_;
};

// The client's byte stream to `port` on loopback: the tunnel, or TCP.
asio::awaitable<std::optional<async::AnyStream>> open_stream(Path path, Servers& servers, std::uint16_t port) {
  if (path == kPlainTls) {
    tcp::socket socket(co_await asio::this_coro::executor);
    auto [ec] = co_await socket.async_connect({asio::ip::address_v4::loopback(), port}, kTuple);
    if (ec) co_return std::nullopt;
    // As the direct path opens it: Nagle off.
    socket.set_option(tcp::no_delay(true), ec);
    co_return async::make_stream(std::move(socket));
  }
  mstsgu::GwConnectTarget target;
  target.gw_endpoint = "127.0.0.1:" + std::to_string(servers.gateway_port());
  target.gw_user = "alice";
  target.gw_pass = auth::SecretString(kPassword);
  target.server = "127.0.0.1";
  auto connected = co_await mstsgu::GwClient::connect_with_port_and_certificate_validation(
      std::move(target), "bench", port, mstsgu::GatewayTransportSettings{});
  if (!connected) co_return std::nullopt;
  co_return async::make_stream(std::move(connected->client));
}

// TLS to the sink/source with strict validation, then the mode byte.
asio::awaitable<std::optional<async::Framed>> open_session(Path path, Servers& servers, std::uint8_t mode) {
  auto stream = co_await open_stream(path, servers, servers.tls_port());
  if (!stream) co_return std::nullopt;
  auto upgraded = co_await tls::upgrade_with_certificate_validation(std::move(*stream), "127.0.0.1", false);
  if (!upgraded) co_return std::nullopt;
  async::Framed framed(std::move(upgraded->stream));
  if (!co_await framed.write_all(core::Bytes(&mode, 1))) co_return std::nullopt;
  co_return std::move(framed);
}

template <class T>
T run(asio::io_context& io, asio::awaitable<T> op) {
  return tg::run_op(io, std::move(op));
}

void report_packets(benchmark::State& state, Servers& servers, std::uint64_t packets_before, std::size_t allocations) {
  const std::uint64_t packets = servers.data_packets() - packets_before;
  if (packets > 0) state.counters["allocs/packet"] = static_cast<double>(allocations) / static_cast<double>(packets);
}

// Server to client: 16 KiB PDUs read through `Framed`, 1 MiB per iteration.
void BM_ServerToClient(benchmark::State& state) {
  pin_to(0);
  const auto path = static_cast<Path>(state.range(0));
  Servers servers(path);
  asio::io_context io;
  auto framed = run(io, open_session(path, servers, 'S'));
  if (!framed) {
    state.SkipWithError("the session did not open");
    return;
  }
  constexpr int kPerIteration = 64;
  // Warm up: buffers grown, queues full.
  auto read_pdus = [&](int n) -> asio::awaitable<bool> {
    for (int i = 0; i < n; ++i)
      if (!co_await framed->read_pdu()) co_return false;
    co_return true;
  };
  if (!run(io, read_pdus(256))) {
    state.SkipWithError("a read failed");
    return;
  }
  const std::uint64_t packets_before = path == kPlainTls ? 0 : servers.data_packets();
  const std::size_t allocations_before = t_thread_allocations;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!run(io, read_pdus(kPerIteration))) {
      state.SkipWithError("a read failed");
      return;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::size_t allocations = t_thread_allocations - allocations_before;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPerIteration * kPdu));
  state.SetLabel(path_name(path));
  state.counters["allocs/PDU"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations() * kPerIteration);
  if (path != kPlainTls) report_packets(state, servers, packets_before, allocations);
  report_memcpy_fraction(state, kPerIteration * kPdu, seconds);
}
BENCHMARK(BM_ServerToClient)
    ->Arg(kPlainTls)
    ->Arg(kWebSocket)
    ->Arg(kDualHttp)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Client to server: 64 KiB writes, 1 MiB per iteration, each iteration confirmed by the sink.
void BM_ClientToServer(benchmark::State& state) {
  pin_to(0);
  const auto path = static_cast<Path>(state.range(0));
  Servers servers(path);
  asio::io_context io;
  auto framed = run(io, open_session(path, servers, 'K'));
  if (!framed) {
    state.SkipWithError("the session did not open");
    return;
  }
  constexpr int kPerIteration = 16;
  const std::vector<std::uint8_t> block(kWrite, 0x5A);
  auto send_all = [&]() -> asio::awaitable<bool> {
    const std::uint64_t total = kPerIteration * kWrite;
    if (!co_await framed->write_all(core::Bytes(reinterpret_cast<const std::uint8_t*>(&total), 8))) co_return false;
    for (int i = 0; i < kPerIteration; ++i)
      if (!co_await framed->write_all(core::Bytes(block.data(), block.size()))) co_return false;
    auto done = co_await framed->read_exact(1);
    co_return done.has_value();
  };
  for (int i = 0; i < 4; ++i) {
    if (!run(io, send_all())) {
      state.SkipWithError("a write failed");
      return;
    }
  }
  const std::uint64_t packets_before = path == kPlainTls ? 0 : servers.data_packets_from_client();
  const std::size_t allocations_before = t_thread_allocations;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!run(io, send_all())) {
      state.SkipWithError("a write failed");
      return;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::size_t allocations = t_thread_allocations - allocations_before;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPerIteration * kWrite));
  state.SetLabel(path_name(path));
  state.counters["allocs/write"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations() * kPerIteration);
  if (path != kPlainTls) {
    const std::uint64_t packets = servers.data_packets_from_client() - packets_before;
    if (packets > 0) state.counters["allocs/packet"] = static_cast<double>(allocations) / static_cast<double>(packets);
  }
  report_memcpy_fraction(state, kPerIteration * kWrite, seconds);
}
BENCHMARK(BM_ClientToServer)
    ->Arg(kPlainTls)
    ->Arg(kWebSocket)
    ->Arg(kDualHttp)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The tunnel alone: the plain source's bytes read through `GwClient` into one buffer.
void BM_TunnelRaw(benchmark::State& state) {
  pin_to(0);
  const auto path = static_cast<Path>(state.range(0));
  Servers servers(path);
  asio::io_context io;
  auto stream = run(io, open_stream(path, servers, servers.plain_port()));
  if (!stream) {
    state.SkipWithError("the tunnel did not open");
    return;
  }
  std::vector<std::uint8_t> buffer(kPdu);
  constexpr std::size_t kPerIteration = 1 << 20;
  auto read_bytes = [&](std::size_t n) -> asio::awaitable<bool> {
    while (n > 0) {
      auto [ec, got] = co_await stream->async_read_some(asio::buffer(buffer), kTuple);
      if (ec) co_return false;
      n -= std::min(n, got);
    }
    co_return true;
  };
  if (!run(io, read_bytes(16 * kPerIteration))) {
    state.SkipWithError("a read failed");
    return;
  }
  const std::uint64_t packets_before = servers.data_packets();
  const std::size_t allocations_before = t_thread_allocations;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!run(io, read_bytes(kPerIteration))) {
      state.SkipWithError("a read failed");
      return;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPerIteration));
  state.SetLabel(path_name(path));
  report_packets(state, servers, packets_before, t_thread_allocations - allocations_before);
  report_memcpy_fraction(state, kPerIteration, seconds);
}
BENCHMARK(BM_TunnelRaw)->Arg(kWebSocket)->Arg(kDualHttp)->UseRealTime()->Unit(benchmark::kMillisecond);

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

// A 100-byte write answered by the sink while the source streams to the client: the reader takes
// every PDU and notes when the answer arrives.
void BM_SmallWriteLatency(benchmark::State& state) {
  pin_to(0);
  const auto path = static_cast<Path>(state.range(0));
  Servers servers(path);
  asio::io_context io;
  auto framed = run(io, open_session(path, servers, 'L'));
  if (!framed) {
    state.SkipWithError("the session did not open");
    return;
  }
  const std::vector<std::uint8_t> small(kSmall, 0x11);
  std::vector<double> latencies;
  auto exchange = [&]() -> asio::awaitable<bool> {
    const auto start = std::chrono::steady_clock::now();
    if (!co_await framed->write_all(core::Bytes(small.data(), small.size()))) co_return false;
    for (;;) {
      auto got = co_await framed->read_pdu();
      if (!got) co_return false;
      const auto bytes = got->bytes.bytes();
      if (bytes.size() == kSmall && bytes[4] == 'A') break;
    }
    latencies.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    co_return true;
  };
  // Spaced writes, as keystrokes are: the bulk keeps flowing in between.
  auto pause = [&]() -> asio::awaitable<bool> {
    for (int i = 0; i < 8; ++i)
      if (!co_await framed->read_pdu()) co_return false;
    co_return true;
  };
  for (auto _ : state) {
    if (!run(io, exchange()) || !run(io, pause())) {
      state.SkipWithError("the exchange failed");
      return;
    }
  }
  state.SetLabel(path_name(path));
  state.counters["p50_us"] = percentile(latencies, 0.5) * 1e6;
  state.counters["p99_us"] = percentile(latencies, 0.99) * 1e6;
  state.counters["max_us"] = percentile(latencies, 1.0) * 1e6;
}
BENCHMARK(BM_SmallWriteLatency)
    ->Arg(kPlainTls)
    ->Arg(kWebSocket)
    ->Arg(kDualHttp)
    ->Iterations(300)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
