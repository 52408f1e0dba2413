// Pipe proxy relay speed over its Unix-domain socket, each way: server payloads given to `process`
// and read by the local program, and the local program's writes reaching a counting write
// callback. Reports bytes per second, and as "of_memcpy" that speed as a fraction of copying the
// same bytes once with memcpy, timed in the same run.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "tessel/dvc_pipe_proxy/proxy.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using tessel::dvc_pipe_proxy::DvcNamedPipeProxy;
constexpr std::size_t kPayload = 64 * 1024;
// Both benchmarks divide this by kPayload again to get their 16 rounds, so it has to stay a whole
// multiple of kPayload.
constexpr std::size_t kPerIteration = 16 * kPayload;  // 1 MiB

double memcpy_seconds(std::size_t size, std::int64_t iterations) {
  const Bytes from(size, 1);
  Bytes to(size);
  const auto start = Clock::now();
  for (std::int64_t i = 0; i < iterations; ++i) {
    std::memcpy(to.data(), from.data(), size);
    benchmark::ClobberMemory();
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Setup {
  std::string dir;
  std::string path;
  // Atomic because the write callback adds to it while the benchmark's thread polls it.
  std::atomic<std::size_t> to_server{0};
  std::unique_ptr<DvcNamedPipeProxy> proxy;
  int fd = -1;

  Setup() {
    // mkdtemp overwrites the X characters in place, hence the mutable string; the new directory
    // keeps the socket path from clashing with an earlier run.
    std::string tmpl = (std::filesystem::temp_directory_path() / "pipebenchXXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    path = dir + "/pipe";
    // The callback holds this, so a Setup must stay at one address for as long as its proxy
    // exists.
    proxy = std::make_unique<DvcNamedPipeProxy>("BENCH", path,
                                                [this](std::uint32_t, std::vector<tessel::svc::SvcMessage> m) {
                                                  std::size_t n = 0;
                                                  for (auto& msg : m) n += msg.pdu->size();
                                                  to_server += n;
                                                  return tessel::pdu::PduResult<void>{};
                                                });
    (void)proxy->start(1);
    // The socket may not accept connections yet when start returns, so connecting is retried up to
    // 400 times with 5 ms between tries, about 2 s of sleeping. If every try fails, fd stays -1
    // and the benchmarks skip themselves.
    for (int i = 0; i < 400 && fd < 0; ++i) {
      const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      // Copies the path without its terminator; the zeroed addr supplies it.
      std::memcpy(addr.sun_path, path.data(), path.size());
      if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
        fd = s;
      } else {
        ::close(s);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  }
  ~Setup() {
    // The program's end closes first, then the proxy goes while the counter its callback uses is
    // still alive, and the directory is removed last, once nothing uses the socket in it.
    if (fd >= 0) ::close(fd);
    proxy.reset();
    std::filesystem::remove_all(dir);
  }
};

void BM_ServerToSocket(benchmark::State& state) {
  Setup s;
  if (s.fd < 0) return state.SkipWithError("no connection");
  const Bytes payload(kPayload, 7);
  Bytes sink(1 << 20);
  double seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    // Reads on a thread of its own, so the socket drains while payloads are still being handed to
    // the proxy. Starting the thread is part of the measured time.
    std::thread reader([&] {
      std::size_t got = 0;
      while (got < kPerIteration) {
        // A read may return any part of what was sent, so the pieces are added up until 1048576
        // bytes are in; end of stream or an error ends the loop early.
        const ssize_t n = ::read(s.fd, sink.data(), sink.size());
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
    });
    for (std::size_t i = 0; i < kPerIteration / kPayload; ++i) {
      if (!s.proxy->process(1, payload)) state.SkipWithError("process refused");
    }
    // Joined before the clock is read, so the time covers delivery to the local program and not
    // just acceptance by process.
    reader.join();
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kPerIteration));
  state.counters["of_memcpy"] = memcpy_seconds(kPerIteration, state.iterations()) / seconds;
}
// Wall time, because the default CPU time counts the benchmark's own thread and would miss work
// done on others.
BENCHMARK(BM_ServerToSocket)->UseRealTime();

void BM_SocketToServer(benchmark::State& state) {
  Setup s;
  if (s.fd < 0) return state.SkipWithError("no connection");
  const Bytes chunk(kPayload, 9);
  double seconds = 0;
  std::size_t expected = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    for (std::size_t i = 0; i < kPerIteration / kPayload; ++i) {
      std::size_t off = 0;
      // A stream socket may take only part of a write: if 40000 of the 65536 bytes go out, the
      // next call starts at offset 40000 with 25536 left.
      while (off < chunk.size()) {
        const ssize_t n = ::write(s.fd, chunk.data() + off, chunk.size() - off);
        if (n <= 0) return state.SkipWithError("write failed");
        off += static_cast<std::size_t>(n);
      }
    }
    expected += kPerIteration;
    // Each byte arrives wrapped in data PDU headers: wait until the payload bytes are all counted.
    while (s.to_server.load() < expected) std::this_thread::yield();
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kPerIteration));
  state.counters["of_memcpy"] = memcpy_seconds(kPerIteration, state.iterations()) / seconds;
}
BENCHMARK(BM_SocketToServer)->UseRealTime();

}  // namespace
