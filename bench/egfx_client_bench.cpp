// The graphics pipeline client on 1920 × 1080 AVC420 frames, one core. The whole path through
// `process` and `drain_output`, and its three stages apart: OpenH264 decoding to YUV, the YUV to
// RGBA conversion, and the crop with the compositor (through `process`, with a prepared picture in
// place of the decoder). Each reports its speed as a fraction of a memcpy of the bytes it
// produces, timed in the same run ("of memcpy"), and in megapixels per second. Then planar tiles
// through `process_into` with the reply list the channel layer keeps, with the heap allocations
// per frame ("allocs/frame"), and the same for a ClearCodec desktop and for drawing commands.
// Last, the first AVC420 picture of a session: from a decoder made at that picture, and from one the
// graphics reset prepared while the server encoded it, with the set-up of its surface timed apart.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wels/codec_api.h>

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "allocation_counter.hpp"
#include "graphics_fixtures.hpp"
#include "memcpy_reference.hpp"
#include "tessel/core/encode.hpp"
#include "tessel/egfx/client.hpp"
#include "tessel/egfx/openh264.hpp"
#include "tessel/egfx/test_h264_encoder.hpp"
#include "tessel/graphics/clearcodec/test_encoder.hpp"

namespace {

using namespace tessel;
using namespace tessel::egfx;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1920, kHeight = 1080, kCodedHeight = 1088;
constexpr std::size_t kRgbaBytes = std::size_t{kWidth} * kHeight * 4;

void report(benchmark::State& state, double seconds, std::size_t output_bytes, std::size_t pixels) {
  report_memcpy_fraction(state, output_bytes, seconds);
  if (state.iterations() > 0 && seconds > 0)
    state.counters["MP/s"] = double(pixels) * double(state.iterations()) / seconds / 1e6;
}

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Eight encoded 1920 × 1088 pictures: an I frame, then P frames.
const std::vector<Bytes>& encoded_frames() {
  static const std::vector<Bytes> frames = [] {
    testing::Encoder encoder(kWidth, kCodedHeight);
    std::vector<Bytes> out;
    for (int i = 0; i < 8; ++i) out.push_back(encoder.encode(testing::test_picture(kWidth, kCodedHeight, i * 4)));
    return out;
  }();
  return frames;
}

// One channel message holding `pdus`.
Bytes message(std::initializer_list<GfxPdu> pdus) {
  Bytes out{0xE0, 0x04};
  for (const GfxPdu& pdu : pdus) {
    const Bytes b = core::encode_vec(pdu).value();
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

// StartFrame, a full-screen AVC420 bitmap, EndFrame.
Bytes frame_message(const Bytes& h264, std::uint32_t frame) {
  Bytes stream{1, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x07, 0x38, 0x04, 22, 100};
  stream.insert(stream.end(), h264.begin(), h264.end());
  return message({GfxPdu{StartFramePdu{{}, frame}},
                  GfxPdu{WireToSurface1Pdu{1, Codec1Type::Avc420, PixelFormat::XRgb, {0, 0, kWidth, kHeight}, stream}},
                  GfxPdu{EndFramePdu{frame}}});
}

struct Quiet : GraphicsPipelineHandler {
  std::vector<CapabilitySet> capabilities() override { return {}; }
};

// A graphics reset to 1920 × 1080 and one surface of that size mapped to the output.
void map_whole_surface(GraphicsPipelineClient& client) {
  (void)client.process(1, message({GfxPdu{ResetGraphicsPdu{kWidth, kHeight, {}}},
                                   GfxPdu{CreateSurfacePdu{1, kWidth, kHeight, PixelFormat::XRgb}},
                                   GfxPdu{MapSurfaceToOutputPdu{1, 0, 0}}}));
}

// A client with one 1920 × 1080 surface mapped to the output.
std::unique_ptr<GraphicsPipelineClient> surface_client(std::unique_ptr<H264Decoder> decoder) {
  auto client = std::make_unique<GraphicsPipelineClient>(std::make_unique<Quiet>(), std::move(decoder));
  map_whole_surface(*client);
  return client;
}

// The frames through `process` and `drain_output`; `time` gives the seconds of one iteration that
// count, from the time the iteration began.
template <class Time>
void run_frames(benchmark::State& state, GraphicsPipelineClient& client, Time time) {
  std::vector<Bytes> messages;
  for (std::size_t i = 0; i < encoded_frames().size(); ++i)
    messages.push_back(frame_message(encoded_frames()[i], std::uint32_t(i)));
  std::size_t i = 0;
  double seconds = 0;
  std::vector<OutputUpdate> out;
  for (auto _ : state) {
    const auto start = Clock::now();
    // Past the last P frame the stream starts again from its I frame.
    auto r = client.process(1, messages[i++ % messages.size()]);
    if (!r) state.SkipWithError("process failed");
    client.drain_output(out);
    benchmark::DoNotOptimize(out.data());
    seconds += time(start);
  }
  report(state, seconds, kRgbaBytes, std::size_t{kWidth} * kHeight);
}

void BM_Avc420Process1080p(benchmark::State& state) {
  auto client = surface_client(std::move(*OpenH264Decoder::create()));
  run_frames(state, *client, since);
}
BENCHMARK(BM_Avc420Process1080p)->Unit(benchmark::kMillisecond);

// OpenH264 alone: bitstream to YUV planes, the library's own buffers.
void BM_OpenH264Decode1080p(benchmark::State& state) {
  ISVCDecoder* decoder = nullptr;
  WelsCreateDecoder(&decoder);
  SDecodingParam param{};
  param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_DEFAULT;
  decoder->Initialize(&param);
  const std::vector<Bytes>& frames = encoded_frames();
  std::size_t i = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    const Bytes& f = frames[i++ % frames.size()];
    unsigned char* planes[3] = {};
    SBufferInfo info{};
    if (decoder->DecodeFrameNoDelay(f.data(), int(f.size()), planes, &info) != dsErrorFree || info.iBufferStatus != 1)
      state.SkipWithError("no picture");
    benchmark::DoNotOptimize(planes[0]);
  }
  report(state, since(start), std::size_t{kWidth} * kCodedHeight * 3 / 2, std::size_t{kWidth} * kCodedHeight);
  decoder->Uninitialize();
  WelsDestroyDecoder(decoder);
}
BENCHMARK(BM_OpenH264Decode1080p)->Unit(benchmark::kMillisecond);

// The conversion the decoder uses (chosen at run time: AVX2 where the processor has it, else SSE2),
// then the SSE2 form and the scalar reference on their own.
template <auto Convert>
void BM_Yuv420ToRgba(benchmark::State& state) {
  const testing::I420 p = testing::test_picture(kWidth, kCodedHeight);
  Bytes out(std::size_t{kWidth} * kCodedHeight * 4);
  const auto start = Clock::now();
  for (auto _ : state) {
    Convert(p.y.data(), kWidth, p.u.data(), p.v.data(), kWidth / 2, kWidth, kCodedHeight, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  report(state, since(start), out.size(), std::size_t{kWidth} * kCodedHeight);
}
BENCHMARK(BM_Yuv420ToRgba<yuv420_to_rgba>)->Name("BM_Yuv420ToRgba1080p")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Yuv420ToRgba<yuv420_to_rgba_sse2>)->Name("BM_Yuv420ToRgbaSse2_1080p")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Yuv420ToRgba<yuv420_to_rgba_scalar>)->Name("BM_Yuv420ToRgbaScalar1080p")->Unit(benchmark::kMillisecond);

// Hands the client a prepared 1920 × 1088 picture and notes when, so that what follows, the crop
// and the compositor, is timed apart from making the picture. The crop keeps the picture's first
// 1080 rows where they are, as OpenH264 converts only those.
struct PreparedPicture final : H264Decoder {
  DecodedFrame picture{Bytes(std::size_t{kWidth} * kCodedHeight * 4, 0x80), kWidth, kCodedHeight};
  Clock::time_point handed;
  std::expected<DecodedFrame, DecoderError> decode(core::Bytes) override {
    DecodedFrame copy = picture;
    handed = Clock::now();
    return copy;
  }
  void reset() override {}
};

void BM_Avc420CropAndCompose1080p(benchmark::State& state) {
  auto owned = std::make_unique<PreparedPicture>();
  PreparedPicture* prepared = owned.get();
  auto client = surface_client(std::move(owned));
  run_frames(state, *client, [&](Clock::time_point) { return since(prepared->handed); });
}
BENCHMARK(BM_Avc420CropAndCompose1080p)->Unit(benchmark::kMillisecond);

// Runs one frame of `pdus` (its end added here) through a surface client's `process_into` per
// iteration, with the reply list kept, three times before to bring the work buffers to their
// steady size (the updates handed back carry those of the frame after next); reports the output's
// bytes and pixels and the allocations per frame.
void run_frame_through_process(benchmark::State& state, std::vector<GfxPdu> pdus, std::size_t output_bytes,
                               std::size_t pixels) {
  pdus.push_back(GfxPdu{EndFramePdu{1}});
  Bytes frame{0xE0, 0x04};
  for (const GfxPdu& pdu : pdus) {
    const Bytes b = core::encode_vec(pdu).value();
    frame.insert(frame.end(), b.begin(), b.end());
  }

  auto client = surface_client(nullptr);
  std::vector<OutputUpdate> out;
  // Kept from frame to frame as the channel layer keeps it, emptied before each message.
  dvc::DvcMessages replies;
  auto once = [&] {
    replies.clear();
    if (!client->process_into(1, frame, replies)) state.SkipWithError("process failed");
    client->drain_output(out);
    benchmark::DoNotOptimize(out.data());
  };
  for (int i = 0; i < 3; ++i) once();
  std::size_t allocations = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    const std::size_t before = g_allocations.load(std::memory_order_relaxed);
    once();
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
  }
  report(state, since(start), output_bytes, pixels);
  state.counters["allocs/frame"] = benchmark::Counter(double(allocations), benchmark::Counter::kAvgIterations);
}

// A frame of 30 × 16 planar tiles of 64 × 64 (RLE, no alpha; FreeRDP's encoder) covering the top
// 1920 × 1024 of the surface: a photo in the upper right, a text window on the left, interface
// elsewhere, as an office desktop looks.
void BM_PlanarTilesProcess(benchmark::State& state) {
  constexpr std::uint16_t kTile = 64, kColumns = kWidth / kTile, kRows = 16;
  Bytes streams[3];
  const char* const names[] = {"ui", "text", "photo"};
  for (int c = 0; c < 3; ++c) streams[c] = read_fixture(std::string(names[c]) + "_planar_rle_noalpha.bin");
  auto content = [](int column, int row) {
    if (column >= 16 && column < 28 && row >= 2 && row < 10) return 2;
    if (column >= 2 && column < 14 && row >= 3 && row < 15) return 1;
    return 0;
  };
  std::vector<GfxPdu> pdus;
  pdus.push_back(GfxPdu{StartFramePdu{{}, 1}});
  for (int row = 0; row < kRows; ++row) {
    for (int column = 0; column < kColumns; ++column) {
      const auto left = static_cast<std::uint16_t>(column * kTile);
      const auto top = static_cast<std::uint16_t>(row * kTile);
      pdus.push_back(GfxPdu{WireToSurface1Pdu{
          1,
          Codec1Type::Planar,
          PixelFormat::XRgb,
          {left, top, static_cast<std::uint16_t>(left + kTile), static_cast<std::uint16_t>(top + kTile)},
          streams[content(column, row)]}});
    }
  }
  constexpr std::size_t kPixels = std::size_t{kWidth} * kRows * kTile;
  run_frame_through_process(state, std::move(pdus), kPixels * 4, kPixels);
}
BENCHMARK(BM_PlanarTilesProcess)->Unit(benchmark::kMillisecond);

// A whole 1920 × 1080 office desktop (a text window over interface areas, the graphics library's
// 64 × 64 fixture pictures) as 64 × 64 ClearCodec tiles through `process`: residual runs, or with
// `rlex` one RLEX rectangle where a tile has at most 127 colours, as the test encoder codes them.
void BM_ClearCodecTilesProcess(benchmark::State& state) {
  namespace encoder = graphics::clearcodec::test_encoder;
  constexpr std::size_t kTile = 64;
  const bool rlex = state.range(0) != 0;
  const Bytes ui = read_fixture("ui_planar.ref");
  const Bytes text = read_fixture("text_planar.ref");
  std::vector<GfxPdu> pdus;
  pdus.push_back(GfxPdu{StartFramePdu{{}, 1}});
  Bytes tile;
  for (std::size_t y = 0; y < kHeight; y += kTile) {
    for (std::size_t x = 0; x < kWidth; x += kTile) {
      const auto w = static_cast<std::uint16_t>(std::min<std::size_t>(kTile, kWidth - x));
      const auto h = static_cast<std::uint16_t>(std::min<std::size_t>(kTile, kHeight - y));
      office_tile(ui, text, x, y, w, h, tile);
      const auto rlex_data = rlex ? encoder::rlex_data(tile.data(), std::size_t{w} * 4, w, h) : std::nullopt;
      const Bytes stream =
          rlex_data ? encoder::bitmap_stream(0, {}, {}, {}, encoder::subcodec_entry(0, 0, w, h, 2, *rlex_data))
                    : encoder::bitmap_stream(0, {}, encoder::residual_layer(tile.data(), std::size_t{w} * h), {}, {});
      const auto left = static_cast<std::uint16_t>(x);
      const auto top = static_cast<std::uint16_t>(y);
      pdus.push_back(GfxPdu{
          WireToSurface1Pdu{1,
                            Codec1Type::ClearCodec,
                            PixelFormat::XRgb,
                            {left, top, static_cast<std::uint16_t>(left + w), static_cast<std::uint16_t>(top + h)},
                            stream}});
    }
  }
  run_frame_through_process(state, std::move(pdus), kRgbaBytes, std::size_t{kWidth} * kHeight);
  state.SetLabel(rlex ? "office, RLEX where it fits" : "office, residual");
}
BENCHMARK(BM_ClearCodecTilesProcess)->ArgName("rlex")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A frame of drawing commands alone, as an office desktop sends them between bitmaps: 16 solid
// fills of four 120 × 60 rectangles, a 1200 × 800 text area scrolled up by 18 rows, 32 tiles of
// 64 × 64 put in the cache and each drawn back at two places. The output is what the frame
// touches (scroll, fills, cached tiles).
void BM_GraphicsCommandsProcess(benchmark::State& state) {
  std::vector<GfxPdu> pdus;
  pdus.push_back(GfxPdu{StartFramePdu{{}, 1}});
  std::size_t pixels = 1200 * 800;
  for (std::uint16_t i = 0; i < 16; ++i) {
    SolidFillPdu fill{1, Color{static_cast<std::uint8_t>(i * 16), 0x80, 0x40, 0}, {}};
    for (std::uint16_t j = 0; j < 4; ++j) {
      const auto left = static_cast<std::uint16_t>(1300 + j * 150), top = static_cast<std::uint16_t>(i * 66);
      fill.rectangles.push_back(
          Rectangle{{left, top, static_cast<std::uint16_t>(left + 120), static_cast<std::uint16_t>(top + 60)}});
      pixels += 120 * 60;
    }
    pdus.push_back(GfxPdu{std::move(fill)});
  }
  pdus.push_back(GfxPdu{SurfaceToSurfacePdu{1, 1, Rectangle{{40, 118, 1240, 918}}, {Point{40, 100}}}});
  for (std::uint16_t slot = 0; slot < 32; ++slot) {
    const auto left = static_cast<std::uint16_t>(slot % 16 * 64),
               top = static_cast<std::uint16_t>(920 + slot / 16 * 64);
    pdus.push_back(GfxPdu{SurfaceToCachePdu{
        1, 0x1000u + slot, slot,
        Rectangle{{left, top, static_cast<std::uint16_t>(left + 64), static_cast<std::uint16_t>(top + 64)}}}});
  }
  for (std::uint16_t slot = 0; slot < 32; ++slot) {
    const auto x = static_cast<std::uint16_t>(1300 + slot % 8 * 64), y = static_cast<std::uint16_t>(slot / 8 * 64);
    pdus.push_back(GfxPdu{CacheToSurfacePdu{slot, 1, {Point{x, y}, Point{x, static_cast<std::uint16_t>(y + 512)}}}});
    pixels += 2 * 64 * 64;
  }
  run_frame_through_process(state, std::move(pdus), pixels * 4, pixels);
}
BENCHMARK(BM_GraphicsCommandsProcess)->Unit(benchmark::kMillisecond);

// The first picture of a session through `process`, after the capability confirmation and the
// graphics reset, in a process of its own each time, as the first session of a client is: memory
// the allocator kept from an earlier session would hide the cost of fresh pages.
// "prepared": the reset starts the decoder's set-up, and `think` ms pass before the picture arrives,
// as while the server encodes it; without it the decoder is made and its buffers cleared when the
// picture comes. The message with the reset, the surface and its mapping is timed apart
// ("surface_ms"); the iteration's time is the picture's.
struct FirstPicture {
  double surface_seconds = -1;
  double picture_seconds = -1;
};

FirstPicture first_picture(const Bytes& first, bool prepared, int think_ms) {
  const CapabilitySet avc420{CapabilitySetV8_1{0x12}};
  auto client =
      std::make_unique<GraphicsPipelineClient>(std::make_unique<Quiet>(), std::make_unique<DeferredOpenH264Decoder>());
  if (prepared) (void)client->process(1, message({GfxPdu{CapabilitiesConfirmPdu{RawCapabilitySet::from(avc420)}}}));
  FirstPicture taken;
  auto start = Clock::now();
  map_whole_surface(*client);
  taken.surface_seconds = since(start);
  std::this_thread::sleep_for(std::chrono::milliseconds(think_ms));
  std::vector<OutputUpdate> out;
  start = Clock::now();
  if (!client->process(1, first)) return taken;
  client->drain_output(out);
  benchmark::DoNotOptimize(out.data());
  taken.picture_seconds = since(start);
  return taken;
}

void BM_Avc420FirstPicture1080p(benchmark::State& state) {
  const bool prepared = state.range(0) != 0;
  const int think_ms = static_cast<int>(state.range(1));
  const Bytes first = frame_message(encoded_frames()[0], 0);
  double seconds = 0, surface_seconds = 0;
  for (auto _ : state) {
    int fds[2];
    if (pipe(fds) != 0) return state.SkipWithError("pipe failed");
    const pid_t child = fork();
    if (child == 0) {
      const FirstPicture taken = first_picture(first, prepared, think_ms);
      (void)!write(fds[1], &taken, sizeof taken);
      _exit(0);
    }
    close(fds[1]);
    FirstPicture taken;
    if (child < 0 || read(fds[0], &taken, sizeof taken) != sizeof taken) taken = {};
    close(fds[0]);
    if (child > 0) waitpid(child, nullptr, 0);
    if (taken.picture_seconds < 0) return state.SkipWithError("first picture failed");
    seconds += taken.picture_seconds;
    surface_seconds += taken.surface_seconds;
    state.SetIterationTime(taken.picture_seconds);
  }
  report(state, seconds, kRgbaBytes, std::size_t{kWidth} * kHeight);
  if (state.iterations() > 0) state.counters["surface_ms"] = surface_seconds * 1e3 / double(state.iterations());
}
BENCHMARK(BM_Avc420FirstPicture1080p)
    ->ArgNames({"prepared", "think"})
    ->Args({0, 0})
    ->Args({1, 20})
    ->Args({1, 50})
    ->Args({1, 100})
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
