/*
 * Passes payloads from one coroutine to another through a mutex-guarded deque that both handles
 * share. Each side tests the state under the lock, then rings the other's doorbell or waits on its
 * own with the lock released. Releasing a handle sets its gone flag and rings, so a waiting peer
 * looks again and finishes.
 */
#include "tessel/rdpeudp_runtime/payload_queue.hpp"

#include <boost/asio/this_coro.hpp>

namespace tessel::rdpeudp_runtime {

namespace asio = boost::asio;

namespace {
asio::awaitable<bool> cancelled() {
  // The state is shared by the whole chain of awaiting coroutines, so this helper sees a
  // cancellation aimed at its caller.
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}
}  // namespace

PayloadSender& PayloadSender::operator=(PayloadSender&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void PayloadSender::release() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->sender_gone = true;
  }
  // Ring before the reset: this handle's share keeps the state alive until the peer has been
  // signalled.
  state_->readable.ring();
  state_.reset();
}

bool PayloadSender::closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->receiver_gone;
}

asio::awaitable<bool> PayloadSender::send(Payload payload) {
  for (;;) {
    bool queued = false;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->receiver_gone) co_return false;
      // The payload is moved only once there is room, so it survives further rounds. With a
      // capacity of 0 there is never room.
      if (state_->items.size() < state_->capacity) {
        state_->items.push_back(std::move(payload));
        queued = true;
      }
    }
    if (queued) {
      state_->readable.ring();
      co_return true;
    }
    // A ring may fall between the unlock and this wait, so the loop relies on the doorbell keeping
    // it.
    co_await state_->writable.wait();
    if (co_await cancelled()) co_return false;
  }
}

PayloadReceiver& PayloadReceiver::operator=(PayloadReceiver&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void PayloadReceiver::release() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
    state_->items.clear();
  }
  state_->writable.ring();
  state_.reset();
}

std::size_t PayloadReceiver::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->items.size();
}

asio::awaitable<std::optional<Payload>> PayloadReceiver::recv() {
  for (;;) {
    std::optional<Payload> next;
    bool ended = false;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->items.empty()) {
        next.emplace(std::move(state_->items.front()));
        state_->items.pop_front();
      } else {
        // Looked at only when the queue is empty: with two payloads left by a released sender, two
        // calls return them and the third returns nothing.
        ended = state_->sender_gone;
      }
    }
    if (next) {
      state_->writable.ring();
      co_return next;
    }
    if (ended) co_return std::nullopt;
    co_await state_->readable.wait();
    if (co_await cancelled()) co_return std::nullopt;
  }
}

std::pair<PayloadSender, PayloadReceiver> make_payload_queue(std::size_t capacity) {
  auto state = std::make_shared<detail::PayloadQueueState>(capacity);
  return {PayloadSender(state), PayloadReceiver(state)};
}

}  // namespace tessel::rdpeudp_runtime
