#include "tessel/graphics/worker_pool.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <vector>

namespace tessel::graphics {
namespace {

TEST(WorkerPool, RunsEveryIndexOnceOnEveryRunAndSlotsStayInRange) {
  WorkerPool pool(3);
  for (std::size_t count : {0u, 1u, 2u, 37u, 500u}) {
    std::vector<std::atomic<int>> seen(count);
    std::atomic<bool> slot_ok{true};
    auto task = [&](std::size_t slot, std::size_t index) {
      if (slot > pool.workers()) slot_ok = false;
      seen[index].fetch_add(1);
    };
    pool.run(count, task);
    for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(seen[i].load(), 1) << "count " << count << " index " << i;
    EXPECT_TRUE(slot_ok.load());
  }
}

TEST(WorkerPool, NoWorkersRunsOnTheCallingThread) {
  WorkerPool pool(0);
  EXPECT_EQ(pool.workers(), 0u);
  std::size_t sum = 0;
  auto task = [&](std::size_t slot, std::size_t index) {
    EXPECT_EQ(slot, 0u);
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
  ASSERT_EQ(sched_setaffinity(0, sizeof(before), &before), 0);
  EXPECT_EQ(default_worker_count(3), std::min<std::size_t>(available_cpus() - 1, 3));
}

}  // namespace
}  // namespace tessel::graphics
