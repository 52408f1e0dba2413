// The retransmission queue: payloads of packets declared lost, oldest first, each waiting to be
// sent again under its old channel number. A channel number is queued at most once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "tessel/rdpeudp/chunk_pool.hpp"
#include "tessel/rdpeudp/ring.hpp"

namespace tessel::rdpeudp {

struct QueuedRetransmission {
  Chunk payload;
  std::uint64_t channel_seq = 0;
};

class ReliabilityController {
 public:
  // At most `max_size` payloads wait (the engine gives the window capacity: every lost payload came
  // out of the send window). `pool` (optional) receives the payloads it drops.
  explicit ReliabilityController(std::size_t max_size, ChunkPool* pool = nullptr) : queue_(max_size), pool_(pool) {}

  // Queues `payload` unless a payload with `channel_seq` is already queued.
  void enqueue(std::uint64_t channel_seq, Chunk&& payload);
  std::optional<QueuedRetransmission> pop();

  bool empty() const { return queue_.empty(); }
  std::size_t size() const { return queue_.size(); }
  const QueuedRetransmission& front() const { return queue_.front(); }
  const QueuedRetransmission& operator[](std::size_t i) const { return queue_[i]; }

 private:
  Ring<QueuedRetransmission> queue_;
  ChunkPool* pool_;
};

}  // namespace tessel::rdpeudp
