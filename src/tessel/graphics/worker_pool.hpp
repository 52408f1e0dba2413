// A fixed set of worker threads that a decoder creates once and reuses for every frame.
//
// `run` hands out the indices 0..count-1 to the workers and the calling thread together and
// returns when all are done. Dispatching allocates nothing: a decoder in steady state makes no
// heap allocation and starts no thread per frame.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tessel::graphics {

// The number of CPUs this process may run on (its affinity mask), at least 1.
std::size_t available_cpus();

// Workers a decoder uses besides the calling thread: one fewer than the CPUs the process may run
// on, at most `cap`; none for a process pinned to one CPU.
std::size_t default_worker_count(std::size_t cap);

class WorkerPool {
 public:
  // Starts up to `workers` threads (fewer if the system refuses some).
  explicit WorkerPool(std::size_t workers);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Threads started, not counting the caller of `run`.
  std::size_t workers() const { return threads_.size(); }

  // Calls task(slot, index) once for every index below `count`, on the workers and the calling
  // thread; `slot` is below workers() + 1 and names the thread, so a task may use scratch of its
  // own per slot. Returns once every call has returned. One `run` at a time.
  template <class Task>
  void run(std::size_t count, Task& task) {
    run_erased(count, &invoke<Task>, &task);
  }

 private:
  using Erased = void (*)(void*, std::size_t, std::size_t);
  template <class Task>
  static void invoke(void* task, std::size_t slot, std::size_t index) {
    (*static_cast<Task*>(task))(slot, index);
  }

  // What one run hands out; each thread takes a copy under the mutex.
  struct Job {
    Erased fn = nullptr;
    void* task = nullptr;
    std::size_t count = 0;
  };

  void run_erased(std::size_t count, Erased fn, void* task);
  void work(std::size_t slot, std::uint64_t seen);
  void drain(const Job& job, std::size_t slot);

  std::mutex mutex_;
  std::condition_variable start_;
  std::condition_variable done_;
  std::uint64_t generation_ = 0;
  bool stopping_ = false;
  std::size_t busy_ = 0;
  Job job_;
  std::vector<std::thread> threads_;
  // The next index to hand out, taken without the mutex: a thread that holds the mutex while it
  // is descheduled on a busy machine would stall every other. Last, on a cache line of its own,
  // apart from the fields that the waiting threads read.
  alignas(64) std::atomic<std::size_t> next_{0};
};

}  // namespace tessel::graphics
