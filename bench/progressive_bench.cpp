// Progressive RemoteFX decoding of whole 1920×1080 frames of simple tiles (RLGR1) made by an
// independent encoder, office-like and photo-like, and an upgrade pass over every tile of a frame.
// "Mpx/s" counts surface pixels; "x memcpy" is the time of an iteration over the time of copying
// the frame's output (1920 × 1080 × 4 bytes) once, measured in the same run; "allocs/iter" counts
// heap allocations inside the timed loop (the block stream's lists, none per tile). The second
// argument is the number of worker threads besides the caller: run under `taskset -c 0-3` and
// compare 0 with 3 for the four-core figure.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "allocation_counter.hpp"
#include "tessel/graphics/progressive.hpp"
#include "tessel/graphics/test_encoders.hpp"
#include "tessel/pdu/codecs/rfx/progressive.hpp"

namespace {

using namespace tessel;
using graphics::progressive::ProgressiveDecoder;
using graphics::testing::ProgressiveMessage;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t kWidth = 1920, kHeight = 1080;
constexpr double kFramePixels = double(kWidth) * kHeight;
const char* const kFrames[] = {"progressive_office_1080p.bin", "progressive_photo_1080p.bin"};

Bytes read_frame(const char* name) {
  std::ifstream in(std::string(ORVEX_SOURCE_DIR) + "/bench/data/" + name, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "missing %s\n", name);
    std::abort();
  }
  return {std::istreambuf_iterator<char>(in), {}};
}

// Seconds for one copy of a frame's output, the yardstick of every figure here.
double memcpy_seconds() {
  static const double seconds = [] {
    std::vector<std::uint8_t> from(std::size_t{kWidth} * kHeight * 4, 1), to(from.size());
    constexpr int kRounds = 50;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) {
      std::memcpy(to.data(), from.data(), from.size());
      benchmark::DoNotOptimize(to.data());
      benchmark::ClobberMemory();
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / kRounds;
  }();
  return seconds;
}

void report(benchmark::State& state, std::size_t allocations, double seconds) {
  state.counters["Mpx/s"] = benchmark::Counter(kFramePixels * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["allocs/iter"] = benchmark::Counter(double(allocations), benchmark::Counter::kAvgIterations);
  state.counters["x memcpy"] = seconds / double(state.iterations()) / memcpy_seconds();
}

// The frame buffer the decoder draws its tiles on, as the graphics pipeline client has it draw
// them on a surface.
graphics::progressive::DrawSurface surface_of(std::vector<std::uint8_t>& frame) {
  return {frame.data(), std::size_t{kWidth} * 4};
}

void BM_FirstPassFrame(benchmark::State& state) {
  const Bytes frame = read_frame(kFrames[state.range(0)]);
  ProgressiveDecoder decoder;
  // Second argument: worker threads besides the calling one (-1: the decoder's default).
  if (state.range(1) >= 0) decoder.set_worker_limit(static_cast<std::size_t>(state.range(1)));
  state.SetLabel(std::string(state.range(0) == 0 ? "office" : "photo") + ", " +
                 (state.range(1) < 0 ? "default workers" : std::to_string(state.range(1)) + " workers"));
  std::vector<std::uint8_t> picture(std::size_t{kWidth} * kHeight * 4);
  if (!decoder.decode_bitmap(1, 1, kWidth, kHeight, frame, surface_of(picture)))
    return state.SkipWithError("decode failed");
  const std::size_t before = g_allocations.load();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto tiles = decoder.decode_bitmap(1, 1, kWidth, kHeight, frame, surface_of(picture));
    if (!tiles) return state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(picture.data());
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  report(state, g_allocations.load() - before, seconds);
}
BENCHMARK(BM_FirstPassFrame)->ArgsProduct({{0, 1}, {0, 3, -1, 7}})->Unit(benchmark::kMillisecond)->UseRealTime();

// The office frame's tiles re-sent as first tiles at a coarse quality (bit positions 3), then an
// upgrade to full quality for every tile with pseudo-random SRL and raw bits of realistic size.
struct UpgradeFrames {
  Bytes first;
  Bytes upgrade;
};

UpgradeFrames make_upgrade_frames() {
  const Bytes frame = read_frame(kFrames[0]);
  auto blocks = pdu::rfx::decode_progressive_stream(frame);
  if (!blocks) std::abort();
  const pdu::rfx::ProgressiveRegion* region = nullptr;
  for (const auto& b : *blocks)
    if (const auto* r = b.get<pdu::rfx::ProgressiveRegion>()) region = r;
  using Positions = std::array<std::uint8_t, 10>;
  std::vector<Positions> quants;
  for (const auto& q : region->quant_vals)
    quants.push_back({q.ll3, q.hl3, q.lh3, q.hh3, q.hl2, q.lh2, q.hh2, q.hl1, q.lh1, q.hh1});
  const Positions coarse{3, 3, 3, 3, 3, 3, 3, 3, 3, 3};
  const std::vector<std::pair<std::uint8_t, std::array<Positions, 3>>> prog = {{0, {coarse, coarse, coarse}}};
  std::vector<Bytes> firsts, upgrades;
  std::mt19937 rng(5);
  auto random_bytes = [&](std::size_t n) {
    Bytes out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
  };
  for (const auto& tile : region->tiles) {
    const auto* t = tile.get<pdu::rfx::TileSimple>();
    if (t == nullptr) continue;
    const Bytes y(t->y_data.begin(), t->y_data.end()), cb(t->cb_data.begin(), t->cb_data.end()),
        cr(t->cr_data.begin(), t->cr_data.end());
    firsts.push_back(ProgressiveMessage::first_tile(t->x_index, t->y_index, t->y_quant_index, 0, 0, y, cb, cr));
    const Bytes srl[3] = {random_bytes(400), random_bytes(200), random_bytes(200)};
    const Bytes raw[3] = {random_bytes(1200), random_bytes(600), random_bytes(600)};
    upgrades.push_back(ProgressiveMessage::upgrade_tile(t->x_index, t->y_index, 0xFF, srl, raw));
  }
  const std::vector<ProgressiveMessage::Rect> all = {{0, 0, kWidth, kHeight}};
  UpgradeFrames out;
  out.first =
      ProgressiveMessage().sync().context(0).frame_begin().region(all, quants, prog, firsts).frame_end().bytes();
  out.upgrade = ProgressiveMessage().frame_begin().region(all, quants, prog, upgrades).frame_end().bytes();
  return out;
}

void BM_UpgradePassFrame(benchmark::State& state) {
  static const UpgradeFrames frames = make_upgrade_frames();
  std::vector<std::uint8_t> picture(std::size_t{kWidth} * kHeight * 4);
  double seconds = 0;
  std::size_t allocations = 0;
  ProgressiveDecoder decoder;
  if (state.range(0) >= 0) decoder.set_worker_limit(static_cast<std::size_t>(state.range(0)));
  state.SetLabel(state.range(0) < 0 ? "default workers" : std::to_string(state.range(0)) + " workers");
  for (auto _ : state) {
    // Each upgrade needs its tiles back at the coarse pass first; that part is not timed.
    state.PauseTiming();
    if (!decoder.decode_bitmap(1, 1, kWidth, kHeight, frames.first, surface_of(picture)))
      return state.SkipWithError("first pass failed");
    const std::size_t before = g_allocations.load();
    const auto start = std::chrono::steady_clock::now();
    state.ResumeTiming();
    auto tiles = decoder.decode_bitmap(1, 1, kWidth, kHeight, frames.upgrade, surface_of(picture));
    if (!tiles) return state.SkipWithError("upgrade failed");
    benchmark::DoNotOptimize(picture.data());
    state.PauseTiming();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    allocations += g_allocations.load() - before;
    state.ResumeTiming();
  }
  report(state, allocations, seconds);
}
BENCHMARK(BM_UpgradePassFrame)->Arg(0)->Arg(3)->Arg(-1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OutputMemcpy(benchmark::State& state) {
  std::vector<std::uint8_t> from(std::size_t{kWidth} * kHeight * 4, 1), to(from.size());
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.counters["Mpx/s"] = benchmark::Counter(kFramePixels * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_OutputMemcpy)->Unit(benchmark::kMillisecond);

}  // namespace
