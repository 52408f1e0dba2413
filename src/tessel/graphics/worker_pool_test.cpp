/*
 * Exercises the pool through its public calls: how indices and slots are handed out, runs in quick
 * succession, a pool without threads, and the affinity-based worker count. Tasks count their calls
 * per index in atomics because several threads may be inside the same task at once. Once run has
 * returned, the counters are final, since it waits for the workers' calls to end.
 */
#include "tessel/graphics/worker_pool.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <array>
#include <atomic>
#include <vector>

namespace tessel::graphics {
namespace {

TEST(WorkerPool, RunsEveryIndexOnceOnEveryRunAndSlotsStayInRange) {
  WorkerPool pool(3);
  // Counts 0 and 1 stay on the calling thread; from 2 upwards the workers are woken.
  for (std::size_t count : {0u, 1u, 2u, 37u, 500u}) {
    std::vector<std::atomic<int>> seen(count);
    std::atomic<bool> slot_ok{true};
    auto task = [&](std::size_t slot, std::size_t index) {
      // The calling thread uses slot workers() itself, so only a larger value is out of range.
      if (slot > pool.workers()) slot_ok = false;
      seen[index].fetch_add(1);
    };
    pool.run(count, task);
    for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(seen[i].load(), 1) << "count " << count << " index " << i;
    EXPECT_TRUE(slot_ok.load());
  }
}

// Short runs back to back: a worker that wakes only after its run has ended must neither take
// an index of the next run nor run one twice.
TEST(WorkerPool, BackToBackShortRunsEachRunEveryIndexOnce) {
  WorkerPool pool(3);
  std::array<std::atomic<int>, 5> seen{};
  for (int round = 0; round < 3000; ++round) {
    // Cycles through 2, 3, 4, 5: never below 2, which would bypass the workers.
    const std::size_t count = 2 + static_cast<std::size_t>(round) % 4;
    for (auto& s : seen) s.store(0);
    auto task = [&](std::size_t, std::size_t index) { seen[index].fetch_add(1); };
    pool.run(count, task);
    for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(seen[i].load(), 1) << "round " << round << " index " << i;
    for (std::size_t i = count; i < seen.size(); ++i) ASSERT_EQ(seen[i].load(), 0) << "round " << round;
  }
}

TEST(WorkerPool, NoWorkersRunsOnTheCallingThread) {
  WorkerPool pool(0);
  EXPECT_EQ(pool.workers(), 0u);
  std::size_t sum = 0;
  auto task = [&](std::size_t slot, std::size_t index) {
    EXPECT_EQ(slot, 0u);
    // A plain sum is enough with no other thread; 0 to 9 add up to 45.
    sum += index;
  };
  pool.run(10, task);
  EXPECT_EQ(sum, 45u);
}

// The worker count follows the affinity mask, not the machine's CPU count.
TEST(WorkerPool, PinnedToOneCpuUsesNoWorkers) {
  cpu_set_t before;
  ASSERT_EQ(sched_getaffinity(0, sizeof(before), &before), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &before)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  EXPECT_EQ(available_cpus(), 1u);
  EXPECT_EQ(default_worker_count(3), 0u);
  // The checks above are EXPECT, so this restore is reached even when they fail.
  ASSERT_EQ(sched_setaffinity(0, sizeof(before), &before), 0);
  EXPECT_EQ(default_worker_count(3), std::min<std::size_t>(available_cpus() - 1, 3));
}

}  // namespace
}  // namespace tessel::graphics
