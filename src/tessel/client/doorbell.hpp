// A doorbell: the wake-up behind every queue, slot and signal of the event channels.
//
// `ring` never blocks and may be called from any thread; a ring with nobody waiting is kept, so
// the next `wait` returns at once. Several rings before a wait count as one: waiters re-check
// their condition after every wake-up. `wait` honours the cancellation of the awaiting coroutine
// (an `||` of awaitable operators, for instance).
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tessel::client {

class Doorbell {
 public:
  Doorbell() : bell_(boost::asio::system_executor{}, 1) {}
  Doorbell(const Doorbell&) = delete;
  Doorbell& operator=(const Doorbell&) = delete;

  void ring() { bell_.try_send(boost::system::error_code{}); }

  // Returns after a ring (or at once for a ring already made), or when cancelled.
  boost::asio::awaitable<void> wait() {
    // A cancelled wait completes with an error code; the caller looks at its own state.
    (void)co_await bell_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

 private:
  boost::asio::experimental::basic_concurrent_channel<
      boost::asio::system_executor, boost::asio::experimental::channel_traits<>, void(boost::system::error_code)>
      bell_;
};

}  // namespace tessel::client
