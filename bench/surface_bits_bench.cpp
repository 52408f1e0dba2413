// A session's handling of RemoteFX surface bits: 64 tiles of the 1920×1080 desktop frame (made by
// an independent encoder), framed as a server sends them (frame markers around one stream surface
// bits command, fragmented over fast-path PDUs of 16 KiB) and handed frame after frame to
// `ActiveStage::process`. Reports "allocs/frame" (heap allocations per frame after a warm-up
// frame), "Mpx/s" and "of memcpy", with outputs returned by value and with one reused vector.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "allocation_counter.hpp"
#include "memcpy_reference.hpp"
#include "tessel/session/active_stage.hpp"

namespace {

using namespace tessel;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kFragment = 16 * 1024;
constexpr std::uint16_t kTilesAcross = 8;  // 8 × 8 tiles from the top left corner

std::uint16_t u16_at(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8)); }
std::uint32_t u32_at(const Bytes& b, std::size_t at) {
  return u16_at(b, at) | (static_cast<std::uint32_t>(u16_at(b, at + 2)) << 16);
}
void put_u16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_u32(Bytes& out, std::uint32_t v) {
  put_u16(out, static_cast<std::uint16_t>(v));
  put_u16(out, static_cast<std::uint16_t>(v >> 16));
}
void append(Bytes& out, const Bytes& from, std::size_t at, std::size_t length) {
  out.insert(out.end(), from.begin() + static_cast<std::ptrdiff_t>(at),
             from.begin() + static_cast<std::ptrdiff_t>(at + length));
}
// A codec channel block of `type` around `body`.
Bytes channel_block(std::uint16_t type, const Bytes& body) {
  Bytes out;
  put_u16(out, type);
  put_u32(out, static_cast<std::uint32_t>(8 + body.size()));
  out.push_back(1);  // codec
  out.push_back(0);  // channel
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The desktop frame's messages with its region and tile set cut down to the chosen tiles.
Bytes rfx_messages(std::size_t& tiles) {
  std::ifstream in(std::string(ORVEX_SOURCE_DIR) + "/bench/data/rfx_desktop_1920x1080.rfx", std::ios::binary);
  const Bytes file(std::istreambuf_iterator<char>(in), {});
  Bytes out;
  tiles = 0;
  for (std::size_t at = 0; at + 6 <= file.size();) {
    const std::uint16_t type = u16_at(file, at);
    const std::uint32_t length = u32_at(file, at + 2);
    if (length < 6 || at + length > file.size()) break;
    if (type == 0xCCC6) {  // region: one rectangle over the chosen tiles
      Bytes body{0x01};
      put_u16(body, 1);
      for (std::uint16_t v : {0, 0, kTilesAcross * 64, kTilesAcross * 64}) put_u16(body, v);
      put_u16(body, 0xCAC1);
      put_u16(body, 1);
      const Bytes block = channel_block(type, body);
      out.insert(out.end(), block.begin(), block.end());
    } else if (type == 0xCCC7) {  // tile set: its fixed part and quantisers, then the chosen tiles
      const std::size_t fixed = at + 8;
      const std::size_t quants = std::size_t{file[fixed + 6]} * 5;
      Bytes chosen;
      for (std::size_t t = fixed + 14 + quants; t + 19 <= at + length;) {
        const std::uint32_t tile_length = u32_at(file, t + 2);
        if (u16_at(file, t + 9) < kTilesAcross && u16_at(file, t + 11) < kTilesAcross) {
          append(chosen, file, t, tile_length);
          ++tiles;
        }
        t += tile_length;
      }
      Bytes body;
      append(body, file, fixed, 8);
      put_u16(body, static_cast<std::uint16_t>(tiles));
      put_u32(body, static_cast<std::uint32_t>(chosen.size()));
      append(body, file, fixed + 14, quants);
      body.insert(body.end(), chosen.begin(), chosen.end());
      const Bytes block = channel_block(type, body);
      out.insert(out.end(), block.begin(), block.end());
    } else {
      append(out, file, at, length);
    }
    at += length;
  }
  return out;
}

Bytes frame_marker(std::uint16_t action, std::uint32_t id) {
  Bytes out;
  put_u16(out, 0x0004);
  put_u16(out, action);
  put_u32(out, id);
  return out;
}

// The fast-path PDUs of one frame.
std::vector<Bytes> frame_pdus(std::size_t& tiles) {
  const Bytes messages = rfx_messages(tiles);
  Bytes commands = frame_marker(0, 7);
  put_u16(commands, 0x0006);  // stream surface bits over the whole desktop
  for (std::uint16_t v : {0, 0, 1920, 1080}) put_u16(commands, v);
  commands.insert(commands.end(), {32, 0, 0, 3});  // bpp, flags, reserved, RemoteFX
  put_u16(commands, 1920);
  put_u16(commands, 1080);
  put_u32(commands, static_cast<std::uint32_t>(messages.size()));
  commands.insert(commands.end(), messages.begin(), messages.end());
  const Bytes end = frame_marker(1, 7);
  commands.insert(commands.end(), end.begin(), end.end());

  std::vector<Bytes> pdus;
  for (std::size_t at = 0; at < commands.size(); at += kFragment) {
    const std::size_t size = std::min(kFragment, commands.size() - at);
    const bool first = at == 0, last = at + size == commands.size();
    const std::uint8_t fragmentation = first && last ? 0 : last ? 1 : first ? 2 : 3;
    const std::size_t length = 3 + 3 + size;
    Bytes pdu{0x00, static_cast<std::uint8_t>(0x80 | (length >> 8)), static_cast<std::uint8_t>(length),
              static_cast<std::uint8_t>(0x04 | (fragmentation << 4))};
    put_u16(pdu, static_cast<std::uint16_t>(size));
    append(pdu, commands, at, size);
    pdus.push_back(std::move(pdu));
  }
  return pdus;
}

void BM_SurfaceBitsFrame(benchmark::State& state) {
  const bool reused = state.range(0) != 0;
  state.SetLabel(reused ? "reused outputs" : "outputs by value");
  std::size_t tiles = 0;
  const std::vector<Bytes> pdus = frame_pdus(tiles);
  auto image = std::move(session::DecodedImage::create(graphics::PixelFormat::BgrA32, 1920, 1080)).value();
  session::ActiveStage stage =
      session::ActiveStageBuilder{{}, 1007, 1003, std::nullopt, 0x10000, std::nullopt, true, false}.build();
  std::vector<session::ActiveStageOutput> outputs;
  auto frame = [&] {
    for (const Bytes& pdu : pdus) {
      if (reused) {
        if (!stage.process(image, session::Action::FastPath, pdu, outputs)) state.SkipWithError("process failed");
      } else {
        auto processed = stage.process(image, session::Action::FastPath, pdu);
        if (!processed) state.SkipWithError("process failed");
        benchmark::DoNotOptimize(processed);
      }
    }
  };
  frame();  // warm-up: buffers and workers
  const std::size_t allocations_before = g_allocations.load();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) frame();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["allocs/frame"] = static_cast<double>(g_allocations.load() - allocations_before) / iterations;
  state.counters["tiles"] = static_cast<double>(tiles);
  state.counters["pdus"] = static_cast<double>(pdus.size());
  state.counters["Mpx/s"] =
      benchmark::Counter(static_cast<double>(tiles) * 4096 * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
  report_memcpy_fraction(state, tiles * 4096 * 4, seconds);
}
BENCHMARK(BM_SurfaceBitsFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
