// Brings the pages of freshly mapped buffers in on a thread of its own.
//
// A buffer that is about to be written whole (the desktop image, the frame packed from it) takes a
// page fault for every page at its first touch, which is costly on virtual machines. Started as
// soon as the buffers exist, the warmer takes those faults while the connection waits for the
// server, so that the first decode does not. It only warms: it changes no byte, so the buffers may
// be read and written meanwhile, and where it cannot run (no thread, an older kernel) the pages
// come at their first touch as before.
//
// A buffer may leave its owner's hands while it is warmed: warming one given back to the system
// does no harm (the kernel refuses to warm an unmapped range, and whatever was mapped there since
// only has its pages brought in, unchanged). The owner then `stop`s the warm-up rather than waiting
// for it: on busy processors the warming thread may not run for a while, and nothing needs it to.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <thread>
#include <vector>

namespace tessel::core {

// Asks the system to back the large pages lying wholly inside `fresh` with large pages, so that a
// warm-up or a first write brings two megabytes in with one fault. For storage nothing has touched
// yet (pages already in stay as they are); only advice, without effect where there are no large
// pages.
void advise_large_pages(std::span<const std::uint8_t> fresh) noexcept;

class PageWarmer {
 public:
  PageWarmer() = default;
  PageWarmer(const PageWarmer&) = delete;
  PageWarmer& operator=(const PageWarmer&) = delete;
  ~PageWarmer() {
    stop();
    wait();
  }

  // Waits for a warm-up still running, then warms `buffers` in their order. False when no thread
  // could be started (nothing is warmed then).
  bool start(std::vector<std::span<const std::uint8_t>> buffers) noexcept;
  // Returns once the warm-up, if any, has ended.
  void wait() noexcept;
  // Asks the warm-up, if any, to end after the piece it is warming, and returns at once.
  void stop() noexcept { stop_.store(true, std::memory_order_relaxed); }

 private:
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

}  // namespace tessel::core
