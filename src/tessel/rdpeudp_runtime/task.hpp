// Tasks the runtime starts on its caller's executor, with what their owner needs of them: whether
// and how they ended, a bell rung at the end, and a handle that stops the task when released.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "tessel/async/doorbell.hpp"

namespace tessel::rdpeudp_runtime {

template <class T>
class TaskState {
 public:
  enum class End : std::uint8_t { Running, Finished, Abnormal, Cancelled };

  End end() {
    std::lock_guard lock(mutex_);
    return end_;
  }
  bool ended() { return end() != End::Running; }
  // The task's result, once it finished normally.
  std::optional<T> take_outcome() {
    std::lock_guard lock(mutex_);
    return std::move(outcome_);
  }
  async::Doorbell& ended_bell() { return bell_; }

  void finish(End end, std::optional<T> outcome) {
    {
      std::lock_guard lock(mutex_);
      end_ = end;
      outcome_ = std::move(outcome);
    }
    bell_.ring();
  }

 private:
  std::mutex mutex_;
  End end_ = End::Running;
  std::optional<T> outcome_;
  async::Doorbell bell_;
};

// Stops a task when released: runs its stop action once.
class AbortOnDrop {
 public:
  AbortOnDrop() = default;
  explicit AbortOnDrop(std::function<void()> abort) : abort_(std::move(abort)) {}
  AbortOnDrop(AbortOnDrop&& other) noexcept : abort_(std::exchange(other.abort_, nullptr)) {}
  AbortOnDrop& operator=(AbortOnDrop&& other) noexcept {
    if (this != &other) {
      reset();
      abort_ = std::exchange(other.abort_, nullptr);
    }
    return *this;
  }
  AbortOnDrop(const AbortOnDrop&) = delete;
  AbortOnDrop& operator=(const AbortOnDrop&) = delete;
  ~AbortOnDrop() { reset(); }

  void reset() {
    if (auto abort = std::exchange(abort_, nullptr)) abort();
  }
  // Keeps the task running past this handle.
  void release() { abort_ = nullptr; }

 private:
  std::function<void()> abort_;
};

template <class T>
struct TaskHandle {
  std::shared_ptr<TaskState<T>> state;
  AbortOnDrop abort;
};

// Starts `task` on `executor`; `cancelled()` tells, at the end, whether it ended because it was
// stopped.
template <class T, class Cancelled>
TaskHandle<T> spawn_task(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> task,
                         std::function<void()> abort, Cancelled cancelled) {
  auto state = std::make_shared<TaskState<T>>();
  boost::asio::co_spawn(executor, std::move(task),
                        [state, cancelled = std::move(cancelled)](std::exception_ptr failure, T outcome) mutable {
                          using End = typename TaskState<T>::End;
                          if (failure) return state->finish(End::Abnormal, std::nullopt);
                          if (cancelled()) return state->finish(End::Cancelled, std::nullopt);
                          state->finish(End::Finished, std::move(outcome));
                        });
  return TaskHandle<T>{std::move(state), AbortOnDrop(std::move(abort))};
}

}  // namespace tessel::rdpeudp_runtime
