// A clock the test moves by hand: `advance` wakes every sleeper whose instant has come.
#pragma once

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <mutex>
#include <vector>

#include "tessel/client/doorbell.hpp"
#include "tessel/client/session_clock.hpp"

namespace tessel::client::testing {

// Holds time still between calls to advance, so code that sleeps can be tested without real
// waiting. Each sleep_until owns a doorbell, lists it as a weak pointer and checks now() again
// after each wake; advance moves the time and rings every live bell, whatever its deadline. One
// mutex guards both the time and the list.
class ManualClock final : public SessionClock {
 public:
  ManualClock() : now_(Clock::now()) {}

  Instant now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }

  boost::asio::awaitable<void> sleep_until(Instant deadline) override {
    auto bell = std::make_shared<Doorbell>();
    {
      // Listed before the first look at the time, so an advance between that look and the wait
      // still finds this bell.
      std::lock_guard lock(mutex_);
      sleepers_.push_back(bell);
    }
    while (now() < deadline) {
      co_await bell->wait();
      auto state = co_await boost::asio::this_coro::cancellation_state;
      if (state.cancelled() != boost::asio::cancellation_type::none) break;
    }
  }

  // How many sleeps are waiting now.
  std::size_t sleepers() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(sleepers_.begin(), sleepers_.end(), [](const auto& w) { return !w.expired(); }));
  }

  void advance(Clock::duration by) {
    std::vector<std::shared_ptr<Doorbell>> ring;
    {
      std::lock_guard lock(mutex_);
      now_ += by;
      for (auto& weak : sleepers_) {
        if (auto bell = weak.lock()) ring.push_back(std::move(bell));
      }
      std::erase_if(sleepers_, [](const std::weak_ptr<Doorbell>& w) { return w.expired(); });
    }
    // Rung with the lock released, because a woken sleeper calls now(), which takes the same
    // mutex.
    for (auto& bell : ring) bell->ring();
  }

 private:
  mutable std::mutex mutex_;
  Instant now_;
  std::vector<std::weak_ptr<Doorbell>> sleepers_;
};

}  // namespace tessel::client::testing
