// Server-to-client throughput of the WebSocket stream: a loopback Beast server sends 16 KiB binary
// messages carrying 16000-byte TPKT PDUs (so message and PDU boundaries never line up), and the
// client reads whole PDUs through `Framed` over `WsStream`, as a session over the RDStillway proxy
// does. With argument 0 both ends share one thread (one core does all the work); with 1 the
// server runs on a thread of its own and the client's thread is measured alone. Reports PDU
// bytes per second of wall time and of the client thread's CPU time, "of_memcpy" (the speed as a
// fraction of copying the same bytes once with memcpy, timed in the same run) and
// "allocs_per_message" (heap allocations of both ends per message once running).
#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "allocation_counter.hpp"
#include "tessel/async/framed.hpp"
#include "tessel/client/ws.hpp"

namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kMessage = 16 * 1024;
constexpr std::size_t kPdu = 16000;
constexpr std::size_t kPdusPerIteration = 256;  // about 4 MiB

// A stream of TPKT PDUs of kPdu bytes each, cut into kMessage-byte messages.
std::vector<std::uint8_t> pdu_stream(std::size_t pdus) {
  std::vector<std::uint8_t> out(pdus * kPdu);
  for (std::size_t p = 0; p < pdus; ++p) {
    std::uint8_t* pdu = out.data() + p * kPdu;
    pdu[0] = 3;
    pdu[1] = 0;
    pdu[2] = static_cast<std::uint8_t>(kPdu >> 8);
    pdu[3] = static_cast<std::uint8_t>(kPdu);
    for (std::size_t i = 4; i < kPdu; ++i) pdu[i] = static_cast<std::uint8_t>(i * 7 + p);
  }
  return out;
}

asio::awaitable<void> serve(tcp::acceptor& acceptor, const std::vector<std::uint8_t>& stream,
                            const std::atomic<bool>& stop) {
  auto [ec, socket] = co_await acceptor.async_accept(kTuple);
  if (ec) co_return;
  websocket::stream<tcp::socket> ws(std::move(socket));
  auto [aec] = co_await ws.async_accept(kTuple);
  if (aec) co_return;
  ws.binary(true);
  ws.auto_fragment(false);
  std::size_t offset = 0;
  while (!stop) {
    const std::size_t n = std::min(kMessage, stream.size() - offset);
    auto [wec, written] = co_await ws.async_write(asio::buffer(stream.data() + offset, n), kTuple);
    (void)written;
    if (wec) co_return;
    offset = (offset + n) % stream.size();
  }
}

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void BM_WsStreamFramedServerToClient(benchmark::State& state) {
  const bool server_thread = state.range(0) != 0;
  asio::io_context io(1);
  // Between two batches of reads the client has nothing in flight; it must not stop.
  auto keep_running = asio::make_work_guard(io);
  asio::io_context server_io(1);
  asio::io_context& server_side = server_thread ? server_io : io;
  tcp::acceptor acceptor(server_side, {asio::ip::make_address("127.0.0.1"), 0});
  // The stream holds whole PDUs, so wrapping around keeps them whole.
  const std::vector<std::uint8_t> stream = pdu_stream(64);
  std::atomic<bool> stop = false;
  asio::co_spawn(server_side, serve(acceptor, stream, stop), asio::detached);
  std::thread server;
  if (server_thread) server = std::thread([&server_io] { server_io.run(); });

  std::optional<tessel::async::Framed> framed;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        tessel::client::ws::Client<tcp::socket> ws(io);
        co_await ws.next_layer().next_layer().async_connect(acceptor.local_endpoint(), kTuple);
        co_await ws.async_handshake("127.0.0.1", "/", kTuple);
        framed.emplace(tessel::client::ws::make_ws_stream(std::move(ws)));
      },
      asio::detached);
  while (!framed) io.run_one();

  std::uint64_t bytes = 0;
  bool failed = false;
  auto read_pdus = [&](std::size_t count) {
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (std::size_t i = 0; i < count; ++i) {
            auto pdu = co_await framed->read_pdu();
            if (!pdu || pdu->bytes.size() != kPdu) {
              failed = true;
              break;
            }
            bytes += pdu->bytes.size();
          }
          done = true;
        },
        asio::detached);
    while (!done) io.run_one();
  };

  read_pdus(kPdusPerIteration);  // warm-up: buffers reach their steady size
  bytes = 0;
  const std::uint64_t allocations_before = g_allocations.load();
  double seconds = 0;
  double cpu_seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const double cpu_start = thread_cpu_seconds();
    read_pdus(kPdusPerIteration);
    cpu_seconds += thread_cpu_seconds() - cpu_start;
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    if (failed) {
      state.SkipWithError("the stream broke");
      break;
    }
  }
  const std::uint64_t allocated = g_allocations.load() - allocations_before;
  stop = true;
  // Dropping the connection ends the server's writes.
  framed.reset();
  io.poll();
  if (server.joinable()) server.join();

  // The same bytes copied once.
  std::vector<std::uint8_t> from(kPdusPerIteration * kPdu, 1), to(from.size());
  const auto copy_start = Clock::now();
  for (std::int64_t i = 0; i < state.iterations(); ++i) {
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::ClobberMemory();
  }
  const double copy_seconds = std::chrono::duration<double>(Clock::now() - copy_start).count();

  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  const double messages = static_cast<double>(bytes) / kMessage;
  state.counters["MB_per_s"] = static_cast<double>(bytes) / seconds / 1e6;
  state.counters["MB_per_cpu_s"] = static_cast<double>(bytes) / cpu_seconds / 1e6;
  state.counters["of_memcpy"] = copy_seconds / seconds;
  state.counters["allocs_per_message"] = messages > 0 ? static_cast<double>(allocated) / messages : 0;
}
BENCHMARK(BM_WsStreamFramedServerToClient)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
