/*
 * Runs one end of a reliable datagram connection as a state machine that does no I/O and reads no
 * clock: the caller passes in datagrams, output buffers and the time in milliseconds, and collects
 * datagrams, events and the next deadline. `connect` queues a SYN; the SYN+ACK fixes the
 * parameters and creates both windows, which most later steps depend on. From then on version 3
 * and the older versions use separate wire formats over the same windows, timers and congestion
 * state. Payload moves from the send queue into the send window and, when lost, through the
 * retransmission queue back into the window.
 */
#include "tessel/rdpeudp/connection.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "tessel/rdpeudp/seq.hpp"

namespace tessel::rdpeudp {

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

// The largest overheads a packet adds to its chunk: version 3: prefix 1, header 2, ack of acks 2,
// data header 2, the largest ack vector 3 + 4 + 127, channel number 2; version 1: FEC header 8,
// the largest ack vector 2 + 32 + 2, ack of acks 4, source payload header 8.
constexpr std::size_t kV3Overhead = 143;
constexpr std::size_t kV1Overhead = 56;
constexpr std::size_t kV3MaxAckElements = AckVectorPayload::kMaxEntries;
constexpr std::size_t kV1MaxAckElements = 32;
// Longer runs are split over several version 3 elements: 150 packets become 63 + 63 + 24.
constexpr std::uint8_t kMaxRunLength = 63;
// One more than the version 3 limit because the element stores the run length minus one: 64
// packets are written as 63.
constexpr std::uint8_t kV1MaxRun = 64;
constexpr std::uint32_t kV1AckOfAcksEvery = 20;
// Handshake datagrams waiting for `poll_transmit`; more re-sends are dropped.
constexpr std::size_t kTransmitQueueLimit = 8;

std::uint16_t low16(std::uint64_t v) { return static_cast<std::uint16_t>(v); }
std::uint32_t low32(std::uint64_t v) { return static_cast<std::uint32_t>(v); }

// Returns the whole buffer rather than the part up to the cursor, so `size()` of a record has to
// agree exactly with what its `encode` writes.
template <class Record>
RdpeudpResult<Chunk> encode_record(const Record& record) {
  Chunk out(record.size());
  core::WriteCursor cursor{core::MutBytes(out)};
  auto written = record.encode(cursor);
  if (!written)
    return std::unexpected(RdpeudpError("encode error", {RdpeudpErrorKind::Encode(std::move(written.error()))}));
  return out;
}

RdpeudpError invalid_packet(const char* reason) {
  return RdpeudpError("handle SYN+ACK", {RdpeudpErrorKind::InvalidPacket{reason}});
}

bool is_valid_version(std::uint16_t v) { return v == kUdpVersion1 || v == kUdpVersion2 || v == kUdpVersion3; }

}  // namespace

// The pool sits behind a pointer because its raw address is handed to the retransmission queue
// here and to both windows later; it must stay the same when `connect` returns the connection by
// move. With a `log_window_size` of 5 the send queue holds 256 chunks and the pool keeps up to 256
// + 96 + 1 = 353.
RdpeudpConnection::RdpeudpConnection(const ConnectionConfig& config)
    : config_(config),
      // Chunks live in the send queue, the send window, the retransmission queue and the reorder
      // buffer; the pool keeps as many spares as those can hold together.
      pool_(std::make_unique<ChunkPool>((std::size_t{8} << config.log_window_size) +
                                        3 * (std::size_t{1} << config.log_window_size) + 1)),
      transmit_queue_(kTransmitQueueLimit),
      send_queue_(std::size_t{8} << config.log_window_size),
      retransmissions_(std::size_t{1} << config.log_window_size, pool_.get()),
      events_(~std::size_t{0}) {}

RdpeudpResult<RdpeudpConnection> RdpeudpConnection::connect(const ConnectionConfig& config, std::uint64_t now_ms) {
  // Checked before the constructor runs, because that shifts by this value. 15 is also the largest
  // exponent whose window still fits the 16-bit field of the datagram: 1 << 15 is 32768, while 1
  // << 16 would be cut to 0.
  if (config.log_window_size > 15) {
    return std::unexpected(
        RdpeudpError("ConnectionConfig::log_window_size must be 0..=15", {RdpeudpErrorKind::InvalidState{}}));
  }
  if (config.version == kUdpVersion3 && !config.cookie_hash) {
    return std::unexpected(
        RdpeudpError("connect without ConnectionConfig::cookie_hash, which a version 3 SYN must carry",
                     {RdpeudpErrorKind::InvalidState{}}));
  }
  RdpeudpConnection conn(config);
  V1Datagram syn;
  syn.sn_source_ack = 0xFFFFFFFF;
  syn.receive_window_size = static_cast<std::uint16_t>(1u << config.log_window_size);
  syn.syn_data = config.syn_data;
  SynDataExPayload ex;
  ex.flags = SynDataExPayload::kVersionInfoValid;
  ex.version = config.version;
  if (config.version == kUdpVersion3) ex.cookie_hash = config.cookie_hash;
  syn.syn_data_ex = ex;
  auto bytes = encode_record(syn);
  // Unlike a bad configuration, an encoding failure is not returned as an error: the caller gets a
  // connection that is already closed, with a `Closed` event waiting.
  if (!bytes) {
    conn.enter_closed();
    return conn;
  }
  conn.queue_handshake(*bytes);
  // Kept so that the retransmit timer can send the same bytes again. Moving from `bytes` is fine
  // at this point, since the queue took its own copy in the line before.
  conn.last_handshake_ = std::move(*bytes);
  conn.handshake_start_ = now_ms;
  conn.arm(kRetransmit, now_ms + conn.rto_ms());
  conn.arm(kIdle, now_ms + static_cast<std::uint64_t>(config.idle_timeout.count()));
  return conn;
}

// Reached from several places, so the early return makes sure that the `Closed` event is queued
// once. Clearing the timers leaves `poll_timeout` with nothing to report. Events queued earlier
// stay, and `poll_event` still hands them out after closing.
void RdpeudpConnection::enter_closed() {
  if (state_ == ConnectionState::Closed) return;
  state_ = ConnectionState::Closed;
  timers_ = {};
  events_.push_back(Event{Event::Closed{}});
}

void RdpeudpConnection::close() { enter_closed(); }

// Puts a floor under the measured time-out for the older versions. An estimate of 120 ms becomes
// 500 ms in version 1 and 300 ms in version 2, but stays 120 ms in version 3 and before the
// handshake has set `params_`.
Nanos RdpeudpConnection::effective_rto() const {
  Nanos rto = rtt_.rto();
  if (params_ && !params_->v3) {
    rto = std::max<Nanos>(rto, params_->version == kUdpVersion1 ? milliseconds(500) : milliseconds(300));
  }
  return rto;
}

std::uint64_t RdpeudpConnection::rto_ms() const {
  return static_cast<std::uint64_t>(duration_cast<milliseconds>(effective_rto()).count());
}

std::size_t RdpeudpConnection::max_chunk_size() const {
  if (!params_) return 0;
  if (params_->v3) return std::min<std::size_t>(params_->mtu, kMaxMtu) - kV3Overhead;
  // An mtu of 1232 leaves 1232 - 56 = 1176 bytes of payload. An mtu at or below the overhead gives
  // 1 instead of wrapping around, which keeps the division in `send` valid.
  return params_->mtu > kV1Overhead ? params_->mtu - kV1Overhead : 1;
}

// The bytes in flight are compared before the next packet is added, so the last packet let through
// may overshoot the congestion window by up to its own size. The slot limit of the send window
// holds independently of the byte limit.
bool RdpeudpConnection::window_allows() const {
  return send_window_->bytes_in_flight() < cwnd_ && !send_window_->is_full();
}

// Called after each datagram handed out, so the keep-alive falls due only after a full interval in
// which this side sent nothing. Before the handshake completes it does nothing.
void RdpeudpConnection::touch_keep_alive(std::uint64_t now_ms) {
  if (state_ == ConnectionState::Established) {
    arm(kKeepAlive, now_ms + static_cast<std::uint64_t>(config_.keep_alive_interval.count()));
  }
}

// Copies the datagram into a pooled chunk, so callers keep ownership of what they pass,
// `last_handshake_` included. A full queue drops the datagram without telling the caller.
void RdpeudpConnection::queue_handshake(core::Bytes datagram) {
  if (!transmit_queue_.full()) transmit_queue_.push_back(pool_->take(datagram));
}

std::optional<std::uint64_t> RdpeudpConnection::poll_timeout() const {
  std::optional<std::uint64_t> earliest;
  for (const auto& t : timers_) {
    if (t && (!earliest || *t < *earliest)) earliest = t;
  }
  return earliest;
}

std::optional<Event> RdpeudpConnection::poll_event() {
  if (events_.empty()) return std::nullopt;
  return events_.pop_front();
}

// ---- Sending ----

RdpeudpResult<void> RdpeudpConnection::send(core::Bytes bytes) {
  if (state_ == ConnectionState::Closed) {
    return std::unexpected(RdpeudpError("send", {RdpeudpErrorKind::ConnectionClosed{}}));
  }
  if (state_ != ConnectionState::Established) {
    return std::unexpected(RdpeudpError("send", {RdpeudpErrorKind::InvalidState{}}));
  }
  const std::size_t chunk = max_chunk_size();
  // Rounds up: 3000 bytes in chunks of 1176 give (3000 + 1175) / 1176 = 3 pieces of 1176, 1176 and
  // 648. The room is checked for all pieces before the first is queued, so a refused call leaves
  // nothing half sent.
  const std::size_t count = bytes.empty() ? 1 : (bytes.size() + chunk - 1) / chunk;
  if (count + send_queue_.size() > send_queue_.max_size()) {
    return std::unexpected(RdpeudpError("send", {RdpeudpErrorKind::SendBufferFull{}}));
  }
  // The loop below would run zero times for empty input, yet an empty payload was counted as one
  // chunk and still travels as a packet with its own number.
  if (bytes.empty()) {
    send_queue_.push_back(pool_->take(bytes));
    return {};
  }
  for (std::size_t at = 0; at < bytes.size(); at += chunk) {
    send_queue_.push_back(pool_->take(bytes.subspan(at, std::min(chunk, bytes.size() - at))));
  }
  return {};
}

// Writes at most one datagram per call, so the caller repeats it until nothing comes back.
// Handshake datagrams go first, then retransmissions, then new data. A bare acknowledgement comes
// last because a data packet can carry the acknowledgement and make it unnecessary.
std::optional<Transmit> RdpeudpConnection::poll_transmit(std::uint64_t now_ms, core::MutBytes buffer) {
  if (state_ == ConnectionState::Closed) return std::nullopt;

  if (!transmit_queue_.empty()) {
    Chunk datagram = transmit_queue_.pop_front();
    if (datagram.size() > buffer.size()) {
      pool_->give_back(std::move(datagram));
      return std::nullopt;
    }
    std::memcpy(buffer.data(), datagram.data(), datagram.size());
    std::size_t len = datagram.size();
    pool_->give_back(std::move(datagram));
    touch_keep_alive(now_ms);
    return Transmit{buffer.first(len)};
  }
  if (state_ != ConnectionState::Established) return std::nullopt;

  // After a time-out one packet may pass the congestion limit, though never the slot limit. The
  // flag is cleared on the first round, so any further retransmission has to fit the congestion
  // window again.
  while (!retransmissions_.empty() && (window_allows() || (timeout_retransmission_ && !send_window_->is_full()))) {
    timeout_retransmission_ = false;
    QueuedRetransmission lost = *retransmissions_.pop();
    auto data_seq = send_window_->push_retransmit(lost.channel_seq, std::move(lost.payload), now_ms);
    arm(kRetransmit, now_ms + rto_ms());
    touch_keep_alive(now_ms);
    if (auto len = write_data(*send_window_->find(*data_seq), now_ms, buffer)) return Transmit{buffer.first(*len)};
  }
  while (!send_queue_.empty() && window_allows()) {
    auto seq = send_window_->push(send_queue_.pop_front(), now_ms);
    // Armed only when it is not running yet. Restarting it for each new packet would let a steady
    // stream of data postpone the expiry for the oldest unacknowledged one. A retransmission,
    // above, does restart it.
    if (!timers_[kRetransmit]) arm(kRetransmit, now_ms + rto_ms());
    touch_keep_alive(now_ms);
    if (auto len = write_data(*send_window_->find(seq->data_seq), now_ms, buffer)) return Transmit{buffer.first(*len)};
  }
  if (ack_pending_) {
    auto len = write_pure_ack(now_ms, buffer);
    // When the buffer is too small the acknowledgement stays pending, because the state is cleared
    // only after the write has succeeded. A later call can then still send it.
    if (!len) return std::nullopt;
    acknowledgement_sent();
    touch_keep_alive(now_ms);
    return Transmit{buffer.first(*len)};
  }
  return std::nullopt;
}

// Must run only after the acknowledgement has been written out. In version 3 it moves the receive
// base, so an acknowledgement built afterwards would no longer describe the same packets.
void RdpeudpConnection::acknowledgement_sent() {
  ack_pending_ = false;
  delayed_ack_flag_ = false;
  stop(kDelayedAck);
  ack_pending_since_.reset();
  // Version 3 forgets what it has acknowledged; version 1 keeps describing it until the peer's ack
  // of acks moves the base, because a version-1 retransmission comes back under its old number
  // and must still find its slot to be acknowledged again.
  if (params_->v3) recv_window_->advance_base(recv_window_->base() + recv_window_->leading_received());
}

// Encodes into `frame_buf_` first and copies only when the result fits, so `out` is left untouched
// on failure.
std::optional<std::size_t> RdpeudpConnection::frame_v3(const V2Packet& packet, core::MutBytes out) {
  auto framed = encode_packet_with_prefix(packet, PacketType::Data, frame_buf_);
  if (!framed || *framed > out.size()) return std::nullopt;
  std::memcpy(out.data(), frame_buf_.data(), *framed);
  return *framed;
}

// Uses the short form when the receive window has no gap and the vector otherwise. Both report
// when the oldest pending packet arrived and how long it waited, which lets the peer take the wait
// out of its round-trip sample. With no recorded arrival, as for a keep-alive, the current time is
// used and the gap is 0.
void RdpeudpConnection::build_v3_ack(V2Packet& packet, std::uint64_t now_ms) const {
  const std::uint64_t since = ack_pending_since_.value_or(now_ms);
  // One millisecond counts as 250 units, that is 4 microseconds each, kept to 24 bits. An arrival
  // at 100000 ms gives 25000000, which wraps to 8222784.
  const auto stamp = static_cast<std::uint32_t>((since * 250) % (1u << 24));
  const std::uint64_t gap = now_ms - since;
  const RecvWindow& rw = *recv_window_;
  if (rw.all_received()) {
    AckPayload ack;
    ack.seq_num = low16(rw.highest_received());
    ack.received_ts = stamp;
    // Saturates instead of letting the cast wrap: a wait of 400 ms would otherwise go out as 144.
    // The vector form below stops at 254.
    ack.send_ack_time_gap = static_cast<std::uint8_t>(std::min<std::uint64_t>(gap, 255));
    packet.ack = ack;
    return;
  }
  AckVectorPayload vec;
  vec.base_seq_num = low16(rw.base());
  rw.ack_vector([&](bool received, std::size_t run) {
    while (run > 0 && vec.entries.size() < kV3MaxAckElements) {
      auto len = static_cast<std::uint8_t>(std::min<std::size_t>(run, kMaxRunLength));
      vec.entries.push_back(RunLength{received ? RunLength::kReceived : RunLength::kNotReceived, len});
      run -= len;
    }
  });
  vec.timestamp = stamp;
  vec.send_ack_time_gap_ms = static_cast<std::uint8_t>(std::min<std::uint64_t>(gap, 254));
  packet.ack_vector = std::move(vec);
}

// Every datagram of the older versions carries this acknowledgement, data or not. The counter
// moves on here, so a caller that then fails to write the datagram has to restore `v1_ack_count_`,
// or a turn for the ack of acks would be lost.
void RdpeudpConnection::build_v1_ack(V1Datagram& datagram) {
  const RecvWindow& rw = *recv_window_;
  datagram.sn_source_ack = low32(rw.highest_received());
  V1AckVectorHeader vec;
  // Runs from the newest slot down to the base.
  std::size_t i = rw.slot_count();
  // For slots received, received, missing, received, counted from the base up, the elements are
  // received 1, missing 1, received 2, stored with lengths 0, 0 and 1. When the element limit is
  // reached, it is the oldest slots that go undescribed.
  while (i > 0 && vec.elements.size() < kV1MaxAckElements) {
    bool received = rw.slot_received(i - 1);
    std::size_t run = 0;
    while (i > 0 && rw.slot_received(i - 1) == received) {
      --i;
      ++run;
    }
    while (run > 0 && vec.elements.size() < kV1MaxAckElements) {
      auto len = static_cast<std::uint8_t>(std::min<std::size_t>(run, kV1MaxRun));
      vec.elements.push_back(V1AckElement{received ? V1AckElement::kReceived : V1AckElement::kNotReceived,
                                          static_cast<std::uint8_t>(len - 1)});
      run -= len;
    }
  }
  // With no slots left to describe, the vector still needs an element: a received run of length 0
  // stands for one packet, the highest number itself.
  if (vec.elements.empty()) vec.elements.push_back(V1AckElement{V1AckElement::kReceived, 0});
  datagram.ack_vector = std::move(vec);
  if (++v1_ack_count_ % kV1AckOfAcksEvery == 0) {
    const SendWindow& sw = *send_window_;
    std::uint64_t oldest = sw.next_channel_seq();
    const auto& entries = sw.pending_entries();
    for (std::size_t k = 0; k < entries.size(); ++k) {
      if (!entries[k].acknowledged) oldest = std::min(oldest, entries[k].channel_seq);
    }
    // A payload waiting for retransmission is unacknowledged as well: announcing past it would
    // move the peer's window beyond a number it has still to take.
    for (std::size_t k = 0; k < retransmissions_.size(); ++k) {
      oldest = std::min(oldest, retransmissions_[k].channel_seq);
    }
    // Names the last number before the oldest one still unacknowledged. With 42 open in the window
    // and 40 waiting for retransmission it announces 39; with nothing open it announces everything
    // sent so far.
    datagram.ack_of_acks = low32(oldest - 1);
  }
}

// Adds header and acknowledgement to an entry that is already in the send window. Version 3
// attaches an acknowledgement only when one is pending, the older versions always. Pending state
// is cleared after a successful write only, so a packet that does not fit costs no
// acknowledgement.
std::optional<std::size_t> RdpeudpConnection::write_data(const SendEntry& entry, std::uint64_t now_ms,
                                                         core::MutBytes out) {
  if (params_->v3) {
    V2Packet packet;
    packet.log_window_size = params_->log_window_size;
    packet.data_header = DataHeader{low16(entry.data_seq)};
    packet.data_body = DataBody{low16(entry.channel_seq), core::Bytes(entry.payload)};
    if (ack_pending_) build_v3_ack(packet, now_ms);
    if (ack_of_acks_to_announce_) packet.ack_of_acks = low16(*ack_of_acks_to_announce_);
    auto len = frame_v3(packet, out);
    if (len && ack_pending_) acknowledgement_sent();
    return len;
  }
  V1Datagram datagram;
  datagram.receive_window_size = static_cast<std::uint16_t>(1u << params_->log_window_size);
  FecFlags flags;
  if (delayed_ack_flag_) flags |= FecFlags::kAckDelayed;
  if (cwr_to_send_) flags |= FecFlags::kCwr;
  datagram.flags = flags;
  const std::uint32_t count_before = v1_ack_count_;
  build_v1_ack(datagram);
  datagram.data = V1Data{SourcePayloadHeader{sn_coded_, low32(entry.channel_seq)}, core::Bytes(entry.payload)};
  if (datagram.size() > out.size()) {
    v1_ack_count_ = count_before;
    return std::nullopt;
  }
  core::WriteCursor cursor(out);
  if (!datagram.encode(cursor)) {
    v1_ack_count_ = count_before;
    return std::nullopt;
  }
  // Advanced only for a datagram really written, so the coded numbers have no holes. A
  // retransmission takes a new coded number but keeps its old channel number as the source number.
  ++sn_coded_;
  cwr_to_send_ = false;
  acknowledgement_sent();
  return cursor.pos();
}

// Leaves the pending flags alone; `poll_transmit` clears them. A window reduction notice is not
// sent here either: `cwr_to_send_` waits for the next data packet.
std::optional<std::size_t> RdpeudpConnection::write_pure_ack(std::uint64_t now_ms, core::MutBytes out) {
  if (params_->v3) {
    V2Packet packet;
    packet.log_window_size = params_->log_window_size;
    build_v3_ack(packet, now_ms);
    if (ack_of_acks_to_announce_) packet.ack_of_acks = low16(*ack_of_acks_to_announce_);
    return frame_v3(packet, out);
  }
  V1Datagram datagram;
  datagram.receive_window_size = static_cast<std::uint16_t>(1u << params_->log_window_size);
  if (delayed_ack_flag_) datagram.flags = FecFlags::kAckDelayed;
  const std::uint32_t count_before = v1_ack_count_;
  build_v1_ack(datagram);
  core::WriteCursor cursor(out);
  if (datagram.size() > out.size() || !datagram.encode(cursor)) {
    v1_ack_count_ = count_before;
    return std::nullopt;
  }
  return cursor.pos();
}

// ---- Timers ----

void RdpeudpConnection::handle_timeout(std::uint64_t now_ms) {
  // The state is looked at again for each timer because an earlier branch may have closed the
  // connection. Timers only set flags and queue work, so `poll_transmit` has to be called
  // afterwards for anything to go out.
  auto due = [&](Timer t) { return state_ != ConnectionState::Closed && timers_[t] && *timers_[t] <= now_ms; };
  if (due(kRetransmit)) {
    stop(kRetransmit);
    if (state_ == ConnectionState::SynSent) {
      rtt_.back_off();
      // Counting from zero, this allows five repeats of the SYN; the expiry after the fifth closes
      // the connection.
      if (handshake_retransmissions_ > 4) {
        enter_closed();
      } else {
        ++handshake_retransmissions_;
        queue_handshake(last_handshake_);
        arm(kRetransmit, now_ms + rto_ms());
      }
    } else {
      const auto& entries = send_window_->pending_entries();
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!entries[i].acknowledged) {
          // Only the oldest open packet is given up per expiry. The loop must end here, since
          // declaring a loss changes the entries it walks over.
          declare_lost(entries[i].data_seq);
          break;
        }
      }
      // The packet the timer gives up on goes out even when the halved window is still full of
      // packets in flight. Held back, nothing would reach the peer to draw a new acknowledgement
      // (when the one for the whole flight was lost), and each further expiry would free only one
      // packet's worth of window at a doubled time-out: a stall of seconds.
      timeout_retransmission_ = !retransmissions_.empty();
      rtt_.back_off();
      if (send_window_->has_unacknowledged() || !retransmissions_.empty()) arm(kRetransmit, now_ms + rto_ms());
    }
  }
  if (due(kDelayedAck)) {
    stop(kDelayedAck);
    ack_pending_ = true;
    // Lets the older versions mark the acknowledgement as delayed, so that the peer does not count
    // the wait as round-trip time; `handle_v1` skips its sample for the same flag.
    delayed_ack_flag_ = true;
  }
  if (due(kIdle)) enter_closed();
  if (due(kKeepAlive)) {
    ack_pending_ = true;
    arm(kKeepAlive, now_ms + static_cast<std::uint64_t>(config_.keep_alive_interval.count()));
  }
}

// ---- Receiving ----

RdpeudpResult<void> RdpeudpConnection::handle_datagram(core::MutBytes datagram, std::uint64_t now_ms) {
  if (state_ == ConnectionState::Closed) {
    return std::unexpected(RdpeudpError("handle datagram", {RdpeudpErrorKind::ConnectionClosed{}}));
  }
  arm(kIdle, now_ms + static_cast<std::uint64_t>(config_.idle_timeout.count()));
  if (state_ == ConnectionState::SynSent) return handle_syn_ack(datagram, now_ms);
  // A second SYN+ACK suggests that the peer has not got our final handshake acknowledgement, so
  // that is sent again. This comes before the version split because handshake datagrams keep the
  // version 1 format even when version 3 was chosen.
  if (is_repeated_syn_ack(datagram)) {
    queue_handshake(last_handshake_);
    return {};
  }
  if (params_->v3) return handle_v3(datagram, now_ms);
  return handle_v1(datagram, now_ms);
}

// A reply that is refused leaves the state at SynSent with the retransmit timer running, so a
// proper SYN+ACK can still complete the handshake. The peer may choose a lower version than the
// one offered.
RdpeudpResult<void> RdpeudpConnection::handle_syn_ack(core::Bytes datagram, std::uint64_t now_ms) {
  core::ReadCursor cursor(datagram);
  auto decoded = V1Datagram::decode(cursor);
  if (!decoded)
    return std::unexpected(RdpeudpError("decode error", {RdpeudpErrorKind::Decode(std::move(decoded.error()))}));
  const V1Datagram& d = *decoded;
  if (!d.flags.contains(FecFlags::kSyn) || !d.flags.contains(FecFlags::kAck)) {
    return std::unexpected(invalid_packet("expected SYN+ACK during handshake"));
  }
  if (!d.syn_data) return std::unexpected(invalid_packet("SYN+ACK missing SynData"));
  if (!d.syn_data_ex) return std::unexpected(invalid_packet("SYN+ACK missing SynDataEx"));
  const std::uint16_t version = d.syn_data_ex->version;
  if (!is_valid_version(version)) {
    return std::unexpected(invalid_packet("SYN+ACK selected a protocol version that is not implemented"));
  }
  if (version > config_.version) {
    return std::unexpected(invalid_packet("SYN+ACK selected a protocol version above the one the SYN offered"));
  }

  Negotiated p;
  p.v3 = version == kUdpVersion3;
  p.version = version;
  p.our_isn = config_.syn_data.initial_sequence_number;
  p.peer_isn = d.syn_data->initial_sequence_number;
  p.mtu = std::min({config_.syn_data.up_stream_mtu, config_.syn_data.down_stream_mtu, d.syn_data->up_stream_mtu,
                    d.syn_data->down_stream_mtu});
  p.log_window_size = config_.log_window_size;
  params_ = p;
  // Sampled only when the SYN went out once: after a repeat there is no telling which of the
  // copies was answered.
  if (handshake_retransmissions_ == 0 && handshake_start_) sample_rtt(now_ms - *handshake_start_);

  V1Datagram ack;
  ack.sn_source_ack = p.peer_isn;
  ack.receive_window_size = static_cast<std::uint16_t>(1u << p.log_window_size);
  V1AckVectorHeader vec;
  vec.elements.push_back(V1AckElement{V1AckElement::kReceived, 0});
  ack.ack_vector = std::move(vec);
  auto bytes = encode_record(ack);
  if (!bytes) {
    enter_closed();
    return {};
  }
  queue_handshake(*bytes);
  // Replaces the SYN as the datagram to repeat; from here on a repeated SYN+ACK draws this
  // acknowledgement.
  last_handshake_ = std::move(*bytes);

  state_ = ConnectionState::Established;
  stop(kRetransmit);
  // Added in 64 bits, so an initial number of 0xFFFFFFFF continues at 0x100000000 instead of
  // falling back to 0.
  const std::uint64_t our_next = std::uint64_t{p.our_isn} + 1;
  const std::uint64_t peer_next = std::uint64_t{p.peer_isn} + 1;
  // Version 3 numbers its channel data separately, starting at 1, while the older versions start
  // both counts at the same number. Both windows must exist before any established-state code
  // runs, as it dereferences them unchecked.
  send_window_.emplace(our_next, p.v3 ? 1 : our_next, p.log_window_size, pool_.get());
  recv_window_.emplace(peer_next, p.peer_isn, p.v3 ? 1 : peer_next, p.log_window_size, pool_.get());
  lost_scratch_.reserve(std::size_t{1} << p.log_window_size);
  frame_buf_.reserve(kMaxDatagramSize);
  sn_coded_ = static_cast<std::uint32_t>(our_next);
  arm(kIdle, now_ms + static_cast<std::uint64_t>(config_.idle_timeout.count()));
  arm(kKeepAlive, now_ms + static_cast<std::uint64_t>(config_.keep_alive_interval.count()));
  events_.push_back(Event{Event::Connected{}});
  return {};
}

// Tests two flag bits in the raw header first, to spare ordinary traffic the full decode. In
// version 3 those bytes can match by chance, so the datagram must also decode and carry the peer's
// known initial number.
bool RdpeudpConnection::is_repeated_syn_ack(core::Bytes datagram) const {
  if (datagram.size() < FecHeader::kSize) return false;
  const auto flags = FecFlags::from_bits(static_cast<std::uint16_t>((datagram[6] << 8) | datagram[7]));
  if (!flags.contains(FecFlags::kSyn) || !flags.contains(FecFlags::kAck)) return false;
  core::ReadCursor cursor(datagram);
  auto decoded = V1Datagram::decode(cursor);
  return decoded && decoded->syn_data && decoded->syn_data->initial_sequence_number == params_->peer_isn;
}

void RdpeudpConnection::sample_rtt(std::uint64_t elapsed_ms) { rtt_.update(milliseconds(elapsed_ms)); }

// The newest data number sent, against which the 16-bit numbers in version 3 acknowledgements are
// widened. The zero case keeps the subtraction from wrapping.
std::uint64_t RdpeudpConnection::ack_reference() const {
  std::uint64_t next = send_window_->next_data_seq();
  return next == 0 ? 0 : next - 1;
}

// Half the smoothed round-trip time, held between 50 and 200 ms: 60 ms gives 50, 240 ms gives 120
// and 600 ms gives 200. Version 1 uses a fixed 200 ms.
std::uint64_t RdpeudpConnection::delayed_ack_delay_ms() const {
  if (!params_->v3 && params_->version == kUdpVersion1) return 200;
  if (!rtt_.srtt()) return 50;
  auto half = static_cast<std::uint64_t>(duration_cast<milliseconds>(*rtt_.srtt()).count()) / 2;
  return std::clamp<std::uint64_t>(half, 50, 200);
}

void RdpeudpConnection::note_ack_pending(std::uint64_t now_ms) {
  ack_pending_ = true;
  // Later packets do not push the deadline back, so the delay and the reported arrival time both
  // count from the first packet still waiting.
  if (!timers_[kDelayedAck]) {
    arm(kDelayedAck, now_ms + delayed_ack_delay_ms());
    ack_pending_since_ = now_ms;
  }
}

void RdpeudpConnection::deliver(std::uint64_t data_seq, std::uint64_t channel_seq, core::Bytes payload,
                                std::uint64_t now_ms) {
  // The payload is copied because it points into the caller's datagram. A packet the window
  // refuses causes neither an event nor an acknowledgement, while one that fills a gap can release
  // several chunks at once.
  if (!recv_window_->receive(data_seq, channel_seq, pool_->take(payload))) return;
  while (auto chunk = recv_window_->pop_ordered()) events_.push_back(Event{Event::Data{std::move(*chunk)}});
  note_ack_pending(now_ms);
}

RdpeudpResult<void> RdpeudpConnection::handle_v3(core::MutBytes datagram, std::uint64_t now_ms) {
  auto unframed = unframe(datagram);
  if (!unframed) {
    return std::unexpected(
        RdpeudpError("packet prefix error", {RdpeudpErrorKind::Prefix(std::move(unframed.error()))}));
  }
  core::ReadCursor cursor(unframed->packet);
  auto decoded = V2Packet::decode(cursor);
  if (!decoded)
    return std::unexpected(RdpeudpError("decode error", {RdpeudpErrorKind::Decode(std::move(decoded.error()))}));
  const V2Packet& p = *decoded;
  SendWindow& sw = *send_window_;

  if (p.ack) {
    const std::uint64_t acked = widen_seq16(p.ack->seq_num, ack_reference());
    // An acknowledgement for a number not sent yet is ignored. The entry is looked up before the
    // marking below, which may remove it from the window.
    if (acked < sw.next_data_seq()) {
      const SendEntry* entry = sw.find(acked);
      if (entry != nullptr && !entry->acknowledged && entry->kind == TransmissionKind::First) {
        const std::uint64_t elapsed = now_ms - entry->send_time_ms;
        // A packet acknowledged 130 ms after sending, with a reported wait of 30 ms, gives a
        // sample of 100 ms. The comparison keeps the unsigned subtraction from wrapping.
        if (elapsed >= p.ack->send_ack_time_gap) sample_rtt(elapsed - p.ack->send_ack_time_gap);
      }
      after_acknowledgement(sw.mark_received_through(acked), now_ms);
      if (ack_of_acks_to_announce_ && *ack_of_acks_to_announce_ < acked) ack_of_acks_to_announce_.reset();
    }
  }
  if (p.ack_vector) {
    const AckVectorPayload& v = *p.ack_vector;
    const std::uint64_t base = widen_seq16(v.base_seq_num, ack_reference());
    std::uint64_t at = base;
    std::size_t acked = 0;
    std::optional<std::uint64_t> candidate;
    auto ack_one = [&](std::uint64_t n) {
      const SendEntry* entry = sw.find(n);
      if (entry == nullptr || entry->acknowledged) return;
      // Both fields are read before `mark_received`, after which the entry may be gone. A later
      // hit overwrites `candidate`, so the sample comes from the last first-time packet that this
      // vector newly acknowledges.
      const bool first = entry->kind == TransmissionKind::First;
      const std::uint64_t sent = entry->send_time_ms;
      auto r = sw.mark_received(n);
      acked += r.size;
      if (first) candidate = now_ms - sent;
    };
    for (const AckVecElement& element : v.entries) {
      if (const auto* map = std::get_if<StateMap>(&element)) {
        // Bit 0 is the lowest number: at 100, a bitmap of 0000101 acknowledges 100 and 102, and
        // the next element starts at 107.
        for (unsigned bit = 0; bit < 7; ++bit) {
          if ((map->bitmap >> bit) & 1) ack_one(at + bit);
        }
        at += 7;
      } else {
        const auto& run = std::get<RunLength>(element);
        if (run.state == RunLength::kReceived) {
          for (std::uint64_t k = 0; k < run.length; ++k) ack_one(at + k);
        }
        at += run.length;
      }
    }
    if (v.timestamp && v.send_ack_time_gap_ms && candidate && *candidate >= *v.send_ack_time_gap_ms) {
      sample_rtt(*candidate - *v.send_ack_time_gap_ms);
    }
    after_acknowledgement(acked, now_ms);
    if (ack_of_acks_to_announce_ && *ack_of_acks_to_announce_ < base) ack_of_acks_to_announce_.reset();
  }
  if (p.ack_of_acks) {
    const std::uint64_t a = widen_seq16(*p.ack_of_acks, recv_window_->highest_received());
    if (recv_window_->base() < a) recv_window_->advance_base(a);
  }
  if (p.data_header) {
    const std::uint64_t data_seq = widen_seq16(p.data_header->data_seq_num, recv_window_->highest_received());
    // A dummy packet uses up a data number and is acknowledged like any other, but it brings no
    // channel number and nothing for the caller.
    if (unframed->type == PacketType::Dummy) {
      recv_window_->mark_received(data_seq);
      note_ack_pending(now_ms);
    } else if (p.data_body) {
      const std::uint64_t channel_seq = widen_seq16(p.data_body->channel_seq_num, recv_window_->next_channel_seq());
      deliver(data_seq, channel_seq, p.data_body->data, now_ms);
    }
  }
  return {};
}

RdpeudpResult<void> RdpeudpConnection::handle_v1(core::Bytes datagram, std::uint64_t now_ms) {
  core::ReadCursor cursor(datagram);
  auto decoded = V1Datagram::decode(cursor);
  if (!decoded)
    return std::unexpected(RdpeudpError("decode error", {RdpeudpErrorKind::Decode(std::move(decoded.error()))}));
  const V1Datagram& d = *decoded;
  if (d.flags.contains(FecFlags::kSyn)) return {};
  SendWindow& sw = *send_window_;

  if (d.flags.contains(FecFlags::kAck) && d.ack_vector) {
    const std::uint64_t next_channel = sw.next_channel_seq();
    const std::uint64_t top = reconstruct_seq32(d.sn_source_ack, next_channel == 0 ? 0 : next_channel - 1);
    // The vector describes ranges going down from `top`; every outstanding entry whose channel
    // number falls in a received range is acknowledged.
    struct Range {
      std::uint64_t low;
      std::uint64_t high;
    };
    std::array<Range, 64> ranges{};
    std::size_t range_count = 0;
    std::uint64_t high = top;
    bool below_zero = false;
    // With a top of 100 and elements received 1, missing 0, received 4, the ranges are 99 to 100
    // and 93 to 97, with 98 left out. Once a range reaches 0 the loop has to stop, because `low -
    // 1` wraps.
    for (const V1AckElement& element : d.ack_vector->elements) {
      if (below_zero || range_count == ranges.size()) break;
      const std::uint64_t span = std::uint64_t{element.length} + 1;
      const std::uint64_t low = high + 1 >= span ? high + 1 - span : 0;
      if (element.state == V1AckElement::kReceived) ranges[range_count++] = Range{low, high};
      if (low == 0) below_zero = true;
      high = low - 1;
    }
    std::size_t acked = 0;
    std::optional<std::uint64_t> lowest_first;
    std::uint64_t lowest_first_sent = 0;
    const auto& entries = sw.pending_entries();
    for (std::size_t i = 0; i < entries.size();) {
      const SendEntry& e = entries[i];
      bool hit = false;
      for (std::size_t r = 0; r < range_count && !hit; ++r)
        hit = e.channel_seq >= ranges[r].low && e.channel_seq <= ranges[r].high;
      if (!hit || e.acknowledged) {
        ++i;
        continue;
      }
      if (e.kind == TransmissionKind::First && (!lowest_first || e.channel_seq < *lowest_first)) {
        lowest_first = e.channel_seq;
        lowest_first_sent = e.send_time_ms;
      }
      const std::size_t before = entries.size();
      acked += sw.mark_received(e.data_seq).size;
      // Acknowledged entries at the front leave the window: look at the same place again.
      if (entries.size() == before)
        ++i;
      else
        i = 0;
    }
    if (lowest_first && !d.flags.contains(FecFlags::kAckDelayed)) sample_rtt(now_ms - lowest_first_sent);
    after_acknowledgement(acked, now_ms);
  }
  if (d.flags.contains(FecFlags::kCn)) {
    const Nanos spacing = rtt_.srtt().value_or(rtt_.rto());
    // Reacts to congestion notices at most once per round-trip time. Within that, the window is
    // cut only if something was sent since the last cut, but the reply flag is set either way.
    if (!last_cn_response_ || Nanos(milliseconds(now_ms - *last_cn_response_)) >= spacing) {
      const std::uint64_t point = sw.next_data_seq() - 1;
      if (!recovery_point_ || *recovery_point_ < point) {
        enter_recovery();
      }
      last_cn_response_ = now_ms;
      cwr_to_send_ = true;
    }
  }
  if (d.ack_of_acks) {
    const std::uint64_t a = reconstruct_seq32(*d.ack_of_acks, recv_window_->highest_received());
    // Here the number is the last one settled, so the base goes one past it; in version 3 the
    // announced number is itself the new base. A number above anything received is ignored.
    if (a <= recv_window_->highest_received()) recv_window_->advance_base(a + 1);
  }
  if (d.data) {
    const std::uint64_t seq = reconstruct_seq32(d.data->header.sn_source_start, recv_window_->highest_received());
    deliver(seq, seq, d.data->payload, now_ms);
  }
  return {};
}

// ---- Acknowledgement, congestion and loss on the sending side ----

void RdpeudpConnection::after_acknowledgement(std::size_t acked_bytes, std::uint64_t now_ms) {
  if (acked_bytes > 0) on_acked_bytes(acked_bytes);
  run_loss_detection(now_ms);
  // Progress restarts the timer from now. An acknowledgement with nothing new leaves the running
  // deadline in place, so repeated ones cannot postpone it.
  if (acked_bytes > 0) stop(kRetransmit);
  if ((send_window_->has_unacknowledged() || !retransmissions_.empty()) && !timers_[kRetransmit]) {
    arm(kRetransmit, now_ms + rto_ms());
  }
}

// Below the threshold the window grows by each acknowledged byte; above it, by one `kMaxMtu` per
// window's worth. At 10000 bytes, two acknowledgements of 6000 trigger one step and carry 2000
// over.
void RdpeudpConnection::on_acked_bytes(std::uint64_t bytes) {
  if (cwnd_ < ssthresh_) {
    cwnd_ += bytes;
    if (cwnd_ >= ssthresh_) acked_accumulator_ = 0;
    return;
  }
  acked_accumulator_ += bytes;
  if (acked_accumulator_ >= cwnd_) {
    acked_accumulator_ -= cwnd_;
    cwnd_ += kMaxMtu;
  }
}

// Remembers the newest number sent so that further losses from the same flight do not halve the
// window again. Setting the threshold to the new size makes growth linear from here.
void RdpeudpConnection::enter_recovery() {
  recovery_point_ = send_window_->next_data_seq() - 1;
  cwnd_ = std::max<std::uint64_t>(cwnd_ / 2, kMinCongestionWindow);
  ssthresh_ = cwnd_;
  acked_accumulator_ = 0;
}

void RdpeudpConnection::declare_lost(std::uint64_t data_seq) {
  auto lost = send_window_->mark_lost(data_seq);
  if (!lost) return;
  // If 80 was the newest number sent when 70 was lost, losing 72 as well cuts nothing further,
  // while losing 85 later does.
  if (!recovery_point_ || data_seq > *recovery_point_) enter_recovery();
  retransmissions_.enqueue(lost->channel_seq, std::move(lost->payload));
  const auto& entries = send_window_->pending_entries();
  // The lost number has left the window and its payload will travel under a new one, so the peer
  // is told the oldest number still worth waiting for.
  ack_of_acks_to_announce_ = entries.empty() ? send_window_->next_data_seq() : entries.front().data_seq;
}

void RdpeudpConnection::run_loss_detection(std::uint64_t now_ms) {
  const auto& entries = send_window_->pending_entries();
  std::optional<std::uint64_t> largest;
  for (std::size_t i = entries.size(); i > 0; --i) {
    if (entries[i - 1].acknowledged) {
      largest = entries[i - 1].data_seq;
      break;
    }
  }
  // The losses are collected first and declared afterwards, because `declare_lost` removes entries
  // from the window being examined.
  loss_.detect(*send_window_, largest, effective_rto(), now_ms, lost_scratch_);
  for (std::uint64_t n : lost_scratch_) declare_lost(n);
}

}  // namespace tessel::rdpeudp
