/*
 * Implements the session clock with Asio steady timers and shares one lazily created instance
 * across the process.
 */
#include "tessel/client/session_clock.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tessel::client {

namespace {

class SystemSessionClock final : public SessionClock {
 public:
  Instant now() const override { return Clock::now(); }
  boost::asio::awaitable<void> sleep_until(Instant deadline) override {
    // as_tuple delivers the error of a wait aborted while pending as a discarded value, so the
    // coroutine returns normally instead of throwing.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
    // A cancelled wait ends early; the caller looks at the clock itself.
    (void)co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
};

}  // namespace

std::shared_ptr<SessionClock> system_session_clock() {
  // Initialisation of a local static is thread-safe, so concurrent first callers get the same
  // clock.
  static const std::shared_ptr<SessionClock> clock = std::make_shared<SystemSessionClock>();
  return clock;
}

}  // namespace tessel::client
