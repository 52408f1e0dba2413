// A bounded queue of tunnel payloads between the caller and one of the transport's tasks.
//
// One sender and one receiver, each released once. The queue closes for the sender when the
// receiver is released (what was queued is dropped), and for the receiver once the sender is
// released and everything queued has been taken. The waiting forms honour cancellation.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "tessel/async/doorbell.hpp"

namespace tessel::rdpeudp_runtime {

using Payload = std::vector<std::uint8_t>;

namespace detail {
struct PayloadQueueState {
  explicit PayloadQueueState(std::size_t capacity) : capacity(capacity) {}
  std::mutex mutex;
  std::deque<Payload> items;
  std::size_t capacity;
  bool sender_gone = false;
  bool receiver_gone = false;
  async::Doorbell readable;
  async::Doorbell writable;
};
}  // namespace detail

class PayloadSender {
 public:
  PayloadSender() = default;
  explicit PayloadSender(std::shared_ptr<detail::PayloadQueueState> state) : state_(std::move(state)) {}
  PayloadSender(PayloadSender&&) noexcept = default;
  PayloadSender& operator=(PayloadSender&& other) noexcept;
  ~PayloadSender() { release(); }

  // Waits for room and queues the payload: false when the receiver is gone or the wait was
  // cancelled (the payload is dropped then).
  boost::asio::awaitable<bool> send(Payload payload);
  bool closed() const;
  void release();

 private:
  std::shared_ptr<detail::PayloadQueueState> state_;
};

class PayloadReceiver {
 public:
  PayloadReceiver() = default;
  explicit PayloadReceiver(std::shared_ptr<detail::PayloadQueueState> state) : state_(std::move(state)) {}
  PayloadReceiver(PayloadReceiver&&) noexcept = default;
  PayloadReceiver& operator=(PayloadReceiver&& other) noexcept;
  ~PayloadReceiver() { release(); }

  // The next payload; nothing once the sender is gone and the queue is empty, or on cancellation.
  boost::asio::awaitable<std::optional<Payload>> recv();
  std::size_t size() const;
  void release();

 private:
  std::shared_ptr<detail::PayloadQueueState> state_;
};

std::pair<PayloadSender, PayloadReceiver> make_payload_queue(std::size_t capacity);

}  // namespace tessel::rdpeudp_runtime
