// A bell: the wake-up behind the runtime's queues and signals.
//
// `ring` never blocks and may be called from any thread; a ring with nobody waiting is kept, so the
// next `wait` returns at once, and several rings before a wait count as one (waiters look at their
// condition again after every wake-up). With several waiters a ring wakes the oldest. `wait`
// honours the cancellation of the awaiting coroutine (an `||` of awaitable operators, for
// instance), and every wait completes exactly once, posted to its own executor, never inside
// `ring`.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

namespace tessel::rdpeudp_runtime {

class Bell {
 public:
  Bell();
  Bell(const Bell&) = delete;
  Bell& operator=(const Bell&) = delete;

  void ring();
  // Returns after a ring (at once for a kept one) or when cancelled; the caller then looks at its
  // own state either way.
  boost::asio::awaitable<void> wait();

 private:
  using Handler = boost::asio::any_completion_handler<void()>;
  struct Waiter {
    std::uint64_t id;
    Handler handler;
    boost::asio::any_io_executor executor;
  };
  struct State {
    std::mutex mutex;
    bool rung = false;
    std::uint64_t next_id = 0;
    std::deque<Waiter> waiters;
  };

  static void initiate(const std::shared_ptr<State>& state, const boost::asio::any_io_executor& executor,
                       Handler handler);

  std::shared_ptr<State> state_;
};

}  // namespace tessel::rdpeudp_runtime
