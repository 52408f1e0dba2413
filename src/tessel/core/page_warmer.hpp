// Brings the pages of freshly mapped buffers in on a thread of its own.
//
// A buffer that is about to be written whole (the desktop image, the frame packed from it) takes a
// page fault for every page at its first touch, which is costly on virtual machines. Started as
// soon as the buffers exist, the warmer takes those faults while the connection waits for the
// server, so that the first decode does not. It only warms: it changes no byte, so the buffers may
// be read and written meanwhile, and where it cannot run (no thread, an older kernel) the pages
// come at their first touch as before.
//
// Its owner waits for it (`wait`, or the destructor) before a warmed buffer leaves its hands. A
// buffer given back to the system while it is warmed does no harm: the kernel refuses to warm an
// unmapped range, and whatever was mapped there since only has its pages brought in, unchanged.
#pragma once

#include <cstdint>
#include <span>
#include <thread>
#include <vector>

namespace tessel::core {

class PageWarmer {
 public:
  PageWarmer() = default;
  PageWarmer(const PageWarmer&) = delete;
  PageWarmer& operator=(const PageWarmer&) = delete;
  ~PageWarmer() { wait(); }

  // Waits for a warm-up still running, then warms `buffers` in their order. False when no thread
  // could be started (nothing is warmed then).
  bool start(std::vector<std::span<const std::uint8_t>> buffers) noexcept;
  // Returns once the warm-up, if any, has ended.
  void wait() noexcept;

 private:
  std::thread thread_;
};

}  // namespace tessel::core
