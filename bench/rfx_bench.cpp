// RemoteFX decoding of a whole 1920×1080 desktop frame (made by an independent encoder): the full
// decode into the desktop image, and each stage on its own at each instruction-set level. The full
// decode also reports "of memcpy" (its rate as a fraction of a memcpy of the frame's output, timed
// in the same run) and "allocs/frame" (heap allocations per frame after a warm-up frame). Run it
// under `taskset -c 0-3` for the four-core figure.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <new>
#include <vector>

#include "allocation_counter.hpp"
#include "memcpy_reference.hpp"
#include "tessel/graphics/color_conversion.hpp"
#include "tessel/graphics/dwt.hpp"
#include "tessel/graphics/quantization.hpp"
#include "tessel/graphics/rlgr.hpp"
#include "tessel/pdu/codecs/rfx.hpp"
#include "tessel/session/image.hpp"
#include "tessel/session/rfx.hpp"

namespace {

using namespace tessel;
using Plane = std::array<std::int16_t, 4096>;

// One decoded frame counts as 2.0736 Mpx, whatever number of tiles it took to cover it.
constexpr double kFramePixels = 1920.0 * 1080.0;

// Read from disk once, on the first call, and kept until exit, so whatever frame() holds that
// refers to these bytes stays valid. A file that cannot be opened gives an empty vector; frame()
// then has no tiles and the "tiles" counter reads 0.
const std::vector<std::uint8_t>& frame_bytes() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::ifstream in(std::string(ORVEX_SOURCE_DIR) + "/bench/data/rfx_desktop_1920x1080.rfx", std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
  }();
  return bytes;
}

// The frame's tiles and entropy algorithm, with every component's coefficients after each stage.
struct Frame {
  // Keeps this value when the stream has no context block.
  pdu::rfx::EntropyAlgorithm entropy = pdu::rfx::EntropyAlgorithm::Rlgr1;
  std::vector<pdu::rfx::Quant> quants;
  std::vector<pdu::rfx::Tile> tiles;
  // Indexed as 3 * tile + component, with Y, Cb and Cr as 0, 1 and 2.
  std::vector<Plane> entropy_decoded;  // three per tile, LL3 already integrated
  std::vector<Plane> transformed;      // three per tile
};

// Parses the stream and runs every stage once, on the first call. The stage benchmarks call it
// ahead of their timing loops, so this work is not in their figures.
const Frame& frame() {
  static const Frame f = [] {
    Frame out;
    core::ReadCursor cursor(frame_bytes());
    while (!cursor.is_empty()) {
      auto block = pdu::rfx::Block::decode(cursor);
      // A block that fails to decode ends the parse; what was gathered before it is kept.
      if (!block) break;
      const auto* channel = block->get<pdu::rfx::CodecChannel>();
      if (channel == nullptr) continue;
      if (const auto* ctx = channel->get<pdu::rfx::ContextPdu>()) out.entropy = ctx->entropy_algorithm;
      if (const auto* set = channel->get<pdu::rfx::TileSetPdu>()) {
        // Quants and tiles are replaced together, because a tile's quant indices point into the
        // table of its own set. With several sets in the stream, the last one stays.
        out.quants = set->quants;
        out.tiles = set->tiles;
      }
    }
    Plane temp{};
    for (const auto& t : out.tiles) {
      const core::Bytes data[] = {t.y_data, t.cb_data, t.cr_data};
      const std::uint8_t q[] = {t.y_quant_index, t.cb_quant_index, t.cr_quant_index};
      for (int c = 0; c < 3; ++c) {
        Plane p{};
        (void)graphics::rlgr::decode(static_cast<std::uint16_t>(out.entropy), data[c], p);
        // The 64 LL3 coefficients sit at 4032 to 4095 as differences, the first one absolute.
        // Going upwards adds each to a neighbour that is already summed: 5, 2, -1 becomes 5, 7, 6.
        for (std::size_t i = 4033; i < 4096; ++i) p[i] = static_cast<std::int16_t>(p[i] + p[i - 1]);
        // Copied here because the next two steps overwrite p in place.
        out.entropy_decoded.push_back(p);
        graphics::quantization::decode(p, out.quants[q[c]]);
        graphics::dwt::decode(p, temp);
        out.transformed.push_back(p);
      }
    }
    return out;
  }();
  return f;
}

// The counter kind multiplies by the iterations and divides by the elapsed time, so callers pass
// the pixels of one iteration: 2.0736 Mpx in 10 ms shows as about 207 Mpx/s.
void report(benchmark::State& state, double pixels_per_iteration) {
  state.counters["Mpx/s"] =
      benchmark::Counter(pixels_per_iteration * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["tiles"] = static_cast<double>(frame().tiles.size());
}

void BM_FullFrame(benchmark::State& state) {
  auto image = std::move(session::DecodedImage::create(graphics::PixelFormat::BgrA32, 1920, 1080)).value();
  session::rfx::DecodingContext ctx;
  // A negative argument leaves the context's own default in place, while 0 is set as an explicit
  // limit.
  if (state.range(0) >= 0) ctx.set_worker_limit(static_cast<std::size_t>(state.range(0)));
  state.SetLabel(state.range(0) < 0 ? "default workers" : std::to_string(state.range(0)) + " workers");
  auto decode = [&] {
    // Decoding advances the cursor, so each pass starts a new one; the image and the context carry
    // over.
    core::ReadCursor cursor(frame_bytes());
    auto r = ctx.decode(image, pdu::InclusiveRectangle{{0, 0, 1919, 1079}}, cursor);
    if (!r) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(r);
  };
  decode();  // warm-up: buffers and workers
  const std::size_t allocations_before = g_allocations.load();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) decode();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["allocs/frame"] = static_cast<double>(g_allocations.load() - allocations_before) / iterations;
  report_memcpy_fraction(state, 1920 * 1080 * 4, seconds);
  report(state, kFramePixels);
}
// Wall time, since CPU time of the calling thread would miss what the workers do.
BENCHMARK(BM_FullFrame)->Arg(-1)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Times entropy decoding alone: LL3 stays as differences, and each component overwrites the same
// plane.
void BM_StageRlgr(benchmark::State& state) {
  const Frame& f = frame();
  Plane p{};
  for (auto _ : state) {
    for (const auto& t : f.tiles) {
      for (const core::Bytes data : {t.y_data, t.cb_data, t.cr_data}) {
        benchmark::DoNotOptimize(graphics::rlgr::decode(static_cast<std::uint16_t>(f.entropy), data, p));
      }
    }
    benchmark::ClobberMemory();
  }
  // A tile counts as 4096 pixels although three components are decoded for it.
  report(state, 4096.0 * static_cast<double>(f.tiles.size()));
}
BENCHMARK(BM_StageRlgr)->Unit(benchmark::kMillisecond);

// Includes one 8 KiB copy per component to restore the input.
void BM_StageDequantDwt(benchmark::State& state) {
  const auto level = static_cast<graphics::SimdLevel>(state.range(0));
  // Skipped when the CPU would get another level, so that no figure appears under the wrong label.
  if (graphics::supported_simd_level(level) != level) return state.SkipWithError("not supported by this CPU");
  state.SetLabel(graphics::simd_level_name(level));
  const Frame& f = frame();
  Plane p{}, temp{};
  for (auto _ : state) {
    for (std::size_t i = 0; i < f.tiles.size(); ++i) {
      const auto& t = f.tiles[i];
      const std::uint8_t q[] = {t.y_quant_index, t.cb_quant_index, t.cr_quant_index};
      for (int c = 0; c < 3; ++c) {
        p = f.entropy_decoded[3 * i + c];
        const auto& quant = f.quants[q[c]];
        // The ten values go by position, from the coarsest level to the finest, so their order
        // matters.
        graphics::quantization::decode_values(level, p,
                                              {quant.ll3, quant.lh3, quant.hl3, quant.hh3, quant.lh2, quant.hl2,
                                               quant.hh2, quant.lh1, quant.hl1, quant.hh1});
        graphics::dwt::decode(level, p, temp);
        benchmark::DoNotOptimize(p.data());
      }
    }
    benchmark::ClobberMemory();
  }
  report(state, 4096.0 * static_cast<double>(f.tiles.size()));
}
BENCHMARK(BM_StageDequantDwt)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

void BM_StageColor(benchmark::State& state) {
  const auto level = static_cast<graphics::SimdLevel>(state.range(0));
  if (graphics::supported_simd_level(level) != level) return state.SkipWithError("not supported by this CPU");
  state.SetLabel(graphics::simd_level_name(level));
  const Frame& f = frame();
  // 64 × 64 pixels of 4 bytes, reused for every tile.
  std::array<std::uint8_t, 16384> pixels{};
  for (auto _ : state) {
    for (std::size_t i = 0; i < f.tiles.size(); ++i) {
      // The input planes are only read, so unlike the previous stage no copy is needed to restore
      // them.
      benchmark::DoNotOptimize(graphics::color_conversion::ycbcr_to_rgba(
          level, f.transformed[3 * i], f.transformed[3 * i + 1], f.transformed[3 * i + 2], pixels));
    }
    benchmark::ClobberMemory();
  }
  report(state, 4096.0 * static_cast<double>(f.tiles.size()));
}
BENCHMARK(BM_StageColor)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace
