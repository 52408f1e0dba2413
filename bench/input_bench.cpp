// The input state applied to a realistic stream of host operations: mostly pointer moves, with
// clicks, typing (some of it key repeats) and wheel turns. Reports operations per second, heap
// allocations per operation (counted by replacing the global allocator), and the bytes of events
// produced per second as a fraction of a memcpy of the same output.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "tessel/input/input.hpp"

namespace {

std::uint64_t allocations = 0;

}  // namespace

void* operator new(std::size_t size) {
  ++allocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace tessel::input;

std::vector<Operation> realistic_stream() {
  std::vector<Operation> ops;
  std::uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  std::uint16_t x = 400;
  std::uint16_t y = 300;
  while (ops.size() < 4096) {
    const std::uint32_t pick = next() % 100;
    if (pick < 70) {
      x = static_cast<std::uint16_t>((x + next() % 9 + 1916) % 1920);
      y = static_cast<std::uint16_t>((y + next() % 7 + 1077) % 1080);
      ops.push_back(PointerMoved{x, y});
    } else if (pick < 78) {
      const auto button = next() % 4 == 0 ? MouseButton::Right : MouseButton::Left;
      ops.push_back(ButtonPressed{button});
      ops.push_back(ButtonReleased{button});
    } else if (pick < 93) {
      const Scancode key = Scancode::plain(static_cast<std::uint8_t>(0x10 + next() % 0x2C));
      ops.push_back(KeyPressed{key});
      if (next() % 5 == 0) ops.push_back(KeyPressed{key});  // auto-repeat: release then press
      ops.push_back(KeyReleased{key});
    } else {
      ops.push_back(WheelRotated{true, static_cast<std::int16_t>(next() % 2 ? 120 : -120)});
    }
  }
  return ops;
}

void BM_apply_stream(benchmark::State& state) {
  const std::vector<Operation> ops = realistic_stream();
  Database db;
  EventBatch batch;
  std::uint64_t events = 0;
  std::uint64_t passes = 0;

  const std::uint64_t allocations_before = allocations;
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (const Operation& op : ops) {
      batch.clear();
      db.apply(op, batch);
      events += batch.size();
      benchmark::DoNotOptimize(batch);
    }
    ++passes;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const std::uint64_t allocated = allocations - allocations_before;

  // The same output bytes, copied as often.
  const std::size_t bytes_per_pass = events / passes * sizeof(FastPathInputEvent);
  std::vector<unsigned char> from(bytes_per_pass, 0x5A), to(bytes_per_pass);
  const auto copy_started = std::chrono::steady_clock::now();
  for (std::uint64_t i = 0; i < passes; ++i) {
    std::memcpy(to.data(), from.data(), bytes_per_pass);
    benchmark::ClobberMemory();
  }
  const double copy_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - copy_started).count();

  const double operations = static_cast<double>(passes * ops.size());
  state.SetItemsProcessed(static_cast<std::int64_t>(operations));
  state.counters["ops_per_s"] = operations / seconds;
  state.counters["allocs_per_op"] = static_cast<double>(allocated) / operations;
  state.counters["events_per_op"] = static_cast<double>(events) / operations;
  state.counters["vs_memcpy"] = copy_seconds / seconds;
}
BENCHMARK(BM_apply_stream);

}  // namespace
