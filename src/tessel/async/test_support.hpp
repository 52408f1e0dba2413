// Test helpers: a scripted byte stream and a way to run a coroutine to its end.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "tessel/async/stream.hpp"

namespace tessel::async::testing {

// Runs `op` on `io` until it completes and returns its result.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> op) {
  std::optional<T> result;
  std::exception_ptr failure;
  auto into = [](asio::awaitable<T> op, std::optional<T>& out) -> asio::awaitable<void> {
    T value = co_await std::move(op);
    out.emplace(std::move(value));
  };
  asio::co_spawn(io, into(std::move(op), result), [&](std::exception_ptr e) { failure = e; });
  io.restart();
  io.run();
  if (failure) std::rethrow_exception(failure);
  if (!result) throw std::runtime_error("operation did not complete");
  return std::move(*result);
}

// What a scripted stream was asked to do; shared so that a test can look after handing the
// stream over.
struct ScriptLog {
  std::deque<std::vector<std::uint8_t>> reads;  // one entry per read the stream will serve
  std::vector<std::uint8_t> written;
  std::size_t read_calls = 0;
  std::size_t write_calls = 0;
  std::size_t flushes = 0;
  // Bytes a single write accepts at most (0 means the stream accepts nothing).
  std::size_t write_limit = SIZE_MAX;
  bool closed = false;
};

// Serves each queued chunk as (at most) one read, then the end of the stream.
class ScriptedStream final : public AsyncReadWrite {
 public:
  ScriptedStream(asio::any_io_executor ex, std::shared_ptr<ScriptLog> log) : ex_(std::move(ex)), log_(std::move(log)) {}

  asio::any_io_executor get_executor() override { return ex_; }
  void async_read_some(asio::mutable_buffer buffer, IoHandler handler) override {
    ++log_->read_calls;
    if (log_->reads.empty())
      return post_completion(ex_, std::move(handler), error_code(asio::error::eof), std::size_t{0});
    std::vector<std::uint8_t>& front = log_->reads.front();
    const std::size_t n = std::min(buffer.size(), front.size());
    std::copy_n(front.begin(), n, static_cast<std::uint8_t*>(buffer.data()));
    front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(n));
    if (front.empty()) log_->reads.pop_front();
    post_completion(ex_, std::move(handler), error_code(), n);
  }
  void async_write_some(asio::const_buffer buffer, IoHandler handler) override {
    ++log_->write_calls;
    const std::size_t n = std::min(buffer.size(), log_->write_limit);
    const auto* p = static_cast<const std::uint8_t*>(buffer.data());
    log_->written.insert(log_->written.end(), p, p + n);
    post_completion(ex_, std::move(handler), error_code(), n);
  }
  void async_flush(FlushHandler handler) override {
    ++log_->flushes;
    post_completion(ex_, std::move(handler), error_code());
  }
  void close() override { log_->closed = true; }

 private:
  asio::any_io_executor ex_;
  std::shared_ptr<ScriptLog> log_;
};

inline AnyStream scripted(asio::io_context& io, std::shared_ptr<ScriptLog> log) {
  return AnyStream(std::make_unique<ScriptedStream>(io.get_executor(), std::move(log)));
}

}  // namespace tessel::async::testing
