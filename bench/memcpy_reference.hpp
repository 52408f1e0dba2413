// The yardstick the decoder benchmarks report against: how long a plain memcpy of their output
// takes on this machine, timed in the same run, so that a figure from a loaded machine can still
// be read as a fraction of what the memory system gives.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

// Seconds a memcpy of `bytes` takes (best of several rounds, warm buffers).
inline double memcpy_seconds(std::size_t bytes) {
  std::vector<std::uint8_t> from(bytes, 0x5A), to(bytes, 0);
  double best = 1e9;
  for (int round = 0; round < 20; ++round) {
    const auto start = std::chrono::steady_clock::now();
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

// Sets "of memcpy": the decoder's rate as a fraction of a memcpy of the `bytes` it wrote in one
// iteration, given the seconds all iterations took.
inline void report_memcpy_fraction(benchmark::State& state, std::size_t bytes, double seconds) {
  if (state.iterations() == 0 || seconds <= 0) return;
  state.counters["of memcpy"] = memcpy_seconds(bytes) / (seconds / static_cast<double>(state.iterations()));
}
