// A boolean signal that wakes its waiters whenever it is set (the close and graceful-close
// requests). It only ever goes from false to true here, and every set counts as a change, also
// when the value was already true. A receiver marks the changes it has seen; the signal's sender
// going away (every `SignalSender` copy released) also counts as a change.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "tessel/client/doorbell.hpp"

namespace tessel::client {

namespace detail {
struct SignalState {
  std::mutex mutex;
  bool value = false;
  std::uint64_t version = 0;
  bool sender_gone = false;
  std::vector<std::weak_ptr<Doorbell>> waiters;

  // Wakes every live receiver; drops the entries of released ones.
  void ring_all();
};
struct SignalSenderToken {
  explicit SignalSenderToken(std::shared_ptr<SignalState> state) : state(std::move(state)) {}
  SignalSenderToken(const SignalSenderToken&) = delete;
  SignalSenderToken& operator=(const SignalSenderToken&) = delete;
  ~SignalSenderToken();
  std::shared_ptr<SignalState> state;
};
}  // namespace detail

class SignalReceiver;

class SignalSender {
 public:
  // Sets the signal and wakes every waiter. Works whether or not a receiver exists.
  void set() const;
  SignalReceiver subscribe() const;

 private:
  friend std::pair<SignalSender, SignalReceiver> make_signal();
  std::shared_ptr<detail::SignalSenderToken> token_;
};

class SignalReceiver {
 public:
  SignalReceiver(const SignalReceiver& other);
  SignalReceiver& operator=(const SignalReceiver&) = delete;
  SignalReceiver(SignalReceiver&&) noexcept = default;
  SignalReceiver& operator=(SignalReceiver&&) noexcept = default;
  ~SignalReceiver() = default;

  // The current value, marking every change so far as seen.
  bool borrow_and_update();
  // The current value, without marking.
  bool value() const;
  // Whether a change (or the sender's release) has come since the last mark.
  bool has_changed() const;
  // Waits for a change not yet seen and marks it. Cancellable.
  boost::asio::awaitable<void> changed();
  // Waits for a change not yet seen without marking it (a wake-up; the caller then looks with
  // `has_changed`). Cancellable.
  boost::asio::awaitable<void> wait_unseen();

 private:
  friend class SignalSender;
  friend std::pair<SignalSender, SignalReceiver> make_signal();
  explicit SignalReceiver(std::shared_ptr<detail::SignalState> state);

  std::shared_ptr<detail::SignalState> state_;
  std::shared_ptr<Doorbell> bell_;
  std::uint64_t seen_ = 0;
  bool seen_sender_gone_ = false;
};

std::pair<SignalSender, SignalReceiver> make_signal();

}  // namespace tessel::client
