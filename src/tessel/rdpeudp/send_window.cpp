/*
 * Keeps sent packets in a ring ordered by data number, from push until they are acknowledged or
 * lost. Both push methods append under the next data number, and lookups go through one binary
 * search that relies on that order. Acknowledging marks an entry and returns its payload, while
 * the entry itself leaves once nothing unacknowledged is ahead of it. bytes_in_flight_ grows on a
 * push and shrinks once per entry, on its acknowledgement or its loss.
 */
#include "tessel/rdpeudp/send_window.hpp"

#include <utility>

namespace tessel::rdpeudp {

SendWindow::SendWindow(std::uint64_t next_data_seq, std::uint64_t next_channel_seq, std::uint8_t log_window_size,
                       ChunkPool* pool)
    : entries_(std::size_t{1} << log_window_size),
      next_data_seq_(next_data_seq),
      next_channel_seq_(next_channel_seq),
      capacity_(std::size_t{1} << log_window_size),
      pool_(pool) {}

std::optional<SeqPair> SendWindow::push(Chunk&& payload, std::uint64_t now_ms) {
  if (is_full()) {
    release(std::move(payload));
    return std::nullopt;
  }
  SeqPair seq{next_data_seq_, next_channel_seq_};
  // Read before the payload is moved into the entry; acknowledgement and loss later subtract this
  // stored size.
  std::size_t size = payload.size();
  entries_.push_back(
      SendEntry{seq.data_seq, seq.channel_seq, now_ms, size, TransmissionKind::First, false, std::move(payload)});
  ++next_data_seq_;
  ++next_channel_seq_;
  bytes_in_flight_ += size;
  return seq;
}

std::optional<std::uint64_t> SendWindow::push_retransmit(std::uint64_t channel_seq, Chunk&& payload,
                                                         std::uint64_t now_ms) {
  if (is_full()) {
    release(std::move(payload));
    return std::nullopt;
  }
  std::uint64_t data_seq = next_data_seq_;
  std::size_t size = payload.size();
  entries_.push_back(
      SendEntry{data_seq, channel_seq, now_ms, size, TransmissionKind::Retransmission, false, std::move(payload)});
  ++next_data_seq_;
  bytes_in_flight_ += size;
  return data_seq;
}

std::optional<std::size_t> SendWindow::index_of(std::uint64_t data_seq) const {
  // Data numbers rise through the window: a binary search finds the entry.
  std::size_t lo = 0;
  std::size_t hi = entries_.size();
  while (lo < hi) {
    std::size_t mid = lo + (hi - lo) / 2;
    if (entries_[mid].data_seq < data_seq) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  // lo is now the first entry not below data_seq, which may be a different number where a lost
  // entry was taken out.
  if (lo < entries_.size() && entries_[lo].data_seq == data_seq) return lo;
  return std::nullopt;
}

const SendEntry* SendWindow::find(std::uint64_t data_seq) const {
  auto i = index_of(data_seq);
  return i ? &entries_[*i] : nullptr;
}

bool SendWindow::has_unacknowledged() const {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (!entries_[i].acknowledged) return true;
  }
  return false;
}

void SendWindow::release(Chunk&& payload) {
  if (pool_ != nullptr) pool_->give_back(std::move(payload));
}

void SendWindow::drop_acknowledged_front() {
  while (!entries_.empty() && entries_.front().acknowledged) {
    SendEntry gone = entries_.pop_front();
    release(std::move(gone.payload));
  }
}

SendWindow::Received SendWindow::mark_received(std::uint64_t data_seq) {
  auto i = index_of(data_seq);
  if (!i || entries_[*i].acknowledged) return {false, 0};
  // The reference is good only until drop_acknowledged_front, which may remove this very entry, so
  // the size is copied out first.
  SendEntry& entry = entries_[*i];
  entry.acknowledged = true;
  bytes_in_flight_ -= entry.size;
  release(std::move(entry.payload));
  // Without a pool, release moves nothing, so this assignment is what empties the payload.
  entry.payload = Chunk{};
  std::size_t size = entry.size;
  drop_acknowledged_front();
  return {true, size};
}

std::size_t SendWindow::mark_received_through(std::uint64_t data_seq) {
  std::size_t total = 0;
  while (!entries_.empty() && entries_.front().data_seq <= data_seq) {
    Received r = mark_received(entries_.front().data_seq);
    // The front entry is unacknowledged, so marking it also removes it and the loop advances; the
    // break prevents spinning on the same entry.
    if (!r.newly) break;
    total += r.size;
  }
  return total;
}

std::optional<LostPacket> SendWindow::mark_lost(std::uint64_t data_seq) {
  auto i = index_of(data_seq);
  if (!i || entries_[*i].acknowledged) return std::nullopt;
  SendEntry entry = entries_.remove_at(*i);
  bytes_in_flight_ -= entry.size;
  // Taking out the oldest entry can expose acknowledged ones behind it, which must not stay at the
  // front.
  drop_acknowledged_front();
  return LostPacket{std::move(entry.payload), entry.channel_seq, entry.size};
}

}  // namespace tessel::rdpeudp
