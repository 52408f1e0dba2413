// The clock of a session: the instant now and a wait until an instant.
//
// The runner and the active session take every instant from one `SessionClock`, so that tests can
// drive timers, deadlines and idle ticks by hand. The system clock is the runtime's monotonic
// clock; its waits are Asio timers on the awaiting coroutine's executor and honour cancellation.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "tessel/client/batching.hpp"

namespace tessel::client {

class SessionClock {
 public:
  virtual ~SessionClock() = default;
  virtual Instant now() const = 0;
  // Returns once `now() >= deadline`, or when the awaiting coroutine is cancelled.
  virtual boost::asio::awaitable<void> sleep_until(Instant deadline) = 0;
};

// The monotonic clock of the process; one shared instance.
std::shared_ptr<SessionClock> system_session_clock();

}  // namespace tessel::client
