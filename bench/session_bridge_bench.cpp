// The region and frame callback path of the client's session bridge: pixels from the core into
// the desktop image, and the redraw request. Reports megapixels per second, allocations per
// update and, as a fraction, how long a plain memcpy of the same pixels takes.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <chrono>
#include <cstring>
#include <vector>

#include "allocation_counter.hpp"
#include "app/shared/rdp_session.hpp"

namespace {

using orvex::app::DesktopRenderer;
using orvex::app::RDPSession;

// Updates of `w` x `h` tiles over a 1920 x 1080 desktop, as the core delivers them.
void run(benchmark::State& state, int w, int h, bool frame) {
  const int dw = 1920, dh = 1080;
  std::vector<uint32_t> pixels(static_cast<size_t>(w) * h, 0xff336699);
  auto renderer = std::make_shared<DesktopRenderer>();
  auto box = std::make_shared<RDPSession::CallbackBox>(nullptr, renderer);
  auto* context = new std::shared_ptr<RDPSession::CallbackBox>(box);
  // The first update makes the image; the rest reuse it.
  RDPSession::regionCallback(context, pixels.data(), 0, 0, static_cast<uint16_t>(w), static_cast<uint16_t>(h), dw, dh);
  const int columns = dw / w, rows = dh / h;
  std::uint64_t updates = 0;
  const std::uint64_t allocations_before = g_allocations;
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (frame) {
      RDPSession::frameCallback(context, pixels.data(), dw, dh);
    } else {
      const int i = static_cast<int>(updates % (columns * rows));
      RDPSession::regionCallback(context, pixels.data(), static_cast<uint16_t>(i % columns * w),
                                 static_cast<uint16_t>(i / columns * h), static_cast<uint16_t>(w),
                                 static_cast<uint16_t>(h), dw, dh);
    }
    ++updates;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const std::uint64_t allocated = g_allocations - allocations_before;

  std::vector<uint32_t> to(pixels.size());
  const auto copy_started = std::chrono::steady_clock::now();
  for (std::uint64_t i = 0; i < updates; ++i) {
    std::memcpy(to.data(), pixels.data(), pixels.size() * 4);
    benchmark::ClobberMemory();
  }
  const double copy_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - copy_started).count();

  const double megapixels = static_cast<double>(updates) * static_cast<double>(pixels.size()) / 1e6;
  state.counters["MP_per_s"] = megapixels / seconds;
  state.counters["allocs_per_update"] = static_cast<double>(allocated) / static_cast<double>(updates);
  state.counters["vs_memcpy"] = copy_seconds / seconds;
  RDPSession::closedCallback(context);
}

void BM_regions_64(benchmark::State& state) { run(state, 64, 64, false); }
void BM_frames_1080p(benchmark::State& state) { run(state, 1920, 1080, true); }
BENCHMARK(BM_regions_64);
BENCHMARK(BM_frames_1080p);

}  // namespace

int main(int argc, char** argv) {
  // The redraw requests go to this application's event loop, which the benchmark never runs:
  // one request is queued and every later update finds it pending.
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
