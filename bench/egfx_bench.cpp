// The graphics pipeline's own work on one core: ZGFX decompression of whole message streams and the
// compositor's drawing and composing at 1920 × 1080.
//
// Each benchmark also times a memcpy of the bytes it produces, in the same run, and reports its
// speed as a fraction of that ("of memcpy"). "allocs/msg" counts heap allocations made by the
// decompressor per message once the output vector has grown (it should stay 0).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "allocation_counter.hpp"
#include "memcpy_reference.hpp"
#include "tessel/egfx/compositor.hpp"
#include "tessel/graphics/zgfx/test_compressor.hpp"
#include "tessel/graphics/zgfx/zgfx.hpp"

namespace {

using namespace tessel;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kWidth = 1920;
constexpr std::size_t kHeight = 1080;

// Reports the speed of `bytes` per iteration, measured over the loop between `start` and now, as
// a fraction of a memcpy of the same bytes.
void report_against_memcpy(benchmark::State& state, Clock::time_point start, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
  report_memcpy_fraction(state, bytes, std::chrono::duration<double>(Clock::now() - start).count());
}

// A 1920 × 1080 output with surface 1 of `width` × `height`.
std::unique_ptr<egfx::Compositor> with_surface(std::uint16_t width, std::uint16_t height) {
  auto c = std::make_unique<egfx::Compositor>();
  c->reset(kWidth, kHeight);
  c->create_surface(1, width, height);
  return c;
}

std::uint32_t rng_state = 0x9E3779B9;
std::uint32_t next_random() {
  rng_state ^= rng_state << 13;
  rng_state ^= rng_state >> 17;
  rng_state ^= rng_state << 5;
  return rng_state;
}

void put_rgba(Bytes& out, std::uint8_t r, std::uint8_t g, std::uint8_t b) { out.insert(out.end(), {r, g, b, 0xFF}); }

// An office desktop: a flat background, two windows with title bars, and lines of "text" made of a
// few glyph columns. `frame` scrolls the text by a line per frame.
Bytes office_desktop(int frame) {
  Bytes out;
  out.reserve(kWidth * kHeight * 4);
  for (std::size_t y = 0; y < kHeight; ++y) {
    for (std::size_t x = 0; x < kWidth; ++x) {
      const bool window = x >= 200 && x < 1400 && y >= 100 && y < 950;
      if (!window) {
        put_rgba(out, 0x20, 0x50, 0x80);
      } else if (y < 130) {
        put_rgba(out, 0xE0, 0xE0, 0xE8);
      } else {
        const std::size_t line = (y + static_cast<std::size_t>(frame) * 18) / 18, row = y % 18;
        const std::size_t glyph = (x / 9 + line * 7) % 23, column = x % 9;
        const bool ink = row > 3 && row < 15 && column < 7 && ((glyph * 31 + column * 7 + row * 3) % 5 < 2) &&
                         (x / 9 + line) % 11 != 0;
        if (ink)
          put_rgba(out, 0x10, 0x10, 0x10);
        else
          put_rgba(out, 0xFF, 0xFF, 0xFF);
      }
    }
  }
  return out;
}

// A photo: smooth gradients under strong sensor noise, so that few byte runs repeat and the stream
// is mostly literals.
Bytes photo_desktop(int frame) {
  Bytes out;
  out.reserve(kWidth * kHeight * 4);
  for (std::size_t y = 0; y < kHeight; ++y)
    for (std::size_t x = 0; x < kWidth; ++x)
      put_rgba(out, static_cast<std::uint8_t>((x / 8 + static_cast<std::size_t>(frame) + next_random() % 61)),
               static_cast<std::uint8_t>((y / 5 + next_random() % 67)),
               static_cast<std::uint8_t>((x + y) / 16 + next_random() % 71));
  return out;
}

// The desktop sent as a server does: one message per 64-row band, each a WireToSurface1 with the
// band's pixels, compressed into multipart messages of 65,535-byte segments.
struct Stream {
  std::vector<Bytes> messages;
  std::size_t output_bytes = 0;
};

Stream compress_frames(Bytes (*desktop)(int), int frames) {
  Stream stream;
  graphics::zgfx::testing::Compressor compressor;
  for (int frame = 0; frame < frames; ++frame) {
    const Bytes pixels = desktop(frame);
    for (std::size_t top = 0; top < kHeight; top += 64) {
      const std::size_t rows = std::min<std::size_t>(64, kHeight - top);
      egfx::WireToSurface1Pdu pdu{
          1, egfx::Codec1Type::Uncompressed, egfx::PixelFormat::XRgb,
          egfx::Rectangle{{0, static_cast<std::uint16_t>(top), kWidth, static_cast<std::uint16_t>(top + rows)}},
          Bytes(pixels.begin() + static_cast<std::ptrdiff_t>(top * kWidth * 4),
                pixels.begin() + static_cast<std::ptrdiff_t>((top + rows) * kWidth * 4))};
      const Bytes message = core::encode_vec(egfx::GfxPdu{std::move(pdu)}).value();
      stream.output_bytes += message.size();
      stream.messages.push_back(compressor.compress_multipart(message));
    }
  }
  return stream;
}

// The same messages as single uncompressed segments, as a server sends data that does not
// compress.
Stream raw_frames(Bytes (*desktop)(int)) {
  Stream stream;
  const Bytes pixels = desktop(0);
  for (std::size_t top = 0; top < kHeight; top += 64) {
    const std::size_t rows = std::min<std::size_t>(64, kHeight - top);
    egfx::WireToSurface1Pdu pdu{
        1, egfx::Codec1Type::Uncompressed, egfx::PixelFormat::XRgb,
        egfx::Rectangle{{0, static_cast<std::uint16_t>(top), kWidth, static_cast<std::uint16_t>(top + rows)}},
        Bytes(pixels.begin() + static_cast<std::ptrdiff_t>(top * kWidth * 4),
              pixels.begin() + static_cast<std::ptrdiff_t>((top + rows) * kWidth * 4))};
    Bytes message{0xE0, 0x04};
    const Bytes body = core::encode_vec(egfx::GfxPdu{std::move(pdu)}).value();
    message.insert(message.end(), body.begin(), body.end());
    stream.output_bytes += body.size();
    stream.messages.push_back(std::move(message));
  }
  return stream;
}

void run_zgfx(benchmark::State& state, const Stream& stream) {
  Bytes output;
  std::size_t allocations = 0, messages = 0, input = 0;
  for (const Bytes& m : stream.messages) input += m.size();
  std::optional<graphics::zgfx::Decompressor> decompressor;
  const auto start = Clock::now();
  Clock::duration setup{};
  bool first_pass = true;  // grows the output vector; allocations are counted after it
  for (auto _ : state) {
    // A fresh history per pass over the stream, as a new channel has; not timed.
    const auto setup_start = Clock::now();
    state.PauseTiming();
    decompressor.emplace();
    state.ResumeTiming();
    setup += Clock::now() - setup_start;
    for (const Bytes& message : stream.messages) {
      output.clear();
      const std::size_t before = g_allocations.load(std::memory_order_relaxed);
      auto produced = decompressor->decompress(message, output);
      if (!first_pass) {
        allocations += g_allocations.load(std::memory_order_relaxed) - before;
        ++messages;
      }
      if (!produced) state.SkipWithError("decompression failed");
      benchmark::DoNotOptimize(output.data());
    }
    first_pass = false;
  }
  state.counters["allocs/msg"] = messages == 0 ? 0.0 : static_cast<double>(allocations) / static_cast<double>(messages);
  state.counters["ratio"] = static_cast<double>(input) / static_cast<double>(stream.output_bytes);
  const auto adjusted = start + setup;
  report_against_memcpy(state, adjusted, stream.output_bytes);
}

void BM_ZgfxOfficeDesktop(benchmark::State& state) {
  static const Stream stream = compress_frames(office_desktop, 3);
  run_zgfx(state, stream);
}
BENCHMARK(BM_ZgfxOfficeDesktop)->Unit(benchmark::kMillisecond);

void BM_ZgfxPhotoDesktop(benchmark::State& state) {
  static const Stream stream = compress_frames(photo_desktop, 1);
  run_zgfx(state, stream);
}
BENCHMARK(BM_ZgfxPhotoDesktop)->Unit(benchmark::kMillisecond);

// Uncompressed segments: copied into the output and the history (`decompress`), or only into
// the history, the message read where it lies (`decompress_in_place`, as the pipeline client
// reads it). Each pass over the messages alternates with two memcpy passes over the same output
// bytes, and each figure is the best memcpy pass over the best decoding pass, both timed in the
// same run under the same load. "of memcpy" copies every message to its place in a buffer of the
// whole output, as the other benchmarks' reference copies their output; "of memcpy/msg" copies
// each message into one buffer of a message's size, which stays in the core's cache (as `output`
// does, but not the 2.5 MB history). "copies" counts the bytes written per output byte.
void BM_ZgfxUncompressedDesktop(benchmark::State& state) {
  static const Stream stream = raw_frames(office_desktop);
  const bool in_place = state.range(0) != 0;
  graphics::zgfx::Decompressor decompressor;
  Bytes output, reference, whole(stream.output_bytes);
  std::size_t allocations = 0;
  for (const Bytes& message : stream.messages) {
    (void)decompressor.decompress(message, output);
    reference.resize(std::max(reference.size(), message.size()));
  }
  double best_decode = 1e9, best_memcpy = 1e9, best_memcpy_message = 1e9;
  for (auto _ : state) {
    const std::size_t before = g_allocations.load(std::memory_order_relaxed);
    const auto decode_start = Clock::now();
    for (const Bytes& message : stream.messages) {
      if (in_place) {
        auto view = decompressor.decompress_in_place(message, output);
        if (!view) state.SkipWithError("decompression failed");
        benchmark::DoNotOptimize(view->data());
      } else {
        output.clear();
        if (!decompressor.decompress(message, output)) state.SkipWithError("decompression failed");
        benchmark::DoNotOptimize(output.data());
      }
    }
    const auto decode_end = Clock::now();
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
    // Not part of the benchmark's own time: the reference passes.
    state.PauseTiming();
    const auto copy_start = Clock::now();
    std::size_t at = 0;
    for (const Bytes& message : stream.messages) {
      std::memcpy(whole.data() + at, message.data() + 2, message.size() - 2);
      at += message.size() - 2;
    }
    benchmark::DoNotOptimize(whole.data());
    benchmark::ClobberMemory();
    const auto copy_end = Clock::now();
    for (const Bytes& message : stream.messages) {
      std::memcpy(reference.data(), message.data() + 2, message.size() - 2);
      benchmark::DoNotOptimize(reference.data());
      benchmark::ClobberMemory();
    }
    const auto message_copy_end = Clock::now();
    state.ResumeTiming();
    auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
    best_decode = std::min(best_decode, seconds(decode_end - decode_start));
    best_memcpy = std::min(best_memcpy, seconds(copy_end - copy_start));
    best_memcpy_message = std::min(best_memcpy_message, seconds(message_copy_end - copy_end));
  }
  state.counters["allocs/msg"] =
      static_cast<double>(allocations) /
      static_cast<double>(std::max<std::size_t>(1, state.iterations() * stream.messages.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(stream.output_bytes));
  if (state.iterations() > 0) {
    state.counters["of memcpy"] = best_memcpy / best_decode;
    state.counters["of memcpy/msg"] = best_memcpy_message / best_decode;
  }
  state.counters["copies"] = in_place ? 1 : 2;
}
BENCHMARK(BM_ZgfxUncompressedDesktop)->ArgName("in_place")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A 1080p surface mapped to the whole output (or scaled up from 1280 x 720), all of it dirty.
void BM_CompositorEndFrame(benchmark::State& state) {
  const bool scaled = state.range(0) != 0;
  const std::uint16_t width = scaled ? 1280 : kWidth, height = scaled ? 720 : kHeight;
  const auto surface = with_surface(width, height);
  egfx::Compositor& c = *surface;
  const egfx::Rectangle all{{0, 0, width, height}};
  c.solid_fill(1, egfx::Color{0x30, 0x60, 0x90, 0}, std::span(&all, 1));
  const egfx::OutputMapping mapping{0, 0, kWidth, kHeight};
  const auto start = Clock::now();
  for (auto _ : state) {
    c.map_surface(1, mapping);  // marks the whole surface dirty
    c.end_frame();
    auto updates = c.take_output();
    benchmark::DoNotOptimize(updates.data());
  }
  report_against_memcpy(state, start, kWidth * kHeight * 4);
}
BENCHMARK(BM_CompositorEndFrame)->ArgName("scaled_1_5x")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// 64 x 64 tiles covering the surface, as decoded bitmaps arrive.
void BM_CompositorApplyTiles(benchmark::State& state) {
  const auto surface = with_surface(kWidth, kHeight);
  egfx::Compositor& c = *surface;
  Bytes tile(64 * 64 * 4);
  for (auto& b : tile) b = static_cast<std::uint8_t>(next_random());
  const auto start = Clock::now();
  for (auto _ : state) {
    for (std::uint16_t y = 0; y < kHeight; y += 64)
      for (std::uint16_t x = 0; x < kWidth; x += 64)
        c.apply_bitmap(
            1, egfx::Rectangle{{x, y, static_cast<std::uint16_t>(x + 64), static_cast<std::uint16_t>(y + 64)}}, tile);
    c.end_frame();  // unmapped: only empties the dirty list
  }
  report_against_memcpy(state, start, kWidth * kHeight * 4);
}
BENCHMARK(BM_CompositorApplyTiles)->Unit(benchmark::kMillisecond);

// A 1920 x 1000 area scrolled up by 80 rows within one surface.
void BM_CompositorScroll(benchmark::State& state) {
  const auto surface = with_surface(kWidth, kHeight);
  egfx::Compositor& c = *surface;
  const egfx::Point to[] = {{0, 0}};
  const auto start = Clock::now();
  for (auto _ : state) {
    c.surface_to_surface(1, 1, egfx::Rectangle{{0, 80, kWidth, kHeight}}, to);
    c.end_frame();
  }
  report_against_memcpy(state, start, kWidth * 1000 * 4);
}
BENCHMARK(BM_CompositorScroll)->Unit(benchmark::kMillisecond);

}  // namespace
