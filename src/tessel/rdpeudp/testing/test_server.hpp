// The server side of a reliable UDP connection, for tests and benchmarks: a state machine of its
// own that answers the client's SYN, then sends and receives chunks in version-2 packets (version
// 3) or version-1 datagrams (versions 1 and 2), with acknowledgements written its own way (state
// maps and cumulative acks in version 3; an ack of acks in every version-1 datagram) so that the
// client's decoding of what a peer may send is exercised. It keeps a fixed window, retransmits on
// three later acknowledgements or a fixed time-out, sends a keep-alive acknowledgement after a
// silence, and never sends FEC datagrams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/rdpeudp/pdu.hpp"
#include "tessel/rdpeudp/recv_window.hpp"
#include "tessel/rdpeudp/send_window.hpp"

namespace tessel::rdpeudp::testing {

struct TestServerConfig {
  // The version selected in the SYN+ACK; none: the server never answers.
  std::optional<std::uint16_t> version = kUdpVersion3;
  // When set, a version-3 SYN whose cookie hash differs is not answered.
  std::optional<CookieHash> expected_cookie_hash;
  std::uint32_t isn = 0x5000;
  std::uint16_t mtu = kMaxMtu;
  std::uint8_t log_window_size = 6;
  std::uint64_t retransmit_after_ms = 400;
  // An acknowledgement goes out when nothing has been sent for this long.
  std::uint64_t keep_alive_ms = 8000;
};

struct TestServerStats {
  std::size_t syns = 0;
  std::size_t data_received = 0;
  std::size_t data_sent = 0;
  std::size_t retransmitted = 0;
  std::size_t acks_sent = 0;
};

class RdpeudpTestServer {
 public:
  enum class State : std::uint8_t { Listening, SynReceived, Established };

  explicit RdpeudpTestServer(const TestServerConfig& config) : config_(config) {}

  void handle_datagram(core::MutBytes datagram, std::uint64_t now_ms);
  std::optional<std::vector<std::uint8_t>> poll_transmit(std::uint64_t now_ms);
  void handle_timeout(std::uint64_t now_ms);
  std::optional<std::uint64_t> poll_timeout() const;

  // Queues bytes for the client, cut into chunks of the client's chunk size.
  void send(core::Bytes bytes);

  State state() const { return state_; }
  bool v3() const { return config_.version == kUdpVersion3; }
  // Everything received from the client, in order.
  const std::vector<std::uint8_t>& received() const { return received_; }
  // Received chunk sizes, in order.
  const std::vector<std::size_t>& chunk_sizes() const { return chunk_sizes_; }
  // Appends what has been received to `out` and forgets it (with its chunk sizes), so that a
  // server that runs for long keeps no history.
  void take_received(std::vector<std::uint8_t>& out) {
    out.insert(out.end(), received_.begin(), received_.end());
    received_.clear();
    chunk_sizes_.clear();
  }
  const TestServerStats& stats() const { return stats_; }
  std::size_t unsent() const { return send_queue_.size() + retransmit_.size(); }
  bool all_acknowledged() const { return unsent() == 0 && (!send_window_ || send_window_->len() == 0); }
  std::uint32_t client_isn() const { return client_isn_; }
  const RecvWindow* recv_window() const { return recv_window_ ? &*recv_window_ : nullptr; }
  const SendWindow* send_window() const { return send_window_ ? &*send_window_ : nullptr; }

 private:
  void answer_syn(const V1Datagram& syn);
  void establish(std::uint64_t now_ms);
  std::optional<std::vector<std::uint8_t>> next_datagram(std::uint64_t now_ms);
  void on_v3(core::MutBytes datagram, std::uint64_t now_ms);
  void on_v1(const V1Datagram& d, std::uint64_t now_ms);
  void accept(std::uint64_t data_seq, std::uint64_t channel_seq, core::Bytes payload);
  void acknowledged(std::uint64_t data_seq);
  void find_losses(std::uint64_t now_ms);
  std::optional<std::vector<std::uint8_t>> data_packet(const SendEntry& entry);
  std::optional<std::vector<std::uint8_t>> ack_packet();
  void fill_v3_ack(V2Packet& packet);
  void fill_v1_ack(V1Datagram& datagram);

  TestServerConfig config_;
  State state_ = State::Listening;
  std::vector<std::uint8_t> syn_ack_;
  std::uint32_t client_isn_ = 0;
  std::uint16_t mtu_ = kMaxMtu;
  std::deque<std::vector<std::uint8_t>> out_;
  std::optional<SendWindow> send_window_;
  std::optional<RecvWindow> recv_window_;
  std::deque<Chunk> send_queue_;
  std::deque<std::pair<std::uint64_t, Chunk>> retransmit_;
  std::optional<std::uint64_t> ack_of_acks_;
  bool ack_due_ = false;
  std::uint64_t last_sent_ms_ = 0;
  std::uint32_t sn_coded_ = 0;
  std::vector<std::uint8_t> received_;
  std::vector<std::size_t> chunk_sizes_;
  TestServerStats stats_;
};

}  // namespace tessel::rdpeudp::testing
