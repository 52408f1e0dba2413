// The time limit of a connection attempt (included by connector.hpp).
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

namespace tessel::async {

namespace detail {
// Racing needs a result that can be made empty (the drivers' tokens cannot).
template <class T>
asio::awaitable<std::optional<ConnectorResult<T>>> optional_result(asio::awaitable<ConnectorResult<T>> op) {
  ConnectorResult<T> result = co_await std::move(op);
  co_return std::optional<ConnectorResult<T>>(std::move(result));
}
}  // namespace detail

template <class T>
asio::awaitable<ConnectorResult<T>> within_time_limit(asio::awaitable<ConnectorResult<T>> sequence,
                                                      std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
  auto outcome = co_await (detail::optional_result(std::move(sequence)) ||
                           deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 0 && std::get<0>(outcome)) co_return std::move(*std::get<0>(outcome));
  co_return std::unexpected(connect_timed_out_error(limit));
}

}  // namespace tessel::async
