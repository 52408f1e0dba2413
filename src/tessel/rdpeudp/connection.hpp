// The client side of a reliable UDP connection, with no input or output of its own.
//
// The caller hands in every received datagram (`handle_datagram`) and the current time in
// milliseconds of its own clock, takes datagrams out (`poll_transmit`, one per call, until none is
// left), drains the events (`poll_event`), and sleeps until the deadline of `poll_timeout` or the
// next datagram, then calls `handle_timeout`. The engine runs the three-way handshake in version-1
// datagrams and then carries an ordered, reliable stream of chunks, in version-2 packets once
// protocol version 3 is settled, or in version-1 datagrams for versions 1 and 2.
//
// Memory: every queue is bounded by the window (1 << log window size packets) or, for the send
// queue, by eight windows of chunks; chunks are recycled through a pool of the same bounds, so that
// in steady state neither `send`, `poll_transmit`, delivery nor acknowledgement allocates. A
// received chunk is handed out as owned bytes in `Event::Data`; giving it back with `recycle` when
// done keeps the receive path free of allocations as well.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/rdpeudp/chunk_pool.hpp"
#include "tessel/rdpeudp/error.hpp"
#include "tessel/rdpeudp/loss.hpp"
#include "tessel/rdpeudp/pdu.hpp"
#include "tessel/rdpeudp/recv_window.hpp"
#include "tessel/rdpeudp/reliability.hpp"
#include "tessel/rdpeudp/ring.hpp"
#include "tessel/rdpeudp/rtt.hpp"
#include "tessel/rdpeudp/send_window.hpp"

namespace tessel::rdpeudp {

using Millis = std::chrono::milliseconds;

struct ConnectionConfig {
  // Closes the connection when nothing has been received for this long.
  Millis idle_timeout{65'000};
  // Forces an acknowledgement out when nothing has been sent for this long.
  Millis keep_alive_interval{8'000};
  // Our initial sequence number and the MTUs we offer.
  SynDataPayload syn_data{0, kMaxMtu, kMaxMtu};
  // The highest protocol version offered.
  std::uint16_t version = kUdpVersion3;
  // SHA-256 of the multitransport security cookie; a version-3 SYN must carry it.
  std::optional<CookieHash> cookie_hash;
  // The window is 1 << log_window_size packets; 0..=15.
  std::uint8_t log_window_size = 6;
};

enum class ConnectionState : std::uint8_t { SynSent, Established, Closed };

struct Event {
  // The handshake completed.
  struct Connected {
    bool operator==(const Connected&) const = default;
  };
  // One received chunk, in order.
  struct Data {
    Chunk bytes;
    bool operator==(const Data&) const = default;
  };
  // The connection ended; no event follows.
  struct Closed {
    bool operator==(const Closed&) const = default;
  };
  std::variant<Connected, Data, Closed> value;
  bool operator==(const Event&) const = default;
};

// One datagram to send: the front of the buffer given to `poll_transmit`.
struct Transmit {
  core::Bytes bytes;
};

// The parameters settled by the handshake.
struct Negotiated {
  bool v3 = false;  // uUdpVer 0x0101 was selected
  std::uint16_t version = 0;
  std::uint32_t our_isn = 0;
  std::uint32_t peer_isn = 0;
  std::uint16_t mtu = 0;
  std::uint8_t log_window_size = 0;
};

class RdpeudpConnection {
 public:
  // The largest datagram the engine writes; a `poll_transmit` buffer of this size always suffices.
  static constexpr std::size_t kMaxDatagramSize = 1400;
  static constexpr std::uint64_t kInitialCongestionWindow = 10 * 1232;
  static constexpr std::uint64_t kMinCongestionWindow = 2 * 1232;

  // Starts the handshake: the SYN waits in the transmit queue. Errors: InvalidState when the log
  // window size is above 15, or when version 3 is offered without a cookie hash. A SYN that cannot
  // be encoded (an MTU outside 1132..=1232) gives a connection that is Closed already.
  static RdpeudpResult<RdpeudpConnection> connect(const ConnectionConfig& config, std::uint64_t now_ms);

  // Takes one received datagram. The buffer is changed: unframing a version-2 packet swaps two of
  // its bytes. Errors: ConnectionClosed after close; during the handshake InvalidPacket (the reason
  // says which check failed) or Decode; afterwards Decode or Prefix. No error changes the state.
  RdpeudpResult<void> handle_datagram(core::MutBytes datagram, std::uint64_t now_ms);

  // Writes the next datagram to send into `buffer` (kMaxDatagramSize bytes suffice) and returns it,
  // or nothing when there is nothing to send now.
  std::optional<Transmit> poll_transmit(std::uint64_t now_ms, core::MutBytes buffer);

  // Runs every timer whose deadline is at or before `now_ms`.
  void handle_timeout(std::uint64_t now_ms);
  // The earliest armed deadline.
  std::optional<std::uint64_t> poll_timeout() const;
  std::optional<Event> poll_event();

  // Queues `bytes` for sending, cut into chunks of the largest size a packet carries.
  // Errors: InvalidState during the handshake; ConnectionClosed after close; SendBufferFull when the
  // chunks would exceed eight windows of queued chunks (nothing is queued then).
  RdpeudpResult<void> send(core::Bytes bytes);

  // Ends the connection at once (nothing is sent).
  void close();

  // Gives a chunk handed out by `Event::Data` back for reuse.
  void recycle(Chunk&& chunk) { pool_->give_back(std::move(chunk)); }

  // The RTO the timers are armed with: the estimator's, raised in version-1 mode to 500 ms
  // (version 1) or 300 ms (version 2).
  Nanos effective_rto() const;

  ConnectionState state() const { return state_; }
  const std::optional<Negotiated>& negotiated() const { return params_; }
  const RttEstimator& rtt() const { return rtt_; }
  std::uint64_t congestion_window() const { return cwnd_; }
  std::size_t send_queue_len() const { return send_queue_.size(); }
  std::size_t max_chunk_size() const;
  const SendWindow* send_window() const { return send_window_ ? &*send_window_ : nullptr; }
  const RecvWindow* recv_window() const { return recv_window_ ? &*recv_window_ : nullptr; }
  std::size_t retransmission_queue_len() const { return retransmissions_.size(); }

 private:
  enum Timer : std::size_t { kRetransmit = 0, kDelayedAck = 1, kIdle = 2, kKeepAlive = 3 };

  explicit RdpeudpConnection(const ConnectionConfig& config);

  void enter_closed();
  void arm(Timer t, std::uint64_t at) { timers_[t] = at; }
  void stop(Timer t) { timers_[t].reset(); }
  bool window_allows() const;
  std::uint64_t rto_ms() const;
  void touch_keep_alive(std::uint64_t now_ms);
  void queue_handshake(core::Bytes datagram);

  RdpeudpResult<void> handle_syn_ack(core::Bytes datagram, std::uint64_t now_ms);
  bool is_repeated_syn_ack(core::Bytes datagram) const;
  RdpeudpResult<void> handle_v3(core::MutBytes datagram, std::uint64_t now_ms);
  RdpeudpResult<void> handle_v1(core::Bytes datagram, std::uint64_t now_ms);
  void deliver(std::uint64_t data_seq, std::uint64_t channel_seq, core::Bytes payload, std::uint64_t now_ms);
  void note_ack_pending(std::uint64_t now_ms);
  std::uint64_t delayed_ack_delay_ms() const;

  // Sender side of an acknowledgement: the window, loss detection and the timer.
  void after_acknowledgement(std::size_t acked_bytes, std::uint64_t now_ms);
  void on_acked_bytes(std::uint64_t bytes);
  void declare_lost(std::uint64_t data_seq);
  void enter_recovery();
  void run_loss_detection(std::uint64_t now_ms);
  void sample_rtt(std::uint64_t elapsed_ms);
  std::uint64_t ack_reference() const;

  // Writers of the datagrams; each returns the length written into `out`, or nothing.
  std::optional<std::size_t> write_data(const SendEntry& entry, std::uint64_t now_ms, core::MutBytes out);
  std::optional<std::size_t> write_pure_ack(std::uint64_t now_ms, core::MutBytes out);
  std::optional<std::size_t> frame_v3(const V2Packet& packet, core::MutBytes out);
  void build_v3_ack(V2Packet& packet, std::uint64_t now_ms) const;
  void build_v1_ack(V1Datagram& datagram);
  void acknowledgement_sent();

  ConnectionConfig config_;
  ConnectionState state_ = ConnectionState::SynSent;
  std::optional<Negotiated> params_;
  std::array<std::optional<std::uint64_t>, 4> timers_{};

  // On the heap so that the windows' pointers to it survive a move of the connection.
  std::unique_ptr<ChunkPool> pool_;
  Ring<Chunk> transmit_queue_;
  Ring<Chunk> send_queue_;
  ReliabilityController retransmissions_;
  Ring<Event> events_;
  Chunk last_handshake_;
  std::optional<std::uint64_t> handshake_start_;
  std::uint8_t handshake_retransmissions_ = 0;

  std::optional<SendWindow> send_window_;
  std::optional<RecvWindow> recv_window_;
  RttEstimator rtt_;
  LossDetector loss_;
  std::vector<std::uint64_t> lost_scratch_;

  std::uint64_t cwnd_ = kInitialCongestionWindow;
  std::uint64_t ssthresh_ = ~std::uint64_t{0};
  std::uint64_t acked_accumulator_ = 0;
  std::optional<std::uint64_t> recovery_point_;
  // The retransmission timer expired: one retransmission may go out past the congestion window.
  bool timeout_retransmission_ = false;
  std::optional<std::uint64_t> ack_of_acks_to_announce_;

  bool ack_pending_ = false;
  std::optional<std::uint64_t> ack_pending_since_;
  bool delayed_ack_flag_ = false;
  bool cwr_to_send_ = false;
  std::optional<std::uint64_t> last_cn_response_;

  std::uint32_t sn_coded_ = 0;
  std::uint32_t v1_ack_count_ = 0;

  // Version-2 packets are encoded and framed here, then copied to the caller's buffer.
  std::vector<std::uint8_t> frame_buf_;
};

}  // namespace tessel::rdpeudp
