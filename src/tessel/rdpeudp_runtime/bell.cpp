#include "tessel/rdpeudp_runtime/bell.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

namespace tessel::rdpeudp_runtime {

namespace asio = boost::asio;

Bell::Bell() : state_(std::make_shared<State>()) {}

void Bell::ring() {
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
  asio::post(woken->executor, std::move(woken->handler));
}

asio::awaitable<void> Bell::wait() {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // Only trivially destructible captures: g++ 12 may destroy the temporaries of a co_await
  // expression twice.
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this, &executor](Handler handler) { initiate(state_, executor, std::move(handler)); }, asio::use_awaitable);
}

void Bell::initiate(const std::shared_ptr<State>& state, const asio::any_io_executor& executor, Handler handler) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  std::uint64_t id = 0;
  {
    std::lock_guard lock(state->mutex);
    if (!state->rung) id = ++state->next_id;
    state->rung = false;
  }
  if (id == 0) {
    asio::post(executor, std::move(handler));
    return;
  }
  // The cancellation handler is in place before a ring can see the waiter: a ring on another
  // thread never touches the slot, and a cancellation that finds the waiter gone does nothing.
  if (slot.is_connected()) {
    slot.assign([weak = std::weak_ptr<State>(state), id](asio::cancellation_type) {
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
      if (cancelled) asio::post(cancelled->executor, std::move(cancelled->handler));
    });
  }
  {
    std::lock_guard lock(state->mutex);
    if (!state->rung) {
      state->waiters.push_back(
          Waiter{id, std::move(handler), asio::prefer(executor, asio::execution::outstanding_work.tracked)});
      return;
    }
    // Rung between the two locks, with nobody waiting: the ring was kept for this wait.
    state->rung = false;
  }
  asio::post(executor, std::move(handler));
}

}  // namespace tessel::rdpeudp_runtime
