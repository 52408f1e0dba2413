/*
 * A small peer for the client engine that speaks both the version-1 format and framed version 3. A
 * SYN is answered from Listening or SynReceived, and the next datagram that is not a SYN
 * establishes the connection and creates the two windows. Incoming packets then acknowledge sent
 * entries, reveal losses and deliver data in channel order. Output is pulled through
 * poll_transmit, while handle_timeout only marks work that the next poll sends. The windows do not
 * exist before establish, so the code that uses them depends on the state checks.
 */
#include "tessel/rdpeudp/testing/test_server.hpp"

#include <algorithm>

#include "tessel/rdpeudp/seq.hpp"

namespace tessel::rdpeudp::testing {

namespace {

template <class Record>
std::optional<std::vector<std::uint8_t>> encoded(const Record& record) {
  std::vector<std::uint8_t> out(record.size());
  core::WriteCursor cursor{core::MutBytes(out)};
  if (!record.encode(cursor)) return std::nullopt;
  return out;
}

// With near 0x1FFFE and v 1, the 16-bit difference wraps to 3 and the result is 0x20001; a
// difference of 0x8000 or more reads as negative and steps back.
std::uint64_t widen16(std::uint16_t v, std::uint64_t near) {
  // Within half the 16-bit range of `near`, computed independently of the engine's helper.
  std::int64_t diff = static_cast<std::int16_t>(static_cast<std::uint16_t>(v - static_cast<std::uint16_t>(near)));
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(near) + diff);
}

}  // namespace

void RdpeudpTestServer::send(core::Bytes bytes) {
  // mtu_ may be lowered by answer_syn, and pieces queued before that are not cut again.
  const std::size_t chunk = v3() ? std::min<std::size_t>(mtu_, kMaxMtu) - 143 : mtu_ - 56;
  for (std::size_t at = 0; at < bytes.size(); at += chunk) {
    auto part = bytes.subspan(at, std::min(chunk, bytes.size() - at));
    send_queue_.emplace_back(part.begin(), part.end());
  }
}

void RdpeudpTestServer::answer_syn(const V1Datagram& syn) {
  ++stats_.syns;
  // With no version configured the server stays silent, so the client sees an unanswered SYN. A
  // wrong cookie hash in version 3 is met the same way.
  if (!config_.version || !syn.syn_data || !syn.syn_data_ex) return;
  if (config_.expected_cookie_hash && *config_.version == kUdpVersion3 &&
      syn.syn_data_ex->cookie_hash != config_.expected_cookie_hash) {
    return;
  }
  client_isn_ = syn.syn_data->initial_sequence_number;
  // The smallest of our limit and the client's two directions bounds what send cuts.
  mtu_ = std::min({config_.mtu, syn.syn_data->up_stream_mtu, syn.syn_data->down_stream_mtu});
  V1Datagram answer;
  answer.sn_source_ack = client_isn_;
  answer.receive_window_size = static_cast<std::uint16_t>(1u << config_.log_window_size);
  answer.flags = FecFlags::kAck;
  answer.syn_data = SynDataPayload{config_.isn, config_.mtu, config_.mtu};
  answer.syn_data_ex = SynDataExPayload{SynDataExPayload::kVersionInfoValid, *config_.version, std::nullopt};
  syn_ack_ = *encoded(answer);
  out_.push_back(syn_ack_);
  // A repeated SYN gets another answer but leaves the state at SynReceived.
  if (state_ == State::Listening) state_ = State::SynReceived;
}

void RdpeudpTestServer::establish(std::uint64_t now_ms) {
  state_ = State::Established;
  last_sent_ms_ = now_ms;
  // The SYN uses up the initial number on both sides, so data starts one above it.
  const std::uint64_t ours = std::uint64_t{config_.isn} + 1;
  const std::uint64_t theirs = std::uint64_t{client_isn_} + 1;
  // Version 3 counts channel numbers separately from 1; in version 1 both counters start at the
  // same number, and drift apart once a retransmission takes a new data number.
  send_window_.emplace(ours, v3() ? 1 : ours, config_.log_window_size);
  recv_window_.emplace(theirs, client_isn_, v3() ? 1 : theirs, config_.log_window_size);
  sn_coded_ = static_cast<std::uint32_t>(ours);
}

void RdpeudpTestServer::handle_datagram(core::MutBytes datagram, std::uint64_t now_ms) {
  // The handshake and its final ACK are version-1 datagrams; in version 3 everything after them is
  // framed. The final ACK is told apart by its exact form: 12 bytes, ACK without SYN, acknowledging
  // our ISN.
  core::ReadCursor cursor(datagram);
  auto v1 = V1Datagram::decode(cursor);
  const bool syn = v1 && v1->flags.contains(FecFlags::kSyn) && !v1->flags.contains(FecFlags::kAck);
  if (syn) {
    if (state_ != State::Established) answer_syn(*v1);
    return;
  }
  if (state_ == State::Listening) return;
  const bool final_ack = v1 && datagram.size() == 12 && v1->flags.contains(FecFlags::kAck) && !v1->data &&
                         v1->sn_source_ack == config_.isn;
  // Any datagram other than a SYN completes the handshake, so a lost final ACK does not block it:
  // the client's first data packet serves as well.
  if (state_ == State::SynReceived) establish(now_ms);
  if (v3()) {
    // The bare final ACK is not framed and has nothing more to tell, so it must not reach the
    // version-3 parser.
    if (!final_ack) on_v3(datagram, now_ms);
  } else if (v1) {
    on_v1(*v1, now_ms);
  }
}

void RdpeudpTestServer::accept(std::uint64_t data_seq, std::uint64_t channel_seq, core::Bytes payload) {
  ++stats_.data_received;
  // Every data packet is answered, a repeated one too: in version 1 a retransmission comes back
  // under its old number, and means that our acknowledgement of it was lost.
  ack_due_ = true;
  // A refused packet still leaves ack_due_ set. An accepted one that fills a gap can release
  // several waiting chunks at once, hence the loop.
  if (!recv_window_->receive(data_seq, channel_seq, Chunk(payload.begin(), payload.end()))) return;
  while (auto chunk = recv_window_->pop_ordered()) {
    received_.insert(received_.end(), chunk->begin(), chunk->end());
    chunk_sizes_.push_back(chunk->size());
  }
}

void RdpeudpTestServer::acknowledged(std::uint64_t data_seq) { send_window_->mark_received(data_seq); }

void RdpeudpTestServer::find_losses(std::uint64_t now_ms) {
  // Lost: three or more later packets acknowledged, or unanswered for the fixed time-out.
  const auto& entries = send_window_->pending_entries();
  // The window keeps acknowledged entries behind an open one, so the newest acknowledgement that
  // matters to any open entry is still found here.
  std::optional<std::uint64_t> newest_acked;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].acknowledged) newest_acked = entries[i].data_seq;
  }
  for (std::size_t i = 0; i < entries.size();) {
    const SendEntry& e = entries[i];
    // This compares numbers and does not count acknowledgements: with 8 the newest acknowledged,
    // open entries up to 5 are lost, even if 6 and 7 are unanswered.
    const bool lost = !e.acknowledged && ((newest_acked && *newest_acked >= e.data_seq + 3) ||
                                          now_ms >= e.send_time_ms + config_.retransmit_after_ms);
    if (!lost) {
      ++i;
      continue;
    }
    // The number is copied because mark_lost removes the entry that e refers to.
    const std::uint64_t n = e.data_seq;
    auto gone = send_window_->mark_lost(n);
    retransmit_.emplace_back(gone->channel_seq, std::move(gone->payload));
    // mark_lost may also drop acknowledged entries at the front, so positions have shifted and the
    // scan starts over.
    i = 0;
  }
  // A lost payload returns under a new data number, so its old number will never arrive. This
  // value tells the peer the lowest number still worth waiting for: if 5 is lost and 6 is in
  // flight, it is 6; with nothing in flight, it is the next number to be used.
  if (!retransmit_.empty() || ack_of_acks_) {
    ack_of_acks_ = entries.empty() ? send_window_->next_data_seq() : entries.front().data_seq;
  }
}

void RdpeudpTestServer::on_v3(core::MutBytes datagram, std::uint64_t now_ms) {
  auto unframed = unframe(datagram);
  if (!unframed) return;
  core::ReadCursor cursor(unframed->packet);
  auto p = V2Packet::decode(cursor);
  if (!p) return;
  // The last data number sent is the reference, as acknowledgements refer to numbers at or shortly
  // before it.
  const std::uint64_t near = send_window_->next_data_seq() - 1;
  if (p->ack) {
    const std::uint64_t through = widen16(p->ack->seq_num, near);
    const auto& entries = send_window_->pending_entries();
    while (!entries.empty() && entries.front().data_seq <= through) acknowledged(entries.front().data_seq);
  }
  if (p->ack_vector) {
    std::uint64_t at = widen16(p->ack_vector->base_seq_num, near);
    // A vector that starts beyond our value shows that the peer has moved past it, so it need not
    // be sent any more.
    if (ack_of_acks_ && *ack_of_acks_ < at) ack_of_acks_.reset();
    for (const AckVecElement& element : p->ack_vector->entries) {
      if (const auto* run = std::get_if<RunLength>(&element)) {
        for (std::uint64_t k = 0; k < run->length; ++k) {
          // A run of numbers not received marks nothing but still moves the position forward.
          if (run->state == RunLength::kReceived) acknowledged(at + k);
        }
        at += run->length;
      } else {
        for (unsigned bit = 0; bit < 7; ++bit) {
          // Bit 0 stands for the lowest number: base 10 with bits 0 and 2 set acknowledges 10 and
          // 12.
          if ((std::get<StateMap>(element).bitmap >> bit) & 1) acknowledged(at + bit);
        }
        at += 7;
      }
    }
  }
  // Clearing comes before find_losses, which may set a new value for losses that this same packet
  // reveals.
  if (p->ack && ack_of_acks_ && *ack_of_acks_ <= widen16(p->ack->seq_num, near)) ack_of_acks_.reset();
  if (p->ack || p->ack_vector) find_losses(now_ms);
  if (p->ack_of_acks) {
    const std::uint64_t a = widen16(*p->ack_of_acks, recv_window_->highest_received());
    // Numbers below a are given up by the client, so the receive window stops waiting for them.
    recv_window_->advance_base(a);
  }
  if (p->data_header && p->data_body) {
    const std::uint64_t data_seq = widen16(p->data_header->data_seq_num, recv_window_->highest_received());
    // Channel numbers have their own counter and need their own reference; the data counter may be
    // far from them after retransmissions.
    const std::uint64_t channel_seq = widen16(p->data_body->channel_seq_num, recv_window_->next_channel_seq());
    accept(data_seq, channel_seq, p->data_body->data);
  }
}

void RdpeudpTestServer::on_v1(const V1Datagram& d, std::uint64_t now_ms) {
  if (d.ack_vector) {
    // Each element covers Length + 1 numbers going down from snSourceAck; channel numbers are
    // what version-1 datagrams carry.
    std::uint64_t high = reconstruct_seq32(d.sn_source_ack, send_window_->next_channel_seq() - 1);
    for (const V1AckElement& element : d.ack_vector->elements) {
      const std::uint64_t span = std::uint64_t{element.length} + 1;
      // With high 10 and length 2 the span is 3 and low is 8. The minimum keeps low at 0 when the
      // span reaches below zero.
      const std::uint64_t low = high + 1 - std::min(span, high + 1);
      if (element.state == V1AckElement::kReceived) {
        // Entries are ordered by data number, and a retransmitted one carries an older channel
        // number, so the whole window is searched.
        const auto& entries = send_window_->pending_entries();
        for (std::size_t i = 0; i < entries.size();) {
          const SendEntry& e = entries[i];
          if (!e.acknowledged && e.channel_seq >= low && e.channel_seq <= high) {
            const std::size_t before = entries.size();
            acknowledged(e.data_seq);
            // If the size changed, entries left at the front and positions shifted, so the scan
            // restarts; otherwise the entry was only marked.
            i = entries.size() == before ? i + 1 : 0;
          } else {
            ++i;
          }
        }
      }
      // Stops before low - 1 would wrap around.
      if (low == 0) break;
      high = low - 1;
    }
    find_losses(now_ms);
  }
  if (d.ack_of_acks) {
    const std::uint64_t a = reconstruct_seq32(*d.ack_of_acks, recv_window_->highest_received());
    // Here the number is the last one finished, so the base goes one past it, whereas version 3
    // names the first one still open. A value above what has been received is ignored.
    if (a <= recv_window_->highest_received()) recv_window_->advance_base(a + 1);
  }
  if (d.data) {
    const std::uint64_t seq = reconstruct_seq32(d.data->header.sn_source_start, recv_window_->highest_received());
    // In version 1 the source number serves as both data and channel number.
    accept(seq, seq, d.data->payload);
  }
}

void RdpeudpTestServer::fill_v3_ack(V2Packet& packet) {
  RecvWindow& rw = *recv_window_;
  if (rw.all_received()) {
    AckPayload ack;
    ack.seq_num = static_cast<std::uint16_t>(rw.highest_received());
    packet.ack = ack;
  } else {
    // State maps, seven slots a byte.
    AckVectorPayload vec;
    // The base is written before it is advanced below, so the map starts at the first slot not yet
    // passed.
    vec.base_seq_num = static_cast<std::uint16_t>(rw.base());
    for (std::size_t i = 0; i < rw.slot_count() && vec.entries.size() < AckVectorPayload::kMaxEntries; i += 7) {
      std::uint8_t bits = 0;
      for (std::size_t b = 0; b < 7 && i + b < rw.slot_count(); ++b) {
        if (rw.slot_received(i + b)) bits |= static_cast<std::uint8_t>(1u << b);
      }
      vec.entries.push_back(StateMap{bits});
    }
    packet.ack_vector = std::move(vec);
  }
  // The leading received slots have now been reported, so the window moves past them and later
  // vectors start at the first gap.
  rw.advance_base(rw.base() + rw.leading_received());
}

void RdpeudpTestServer::fill_v1_ack(V1Datagram& datagram) {
  const RecvWindow& rw = *recv_window_;
  datagram.sn_source_ack = static_cast<std::uint32_t>(rw.highest_received());
  V1AckVectorHeader vec;
  // Runs are built from the newest slot down, matching how the peer counts down from snSourceAck.
  // Slots 0 and 1 received, 2 missing and 3 received give received 0, not received 0, received 1,
  // as a length is stored less one. A run ends at 64 slots, and what does not fit in 32 elements
  // is left out at the old end.
  std::size_t i = rw.slot_count();
  while (i > 0 && vec.elements.size() < 32) {
    const bool received = rw.slot_received(i - 1);
    std::size_t run = 0;
    while (i > 0 && rw.slot_received(i - 1) == received && run < 64) {
      --i;
      ++run;
    }
    vec.elements.push_back(V1AckElement{received ? V1AckElement::kReceived : V1AckElement::kNotReceived,
                                        static_cast<std::uint8_t>(run - 1)});
  }
  if (vec.elements.empty()) vec.elements.push_back(V1AckElement{});
  datagram.ack_vector = std::move(vec);
  // Finds the oldest channel number not yet acknowledged, including payloads waiting in
  // retransmit_, which are in no window. With 12 in flight and 9 waiting, the value sent is 8;
  // sending 11 would tell the client to give up on 9.
  std::uint64_t oldest = send_window_->next_channel_seq();
  const auto& entries = send_window_->pending_entries();
  for (std::size_t k = 0; k < entries.size(); ++k) {
    if (!entries[k].acknowledged) oldest = std::min(oldest, entries[k].channel_seq);
  }
  for (const auto& r : retransmit_) oldest = std::min(oldest, r.first);
  datagram.ack_of_acks = static_cast<std::uint32_t>(oldest - 1);
}

// The entry must already be in the send window: the packet borrows its payload until encoding is
// done.
std::optional<std::vector<std::uint8_t>> RdpeudpTestServer::data_packet(const SendEntry& entry) {
  ++stats_.data_sent;
  if (v3()) {
    V2Packet packet;
    packet.log_window_size = config_.log_window_size;
    packet.data_header = DataHeader{static_cast<std::uint16_t>(entry.data_seq)};
    packet.data_body = DataBody{static_cast<std::uint16_t>(entry.channel_seq), core::Bytes(entry.payload)};
    // A due acknowledgement travels with the data and clears ack_due_, which saves a separate
    // packet. Version 1 below includes one in each data packet, due or not.
    if (ack_due_) fill_v3_ack(packet);
    if (ack_of_acks_) packet.ack_of_acks = static_cast<std::uint16_t>(*ack_of_acks_);
    ack_due_ = false;
    std::vector<std::uint8_t> out;
    if (!encode_packet_with_prefix(packet, PacketType::Data, out)) return std::nullopt;
    return out;
  }
  V1Datagram datagram;
  datagram.receive_window_size = static_cast<std::uint16_t>(1u << config_.log_window_size);
  fill_v1_ack(datagram);
  // The coded number advances for retransmissions too, while the source number stays that of the
  // first sending.
  datagram.data = V1Data{SourcePayloadHeader{sn_coded_++, static_cast<std::uint32_t>(entry.channel_seq)},
                         core::Bytes(entry.payload)};
  ack_due_ = false;
  return encoded(datagram);
}

std::optional<std::vector<std::uint8_t>> RdpeudpTestServer::ack_packet() {
  ++stats_.acks_sent;
  ack_due_ = false;
  if (v3()) {
    V2Packet packet;
    packet.log_window_size = config_.log_window_size;
    fill_v3_ack(packet);
    if (ack_of_acks_) packet.ack_of_acks = static_cast<std::uint16_t>(*ack_of_acks_);
    std::vector<std::uint8_t> out;
    if (!encode_packet_with_prefix(packet, PacketType::Data, out)) return std::nullopt;
    return out;
  }
  V1Datagram datagram;
  datagram.receive_window_size = static_cast<std::uint16_t>(1u << config_.log_window_size);
  fill_v1_ack(datagram);
  return encoded(datagram);
}

std::optional<std::vector<std::uint8_t>> RdpeudpTestServer::poll_transmit(std::uint64_t now_ms) {
  // Stamping here, for whatever kind of datagram comes out, means that the keep-alive measures
  // real silence.
  auto out = next_datagram(now_ms);
  if (out) last_sent_ms_ = now_ms;
  return out;
}

std::optional<std::vector<std::uint8_t>> RdpeudpTestServer::next_datagram(std::uint64_t now_ms) {
  // Handshake answers go first, since they are needed before the connection is established. Then
  // come retransmissions, new data, and last a bare acknowledgement, when no data packet could
  // carry it.
  if (!out_.empty()) {
    auto front = std::move(out_.front());
    out_.pop_front();
    return front;
  }
  if (state_ != State::Established) return std::nullopt;
  // A full window leaves both queues untouched but still lets an acknowledgement out. The check
  // also guarantees that the pushes below return a number.
  if (!send_window_->is_full() && !retransmit_.empty()) {
    auto [channel, payload] = std::move(retransmit_.front());
    retransmit_.pop_front();
    ++stats_.retransmitted;
    auto seq = send_window_->push_retransmit(channel, std::move(payload), now_ms);
    return data_packet(*send_window_->find(*seq));
  }
  if (!send_window_->is_full() && !send_queue_.empty()) {
    auto seq = send_window_->push(std::move(send_queue_.front()), now_ms);
    send_queue_.pop_front();
    return data_packet(*send_window_->find(seq->data_seq));
  }
  if (ack_due_) return ack_packet();
  return std::nullopt;
}

void RdpeudpTestServer::handle_timeout(std::uint64_t now_ms) {
  if (state_ != State::Established) return;
  find_losses(now_ms);
  // Silence is broken by an ordinary acknowledgement, sent by the next poll_transmit.
  if (now_ms >= last_sent_ms_ + config_.keep_alive_ms) ack_due_ = true;
}

std::optional<std::uint64_t> RdpeudpTestServer::poll_timeout() const {
  if (state_ != State::Established) return std::nullopt;
  const auto& entries = send_window_->pending_entries();
  std::optional<std::uint64_t> earliest = last_sent_ms_ + config_.keep_alive_ms;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Acknowledged entries may linger behind an open one, and their old deadlines must not wake
    // the loop.
    if (entries[i].acknowledged) continue;
    // The same sum as in find_losses, which accepts equality, so waking exactly then retires the
    // entry and the deadline does not repeat.
    const std::uint64_t at = entries[i].send_time_ms + config_.retransmit_after_ms;
    if (!earliest || at < *earliest) earliest = at;
  }
  return earliest;
}

}  // namespace tessel::rdpeudp::testing
