#include "tessel/graphics/worker_pool.hpp"

#include <sched.h>

#include <algorithm>
#include <system_error>

namespace tessel::graphics {

std::size_t available_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<std::size_t>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

std::size_t default_worker_count(std::size_t cap) { return std::min(available_cpus() - 1, cap); }

WorkerPool::WorkerPool(std::size_t workers) {
  threads_.reserve(workers);
  try {
    for (std::size_t w = 0; w < workers; ++w) threads_.emplace_back([this, w] { work(w, 0); });
  } catch (const std::system_error&) {
    // Fewer threads than asked for: the ones started and the caller share the work.
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  start_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void WorkerPool::drain(const Job& job, std::size_t slot) {
  // A thread that woke after its run ended holds an empty job and must not take an index of the
  // next run from the counter.
  if (job.count == 0) return;
  for (;;) {
    const std::size_t index = next_.fetch_add(1, std::memory_order_relaxed);
    if (index >= job.count) return;
    job.fn(job.task, slot, index);
  }
}

void WorkerPool::work(std::size_t slot, std::uint64_t seen) {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      start_.wait(lock, [&] { return stopping_ || generation_ != seen; });
      if (stopping_) return;
      seen = generation_;
      job = job_;
      ++busy_;
    }
    drain(job, slot);
    {
      std::lock_guard lock(mutex_);
      --busy_;
    }
    done_.notify_one();
  }
}

void WorkerPool::run_erased(std::size_t count, Erased fn, void* task) {
  if (threads_.empty() || count < 2) {
    for (std::size_t i = 0; i < count; ++i) fn(task, threads_.size(), i);
    return;
  }
  const Job job{fn, task, count};
  {
    std::lock_guard lock(mutex_);
    job_ = job;
    // No thread is in drain() now: the previous run waited for every one.
    next_.store(0, std::memory_order_relaxed);
    ++generation_;
  }
  start_.notify_all();
  drain(job, threads_.size());
  std::unique_lock lock(mutex_);
  // Every index is taken; wait for the workers still running theirs.
  done_.wait(lock, [&] { return busy_ == 0; });
  job_ = Job{};
}

}  // namespace tessel::graphics
