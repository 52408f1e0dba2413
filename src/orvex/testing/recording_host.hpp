// A host for the tests of the C interface: callbacks that record what the core calls, and a wait
// for on_closed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orvex/orvex.h"

namespace orvex::testing {

// Captureless lambdas serve as the C callbacks and find their host through `context`, so the host
// must stay at one address and outlive the last callback. Each callback takes the mutex, records
// its call and wakes the waiters, so a test thread can wait on the records while another thread
// delivers.
class RecordingHost {
 public:
  struct Event {
    std::int32_t code;
    std::string text;
    bool operator==(const Event&) const = default;
  };
  struct Pointer {
    std::int32_t kind;
    // Tells only whether the image pointer was non-null; the image itself is not copied.
    bool has_data;
    std::uint16_t width, height, hotspot_x, hotspot_y;
  };
  struct Region {
    std::vector<std::uint32_t> pixels;
    std::uint16_t x, y, width, height, desktop_width, desktop_height;
  };
  struct Frame {
    // The address as passed, for comparing buffers between calls; read the contents from `pixels`,
    // which is a copy.
    const std::uint32_t* data;
    std::vector<std::uint32_t> pixels;
    std::uint16_t width, height;
  };

  // With `regions`, the record has an on_region.
  OrvexCallbacks callbacks(bool regions = true) {
    // Value-initialised, so on_region stays null when `regions` is false.
    OrvexCallbacks cb{};
    cb.context = this;
    cb.on_frame = [](void* c, const std::uint32_t* pixels, std::uint16_t w, std::uint16_t h) {
      auto* self = static_cast<RecordingHost*>(c);
      std::lock_guard lock(self->mutex_);
      // Widening `w` first keeps the product out of int: 65535 * 65535 is 4294836225, above the
      // 32-bit int maximum. The copy takes the rows as contiguous, w * h pixels in all.
      self->frames.push_back({pixels, std::vector<std::uint32_t>(pixels, pixels + std::size_t{w} * h), w, h});
      self->after_call_locked();
    };
    cb.on_pointer = [](void* c, std::int32_t kind, const std::uint8_t* rgba, std::uint16_t w, std::uint16_t h,
                       std::uint16_t hx, std::uint16_t hy) {
      auto* self = static_cast<RecordingHost*>(c);
      std::lock_guard lock(self->mutex_);
      self->pointers.push_back({kind, rgba != nullptr, w, h, hx, hy});
      self->after_call_locked();
    };
    cb.on_event = [](void* c, std::int32_t code, const char* text) {
      auto* self = static_cast<RecordingHost*>(c);
      std::lock_guard lock(self->mutex_);
      self->events.push_back({code, text});
      self->after_call_locked();
    };
    cb.on_closed = [](void* c) {
      auto* self = static_cast<RecordingHost*>(c);
      std::lock_guard lock(self->mutex_);
      // Counts instead of setting a flag, so a second on_closed shows as 2. It bypasses
      // after_call_locked, which would count a repeated close as a late call.
      ++self->closed;
      self->closed_on_thread = std::this_thread::get_id();
      self->changed_.notify_all();
    };
    if (regions) {
      cb.on_region = [](void* c, const std::uint32_t* pixels, std::uint16_t x, std::uint16_t y, std::uint16_t w,
                        std::uint16_t h, std::uint16_t dw, std::uint16_t dh) {
        auto* self = static_cast<RecordingHost*>(c);
        std::lock_guard lock(self->mutex_);
        self->regions.push_back({std::vector<std::uint32_t>(pixels, pixels + std::size_t{w} * h), x, y, w, h, dw, dh});
        self->after_call_locked();
      };
    }
    return cb;
  }

  // Waits until `done` holds (checked under the lock after every callback) or 10 s passed.
  template <class F>
  bool wait_for(F done) {
    std::unique_lock lock(mutex_);
    // `done` runs with the mutex held, so it must read the fields directly: calling lock() or
    // another wait from it would lock a non-recursive mutex twice. The result is false only if
    // `done` still fails at the timeout.
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return done(); });
  }
  bool wait_closed() {
    return wait_for([&] { return closed > 0; });
  }
  bool wait_events(std::size_t count) {
    return wait_for([&] { return events.size() >= count; });
  }

  // Read after on_closed, or under `lock()`.
  std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }
  std::vector<Event> events;
  std::vector<Frame> frames;
  std::vector<Pointer> pointers;
  std::vector<Region> regions;
  int closed = 0;
  // Frame, pointer, event and region calls that arrived once `closed` was above 0.
  int calls_after_closed = 0;
  std::thread::id closed_on_thread;

 private:
  void after_call_locked() {
    if (closed > 0) ++calls_after_closed;
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
};

}  // namespace orvex::testing
