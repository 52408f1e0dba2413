// Runs one operation of a gateway test on the test's io_context until it completes; the test peers'
// own loops never end, so the context is run one handler at a time. Gives up after 30 s with an
// exception, so that a hung operation fails its test instead of the whole program.
#pragma once

#include <boost/asio.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

namespace orvex::test_gateway {

template <class T>
T run_op(boost::asio::io_context& io, boost::asio::awaitable<T> op) {
  std::optional<T> result;
  boost::asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    result.emplace(std::move(value));
  });
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // A context that ran out of work earlier (every peer gone) stops; it runs again for this operation.
  if (io.stopped()) io.restart();
  while (!result && std::chrono::steady_clock::now() < give_up) io.run_one_for(std::chrono::seconds(1));
  if (!result) throw std::runtime_error("the operation did not complete within 30 s");
  return std::move(*result);
}

}  // namespace orvex::test_gateway
