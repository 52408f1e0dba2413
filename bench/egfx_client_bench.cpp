// The graphics pipeline client on 1920 × 1080 AVC420 frames, one core: the whole path through
// `process` and `drain_output`, and the YUV to RGBA conversion alone. Each also reports its speed
// as a fraction of a memcpy of the RGBA bytes it produces, timed in the same run ("of_memcpy").
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "tessel/core/encode.hpp"
#include "tessel/egfx/client.hpp"
#include "tessel/egfx/openh264.hpp"
#include "tessel/egfx/test_h264_encoder.hpp"

namespace {

using namespace tessel;
using namespace tessel::egfx;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

double memcpy_seconds(std::size_t bytes) {
  static Bytes from, to;
  from.assign(bytes, 0x5A);
  to.assign(bytes, 0);
  double best = 1e9;
  for (int round = 0; round < 20; ++round) {
    const auto start = Clock::now();
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

void report(benchmark::State& state, Clock::time_point start, std::size_t bytes) {
  const double per = std::chrono::duration<double>(Clock::now() - start).count() / double(state.iterations());
  state.counters["of_memcpy"] = memcpy_seconds(bytes) / per;
  state.counters["MP/s"] = double(bytes / 4) / per / 1e6;
}

void BM_Yuv420ToRgba1080p(benchmark::State& state) {
  const testing::I420 p = testing::test_picture(1920, 1088);
  Bytes out(1920 * 1088 * 4);
  const auto start = Clock::now();
  for (auto _ : state) {
    yuv420_to_rgba(p.y.data(), 1920, p.u.data(), p.v.data(), 960, 1920, 1088, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  report(state, start, out.size());
}
BENCHMARK(BM_Yuv420ToRgba1080p)->Unit(benchmark::kMillisecond);

void BM_Yuv420ToRgbaScalar1080p(benchmark::State& state) {
  const testing::I420 p = testing::test_picture(1920, 1088);
  Bytes out(1920 * 1088 * 4);
  const auto start = Clock::now();
  for (auto _ : state) {
    yuv420_to_rgba_scalar(p.y.data(), 1920, p.u.data(), p.v.data(), 960, 1920, 1088, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  report(state, start, out.size());
}
BENCHMARK(BM_Yuv420ToRgbaScalar1080p)->Unit(benchmark::kMillisecond);

struct Quiet : GraphicsPipelineHandler {
  std::vector<CapabilitySet> capabilities() override { return {}; }
};

// One channel message: StartFrame, a full-screen AVC420 bitmap, EndFrame.
Bytes message(const Bytes& h264, std::uint32_t frame) {
  Bytes stream{1, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x07, 0x38, 0x04, 22, 100};
  stream.insert(stream.end(), h264.begin(), h264.end());
  Bytes out{0xE0, 0x04};
  for (const GfxPdu& pdu :
       {GfxPdu{StartFramePdu{{}, frame}},
        GfxPdu{WireToSurface1Pdu{1, Codec1Type::Avc420, PixelFormat::XRgb, {0, 0, 1920, 1080}, stream}},
        GfxPdu{EndFramePdu{frame}}}) {
    const Bytes b = core::encode_vec(pdu).value();
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

void BM_Avc420Process1080p(benchmark::State& state) {
  testing::Encoder encoder(1920, 1088);
  std::vector<Bytes> frames;
  for (int i = 0; i < 8; ++i) frames.push_back(encoder.encode(testing::test_picture(1920, 1088, i * 4)));
  std::vector<Bytes> messages;
  for (std::size_t i = 0; i < frames.size(); ++i) messages.push_back(message(frames[i], std::uint32_t(i)));
  const Bytes setup = [] {
    Bytes out{0xE0, 0x04};
    for (const GfxPdu& pdu :
         {GfxPdu{ResetGraphicsPdu{1920, 1080, {}}}, GfxPdu{CreateSurfacePdu{1, 1920, 1080, PixelFormat::XRgb}},
          GfxPdu{MapSurfaceToOutputPdu{1, 0, 0}}}) {
      const Bytes b = core::encode_vec(pdu).value();
      out.insert(out.end(), b.begin(), b.end());
    }
    return out;
  }();
  GraphicsPipelineClient client(std::make_unique<Quiet>(), std::move(*OpenH264Decoder::create()));
  (void)client.process(1, setup);
  std::size_t i = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    // Past the last P frame the stream starts again from its I frame.
    auto r = client.process(1, messages[i % messages.size()]);
    if (!r) state.SkipWithError("process failed");
    auto out = client.drain_output();
    benchmark::DoNotOptimize(out.data());
    ++i;
  }
  report(state, start, std::size_t{1920} * 1080 * 4);
}
BENCHMARK(BM_Avc420Process1080p)->Unit(benchmark::kMillisecond);

}  // namespace
