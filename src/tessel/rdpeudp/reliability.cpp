/*
 * Holds payloads first in, first out, and gives one whose channel number is already queued to the
 * pool, if there is one.
 */
#include "tessel/rdpeudp/reliability.hpp"

#include <utility>

namespace tessel::rdpeudp {

void ReliabilityController::enqueue(std::uint64_t channel_seq, Chunk&& payload) {
  bool queued = false;
  for (std::size_t i = 0; i < queue_.size() && !queued; ++i) queued = queue_[i].channel_seq == channel_seq;
  if (queued || !queue_.push_back(QueuedRetransmission{std::move(payload), channel_seq})) {
    if (pool_ != nullptr) pool_->give_back(std::move(payload));
  }
}

std::optional<QueuedRetransmission> ReliabilityController::pop() {
  // `pop_front` needs at least one element.
  if (queue_.empty()) return std::nullopt;
  return queue_.pop_front();
}

}  // namespace tessel::rdpeudp
