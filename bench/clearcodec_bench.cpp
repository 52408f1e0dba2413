// ClearCodec and NSCodec decoding on one core.
//
// ClearCodec: a 1920 × 1080 desktop sent as 64 × 64 tiles (the bottom row 56 high), each tile one
// bitmap through one decoder whose output buffer is reused, as a graphics channel does. Tiles are
// coded by the test encoder either as residual runs alone or, where a tile has at most 127
// colours, as one RLEX rectangle (the others stay residual). NSCodec: the whole desktop as one
// stream at colour loss level 3 with chroma subsampling.
//
// Two desktops, from the graphics library's 64 × 64 fixture pictures (FreeRDP's decodings): an
// office-like one (a text window over flat interface areas) and a photo-like one (photo tiles
// everywhere). "Mpx/s" counts desktop pixels. "memcpy Mpx/s" is a memcpy of the same output bytes,
// in the same pieces, timed in the same run; "of memcpy" is the decoder's rate as a fraction of it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "graphics_fixtures.hpp"
#include "tessel/graphics/clearcodec/clearcodec.hpp"
#include "tessel/graphics/clearcodec/nscodec.hpp"
#include "tessel/graphics/clearcodec/test_encoder.hpp"
#include "tessel/graphics/simd.hpp"
#include "tessel/graphics/ycocg.hpp"

namespace {

namespace clearcodec = tessel::graphics::clearcodec;
namespace encoder = tessel::graphics::clearcodec::test_encoder;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kWidth = 1920;
constexpr std::size_t kHeight = 1080;
constexpr std::size_t kTile = 64;
constexpr std::size_t kStride = kWidth * 4;

enum Desktop { Office, Photo };

// The desktop's pixels, blue, green, red, alpha, from 64 × 64 red, green, blue pictures.
Bytes desktop(Desktop kind) {
  const Bytes ui = read_fixture("ui_planar.ref");
  const Bytes text = read_fixture("text_planar.ref");
  const Bytes photo = read_fixture("photo_planar.ref");
  Bytes out(kWidth * kHeight * 4);
  for (std::size_t y = 0; y < kHeight; ++y) {
    for (std::size_t x = 0; x < kWidth; ++x) {
      const std::size_t column = x / kTile;
      const std::size_t row = y / kTile;
      const bool text_window = column >= 2 && column < 14 && row >= 3 && row < 15;
      const Bytes& picture = kind == Photo ? photo : text_window ? text : ui;
      const std::uint8_t* rgb = &picture[((y % kTile) * kTile + x % kTile) * 3];
      std::uint8_t* px = &out[(y * kWidth + x) * 4];
      px[0] = rgb[2];
      px[1] = rgb[1];
      px[2] = rgb[0];
      px[3] = 0xFF;
    }
  }
  return out;
}

struct Tile {
  std::uint16_t x, y, width, height;
  Bytes stream;
};

// Every tile of the desktop as a ClearCodec bitmap.
std::vector<Tile> tiles(const Bytes& pixels, bool rlex, std::size_t& rlex_tiles) {
  std::vector<Tile> out;
  Bytes tile;
  rlex_tiles = 0;
  for (std::size_t y = 0; y < kHeight; y += kTile) {
    for (std::size_t x = 0; x < kWidth; x += kTile) {
      const auto w = static_cast<std::uint16_t>(std::min(kTile, kWidth - x));
      const auto h = static_cast<std::uint16_t>(std::min(kTile, kHeight - y));
      tile.clear();
      for (std::size_t j = 0; j < h; ++j) {
        const auto row = pixels.begin() + static_cast<std::ptrdiff_t>((y + j) * kStride + x * 4);
        tile.insert(tile.end(), row, row + w * 4);
      }
      Bytes stream;
      const auto rlex_data = rlex ? encoder::rlex_data(tile.data(), std::size_t{w} * 4, w, h) : std::nullopt;
      if (rlex_data) {
        stream = encoder::bitmap_stream(0, {}, {}, {}, encoder::subcodec_entry(0, 0, w, h, 2, *rlex_data));
        ++rlex_tiles;
      } else {
        stream = encoder::bitmap_stream(0, {}, encoder::residual_layer(tile.data(), std::size_t{w} * h), {}, {});
      }
      out.push_back({static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y), w, h, std::move(stream)});
    }
  }
  return out;
}

// CPU time of this thread: the machine may be shared, and Google Benchmark's rates use CPU time too.
double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

void report(benchmark::State& state, double decode_seconds, double memcpy_rate) {
  const double pixels = double(kWidth) * kHeight;
  const double rate = pixels * double(state.iterations()) / decode_seconds / 1e6;
  state.counters["Mpx/s"] = benchmark::Counter(pixels / 1e6, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["memcpy Mpx/s"] = memcpy_rate;
  state.counters["of memcpy"] = rate / memcpy_rate;
}

// Mpx/s of copying a decoder's outputs, of the given sizes, one after another into a desktop-sized
// buffer.
double memcpy_rate(const std::vector<std::size_t>& pieces) {
  const std::size_t largest = *std::max_element(pieces.begin(), pieces.end());
  Bytes from(largest, 0x5A);
  Bytes to(kWidth * kHeight * 4);
  const int frames = 20;
  const double start = thread_seconds();
  for (int f = 0; f < frames; ++f) {
    std::size_t at = 0;
    for (std::size_t piece : pieces) {
      std::memcpy(to.data() + at, from.data(), piece);
      at += piece;
    }
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  return double(kWidth) * kHeight * frames / (thread_seconds() - start) / 1e6;
}

void BM_ClearCodecTiles(benchmark::State& state) {
  const auto kind = static_cast<Desktop>(state.range(0));
  const bool rlex = state.range(1) != 0;
  std::size_t rlex_tiles = 0;
  const std::vector<Tile> coded = tiles(desktop(kind), rlex, rlex_tiles);
  clearcodec::ClearCodecDecoder decoder;
  Bytes out;
  out.reserve(kTile * kTile * 4);
  std::vector<std::size_t> sizes;
  for (const Tile& t : coded) sizes.push_back(std::size_t{t.width} * t.height * 4);
  const double memcpy_mpx = memcpy_rate(sizes);

  double spent = 0;
  for (auto _ : state) {
    const double start = thread_seconds();
    for (const Tile& t : coded) {
      if (!decoder.decode_into(t.stream, t.width, t.height, out)) state.SkipWithError("decode failed");
      benchmark::DoNotOptimize(out.data());
    }
    spent += thread_seconds() - start;
  }
  report(state, spent, memcpy_mpx);
  state.counters["RLEX tiles"] = double(rlex_tiles);
  state.SetLabel(std::string(kind == Office ? "office" : "photo") + (rlex ? ", RLEX where it fits" : ", residual"));
}
BENCHMARK(BM_ClearCodecTiles)
    ->ArgNames({"photo", "rlex"})
    ->Args({Office, 0})
    ->Args({Photo, 0})
    ->Args({Office, 1})
    ->Unit(benchmark::kMillisecond);

// --- A test-only NSCodec encoder -------------------------------------------------------------

// Plane run-length coding: runs of 2 or more as value, value, factor (or 0xFF and a u32), lone
// values as themselves, the last four bytes raw; the raw plane when that is not shorter.
Bytes rle_plane(const Bytes& plane) {
  Bytes out;
  const std::size_t body = plane.size() - 4;
  for (std::size_t i = 0; i < body;) {
    std::size_t n = 1;
    while (i + n < body && plane[i + n] == plane[i]) ++n;
    out.push_back(plane[i]);
    if (n >= 2) {
      out.push_back(plane[i]);
      if (n - 2 < 0xFF) {
        out.push_back(static_cast<std::uint8_t>(n - 2));
      } else {
        out.push_back(0xFF);
        encoder::put_u32(out, static_cast<std::uint32_t>(n));
      }
    }
    i += n;
  }
  out.insert(out.end(), plane.end() - 4, plane.end());
  return out.size() < plane.size() ? out : plane;
}

// The desktop as one NSCodec stream with subsampling at colour loss level `level`, no alpha.
Bytes nscodec_stream(const Bytes& bgra, unsigned level) {
  const std::size_t luma_stride = (kWidth + 7) / 8 * 8;
  const std::size_t chroma_width = luma_stride / 2;
  const std::size_t chroma_height = (kHeight + 1) / 2;
  Bytes luma(luma_stride * kHeight);
  std::vector<int> co(luma_stride * kHeight);
  std::vector<int> cg(luma_stride * kHeight);
  for (std::size_t y = 0; y < kHeight; ++y) {
    for (std::size_t x = 0; x < luma_stride; ++x) {
      const std::uint8_t* px = &bgra[(y * kWidth + std::min(x, kWidth - 1)) * 4];
      const int b = px[0], g = px[1], r = px[2];
      luma[y * luma_stride + x] = static_cast<std::uint8_t>((r + 2 * g + b) / 4);
      co[y * luma_stride + x] = (r - b) / 2;
      cg[y * luma_stride + x] = (2 * g - r - b) / 4;
    }
  }
  Bytes orange(chroma_width * chroma_height);
  Bytes green(chroma_width * chroma_height);
  for (std::size_t y = 0; y < chroma_height; ++y) {
    for (std::size_t x = 0; x < chroma_width; ++x) {
      const std::size_t y1 = std::min(2 * y + 1, kHeight - 1);
      auto average = [&](const std::vector<int>& p) {
        return (p[2 * y * luma_stride + 2 * x] + p[2 * y * luma_stride + 2 * x + 1] + p[y1 * luma_stride + 2 * x] +
                p[y1 * luma_stride + 2 * x + 1]) /
               4;
      };
      orange[y * chroma_width + x] = static_cast<std::uint8_t>(average(co) >> (level - 1));
      green[y * chroma_width + x] = static_cast<std::uint8_t>(average(cg) >> (level - 1));
    }
  }
  Bytes planes[3] = {rle_plane(luma), rle_plane(orange), rle_plane(green)};
  Bytes out;
  for (const Bytes& p : planes) encoder::put_u32(out, static_cast<std::uint32_t>(p.size()));
  encoder::put_u32(out, 0);
  out.insert(out.end(), {static_cast<std::uint8_t>(level), 1, 0, 0});
  for (const Bytes& p : planes) out.insert(out.end(), p.begin(), p.end());
  return out;
}

void BM_NsCodecFrame(benchmark::State& state) {
  const auto kind = static_cast<Desktop>(state.range(0));
  const Bytes stream = nscodec_stream(desktop(kind), 3);
  clearcodec::nscodec::Scratch scratch;
  Bytes out(kWidth * kHeight * 4);
  const double memcpy_mpx = memcpy_rate({kWidth * kHeight * 4});
  if (!clearcodec::nscodec::decode_into(stream, kWidth, kHeight, scratch, out, kStride)) {
    state.SkipWithError("decode failed");
    return;
  }

  double spent = 0;
  for (auto _ : state) {
    const double start = thread_seconds();
    if (!clearcodec::nscodec::decode_into(stream, kWidth, kHeight, scratch, out, kStride)) {
      state.SkipWithError("decode failed");
    }
    benchmark::DoNotOptimize(out.data());
    spent += thread_seconds() - start;
  }
  report(state, spent, memcpy_mpx);
  state.counters["stream MB"] = double(stream.size()) / 1e6;
  state.SetLabel(kind == Office ? "office" : "photo");
}
BENCHMARK(BM_NsCodecFrame)->ArgName("photo")->Arg(Office)->Arg(Photo)->Unit(benchmark::kMillisecond);

// The colour conversion alone over a subsampled 1080p frame of random planes, at each level.
void BM_YCoCgConversion(benchmark::State& state) {
  const auto level = static_cast<tessel::graphics::SimdLevel>(state.range(0));
  const std::size_t luma_stride = (kWidth + 7) / 8 * 8;
  Bytes planes[3] = {Bytes(luma_stride * kHeight), Bytes(luma_stride / 2 * (kHeight + 1) / 2),
                     Bytes(luma_stride / 2 * (kHeight + 1) / 2)};
  std::uint32_t seed = 1;
  for (Bytes& plane : planes)
    for (std::uint8_t& b : plane) b = static_cast<std::uint8_t>((seed = seed * 1664525u + 1013904223u) >> 24);
  tessel::graphics::YCoCgPlanes p;
  p.luma = planes[0].data();
  p.luma_stride = luma_stride;
  p.orange = planes[1].data();
  p.green = planes[2].data();
  p.chroma_stride = luma_stride / 2;
  p.subsampled = true;
  p.color_loss_level = 3;
  Bytes out(kWidth * kHeight * 4);
  const double memcpy_mpx = memcpy_rate({kWidth * kHeight * 4});
  double spent = 0;
  for (auto _ : state) {
    const double start = thread_seconds();
    tessel::graphics::ycocg_to_pixels(p, kWidth, kHeight, out.data(), kStride, tessel::graphics::PixelFormat::BgrA32,
                                      level);
    benchmark::DoNotOptimize(out.data());
    spent += thread_seconds() - start;
  }
  report(state, spent, memcpy_mpx);
  state.SetLabel(tessel::graphics::simd_level_name(tessel::graphics::supported_simd_level(level)));
}
BENCHMARK(BM_YCoCgConversion)
    ->ArgName("simd")
    ->Arg(static_cast<int>(tessel::graphics::SimdLevel::Scalar))
    ->Arg(static_cast<int>(tessel::graphics::SimdLevel::Sse2))
    ->Unit(benchmark::kMillisecond);

}  // namespace
