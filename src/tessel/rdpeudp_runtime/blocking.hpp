// Work that may block (reading the platform's certificate store, a certificate callback that asks
// the user) runs on a thread of its own while the caller's coroutine waits without blocking its
// executor.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "tessel/async/doorbell.hpp"

namespace tessel::rdpeudp_runtime {

// Runs `work` on a new thread and waits for its result; nothing when the wait is cancelled, in
// which case the work runs on and its result is dropped. `work` must not throw.
template <class R, class F>
boost::asio::awaitable<std::optional<R>> run_blocking(F work) {
  struct Shared {
    std::mutex mutex;
    std::optional<R> result;
    async::Doorbell done;
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared, work = std::move(work)]() mutable {
    R result = work();
    {
      std::lock_guard lock(shared->mutex);
      shared->result.emplace(std::move(result));
    }
    shared->done.ring();
  }).detach();
  for (;;) {
    {
      std::lock_guard lock(shared->mutex);
      if (shared->result) co_return std::move(shared->result);
    }
    co_await shared->done.wait();
    auto cs = co_await boost::asio::this_coro::cancellation_state;
    if (cs.cancelled() != boost::asio::cancellation_type::none) co_return std::nullopt;
  }
}

}  // namespace tessel::rdpeudp_runtime
