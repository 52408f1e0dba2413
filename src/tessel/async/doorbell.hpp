// A doorbell: the wake-up behind every queue, slot and signal of the event channels.
//
// `ring` never blocks and may be called from any thread; a ring with nobody waiting is kept, so
// the next `wait` returns at once. Several rings before a wait count as one: waiters re-check
// their condition after every wake-up. With several waiters a ring wakes the oldest. `wait`
// honours the cancellation of the awaiting coroutine (an `||` of awaitable operators, for
// instance).
//
// One mutex guards the kept ring and the waiters, and every wait completes exactly once, through
// its own executor, never inside `ring`: a ring from another thread that meets a cancellation
// either wakes the waiter or finds it gone, and the cancelled wait always completes.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tessel::async {

class Doorbell {
 public:
  Doorbell() : state_(std::make_shared<State>()) {}
  Doorbell(const Doorbell&) = delete;
  Doorbell& operator=(const Doorbell&) = delete;

  void ring() {
    std::optional<Waiter> woken;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->waiters.empty()) {
        state_->rung = true;
        return;
      }
      woken.emplace(std::move(state_->waiters.front()));
      state_->waiters.pop_front();
    }
    complete(std::move(*woken));
  }

  // Returns after a ring (or at once for a ring already made), or when cancelled; the caller
  // looks at its own state either way.
  boost::asio::awaitable<void> wait() {
    const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
    // Only trivially destructible captures: g++ 12 may destroy the temporaries of a co_await
    // expression twice.
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
        [this, &executor](Handler handler) { initiate(state_, executor, std::move(handler)); },
        boost::asio::use_awaitable);
  }

 private:
  using Handler = boost::asio::any_completion_handler<void()>;

  struct Waiter {
    std::uint64_t id;
    Handler handler;
    // The waiter's executor, kept running while it waits as it would be for an I/O operation.
    boost::asio::any_io_executor executor;
  };

  struct State {
    std::mutex mutex;
    bool rung = false;
    std::uint64_t next_id = 0;
    std::deque<Waiter> waiters;
  };

  static void complete(Waiter waiter) {
    // Posted, never run here: `ring` may come from any thread, the waiter runs on its own executor.
    boost::asio::post(waiter.executor, std::move(waiter.handler));
  }

  static void initiate(const std::shared_ptr<State>& state, const boost::asio::any_io_executor& executor,
                       Handler handler) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    std::uint64_t id = 0;
    {
      std::lock_guard lock(state->mutex);
      if (!state->rung) id = ++state->next_id;
      state->rung = false;
    }
    if (id == 0) {
      boost::asio::post(executor, std::move(handler));
      return;
    }
    // The cancellation handler is in place before a ring can see the waiter: a ring on another
    // thread never touches the slot, and a cancellation that finds the waiter gone does nothing.
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<State>(state), id](boost::asio::cancellation_type) {
        auto s = weak.lock();
        if (!s) return;
        std::optional<Waiter> cancelled;
        {
          std::lock_guard lock(s->mutex);
          for (auto it = s->waiters.begin(); it != s->waiters.end(); ++it) {
            if (it->id == id) {
              cancelled.emplace(std::move(*it));
              s->waiters.erase(it);
              break;
            }
          }
        }
        if (cancelled) complete(std::move(*cancelled));
      });
    }
    {
      std::lock_guard lock(state->mutex);
      if (!state->rung) {
        state->waiters.push_back(Waiter{
            id, std::move(handler), boost::asio::prefer(executor, boost::asio::execution::outstanding_work.tracked)});
        return;
      }
      // Rung between the two locks, with nobody waiting: the ring was kept for this wait.
      state->rung = false;
    }
    boost::asio::post(executor, std::move(handler));
  }

  std::shared_ptr<State> state_;
};

}  // namespace tessel::async
