// Whole frames through `ActiveStage::process` as a session's runner hands them over, one core: the
// graphics pipeline's codecs arrive as a server sends them ("drdynvc" data PDUs of at most 1590
// bytes, each in a static channel chunk of its own, each in its own Send Data Indication), and a
// RemoteFX desktop as fast-path surface bits in fragments. One reused outputs vector; the frame's
// acknowledgement is written back as the response frame. Reports megapixels per second, the
// fraction of a memcpy of the frame's output timed in the same run ("of memcpy"), and the heap
// allocations per frame after warm-up ("allocs/frame").
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "allocation_counter.hpp"
#include "graphics_fixtures.hpp"
#include "memcpy_reference.hpp"
#include "tessel/core/encode.hpp"
#include "tessel/dvc/client.hpp"
#include "tessel/dvc/pdu.hpp"
#include "tessel/egfx/client.hpp"
#include "tessel/egfx/openh264.hpp"
#include "tessel/egfx/test_channel_frames.hpp"
#include "tessel/egfx/test_h264_encoder.hpp"
#include "tessel/graphics/clearcodec/test_encoder.hpp"
#include "tessel/pdu/mcs.hpp"
#include "tessel/pdu/x224.hpp"
#include "tessel/session/active_stage.hpp"

namespace {

using namespace tessel;
using namespace tessel::egfx;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kWidth = 1920, kHeight = 1080;
constexpr std::size_t kFramePixels = std::size_t{kWidth} * kHeight;
constexpr std::uint16_t kServer = 1002, kIo = 1003, kDrdynvc = 1004, kUser = 1007;
constexpr std::uint32_t kGraphicsChannel = 7;

Bytes bench_data(const char* name) {
  std::ifstream in(std::string(ORVEX_SOURCE_DIR) + "/bench/data/" + name, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "missing %s\n", name);
    std::abort();
  }
  return {std::istreambuf_iterator<char>(in), {}};
}

void put_u16(Bytes& out, std::uint16_t v) { out.insert(out.end(), {std::uint8_t(v), std::uint8_t(v >> 8)}); }
void put_u32(Bytes& out, std::uint32_t v) {
  put_u16(out, std::uint16_t(v));
  put_u16(out, std::uint16_t(v >> 16));
}

constexpr testing::ChannelIds kIds{kServer, kDrdynvc, kGraphicsChannel};

std::vector<Bytes> graphics_message(const std::vector<GfxPdu>& pdus) { return testing::graphics_message(kIds, pdus); }
Bytes drdynvc_frame(const Bytes& pdu) { return testing::drdynvc_frame(kIds, pdu); }

struct Quiet : GraphicsPipelineHandler {
  std::vector<CapabilitySet> capabilities() override { return {}; }
};

// A stage with "drdynvc" and the graphics pipeline open on it, and one 1920 × 1080 surface mapped
// to the output.
struct Session {
  session::ActiveStage stage;
  session::DecodedImage image = session::DecodedImage::create(session::PixelFormat::BgrA32, kWidth, kHeight).value();
  std::vector<session::ActiveStageOutput> outputs;

  explicit Session(std::unique_ptr<H264Decoder> decoder) : stage(make_stage(std::move(decoder))) {
    stage.fast_path_processor().rfx_context().set_worker_limit(0);
    feed(drdynvc_frame({0x50, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0}));  // capabilities, version 2, no priority charges
    Bytes create{0x10, std::uint8_t(kGraphicsChannel)};
    for (char c : std::string("Microsoft::Windows::RDS::Graphics")) create.push_back(std::uint8_t(c));
    create.push_back(0);
    feed(drdynvc_frame(create));
    for (const Bytes& f : graphics_message({GfxPdu{ResetGraphicsPdu{kWidth, kHeight, {}}},
                                            GfxPdu{CreateSurfacePdu{1, kWidth, kHeight, PixelFormat::XRgb}},
                                            GfxPdu{MapSurfaceToOutputPdu{1, 0, 0}}}))
      feed(f);
  }

  static session::ActiveStage make_stage(std::unique_ptr<H264Decoder> decoder) {
    auto drdynvc = std::make_unique<dvc::DrdynvcClient>();
    drdynvc->attach_dynamic_channel(std::unique_ptr<session::GraphicsPipelineClient>(
        std::make_unique<GraphicsPipelineClient>(std::make_unique<Quiet>(), std::move(decoder))));
    svc::StaticChannelSet channels;
    channels.insert(std::move(drdynvc));
    channels.attach_channel_id_by_key(typeid(dvc::DrdynvcClient), kDrdynvc);
    return session::ActiveStageBuilder{std::move(channels), kUser, kIo,  std::nullopt, 0x10000,
                                       std::nullopt,        true,  false}
        .build();
  }

  bool feed(const Bytes& frame, session::Action action = session::Action::X224) {
    return stage.process(image, action, frame, outputs).has_value();
  }
};

// Runs the frames of one graphics frame (`frames`, in turn) per iteration, after three warm-up
// frames, and reports the rates for `pixels` of output and the allocations per frame.
void run(benchmark::State& state, Session& session, const std::vector<std::vector<Bytes>>& frames, std::size_t pixels,
         session::Action action = session::Action::X224) {
  std::size_t next = 0;
  bool acknowledged = false;
  auto once = [&] {
    for (const Bytes& f : frames[next++ % frames.size()]) {
      if (!session.feed(f, action)) state.SkipWithError("process failed");
      for (const auto& o : session.outputs)
        if (const auto* r = o.get<session::ActiveStageOutput::ResponseFrame>(); r && !r->bytes.empty())
          acknowledged = true;
    }
    benchmark::DoNotOptimize(session.image.data());
  };
  for (int i = 0; i < 3; ++i) once();
  if (!acknowledged) state.SkipWithError("no frame acknowledgement");
  std::size_t allocations = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    const std::size_t before = g_allocations.load(std::memory_order_relaxed);
    once();
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  report_memcpy_fraction(state, pixels * 4, seconds);
  if (state.iterations() > 0 && seconds > 0)
    state.counters["MP/s"] = double(pixels) * double(state.iterations()) / seconds / 1e6;
  state.counters["allocs/frame"] = benchmark::Counter(double(allocations), benchmark::Counter::kAvgIterations);
}

// StartFrame, the commands, EndFrame.
std::vector<Bytes> graphics_frame(std::vector<GfxPdu> commands, std::uint32_t id = 1) {
  commands.insert(commands.begin(), GfxPdu{StartFramePdu{{}, id}});
  commands.push_back(GfxPdu{EndFramePdu{id}});
  return graphics_message(commands);
}

GfxPdu tile(Codec1Type codec, std::uint16_t left, std::uint16_t top, std::uint16_t w, std::uint16_t h,
            const Bytes& data) {
  return GfxPdu{
      WireToSurface1Pdu{1,
                        codec,
                        PixelFormat::XRgb,
                        {left, top, static_cast<std::uint16_t>(left + w), static_cast<std::uint16_t>(top + h)},
                        data}};
}

// 30 × 16 planar tiles of 64 × 64 (RLE, no alpha; FreeRDP's encoder): a photo, a text window and
// interface elsewhere, as an office desktop looks.
void BM_PlanarFrame(benchmark::State& state) {
  constexpr std::uint16_t kTile = 64, kRows = 16;
  Bytes streams[3];
  const char* const names[] = {"ui", "text", "photo"};
  for (int c = 0; c < 3; ++c) streams[c] = read_fixture(std::string(names[c]) + "_planar_rle_noalpha.bin");
  std::vector<GfxPdu> pdus;
  for (int row = 0; row < kRows; ++row) {
    for (int column = 0; column < kWidth / kTile; ++column) {
      const int content = column >= 16 && column < 28 && row >= 2 && row < 10  ? 2
                          : column >= 2 && column < 14 && row >= 3 && row < 15 ? 1
                                                                               : 0;
      pdus.push_back(tile(Codec1Type::Planar, std::uint16_t(column * kTile), std::uint16_t(row * kTile), kTile, kTile,
                          streams[content]));
    }
  }
  Session session(nullptr);
  run(state, session, {graphics_frame(std::move(pdus))}, std::size_t{kWidth} * kRows * kTile);
}
BENCHMARK(BM_PlanarFrame)->Unit(benchmark::kMillisecond);

// The whole desktop as 64 × 64 ClearCodec tiles of residual runs (text window over interface).
void BM_ClearCodecFrame(benchmark::State& state) {
  namespace encoder = graphics::clearcodec::test_encoder;
  constexpr std::size_t kTile = 64;
  const Bytes ui = read_fixture("ui_planar.ref");
  const Bytes text = read_fixture("text_planar.ref");
  std::vector<GfxPdu> pdus;
  Bytes pixels;
  for (std::size_t y = 0; y < kHeight; y += kTile) {
    for (std::size_t x = 0; x < kWidth; x += kTile) {
      const auto w = static_cast<std::uint16_t>(std::min<std::size_t>(kTile, kWidth - x));
      const auto h = static_cast<std::uint16_t>(std::min<std::size_t>(kTile, kHeight - y));
      office_tile(ui, text, x, y, w, h, pixels);
      pdus.push_back(
          tile(Codec1Type::ClearCodec, std::uint16_t(x), std::uint16_t(y), w, h,
               encoder::bitmap_stream(0, {}, encoder::residual_layer(pixels.data(), std::size_t{w} * h), {}, {})));
    }
  }
  Session session(nullptr);
  run(state, session, {graphics_frame(std::move(pdus))}, kFramePixels);
}
BENCHMARK(BM_ClearCodecFrame)->Unit(benchmark::kMillisecond);

// The whole desktop uncompressed.
void BM_UncompressedFrame(benchmark::State& state) {
  Bytes pixels(kFramePixels * 4);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = std::uint8_t(i * 7 / 5);
  Session session(nullptr);
  run(state, session, {graphics_frame({tile(Codec1Type::Uncompressed, 0, 0, kWidth, kHeight, pixels)})}, kFramePixels);
}
BENCHMARK(BM_UncompressedFrame)->Unit(benchmark::kMillisecond);

// A progressive RemoteFX office desktop (an independent encoder's), its first pass.
void BM_ProgressiveFrame(benchmark::State& state) {
  Session session(nullptr);
  run(state, session,
      {graphics_frame({GfxPdu{WireToSurface2Pdu{1, Codec2Type::RemoteFxProgressive, 1, PixelFormat::XRgb,
                                                bench_data("progressive_office_1080p.bin")}}})},
      kFramePixels);
}
BENCHMARK(BM_ProgressiveFrame)->Unit(benchmark::kMillisecond);

// Eight 1920 × 1080 AVC420 pictures, an I frame then P frames, through OpenH264.
void BM_Avc420Frame(benchmark::State& state) {
  constexpr std::uint16_t kCodedHeight = 1088;
  egfx::testing::Encoder encoder(kWidth, kCodedHeight);
  std::vector<std::vector<Bytes>> frames;
  for (std::uint32_t i = 0; i < 8; ++i) {
    const Bytes h264 = encoder.encode(egfx::testing::test_picture(kWidth, kCodedHeight, int(i) * 4));
    Bytes stream{1, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x07, 0x38, 0x04, 22, 100};
    stream.insert(stream.end(), h264.begin(), h264.end());
    frames.push_back(graphics_frame({tile(Codec1Type::Avc420, 0, 0, kWidth, kHeight, stream)}, i));
  }
  Session session(std::move(*OpenH264Decoder::create()));
  run(state, session, frames, kFramePixels);
}
BENCHMARK(BM_Avc420Frame)->Unit(benchmark::kMillisecond);

// The RemoteFX desktop as fast-path surface bits, in fragments as a server sends a large update.
void BM_FastPathRemoteFxFrame(benchmark::State& state) {
  const Bytes rfx = bench_data("rfx_desktop_1920x1080.rfx");
  Bytes commands;
  auto marker = [&](std::uint16_t action) {
    put_u16(commands, 0x0004);
    put_u16(commands, action);
    put_u32(commands, 1);
  };
  marker(0);
  put_u16(commands, 0x0006);
  for (std::uint16_t v : {std::uint16_t(0), std::uint16_t(0), kWidth, kHeight}) put_u16(commands, v);
  commands.insert(commands.end(), {32, 0, 0, 3});
  put_u16(commands, kWidth);
  put_u16(commands, kHeight);
  put_u32(commands, std::uint32_t(rfx.size()));
  commands.insert(commands.end(), rfx.begin(), rfx.end());
  marker(1);
  std::vector<Bytes> frames;
  constexpr std::size_t kFragment = 16000;
  for (std::size_t at = 0; at < commands.size(); at += kFragment) {
    const std::size_t n = std::min(kFragment, commands.size() - at);
    const std::uint8_t fragmentation = n == commands.size() ? 0 : at == 0 ? 2 : at + n == commands.size() ? 1 : 3;
    Bytes frame{0x00, 0, 0, std::uint8_t(4 | fragmentation << 4)};
    put_u16(frame, std::uint16_t(n));
    frame.insert(frame.end(), commands.begin() + std::ptrdiff_t(at), commands.begin() + std::ptrdiff_t(at + n));
    frame[1] = std::uint8_t(0x80 | frame.size() >> 8);
    frame[2] = std::uint8_t(frame.size());
    frames.push_back(std::move(frame));
  }
  Session session(nullptr);
  run(state, session, {frames}, kFramePixels, session::Action::FastPath);
}
BENCHMARK(BM_FastPathRemoteFxFrame)->Unit(benchmark::kMillisecond);

}  // namespace
