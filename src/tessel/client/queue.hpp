// The queues of the event channels: a locked deque with a doorbell for the receiver and one for
// waiting senders.
//
// A queue is bounded (a capacity of at least 1) or unbounded. It closes for senders when its
// receiver is released, and for the receiver once every sender is released and it is empty.
// Items still queued are always delivered before the receiver sees the end. No operation blocks
// a thread: `try_send` locks, pushes and rings; the waiting forms are coroutines that honour
// cancellation.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdlib>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "tessel/client/doorbell.hpp"

namespace tessel::client {

template <class T>
class QueueReceiver;

// A send that did not happen: the queue was full or its receiver is gone. The item comes back.
template <class T>
struct SendError {
  enum class Kind : std::uint8_t { Full, Closed };
  Kind kind;
  T value;
  bool full() const { return kind == Kind::Full; }
  bool closed() const { return kind == Kind::Closed; }
};

template <class T>
using SendResult = std::expected<void, SendError<T>>;

namespace detail {

template <class T>
struct QueueState {
  explicit QueueState(std::size_t capacity) : capacity(capacity) {}
  std::mutex mutex;
  std::deque<T> items;
  std::size_t capacity;  // 0: unbounded
  bool senders_gone = false;
  bool receiver_gone = false;
  Doorbell readable;
  Doorbell writable;
};

// Released with the last copy of a sender: the receiver learns that nothing more will come.
template <class T>
struct QueueSenderToken {
  explicit QueueSenderToken(std::shared_ptr<QueueState<T>> state) : state(std::move(state)) {}
  QueueSenderToken(const QueueSenderToken&) = delete;
  QueueSenderToken& operator=(const QueueSenderToken&) = delete;
  std::shared_ptr<QueueState<T>> state;
  ~QueueSenderToken() {
    {
      std::lock_guard lock(state->mutex);
      state->senders_gone = true;
    }
    state->readable.ring();
  }
};

}  // namespace detail

template <class T>
class QueueSender {
 public:
  SendResult<T> try_send(T value) const {
    auto& s = *token_->state;
    {
      std::lock_guard lock(s.mutex);
      if (s.receiver_gone) return std::unexpected(SendError<T>{SendError<T>::Kind::Closed, std::move(value)});
      if (s.capacity != 0 && s.items.size() >= s.capacity) {
        return std::unexpected(SendError<T>{SendError<T>::Kind::Full, std::move(value)});
      }
      s.items.push_back(std::move(value));
    }
    s.readable.ring();
    return {};
  }

  // Waits for room. Only a gone receiver hands the item back (Closed); a cancelled wait drops
  // the item with the coroutine.
  boost::asio::awaitable<SendResult<T>> send(T value) const {
    for (;;) {
      auto sent = try_send(std::move(value));
      if (sent || sent.error().closed()) co_return sent;
      value = std::move(sent.error().value);
      co_await token_->state->writable.wait();
    }
  }

  // Returns when the queue may have room or has closed; offer the item with `try_send`.
  // Cancellable.
  boost::asio::awaitable<void> writable() const { co_await token_->state->writable.wait(); }

  bool is_closed() const {
    std::lock_guard lock(token_->state->mutex);
    return token_->state->receiver_gone;
  }

 private:
  template <class U>
  friend std::pair<QueueSender<U>, QueueReceiver<U>> make_queue(std::size_t capacity);
  std::shared_ptr<detail::QueueSenderToken<T>> token_;
};

template <class T>
class QueueReceiver {
 public:
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&&) noexcept = default;
  ~QueueReceiver() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_gone = true;
      state_->items.clear();
    }
    state_->writable.ring();
  }

  enum class Empty : std::uint8_t { Waiting, Closed };

  // The next item, or why there is none: Waiting (senders remain) or Closed.
  std::expected<T, Empty> try_recv() {
    std::optional<T> value;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->items.empty()) return std::unexpected(state_->senders_gone ? Empty::Closed : Empty::Waiting);
      value.emplace(std::move(state_->items.front()));
      state_->items.pop_front();
    }
    state_->writable.ring();
    return std::move(*value);
  }

  // Waits for the next item; nothing once the queue is closed and empty. Cancellable.
  boost::asio::awaitable<std::optional<T>> recv() {
    for (;;) {
      auto next = try_recv();
      if (next) co_return std::optional<T>(std::move(*next));
      if (next.error() == Empty::Closed) co_return std::nullopt;
      co_await state_->readable.wait();
      auto cs = co_await boost::asio::this_coro::cancellation_state;
      if (cs.cancelled() != boost::asio::cancellation_type::none) co_return std::nullopt;
    }
  }

  // Returns when an item may be there or the queue closed; take it with `try_recv`.
  boost::asio::awaitable<void> readable() { co_await state_->readable.wait(); }

  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }

 private:
  template <class U>
  friend std::pair<QueueSender<U>, QueueReceiver<U>> make_queue(std::size_t capacity);
  explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::QueueState<T>> state_;
};

// A queue of at most `capacity` items; 0 makes it unbounded.
template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue(std::size_t capacity) {
  auto state = std::make_shared<detail::QueueState<T>>(capacity);
  QueueSender<T> sender;
  sender.token_ = std::make_shared<detail::QueueSenderToken<T>>(state);
  return {std::move(sender), QueueReceiver<T>(std::move(state))};
}

}  // namespace tessel::client
