// Payload chunks and the pool they are recycled through.
//
// A chunk is an owned byte vector. Chunks move between the send queue, the send window, the
// retransmission queue, the reorder buffer and the caller (received data); a chunk that is done
// with goes back to the pool with its capacity, and the next chunk is taken from there, so once the
// queues have reached their working size no chunk is allocated again. The pool keeps at most
// `max_free` spare chunks; it is bounded by the same window figures as the queues.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tessel::rdpeudp {

using Chunk = std::vector<std::uint8_t>;

class ChunkPool {
 public:
  explicit ChunkPool(std::size_t max_free = 0) : max_free_(max_free) {}

  // A chunk holding a copy of `bytes`.
  Chunk take(std::span<const std::uint8_t> bytes) {
    Chunk out;
    if (!free_.empty()) {
      out = std::move(free_.back());
      free_.pop_back();
    }
    out.assign(bytes.begin(), bytes.end());
    return out;
  }

  void give_back(Chunk&& chunk) {
    if (chunk.capacity() == 0 || free_.size() >= max_free_) return;
    chunk.clear();
    if (free_.capacity() == free_.size()) free_.reserve(free_.empty() ? 16 : free_.size() * 2);
    free_.push_back(std::move(chunk));
  }

  std::size_t free_count() const { return free_.size(); }
  std::size_t max_free() const { return max_free_; }

 private:
  std::vector<Chunk> free_;
  std::size_t max_free_;
};

}  // namespace tessel::rdpeudp
