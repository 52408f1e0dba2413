// Bitmap decoding into the desktop image and software pointer moves.
//
// The desktop is 1920 × 1080, laid out in 64 × 64 tiles as a server sends them: a photo, a text
// window and flat interface areas, from the graphics library's fixture streams (FreeRDP's
// encoders). Each iteration decodes every tile and draws it, reusing the work buffers as the
// fast-path processor does. "Mpx/s" counts desktop pixels; "allocs/iter" counts heap allocations
// made inside the timed loop (it should stay 0 on the steady path); "of memcpy" is the decoding
// rate as a fraction of a memcpy of the desktop image, timed in the same run.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "allocation_counter.hpp"
#include "graphics_fixtures.hpp"
#include "memcpy_reference.hpp"
#include "tessel/graphics/pixel_rows.hpp"
#include "tessel/graphics/rdp6/bitmap_stream/decoder.hpp"
#include "tessel/graphics/rle.hpp"
#include "tessel/session/image.hpp"

namespace {

using tessel::graphics::BitmapStreamDecoder;
using tessel::graphics::PixelFormat;
using tessel::pdu::InclusiveRectangle;
using tessel::session::DecodedImage;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t kWidth = 1920;
constexpr std::uint16_t kHeight = 1080;
constexpr std::size_t kTile = 64;
constexpr std::size_t kColumns = kWidth / kTile;              // 30
constexpr std::size_t kRows = (kHeight + kTile - 1) / kTile;  // 17, the last one 56 pixels high

enum Content { Ui, Text, Photo };
const char* const kContentNames[] = {"ui", "text", "photo"};

// A photo in the upper right, a text window on the left, interface elsewhere.
Content content_at(std::size_t column, std::size_t row) {
  if (column >= 16 && column < 28 && row >= 2 && row < 10) return Photo;
  if (column >= 2 && column < 14 && row >= 3 && row < 15) return Text;
  return Ui;
}

struct Placed {
  const Bytes* stream;
  InclusiveRectangle rect;
};

// Every tile of the desktop with its stream; the bottom row keeps the top 56 rows of its tiles.
std::vector<Placed> layout(const Bytes* streams) {
  std::vector<Placed> out;
  for (std::size_t row = 0; row < kRows; ++row) {
    for (std::size_t column = 0; column < kColumns; ++column) {
      const auto left = static_cast<std::uint16_t>(column * kTile);
      const auto top = static_cast<std::uint16_t>(row * kTile);
      const auto bottom = static_cast<std::uint16_t>(std::min<std::size_t>(top + kTile, kHeight) - 1);
      out.push_back(
          {&streams[content_at(column, row)], {{left, top, static_cast<std::uint16_t>(left + kTile - 1), bottom}}});
    }
  }
  return out;
}

// The bottom-up rows that land inside the rectangle: a cut tile drops its lowest rows, which
// come first in the buffer.
std::span<const std::uint8_t> visible_rows(const Bytes& pixels, const InclusiveRectangle& rect,
                                           std::size_t pixel_bytes) {
  const std::size_t skipped = kTile - rect.height();
  return std::span<const std::uint8_t>(pixels).subspan(skipped * kTile * pixel_bytes);
}

void report(benchmark::State& state, std::size_t allocations, double seconds) {
  report_memcpy_fraction(state, std::size_t{kWidth} * kHeight * 4, seconds);
  state.counters["Mpx/s"] =
      benchmark::Counter(double(kWidth) * kHeight / 1e6, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["allocs/iter"] = benchmark::Counter(double(allocations), benchmark::Counter::kAvgIterations);
}

void BM_InterleavedRleDesktop(benchmark::State& state) {
  const auto bpp = static_cast<std::size_t>(state.range(0));
  Bytes streams[3];
  for (int c : {Ui, Text, Photo})
    streams[c] = read_fixture(std::string(kContentNames[c]) + "_rle" + std::to_string(bpp) + ".bin");
  const auto tiles = layout(streams);
  auto image = DecodedImage::create(PixelFormat::RgbA32, kWidth, kHeight).value();
  const std::size_t pixel_bytes = bpp == 24 ? 3 : 2;
  Bytes work;
  work.reserve(kTile * kTile * 3);

  auto desktop = [&] {
    for (const Placed& t : tiles) {
      work.clear();
      if (!tessel::graphics::rle::decompress(*t.stream, work, kTile, kTile, bpp)) state.SkipWithError("decode failed");
      const auto rows = visible_rows(work, t.rect, pixel_bytes);
      const bool ok = bpp == 24   ? image.apply_bgr24_bitmap(rows, t.rect, kTile).has_value()
                      : bpp == 16 ? image.apply_rgb16_bitmap(rows, t.rect, kTile).has_value()
                                  : image.apply_rgb15_bitmap(rows, t.rect, kTile).has_value();
      if (!ok) state.SkipWithError("draw failed");
    }
  };
  desktop();  // buffers reach their steady size

  std::size_t allocations = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const std::size_t before = g_allocations.load(std::memory_order_relaxed);
    desktop();
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
    benchmark::DoNotOptimize(image.data().data());
  }
  report(state, allocations, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}
BENCHMARK(BM_InterleavedRleDesktop)->ArgName("bpp")->Arg(15)->Arg(16)->Arg(24)->Unit(benchmark::kMillisecond);

// A raw planar stream (no alpha, no RLE) of the pixels FreeRDP decoded from a tile: the same
// content as the RLE streams, in the form a server sends when RLE does not pay.
Bytes raw_planar(const Bytes& rgb_top_down) {
  Bytes stream = {0x20};
  for (int plane = 0; plane < 3; ++plane)
    for (std::size_t row = kTile; row-- > 0;)
      for (std::size_t x = 0; x < kTile; ++x) stream.push_back(rgb_top_down[(row * kTile + x) * 3 + plane]);
  stream.push_back(0);
  return stream;
}

void BM_PlanarDesktop(benchmark::State& state) {
  const bool rle = state.range(0) != 0;
  Bytes streams[3];
  for (int c : {Ui, Text, Photo}) {
    const std::string name = kContentNames[c];
    streams[c] = rle ? read_fixture(name + "_planar_rle_noalpha.bin") : raw_planar(read_fixture(name + "_planar.ref"));
  }
  const auto tiles = layout(streams);
  auto image = DecodedImage::create(PixelFormat::RgbA32, kWidth, kHeight).value();
  BitmapStreamDecoder decoder;

  // As the fast path does it: the planes written into the image in one pass. A cut tile keeps its
  // top rows, which come last in the planes.
  auto desktop = [&] {
    for (const Placed& t : tiles) {
      auto picture = decoder.decode_planes(*t.stream, kTile, kTile);
      if (!picture) {
        state.SkipWithError("decode failed");
        return;
      }
      const std::size_t skipped = kTile - t.rect.height();
      picture->height -= skipped;
      for (auto& plane : picture->planes) plane += skipped * kTile;
      if (!image.apply_planar(*picture, t.rect, true)) state.SkipWithError("draw failed");
    }
  };
  desktop();  // the decoder's scratch buffer reaches its steady size

  std::size_t allocations = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const std::size_t before = g_allocations.load(std::memory_order_relaxed);
    desktop();
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
    benchmark::DoNotOptimize(image.data().data());
  }
  report(state, allocations, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}
BENCHMARK(BM_PlanarDesktop)->ArgName("rle")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// A 32 × 32 pointer with soft edges moved across a drawn desktop, one position per move.
void BM_PointerMove(benchmark::State& state) {
  Bytes streams[3];
  for (int c : {Ui, Text, Photo}) streams[c] = read_fixture(std::string(kContentNames[c]) + "_rle24.bin");
  auto image = DecodedImage::create(PixelFormat::RgbA32, kWidth, kHeight).value();
  Bytes work;
  for (const Placed& t : layout(streams)) {
    work.clear();
    (void)tessel::graphics::rle::decompress(*t.stream, work, kTile, kTile, 24);
    (void)image.apply_bgr24_bitmap(visible_rows(work, t.rect, 3), t.rect, kTile);
  }

  auto pointer = std::make_shared<tessel::graphics::DecodedPointer>();
  pointer->width = 32;
  pointer->height = 32;
  pointer->hotspot_x = 1;
  pointer->hotspot_y = 1;
  for (std::size_t y = 0; y < 32; ++y)
    for (std::size_t x = 0; x < 32; ++x) {
      const auto a = static_cast<std::uint8_t>(x + y < 20 ? 255 : x + y < 30 ? 128 : 0);
      pointer->bitmap_data.insert(pointer->bitmap_data.end(), {a, a, a, a});
    }
  (void)image.update_pointer(pointer);
  (void)image.move_pointer(kWidth / 2, kHeight / 2);  // the saved-pixels buffer reaches its full size

  std::size_t allocations = 0;
  std::uint32_t step = 0;
  for (auto _ : state) {
    const std::size_t before = g_allocations.load(std::memory_order_relaxed);
    ++step;
    const auto x = static_cast<std::uint16_t>((step * 7) % kWidth);
    const auto y = static_cast<std::uint16_t>((step * 3) % kHeight);
    benchmark::DoNotOptimize(image.move_pointer(x, y).has_value());
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.counters["allocs/iter"] = benchmark::Counter(double(allocations), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_PointerMove);

}  // namespace
