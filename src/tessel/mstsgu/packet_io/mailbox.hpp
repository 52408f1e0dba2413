// The hand-over between a transport's reader coroutine and `read_packet_buf`, on one executor.
//
// The reader pushes whole packets; `take` pops one. A waiting `take` carries no packet: it is only
// woken, and pops after it resumes, so a `take` abandoned at its wait (an `||` of awaitables)
// leaves every packet queued. The queue holds about 1 MiB before the reader waits for room, which
// passes the back-pressure on to the gateway's connection.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "tessel/async/handler_memory.hpp"
#include "tessel/mstsgu/error.hpp"
#include "tessel/mstsgu/fifo.hpp"

namespace tessel::mstsgu::detail {

// A wake-up for coroutines of one executor that re-check their condition after every wake.
class Event {
 public:
  explicit Event(const boost::asio::any_io_executor& executor)
      : timer_(executor, boost::asio::steady_timer::time_point::max()) {}
  void notify() { timer_.cancel(); }
  // Returns at the next `notify`: true; false when the awaiting coroutine was cancelled instead (it
  // must then leave its state as it is: whoever cancelled it has given up on its result).
  boost::asio::awaitable<bool> wait() {
    co_await timer_.async_wait(async::recycled(boost::asio::as_tuple(boost::asio::use_awaitable)));
    const auto state = co_await boost::asio::this_coro::cancellation_state;
    co_return state.cancelled() == boost::asio::cancellation_type::none;
  }

 private:
  boost::asio::steady_timer timer_;
};

// The error of a wait that was cancelled; nobody sees it.
inline constexpr const char* kCancelled = "packet transport operation cancelled";

class PacketMailbox {
 public:
  static constexpr std::size_t kQueuedBytes = 1024 * 1024;
  static constexpr std::size_t kSpareBuffers = 8;

  explicit PacketMailbox(const boost::asio::any_io_executor& executor) : readable_(executor), room_(executor) {}

  // Returns once a packet may be pushed, or once the mailbox is closed.
  boost::asio::awaitable<void> wait_for_room() {
    while (!closed_ && !queue_.empty() && queued_bytes_ >= kQueuedBytes) co_await room_.wait();
  }

  void push(std::vector<std::uint8_t> packet) {
    queued_bytes_ += packet.size();
    queue_.push_back(std::move(packet));
    readable_.notify();
  }

  // The reader's last word: the orderly end (success) or its error.
  void finish(GwResult<void> end) {
    if (end_ || failure_) return;
    if (end) {
      end_ = true;
    } else {
      failure_.emplace(end.error().context(), end.error().kind());
      first_error_ = std::move(end).error();
    }
    readable_.notify();
  }

  // The transport is being released: the reader stops waiting for room.
  void close() {
    closed_ = true;
    room_.notify();
  }
  bool closed() const { return closed_; }

  // The next packet, nothing after the orderly end, or the reader's error: the first call gets it
  // whole, later calls its context and kind.
  boost::asio::awaitable<GwResult<std::optional<std::vector<std::uint8_t>>>> take() {
    while (true) {
      if (!queue_.empty()) {
        std::vector<std::uint8_t> packet = std::move(queue_.front());
        queue_.pop_front();
        queued_bytes_ -= packet.size();
        room_.notify();
        co_return std::optional<std::vector<std::uint8_t>>(std::move(packet));
      }
      if (first_error_) {
        GwError error = std::move(*first_error_);
        first_error_.reset();
        co_return std::unexpected(std::move(error));
      }
      if (failure_) co_return std::unexpected(GwError(failure_->first, failure_->second));
      if (end_) co_return std::optional<std::vector<std::uint8_t>>();
      // A cancelled wait takes nothing: the packet that may have come meanwhile stays queued.
      const bool woken = co_await readable_.wait();
      if (!woken) co_return std::unexpected(GwError(kCancelled, {GwErrorKind::Connect{}}));
    }
  }

  // `take` would return a packet at once.
  bool has_packet() const { return !queue_.empty(); }

  // A buffer to fill: one handed back, or a new one.
  std::vector<std::uint8_t> spare() {
    if (spares_.empty()) return {};
    std::vector<std::uint8_t> out = std::move(spares_.back());
    spares_.pop_back();
    out.clear();
    return out;
  }
  void recycle(std::vector<std::uint8_t> buffer) {
    if (spares_.size() < kSpareBuffers && buffer.capacity() > 0) spares_.push_back(std::move(buffer));
  }

 private:
  Fifo<std::vector<std::uint8_t>> queue_;
  std::size_t queued_bytes_ = 0;
  std::vector<std::vector<std::uint8_t>> spares_;
  bool end_ = false;
  std::optional<std::pair<const char*, GwErrorKind>> failure_;
  std::optional<GwError> first_error_;
  bool closed_ = false;
  Event readable_;
  Event room_;
};

}  // namespace tessel::mstsgu::detail
