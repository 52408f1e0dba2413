// Racing an operation against the close signal.
//
// `cancelable_operation` returns the operation's result, or `Cancelled` when the close signal
// changes first. The signal is looked at before the operation starts and again when it finishes,
// so a close request that comes together with the result wins. A cancelled operation is
// abandoned at the wait where it stood: its coroutine frame, and whatever it owned (sockets,
// half-built connections, pending writes), are released then, without any protocol goodbye.
// Operations must honour the cancellation of their waits, as every wait of the client does.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <expected>
#include <variant>

#include "tessel/client/signal.hpp"

namespace tessel::client {

struct Cancelled {
  bool operator==(const Cancelled&) const = default;
};

template <class T>
boost::asio::awaitable<std::expected<T, Cancelled>> cancelable_operation(SignalReceiver& close,
                                                                         boost::asio::awaitable<T> operation) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (close.borrow_and_update()) co_return std::unexpected(Cancelled{});
  auto result = co_await (close.changed() || std::move(operation));
  if (result.index() == 0 || close.has_changed()) co_return std::unexpected(Cancelled{});
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<void, Cancelled>{};
  } else {
    co_return std::get<1>(std::move(result));
  }
}

}  // namespace tessel::client
