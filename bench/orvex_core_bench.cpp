// The C interface's hot paths with a scripted session runner: a pointer move or a key press from
// the host's call to the queued event (heap allocations per call counted by replacing the global
// allocator), a 1080p frame handed from the runner's event to on_frame, and the alpha pass over a
// 1080p rectangle. Each reports its rate and the time of a memcpy of its output in the same run.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <nlohmann/json.hpp>
#include <vector>

#include "orvex/delivery.hpp"
#include "orvex/session.hpp"
#include "orvex/testing/scripted_runner.hpp"

namespace {

std::atomic<std::uint64_t> allocations{0};

}  // namespace

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using tessel::client::RdpInputEvent;
using tessel::client::RdpOutputEvent;

// Seconds of `passes` memcpy calls of `bytes`.
double memcpy_seconds(std::size_t bytes, std::uint64_t passes) {
  std::vector<unsigned char> from(bytes, 0x5A), to(bytes);
  const auto started = std::chrono::steady_clock::now();
  for (std::uint64_t i = 0; i < passes; ++i) {
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::ClobberMemory();
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

void no_frame(void*, const std::uint32_t*, std::uint16_t, std::uint16_t) {}
void no_pointer(void*, std::int32_t, const std::uint8_t*, std::uint16_t, std::uint16_t, std::uint16_t, std::uint16_t) {}
void no_event(void*, std::int32_t, const char*) {}
void no_closed(void*) {}

struct ScriptedSession {
  std::shared_ptr<orvex::testing::ScriptedProbe> probe = std::make_shared<orvex::testing::ScriptedProbe>();
  OrvexSession* session = nullptr;
  ScriptedSession() {
    const std::string json = nlohmann::json{{"args", {"127.0.0.1", "-u", "bench"}}}.dump();
    OrvexCallbacks callbacks{nullptr, no_frame, no_pointer, no_event, no_closed, nullptr};
    session = orvex::start_session(json.c_str(), "pw", nullptr, callbacks,
                                   orvex::testing::scripted_seams(probe, {orvex::testing::AwaitClose{}}));
  }
  ~ScriptedSession() { orvex_session_free(session); }
  // Empties the input queue (outside the measured calls).
  void drain() {
    std::lock_guard lock(probe->mutex);
    while (probe->input && probe->input->try_recv()) {
    }
  }
};

// Calls `call(i)` in batches of 64 between drains of the queue; counts time and allocations of
// the calls only.
template <class F>
void input_calls(benchmark::State& state, F call) {
  ScriptedSession s;
  if (s.session == nullptr) {
    state.SkipWithError("the session did not start");
    return;
  }
  std::uint64_t calls = 0;
  std::uint64_t allocated = 0;
  double seconds = 0;
  std::uint32_t i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    s.drain();
    state.ResumeTiming();
    const std::uint64_t before = allocations.load(std::memory_order_relaxed);
    const auto started = std::chrono::steady_clock::now();
    for (int n = 0; n < 64; ++n) call(s.session, i++);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    allocated += allocations.load(std::memory_order_relaxed) - before;
    calls += 64;
  }
  const std::uint64_t passes = calls / 64;
  state.SetItemsProcessed(static_cast<std::int64_t>(calls));
  state.counters["ns_per_call"] =
      benchmark::Counter(static_cast<double>(calls), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["allocs_per_call"] = static_cast<double>(allocated) / static_cast<double>(calls);
  // The output of a pass: 64 queue entries; the time of copying them over the time of the calls.
  state.counters["vs_memcpy"] = memcpy_seconds(64 * sizeof(RdpInputEvent), passes) / seconds;
}

void BM_pointer_move(benchmark::State& state) {
  input_calls(state, [](OrvexSession* h, std::uint32_t i) {
    orvex_session_mouse_move(h, static_cast<std::uint16_t>(i % 1920), static_cast<std::uint16_t>(i % 1080));
  });
}
BENCHMARK(BM_pointer_move);

void BM_key_press(benchmark::State& state) {
  input_calls(state, [](OrvexSession* h, std::uint32_t i) { orvex_session_key_mac(h, 0x00, (i & 1) == 0); });
}
BENCHMARK(BM_key_press);

// A 1080p frame from the runner's event to on_frame: the host gets the runner's buffer itself,
// so a delivery costs a small fraction of one copy of the frame.
void BM_frame_to_host(benchmark::State& state) {
  constexpr std::uint16_t kWidth = 1920, kHeight = 1080;
  constexpr std::size_t kBytes = std::size_t{kWidth} * kHeight * 4;
  OrvexCallbacks callbacks{nullptr, no_frame, no_pointer, no_event, no_closed, nullptr};
  const orvex::Callbacks cb(callbacks);
  RdpOutputEvent frame{
      RdpOutputEvent::Frame{kWidth, kHeight, tessel::client::PixelBuffer(std::size_t{kWidth} * kHeight, 0)}};
  std::uint64_t frames = 0;
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(orvex::deliver(cb, frame));
    ++frames;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  state.SetBytesProcessed(static_cast<std::int64_t>(frames * kBytes));
  constexpr std::uint64_t kCopies = 100;
  const double copy_per_frame = memcpy_seconds(kBytes, kCopies) / kCopies;
  state.counters["vs_memcpy"] = copy_per_frame / (seconds / static_cast<double>(frames));
}
BENCHMARK(BM_frame_to_host);

void BM_alpha_pass(benchmark::State& state) {
  constexpr std::size_t kPixels = 1920 * 1080;
  std::vector<std::uint32_t> pixels(kPixels, 0x00336699u);
  std::uint64_t passes = 0;
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    orvex::make_opaque(pixels);
    benchmark::ClobberMemory();
    ++passes;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  state.SetBytesProcessed(static_cast<std::int64_t>(passes * kPixels * 4));
  state.counters["vs_memcpy"] = memcpy_seconds(kPixels * 4, passes) / seconds;
}
BENCHMARK(BM_alpha_pass);

}  // namespace

BENCHMARK_MAIN();
