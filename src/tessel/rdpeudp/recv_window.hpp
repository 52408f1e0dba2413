// The receive window: which data sequence numbers from the base on have arrived, and the reorder
// buffer that holds chunks until every earlier channel number has been delivered.
//
// Both are bounded by the window capacity (1 << log window size): a slot exists only for a number
// inside base .. base + capacity, and the reorder buffer holds at most capacity chunks (a chunk that
// would exceed it is dropped unless it is the next one to deliver). Data numbers count packets (and
// are what acknowledgements describe); channel numbers order the delivered chunks, and a
// retransmitted chunk keeps its channel number under a new data number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "tessel/rdpeudp/chunk_pool.hpp"
#include "tessel/rdpeudp/ring.hpp"

namespace tessel::rdpeudp {

class RecvWindow {
 public:
  // `pool` (optional) receives the payloads the window drops.
  RecvWindow(std::uint64_t base, std::uint64_t highest_received, std::uint64_t next_channel_seq,
             std::uint8_t log_window_size, ChunkPool* pool = nullptr);

  // Offers one packet. True when it is accepted, that is when it must be acknowledged: a new data
  // number inside the window. An accepted chunk whose channel number was already delivered is
  // dropped; any other accepted chunk waits in the reorder buffer for `pop_ordered`.
  bool receive(std::uint64_t data_seq, std::uint64_t channel_seq, Chunk&& payload);
  // Marks `data_seq` received without data (a dummy packet). True when it was new and in the window.
  bool mark_received(std::uint64_t data_seq);
  // The next chunk in channel order, when it has arrived.
  std::optional<Chunk> pop_ordered();
  // Drops the slots below `new_base`.
  void advance_base(std::uint64_t new_base);

  // Calls `emit(received, run_length)` for each run of equal slots, oldest first.
  template <class F>
  void ack_vector(F&& emit) const {
    std::size_t i = 0;
    while (i < slots_.size()) {
      bool flag = slots_[i].received;
      std::size_t run = 1;
      while (i + run < slots_.size() && slots_[i + run].received == flag) ++run;
      emit(flag, run);
      i += run;
    }
  }

  // The number of received slots at the front (what an acknowledgement lets the window trim).
  std::size_t leading_received() const;
  bool all_received() const { return leading_received() == slots_.size(); }

  std::uint64_t base() const { return base_; }
  std::uint64_t highest_received() const { return highest_received_; }
  std::uint64_t next_channel_seq() const { return next_channel_seq_; }
  std::size_t slot_count() const { return slots_.size(); }
  bool slot_received(std::size_t i) const { return slots_[i].received; }
  std::size_t buffered() const { return reorder_.size(); }
  std::size_t capacity() const { return capacity_; }

 private:
  struct Slot {
    bool received = false;
    std::uint64_t channel_seq = 0;
  };
  struct Held {
    std::uint64_t channel_seq = 0;
    Chunk payload;
  };

  bool in_window(std::uint64_t data_seq) const { return data_seq >= base_ && data_seq - base_ < capacity_; }
  // Marks the slot of `data_seq` received; false when it is outside the window or already received.
  bool take_slot(std::uint64_t data_seq, std::uint64_t channel_seq);
  void release(Chunk&& payload);

  Ring<Slot> slots_;
  // Sorted by channel number.
  Ring<Held> reorder_;
  std::uint64_t base_;
  std::uint64_t highest_received_;
  std::uint64_t next_channel_seq_;
  std::size_t capacity_;
  ChunkPool* pool_;
};

}  // namespace tessel::rdpeudp
