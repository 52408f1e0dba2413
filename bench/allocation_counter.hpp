// Counting replacements of the global allocation functions, for the benchmarks that report
// "allocs/frame" and the tests that check what a component allocates or keeps allocated. Include
// it in exactly one file of a program.
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

inline std::atomic<std::size_t> g_allocations{0};
// The allocations of the calling thread alone, for a benchmark that runs one component on a
// thread of its own.
inline thread_local std::size_t t_thread_allocations = 0;
// Bytes allocated and not yet freed, in the allocator's usable sizes.
inline std::atomic<std::size_t> g_live_bytes{0};
// The most `g_live_bytes` reached; a benchmark lowers it to the current figure before a run.
inline std::atomic<std::size_t> g_peak_live_bytes{0};

// g++ cannot tell that the delete below pairs with this new, hence the silenced warning.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  ++t_thread_allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) {
    const std::size_t live =
        g_live_bytes.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p);
    for (std::size_t peak = g_peak_live_bytes.load(std::memory_order_relaxed);
         live > peak && !g_peak_live_bytes.compare_exchange_weak(peak, live, std::memory_order_relaxed);) {
    }
    return p;
  }
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  if (p != nullptr) g_live_bytes.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
