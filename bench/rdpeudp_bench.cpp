// The reliable UDP engine end to end: the client engine, the simulated link and the test server in
// one process on one core, on the virtual clock, with no input or output. The client uploads; the
// server's in-order bytes are what counts as delivered. Every run is seeded ("seed" counter) and
// repeats exactly.
//
// Reports:
// - Throughput/<version>: delivered MB/s of CPU time (both ends' processing and the link on the
//   one core) at no loss, "of memcpy" as a fraction of a memcpy of the same bytes, and
//   "allocs/packet": the client engine's own allocations per datagram it sends or takes while the
//   transfer runs in steady state (the send queue kept full).
// - Goodput/<rtt ms>/<loss per mille>: delivered bytes per virtual second as a fraction of the
//   window cap (64 chunks of 1089 bytes per RTT), loss on both directions.
// - BurstRecovery/<rtt ms>/<datagrams>: virtual time from the first of a run of lost client
//   datagrams until the server has every byte they carried, in ms and in RTOs.
// - Jitter/<rtt ms>/<loss per mille>/<paced>: retransmissions and spurious ones (the server had the chunk
//   already) per 1000 data packets, with a jitter of 10 % of the RTT on each direction.
// - SmallMessage/<rtt ms>: p50 and p99 virtual delay of a 100-byte message sent every 50 ms while
//   a bulk upload keeps the send queue full.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <vector>

#include "allocation_counter.hpp"
#include "memcpy_reference.hpp"
#include "tessel/rdpeudp/connection.hpp"
#include "tessel/rdpeudp/testing/exchange.hpp"
#include "tessel/rdpeudp/testing/sim_link.hpp"
#include "tessel/rdpeudp/testing/test_server.hpp"

namespace {

using namespace tessel::rdpeudp;
using namespace tessel::rdpeudp::testing;

// The thread's CPU time in seconds: the machine may be shared, and what counts is the processing
// on the one core this runs on.
double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

constexpr std::uint64_t kSeed = 20261214;
constexpr std::size_t kChunk = 1089;
// Blocks of whole chunks, so that every data packet of the upload is full.
constexpr std::size_t kBlock = 15 * kChunk;

std::uint16_t version_arg(std::int64_t v) { return v == 3 ? kUdpVersion3 : v == 2 ? kUdpVersion2 : kUdpVersion1; }

// Like the tests' exchange loop, with what the figures need on top: the client's own calls can be
// counted for allocations, client datagrams can be dropped on purpose, and the counts of datagrams
// are kept.
class Run {
 public:
  Run(std::uint16_t version, const LinkConfig& link)
      : client_(*RdpeudpConnection::connect(client_config(version), 0)),
        server_(server_config(version)),
        link_(link),
        tx_(RdpeudpConnection::kMaxDatagramSize),
        block_(pattern(kBlock, kSeed)) {}

  // Keeps the client's send queue full with up to `total` bytes; 0 for no more.
  void upload(std::size_t total) { upload_total_ = total; }
  // Queues a message now, ahead of nothing: it goes behind whatever is queued.
  bool send_now(tessel::core::Bytes bytes) {
    if (!client_.send(bytes)) return false;
    queued_ += bytes.size();
    return true;
  }
  // Drops the next `n` datagrams the client sends.
  void drop_client_datagrams(std::size_t n) { drop_ = n; }
  std::size_t dropping() const { return drop_; }

  void count_allocations(bool on) { counting_ = on; }
  std::size_t allocations() const { return allocations_; }
  std::size_t client_datagrams() const { return client_datagrams_; }
  void reset_counts() {
    allocations_ = 0;
    client_datagrams_ = 0;
  }

  // Runs one of the client's calls, counting what it allocates when counting is on.
  template <class F>
  auto counted(F&& f) {
    const std::size_t before = g_allocations.load(std::memory_order_relaxed);
    auto result = f();
    if (counting_) allocations_ += g_allocations.load(std::memory_order_relaxed) - before;
    return result;
  }

  bool step() {
    if (client_.state() == ConnectionState::Closed) return false;
    feed();
    while (auto t = counted([&] { return client_.poll_transmit(now_, tx_); })) {
      ++client_datagrams_;
      if (drop_ > 0) {
        --drop_;
        if (drop_ == 0 && on_last_drop_) on_last_drop_();
        continue;
      }
      link_.send(Toward::Server, t->bytes, now_);
    }
    while (auto d = server_.poll_transmit(now_)) link_.send(Toward::Client, *d, now_);

    std::optional<std::uint64_t> next = link_.next_arrival();
    for (auto t : {client_.poll_timeout(), server_.poll_timeout()}) {
      if (t && (!next || *t < *next)) next = t;
    }
    if (!next) return false;
    now_ = std::max(now_, *next);

    while (auto d = link_.receive(Toward::Server, now_)) server_.handle_datagram(*d, now_);
    while (auto d = link_.receive(Toward::Client, now_)) {
      ++client_datagrams_;
      if (!counted([&] { return client_.handle_datagram(*d, now_).has_value(); })) ++client_errors_;
    }
    counted([&] {
      client_.handle_timeout(now_);
      return 0;
    });
    server_.handle_timeout(now_);
    while (auto e = counted([&] { return client_.poll_event(); })) {
      if (auto* data = std::get_if<Event::Data>(&e->value)) {
        counted([&] {
          client_.recycle(std::move(data->bytes));
          return 0;
        });
      }
    }
    return true;
  }

  template <class Done>
  bool run_until(Done done, std::uint64_t limit_ms) {
    while (!done()) {
      if (now_ > limit_ms || !step()) return done();
    }
    return true;
  }
  bool connect() {
    return run_until([&] { return client_.state() == ConnectionState::Established; }, 60'000);
  }
  bool delivered_all() const { return server_.received().size() >= queued_target(); }

  template <class F>
  void on_last_drop(F f) {
    on_last_drop_ = f;
  }

  RdpeudpConnection& client() { return client_; }
  RdpeudpTestServer& server() { return server_; }
  std::uint64_t now() const { return now_; }
  std::size_t queued() const { return queued_; }
  std::size_t client_errors() const { return client_errors_; }

 private:
  static TestServerConfig server_config(std::uint16_t version) {
    TestServerConfig config;
    config.version = version;
    return config;
  }
  std::size_t queued_target() const { return upload_total_ != 0 ? upload_total_ : queued_; }

  void feed() {
    if (client_.state() != ConnectionState::Established) return;
    const std::size_t limit = std::size_t{8} << client_.negotiated()->log_window_size;
    while (queued_ < upload_total_ && client_.send_queue_len() + kBlock / kChunk <= limit) {
      const std::size_t n = std::min(kBlock, upload_total_ - queued_);
      if (!counted([&] { return client_.send(tessel::core::Bytes(block_).first(n)).has_value(); })) break;
      queued_ += n;
    }
  }

  RdpeudpConnection client_;
  RdpeudpTestServer server_;
  SimLink link_;
  std::uint64_t now_ = 0;
  std::vector<std::uint8_t> tx_;
  std::vector<std::uint8_t> block_;
  std::size_t upload_total_ = 0;
  std::size_t queued_ = 0;
  std::size_t drop_ = 0;
  std::function<void()> on_last_drop_;
  bool counting_ = false;
  std::size_t allocations_ = 0;
  std::size_t client_datagrams_ = 0;
  std::size_t client_errors_ = 0;
};

LinkConfig link_for(std::uint64_t rtt_ms, double loss = 0.0) {
  LinkConfig link;
  link.seed = kSeed;
  link.delay_ms = rtt_ms / 2;
  link.loss = loss;
  return link;
}

void fail(benchmark::State& state, const char* why) { state.SkipWithError(why); }

// Delivered MB/s of CPU time at no loss; the client engine's allocations per datagram while the
// second quarter of the upload goes.
void Throughput(benchmark::State& state) {
  const std::uint16_t version = version_arg(state.range(0));
  constexpr std::size_t kTotal = 8 * 1024 * 1024;
  double seconds = 0;
  std::size_t allocations = 0;
  std::size_t datagrams = 0;
  for (auto _ : state) {
    const double start = cpu_seconds();
    Run run(version, link_for(2));
    if (!run.connect()) return fail(state, "no connection");
    run.upload(kTotal);
    if (!run.run_until([&] { return run.server().received().size() >= kTotal / 2; }, 600'000))
      return fail(state, "stalled");
    // Steady state: the send queue is kept full. The final drain is left out, as the pool's list
    // of spare chunks still grows there (once) when more chunks come back than ever before.
    run.count_allocations(true);
    run.reset_counts();
    if (!run.run_until([&] { return run.server().received().size() >= kTotal * 3 / 4; }, 600'000))
      return fail(state, "stalled");
    run.count_allocations(false);
    allocations += run.allocations();
    datagrams += run.client_datagrams();
    if (!run.run_until([&] { return run.delivered_all(); }, 600'000)) return fail(state, "stalled");
    seconds += cpu_seconds() - start;
    if (run.server().received().size() != kTotal) return fail(state, "wrong length");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
  state.counters["MB/s"] = static_cast<double>(state.iterations() * kTotal) / seconds / 1e6;
  report_memcpy_fraction(state, kTotal, seconds);
  state.counters["allocs/packet"] =
      datagrams == 0 ? 0.0 : static_cast<double>(allocations) / static_cast<double>(datagrams);
  state.counters["seed"] = static_cast<double>(kSeed);
}
BENCHMARK(Throughput)->Arg(3)->Arg(1)->Unit(benchmark::kMillisecond);

// Goodput on the virtual clock, from the handshake's end to the last byte delivered.
void Goodput(benchmark::State& state) {
  const std::uint64_t rtt = static_cast<std::uint64_t>(state.range(0));
  const double loss = static_cast<double>(state.range(1)) / 1000.0;
  constexpr std::size_t kTotal = 4 * 1024 * 1024;
  double fraction = 0;
  for (auto _ : state) {
    Run run(kUdpVersion3, link_for(rtt, loss));
    if (!run.connect()) return fail(state, "no connection");
    const std::uint64_t start = run.now();
    run.upload(kTotal);
    if (!run.run_until([&] { return run.delivered_all(); }, 3'600'000)) return fail(state, "stalled");
    const double bytes_per_ms = static_cast<double>(kTotal) / static_cast<double>(run.now() - start);
    const double cap_per_ms = 64.0 * kChunk / static_cast<double>(rtt);
    fraction = bytes_per_ms / cap_per_ms;
  }
  state.counters["of window cap"] = fraction;
  state.counters["seed"] = static_cast<double>(kSeed);
}
BENCHMARK(Goodput)->ArgsProduct({{20, 80}, {0, 10, 50}})->Iterations(1)->Unit(benchmark::kMillisecond);

// A run of lost client datagrams in the middle of an upload at no other loss.
void BurstRecovery(benchmark::State& state) {
  const std::uint64_t rtt = static_cast<std::uint64_t>(state.range(0));
  const std::size_t burst = static_cast<std::size_t>(state.range(1));
  double recovery_ms = 0;
  double rto_ms = 0;
  for (auto _ : state) {
    Run run(kUdpVersion3, link_for(rtt));
    if (!run.connect()) return fail(state, "no connection");
    run.upload(std::size_t{64} * 1024 * 1024);
    if (!run.run_until([&] { return run.server().received().size() >= 1024 * 1024; }, 3'600'000))
      return fail(state, "stalled");
    // The burst starts with the next datagram; the lost chunks are those below the client's next
    // chunk number when the last of them has been sent.
    const std::uint64_t first_lost_at = run.now();
    rto_ms = std::chrono::duration<double, std::milli>(run.client().effective_rto()).count();
    std::optional<std::uint64_t> through;
    run.on_last_drop([&] { through = run.client().send_window()->next_channel_seq(); });
    run.drop_client_datagrams(burst);
    if (!run.run_until([&] { return through && run.server().recv_window()->next_channel_seq() >= *through; },
                       first_lost_at + 600'000))
      return fail(state, "not recovered");
    recovery_ms = static_cast<double>(run.now() - first_lost_at);
  }
  state.counters["recovery ms"] = recovery_ms;
  state.counters["RTO ms"] = rto_ms;
  state.counters["in RTOs"] = recovery_ms / rto_ms;
  state.counters["seed"] = static_cast<double>(kSeed);
}
BENCHMARK(BurstRecovery)->ArgsProduct({{20, 80}, {10, 50}})->Iterations(1)->Unit(benchmark::kMillisecond);

// Retransmissions per 1000 data packets with jitter (each direction's delay varies by up to 10 %
// of the RTT, so datagrams overtake each other). A retransmission is spurious when the server had
// the chunk already: the server's data packets beyond the distinct chunks it delivered.
void Jitter(benchmark::State& state) {
  const std::uint64_t rtt = static_cast<std::uint64_t>(state.range(0));
  const double loss = static_cast<double>(state.range(1)) / 1000.0;
  constexpr std::size_t kTotal = 4 * 1024 * 1024;
  double retransmissions = 0;
  double spurious = 0;
  for (auto _ : state) {
    LinkConfig link = link_for(rtt, loss);
    link.jitter_ms = std::max<std::uint64_t>(1, rtt / 10);
    // Paced: a line of about 10 Mbit/s spaces the datagrams a millisecond apart, so that jitter
    // moves each by a few places; unpaced, a whole flight leaves at once and jitter shuffles it.
    if (state.range(2) != 0) link.bytes_per_ms = 1300;
    Run run(kUdpVersion3, link);
    if (!run.connect()) return fail(state, "no connection");
    const std::uint64_t first_data = run.client().send_window()->next_data_seq();
    const std::uint64_t first_chunk = run.client().send_window()->next_channel_seq();
    const std::size_t received_before = run.server().stats().data_received;
    run.upload(kTotal);
    if (!run.run_until([&] { return run.delivered_all(); }, 3'600'000)) return fail(state, "stalled");
    const SendWindow& window = *run.client().send_window();
    const double packets = static_cast<double>(window.next_data_seq() - first_data);
    const double chunks = static_cast<double>(window.next_channel_seq() - first_chunk);
    const double arrived = static_cast<double>(run.server().stats().data_received - received_before);
    retransmissions = (packets - chunks) * 1000.0 / packets;
    spurious = (arrived - chunks) * 1000.0 / packets;
  }
  state.counters["retransmissions/1000"] = retransmissions;
  state.counters["spurious/1000"] = spurious;
  state.counters["seed"] = static_cast<double>(kSeed);
}
BENCHMARK(Jitter)->ArgsProduct({{20, 80}, {0, 10}, {0, 1}})->Iterations(1)->Unit(benchmark::kMillisecond);

// The delay of a small message queued behind a bulk upload that keeps the send queue full.
void SmallMessage(benchmark::State& state) {
  const std::uint64_t rtt = static_cast<std::uint64_t>(state.range(0));
  double p50 = 0;
  double p99 = 0;
  for (auto _ : state) {
    Run run(kUdpVersion3, link_for(rtt));
    if (!run.connect()) return fail(state, "no connection");
    run.upload(std::size_t{1} << 40);
    const std::vector<std::uint8_t> message(100, 0x4D);
    std::vector<std::uint64_t> delays;
    std::uint64_t next_message = run.now() + 1000;
    while (delays.size() < 200) {
      if (!run.run_until([&] { return run.now() >= next_message; }, next_message + 60'000))
        return fail(state, "stalled");
      // The bulk feeder leaves no room at times; the message then waits for some.
      if (!run.run_until([&] { return run.send_now(message); }, run.now() + 60'000)) return fail(state, "full");
      const std::uint64_t sent_at = run.now();
      const std::size_t end = run.queued();
      if (!run.run_until([&] { return run.server().received().size() >= end; }, sent_at + 600'000))
        return fail(state, "stalled");
      delays.push_back(run.now() - sent_at);
      next_message = sent_at + 50;
    }
    std::sort(delays.begin(), delays.end());
    p50 = static_cast<double>(delays[delays.size() / 2]);
    p99 = static_cast<double>(delays[delays.size() * 99 / 100]);
  }
  state.counters["p50 ms"] = p50;
  state.counters["p99 ms"] = p99;
  state.counters["seed"] = static_cast<double>(kSeed);
}
BENCHMARK(SmallMessage)->Arg(20)->Arg(80)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
