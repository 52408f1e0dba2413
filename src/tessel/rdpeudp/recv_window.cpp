/*
 * Tracks arrivals in two rings: slots indexed by data number less the base, and waiting chunks
 * sorted by channel number. `receive` fills both, `pop_ordered` empties the second from the front,
 * and `advance_base` trims only the first, so a chunk can outlive its slot.
 */
#include "tessel/rdpeudp/recv_window.hpp"

namespace tessel::rdpeudp {

RecvWindow::RecvWindow(std::uint64_t base, std::uint64_t highest_received, std::uint64_t next_channel_seq,
                       std::uint8_t log_window_size, ChunkPool* pool)
    : slots_(std::size_t{1} << log_window_size),
      // One place beyond the capacity, for the next chunk in order arriving at a full buffer; it
      // leaves again at once through `pop_ordered`.
      reorder_((std::size_t{1} << log_window_size) + 1),
      base_(base),
      highest_received_(highest_received),
      next_channel_seq_(next_channel_seq),
      capacity_(std::size_t{1} << log_window_size),
      pool_(pool) {}

void RecvWindow::release(Chunk&& payload) {
  if (pool_ != nullptr) pool_->give_back(std::move(payload));
}

bool RecvWindow::take_slot(std::uint64_t data_seq, std::uint64_t channel_seq) {
  // This check also lets the loop below end: the ring refuses slots beyond the capacity, so a
  // larger index would never be reached. With base 1, number 3 has index 2 and adds slots for 1
  // and 2 as not received.
  if (!in_window(data_seq)) return false;
  std::size_t index = static_cast<std::size_t>(data_seq - base_);
  if (index < slots_.size() && slots_[index].received) return false;
  while (slots_.size() <= index) slots_.push_back(Slot{});
  slots_[index] = Slot{true, channel_seq};
  if (data_seq > highest_received_) highest_received_ = data_seq;
  return true;
}

bool RecvWindow::receive(std::uint64_t data_seq, std::uint64_t channel_seq, Chunk&& payload) {
  if (channel_seq < next_channel_seq_) {
    // Delivered already: acknowledge the packet, drop the copy.
    bool accepted = take_slot(data_seq, channel_seq);
    release(std::move(payload));
    return accepted;
  }
  // Finds the first held chunk not below `channel_seq`: either its duplicate or the place to
  // insert.
  std::size_t lo = 0;
  std::size_t hi = reorder_.size();
  while (lo < hi) {
    std::size_t mid = lo + (hi - lo) / 2;
    if (reorder_[mid].channel_seq < channel_seq) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  bool held = lo < reorder_.size() && reorder_[lo].channel_seq == channel_seq;
  // Must come before `take_slot`: a chunk dropped after its slot was marked would be acknowledged
  // and then missing from the delivery.
  if (channel_seq != next_channel_seq_ && reorder_.size() >= capacity_ && !held) {
    release(std::move(payload));
    return false;
  }
  if (!take_slot(data_seq, channel_seq)) {
    release(std::move(payload));
    return false;
  }
  if (held) {
    release(std::move(reorder_[lo].payload));
    reorder_[lo].payload = std::move(payload);
  } else {
    reorder_.insert_at(lo, Held{channel_seq, std::move(payload)});
  }
  return true;
}

bool RecvWindow::mark_received(std::uint64_t data_seq) { return take_slot(data_seq, 0); }

std::optional<Chunk> RecvWindow::pop_ordered() {
  if (reorder_.empty() || reorder_.front().channel_seq != next_channel_seq_) return std::nullopt;
  ++next_channel_seq_;
  return reorder_.pop_front().payload;
}

void RecvWindow::advance_base(std::uint64_t new_base) {
  if (new_base <= base_) return;
  std::uint64_t drop = new_base - base_;
  // The new base may lie beyond the last slot, so running out of slots ends the loop too.
  while (drop > 0 && !slots_.empty()) {
    slots_.pop_front();
    --drop;
  }
  base_ = new_base;
}

std::size_t RecvWindow::leading_received() const {
  std::size_t n = 0;
  while (n < slots_.size() && slots_[n].received) ++n;
  return n;
}

}  // namespace tessel::rdpeudp
