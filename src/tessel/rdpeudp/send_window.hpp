// The send window: the packets sent and not yet acknowledged or declared lost, oldest first.
//
// Each entry keeps its payload until the peer acknowledges it (the payload then goes back to the
// pool) or it is declared lost (the payload is handed out for retransmission). Acknowledged entries
// behind an unacknowledged one stay in place; those at the front are removed at once, so the oldest
// entry is never an acknowledged one. Data sequence numbers rise strictly through the window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "tessel/rdpeudp/chunk_pool.hpp"
#include "tessel/rdpeudp/ring.hpp"

namespace tessel::rdpeudp {

enum class TransmissionKind : std::uint8_t { First, Retransmission };

struct SendEntry {
  std::uint64_t data_seq = 0;
  std::uint64_t channel_seq = 0;
  std::uint64_t send_time_ms = 0;
  std::size_t size = 0;
  TransmissionKind kind = TransmissionKind::First;
  bool acknowledged = false;
  // Empty once acknowledged.
  Chunk payload;
};

struct SeqPair {
  std::uint64_t data_seq;
  std::uint64_t channel_seq;
};

struct LostPacket {
  Chunk payload;
  std::uint64_t channel_seq;
  std::size_t size;
};

class SendWindow {
 public:
  // `pool` (optional) receives the payloads of acknowledged entries.
  SendWindow(std::uint64_t next_data_seq, std::uint64_t next_channel_seq, std::uint8_t log_window_size,
             ChunkPool* pool = nullptr);

  // Enters `payload` as a first transmission under the next data and channel numbers, which then
  // both advance. Nothing when the window is full (the payload is dropped, the counters unchanged).
  std::optional<SeqPair> push(Chunk&& payload, std::uint64_t now_ms);
  // Enters `payload` as a retransmission of `channel_seq` under the next data number; only the data
  // counter advances. Nothing when the window is full.
  std::optional<std::uint64_t> push_retransmit(std::uint64_t channel_seq, Chunk&& payload, std::uint64_t now_ms);

  struct Received {
    bool newly;
    std::size_t size;
  };
  Received mark_received(std::uint64_t data_seq);
  // Acknowledges every entry from the oldest up to `data_seq`; the bytes newly acknowledged.
  std::size_t mark_received_through(std::uint64_t data_seq);
  // Takes the unacknowledged entry `data_seq` out of the window.
  std::optional<LostPacket> mark_lost(std::uint64_t data_seq);

  // The entries, oldest first.
  const Ring<SendEntry>& pending_entries() const { return entries_; }
  // The entry `data_seq`, if it is in the window.
  const SendEntry* find(std::uint64_t data_seq) const;

  std::uint64_t next_data_seq() const { return next_data_seq_; }
  std::uint64_t next_channel_seq() const { return next_channel_seq_; }
  std::uint64_t bytes_in_flight() const { return bytes_in_flight_; }
  std::size_t capacity() const { return capacity_; }
  std::size_t len() const { return entries_.size(); }
  bool is_full() const { return entries_.size() >= capacity_; }
  bool has_unacknowledged() const;

 private:
  std::optional<std::size_t> index_of(std::uint64_t data_seq) const;
  void release(Chunk&& payload);
  void drop_acknowledged_front();

  Ring<SendEntry> entries_;
  std::uint64_t next_data_seq_;
  std::uint64_t next_channel_seq_;
  std::uint64_t bytes_in_flight_ = 0;
  std::size_t capacity_;
  ChunkPool* pool_;
};

}  // namespace tessel::rdpeudp
