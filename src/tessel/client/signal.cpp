/*
 * Sender and receivers share one mutex-guarded state: a value, a version counter and weak
 * references to the receivers' doorbells. A set, or the release of the last sender token, changes
 * that state under the lock and rings the bells after unlocking. Receivers compare their own marks
 * with it, so a ring only prompts another look.
 */
#include "tessel/client/signal.hpp"

#include <algorithm>

namespace tessel::client {

namespace detail {

void SignalState::ring_all() {
  std::vector<std::shared_ptr<Doorbell>> bells;
  {
    std::lock_guard lock(mutex);
    std::erase_if(waiters, [](const auto& w) { return w.expired(); });
    for (const auto& w : waiters) {
      // The strong reference keeps the bell alive until it is rung outside the lock, even if its
      // receiver is destroyed meanwhile.
      if (auto bell = w.lock()) bells.push_back(std::move(bell));
    }
  }
  for (const auto& bell : bells) bell->ring();
}

SignalSenderToken::~SignalSenderToken() {
  {
    std::lock_guard lock(state->mutex);
    state->sender_gone = true;
  }
  state->ring_all();
}

}  // namespace detail

std::pair<SignalSender, SignalReceiver> make_signal() {
  auto state = std::make_shared<detail::SignalState>();
  SignalSender sender;
  sender.token_ = std::make_shared<detail::SignalSenderToken>(state);
  return {std::move(sender), SignalReceiver(std::move(state))};
}

void SignalSender::set() const {
  auto& state = *token_->state;
  {
    std::lock_guard lock(state.mutex);
    state.value = true;
    ++state.version;
  }
  state.ring_all();
}

SignalReceiver SignalSender::subscribe() const {
  // The constructor locks the same non-recursive mutex to register its bell, so it must finish
  // before the lock below is taken.
  SignalReceiver receiver(token_->state);
  std::lock_guard lock(token_->state->mutex);
  receiver.seen_ = token_->state->version;
  return receiver;
}

SignalReceiver::SignalReceiver(std::shared_ptr<detail::SignalState> state)
    : state_(std::move(state)), bell_(std::make_shared<Doorbell>()) {
  std::lock_guard lock(state_->mutex);
  state_->waiters.push_back(bell_);
}

// The copy registers a bell of its own but inherits the marks, so a change the original has not
// seen is new to both.
SignalReceiver::SignalReceiver(const SignalReceiver& other) : SignalReceiver(other.state_) {
  seen_ = other.seen_;
  seen_sender_gone_ = other.seen_sender_gone_;
}

bool SignalReceiver::borrow_and_update() {
  std::lock_guard lock(state_->mutex);
  seen_ = state_->version;
  seen_sender_gone_ = state_->sender_gone;
  return state_->value;
}

bool SignalReceiver::value() const {
  std::lock_guard lock(state_->mutex);
  return state_->value;
}

bool SignalReceiver::has_changed() const {
  std::lock_guard lock(state_->mutex);
  return seen_ != state_->version || seen_sender_gone_ != state_->sender_gone;
}

boost::asio::awaitable<void> SignalReceiver::changed() {
  for (;;) {
    {
      std::lock_guard lock(state_->mutex);
      if (seen_ != state_->version || seen_sender_gone_ != state_->sender_gone) {
        seen_ = state_->version;
        seen_sender_gone_ = state_->sender_gone;
        co_return;
      }
    }
    co_await bell_->wait();
    auto state = co_await boost::asio::this_coro::cancellation_state;
    // Cancellation returns without marking anything, so a return alone does not prove a change.
    if (state.cancelled() != boost::asio::cancellation_type::none) co_return;
  }
}

boost::asio::awaitable<void> SignalReceiver::wait_unseen() {
  for (;;) {
    // As the marks stay put, calling again returns at once until changed() or borrow_and_update()
    // catches up.
    if (has_changed()) co_return;
    co_await bell_->wait();
    auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none) co_return;
  }
}

}  // namespace tessel::client
