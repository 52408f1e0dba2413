/*
 * Drives the client engine by hand, with made-up server datagrams and a clock that is just a
 * number passed to each call, so no test sleeps. Small helpers build the server's side (`syn_ack`,
 * `framed`) and read what the client writes (`decoded_v1` for handshake datagrams, `unframed` for
 * version-2 packets). Tests of the handshake start from `connect`, while those of the data phase
 * mostly start from `established`, which drains the handshake's output first. One test also runs a
 * whole transfer against the simulated server of `testing::Exchange`.
 */
#include "tessel/rdpeudp/connection.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessel/rdpeudp/testing/exchange.hpp"

namespace tessel::rdpeudp {
namespace {

using testing::client_config;
using Bytes = std::vector<std::uint8_t>;

// The server's data numbers begin one above its initial sequence number, so data from a server
// with this one would start at 0x5001.
constexpr std::uint32_t kServerIsn = 0x5000;

// The buffer gets exactly `record.size()` bytes and is not trimmed afterwards, so a size larger
// than what `encode` writes would leave zeros at the end.
template <class Record>
Bytes encoded(const Record& record) {
  Bytes out(record.size());
  core::WriteCursor cursor{core::MutBytes(out)};
  EXPECT_TRUE(record.encode(cursor));
  return out;
}

// Leaving out `version` omits the SynDataEx payload, and `ack = false` omits the ACK flag; the
// rejection cases are built from these two switches.
Bytes syn_ack(std::optional<std::uint16_t> version, std::uint32_t isn = kServerIsn, bool ack = true) {
  V1Datagram d;
  // Acknowledges the client's SYN, whose initial sequence number is 0x10 in the test
  // configuration.
  d.sn_source_ack = 0x10;
  d.receive_window_size = 64;
  if (ack) d.flags = FecFlags::kAck;
  d.syn_data = SynDataPayload{isn, 1232, 1232};
  if (version) d.syn_data_ex = SynDataExPayload{SynDataExPayload::kVersionInfoValid, *version, std::nullopt};
  return encoded(d);
}

Bytes framed(const V2Packet& packet) {
  Bytes out;
  EXPECT_TRUE(encode_packet_with_prefix(packet, PacketType::Data, out));
  return out;
}

// Takes the datagram by value because unframing swaps bytes in place, so the caller's recorded
// copy stays as it was sent.
V2Packet unframed(Bytes datagram) {
  auto packet = unframe(datagram);
  EXPECT_TRUE(packet);
  core::ReadCursor cursor(packet->packet);
  auto decoded = V2Packet::decode(cursor);
  EXPECT_TRUE(decoded);
  return *decoded;
}

V1Datagram decoded_v1(const Bytes& datagram) {
  core::ReadCursor cursor(datagram);
  auto d = V1Datagram::decode(cursor);
  EXPECT_TRUE(d);
  return *d;
}

std::vector<Bytes> transmit_all(RdpeudpConnection& conn, std::uint64_t now) {
  std::vector<Bytes> out;
  // One buffer serves all the calls, so each datagram is copied out before the next
  // `poll_transmit` overwrites it.
  Bytes buffer(RdpeudpConnection::kMaxDatagramSize);
  while (auto t = conn.poll_transmit(now, buffer)) out.emplace_back(t->bytes.begin(), t->bytes.end());
  return out;
}

std::vector<Event> events(RdpeudpConnection& conn) {
  std::vector<Event> out;
  while (auto e = conn.poll_event()) out.push_back(std::move(*e));
  return out;
}

// A client that has sent its SYN at 0 and taken the server's SYN+ACK at 20 ms.
RdpeudpConnection established(std::uint16_t version = kUdpVersion3, std::uint32_t server_isn = kServerIsn) {
  // Version 3 is offered whatever `version` says, because the server may select a lower version
  // than the offer but not a higher one.
  auto conn = RdpeudpConnection::connect(client_config(kUdpVersion3), 0);
  EXPECT_TRUE(conn);
  transmit_all(*conn, 0);
  Bytes answer = syn_ack(version, server_isn);
  EXPECT_TRUE(conn->handle_datagram(answer, 20));
  // The final handshake ACK and the Connected event are drained here, so that a test sees just the
  // datagrams and events it causes itself.
  transmit_all(*conn, 20);
  events(*conn);
  // The connection owns its chunk pool through a `unique_ptr` and cannot be copied, so it has to
  // be moved out of the result.
  return std::move(*conn);
}

// Joins the context and the kind's text, so that one comparison covers both parts of an error.
std::string text(const RdpeudpError& e) {
  std::string out;
  e.kind().write_text(out);
  return std::string(e.context()) + ": " + out;
}

TEST(RdpeudpConnection, ConnectChecksTheConfigurationAndWritesTheSyn) {
  auto config = client_config(kUdpVersion3);
  // The first value above the allowed range 0..=15.
  config.log_window_size = 16;
  auto wide = RdpeudpConnection::connect(config, 0);
  ASSERT_FALSE(wide);
  EXPECT_EQ(text(wide.error()),
            "ConnectionConfig::log_window_size must be 0..=15: connection is in the wrong state for this operation");

  config = client_config(kUdpVersion3);
  config.cookie_hash.reset();
  auto unhashed = RdpeudpConnection::connect(config, 0);
  ASSERT_FALSE(unhashed);
  EXPECT_TRUE(unhashed.error().kind().is<RdpeudpErrorKind::InvalidState>());

  // Version 2 needs no hash, and its SYN carries none.
  auto v2 = RdpeudpConnection::connect(client_config(kUdpVersion2), 0);
  ASSERT_TRUE(v2);
  auto sent = transmit_all(*v2, 0);
  ASSERT_EQ(sent.size(), 1u);
  V1Datagram syn = decoded_v1(sent[0]);
  // The SYN bit 0x0001 together with 0x1000, which announces the SynDataEx payload.
  EXPECT_EQ(syn.flags.bits, 0x1001);
  // Nothing has been received from the server yet, so the field holds all ones instead of a
  // sequence number.
  EXPECT_EQ(syn.sn_source_ack, 0xFFFFFFFFu);
  // 1 << 6, from a log window size of 6.
  EXPECT_EQ(syn.receive_window_size, 64);
  EXPECT_EQ(syn.syn_data_ex->version, kUdpVersion2);
  EXPECT_FALSE(syn.syn_data_ex->cookie_hash);

  // Version 3 carries the hash.
  auto v3 = RdpeudpConnection::connect(client_config(kUdpVersion3), 0);
  EXPECT_EQ(decoded_v1(transmit_all(*v3, 0).at(0)).syn_data_ex->cookie_hash, client_config().cookie_hash);

  // A SYN that cannot be written ends the connection at once.
  config = client_config(kUdpVersion2);
  // One below the smallest MTU that can be encoded, 1132. Unlike the two errors above, this
  // surfaces while the SYN is written, so `connect` still returns a connection.
  config.syn_data.up_stream_mtu = 1131;
  auto bad_mtu = RdpeudpConnection::connect(config, 0);
  ASSERT_TRUE(bad_mtu);
  EXPECT_EQ(bad_mtu->state(), ConnectionState::Closed);
  EXPECT_EQ(events(*bad_mtu), std::vector<Event>{Event{Event::Closed{}}});
}

TEST(RdpeudpConnection, SynIsRepeatedWithBackOffThenTheConnectionCloses) {
  auto conn = RdpeudpConnection::connect(client_config(), 0);
  ASSERT_TRUE(conn);
  std::vector<std::uint64_t> syn_times;
  std::uint64_t now = 0;
  // The clock jumps from deadline to deadline; the guard ends the loop should the connection never
  // close.
  for (int guard = 0; guard < 100 && conn->state() != ConnectionState::Closed; ++guard) {
    for (const Bytes& d : transmit_all(*conn, now)) {
      EXPECT_TRUE(decoded_v1(d).flags.contains(FecFlags::kSyn));
      syn_times.push_back(now);
    }
    now = *conn->poll_timeout();
    conn->handle_timeout(now);
  }
  // The wait doubles from 1000 ms up to 16000 ms and then stays there: the last SYN goes out at
  // 31000, and the close follows 16000 ms later, at 47000.
  EXPECT_EQ(syn_times, (std::vector<std::uint64_t>{0, 1000, 3000, 7000, 15000, 31000}));
  EXPECT_EQ(now, 47000u);
  EXPECT_EQ(events(*conn), std::vector<Event>{Event{Event::Closed{}}});
  // Closing disarms all the timers, so a caller's loop has no deadline left to sleep until.
  EXPECT_FALSE(conn->poll_timeout());
  Bytes late = syn_ack(kUdpVersion3);
  EXPECT_TRUE(conn->handle_datagram(late, now).error().kind().is<RdpeudpErrorKind::ConnectionClosed>());
}

TEST(RdpeudpConnection, SynAckIsCheckedAndARejectedOneChangesNothing) {
  struct Case {
    std::uint16_t offered;
    Bytes datagram;
    const char* reason;
  };
  // The third row also fixes the order of the checks: 0x0102 is above the offered 0x0101, yet the
  // expected reason is the unimplemented version, so that check must come before the comparison
  // with the offer.
  const Case cases[] = {
      {kUdpVersion3, syn_ack(kUdpVersion2, kServerIsn, false), "expected SYN+ACK during handshake"},
      {kUdpVersion3, syn_ack(std::nullopt), "SYN+ACK missing SynDataEx"},
      {kUdpVersion3, syn_ack(0x0102), "SYN+ACK selected a protocol version that is not implemented"},
      {kUdpVersion3, syn_ack(0x0003), "SYN+ACK selected a protocol version that is not implemented"},
      {kUdpVersion2, syn_ack(kUdpVersion3), "SYN+ACK selected a protocol version above the one the SYN offered"},
      {kUdpVersion1, syn_ack(kUdpVersion2), "SYN+ACK selected a protocol version above the one the SYN offered"},
  };
  for (const Case& c : cases) {
    auto conn = RdpeudpConnection::connect(client_config(c.offered), 0);
    transmit_all(*conn, 0);
    // `handle_datagram` needs a writable buffer and the cases are const, hence the copy.
    Bytes datagram = c.datagram;
    auto result = conn->handle_datagram(datagram, 10);
    ASSERT_FALSE(result) << c.reason;
    const auto* invalid = result.error().kind().get<RdpeudpErrorKind::InvalidPacket>();
    ASSERT_NE(invalid, nullptr) << c.reason;
    EXPECT_STREQ(invalid->reason, c.reason);
    EXPECT_STREQ(result.error().context(), "handle SYN+ACK");
    EXPECT_EQ(conn->state(), ConnectionState::SynSent);
    EXPECT_TRUE(events(*conn).empty());
    // The handshake goes on: a valid answer is still taken.
    Bytes good = syn_ack(c.offered);
    EXPECT_TRUE(conn->handle_datagram(good, 20));
    EXPECT_EQ(conn->state(), ConnectionState::Established);
  }
  // Something that is no datagram at all fails to decode.
  auto conn = RdpeudpConnection::connect(client_config(), 0);
  Bytes junk{1, 2, 3};
  EXPECT_TRUE(conn->handle_datagram(junk, 5).error().kind().is<RdpeudpErrorKind::Decode>());
}

TEST(RdpeudpConnection, SelectedVersionSetsTheModeAndTheRtoFloor) {
  struct Case {
    std::uint16_t selected;
    bool v3;
    std::chrono::milliseconds rto;
    std::size_t chunk;
  };
  // The handshake's 20 ms sample alone gives the estimator's 300 ms minimum.
  for (Case c : {Case{kUdpVersion3, true, std::chrono::milliseconds(300), 1089},
                 Case{kUdpVersion2, false, std::chrono::milliseconds(300), 1232 - 56},
                 Case{kUdpVersion1, false, std::chrono::milliseconds(500), 1232 - 56}}) {
    // With a 20 ms round trip the estimator sits at its 300 ms minimum in all three rows. Version
    // 2's floor is 300 ms as well, so the raise is visible just for version 1, at 500 ms.
    RdpeudpConnection conn = established(c.selected);
    ASSERT_EQ(conn.state(), ConnectionState::Established);
    EXPECT_EQ(conn.negotiated()->v3, c.v3);
    EXPECT_EQ(conn.effective_rto(), c.rto) << c.selected;
    EXPECT_EQ(conn.max_chunk_size(), c.chunk);
  }
}

TEST(RdpeudpConnection, HandshakeCompletesWithTheFinalAckWhichARepeatedSynAckGetsAgain) {
  auto conn = RdpeudpConnection::connect(client_config(), 0);
  transmit_all(*conn, 0);
  Bytes answer = syn_ack(kUdpVersion3);
  ASSERT_TRUE(conn->handle_datagram(answer, 40));
  EXPECT_EQ(events(*conn), std::vector<Event>{Event{Event::Connected{}}});
  // The first sample is taken over unchanged as the smoothed round trip: SYN at 0, answer at 40.
  EXPECT_EQ(*conn->rtt().srtt(), std::chrono::milliseconds(40));
  auto first = transmit_all(*conn, 40);
  ASSERT_EQ(first.size(), 1u);
  // The final ACK is still a version-1 datagram, although version 3 has just been settled.
  V1Datagram ack = decoded_v1(first[0]);
  EXPECT_EQ(ack.flags.bits, FecFlags::kAck.bits);
  EXPECT_EQ(ack.sn_source_ack, kServerIsn);
  EXPECT_EQ(ack.ack_vector->elements.size(), 1u);

  Bytes again = syn_ack(kUdpVersion3);
  ASSERT_TRUE(conn->handle_datagram(again, 90));
  // A repeated SYN+ACK means the server may have missed the final ACK, so the same bytes go out
  // again, without a second Connected event.
  EXPECT_EQ(transmit_all(*conn, 90), first);
  EXPECT_TRUE(events(*conn).empty());
}

TEST(RdpeudpConnection, SendCutsChunksAndBoundsItsQueue) {
  auto early = RdpeudpConnection::connect(client_config(), 0);
  Bytes some(10);
  EXPECT_TRUE(early->send(some).error().kind().is<RdpeudpErrorKind::InvalidState>());

  testing::Exchange link(client_config(), testing::TestServerConfig{}, testing::LinkConfig{});
  ASSERT_TRUE(link.run_until([&] { return link.connected_events() == 1; }, 1000));
  Bytes message = testing::pattern(3000, 3);
  ASSERT_TRUE(link.client().send(message));
  ASSERT_TRUE(link.run_until([&] { return link.server().received().size() == 3000; }, 2000));
  // 3000 = 1089 + 1089 + 822: full chunks first, the remainder last.
  EXPECT_EQ(link.server().chunk_sizes(), (std::vector<std::size_t>{1089, 1089, 822}));
  EXPECT_EQ(link.server().received(), message);

  // 511 chunks queued: two more do not fit and nothing of them is queued; one does.
  RdpeudpConnection conn = established();
  // The limit is eight windows of 64 packets, 512 chunks. Nothing is polled here, so the queue
  // keeps all 511.
  ASSERT_TRUE(conn.send(Bytes(511 * 1089)));
  EXPECT_EQ(conn.send_queue_len(), 511u);
  // 1090 bytes are one more than a chunk holds and need two, which would make 513.
  auto full = conn.send(Bytes(1090));
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().kind().is<RdpeudpErrorKind::SendBufferFull>());
  EXPECT_EQ(conn.send_queue_len(), 511u);
  // An empty message still takes up one chunk, which fills the last place.
  EXPECT_TRUE(conn.send(Bytes{}));
  EXPECT_EQ(conn.send_queue_len(), 512u);

  conn.close();
  EXPECT_TRUE(conn.send(some).error().kind().is<RdpeudpErrorKind::ConnectionClosed>());
  Bytes buffer(1400);
  // After the close nothing is sent, even with 512 chunks still queued.
  EXPECT_FALSE(conn.poll_transmit(100, buffer));
}

TEST(RdpeudpConnection, SilenceBringsKeepAliveAcksThenTheIdleClose) {
  RdpeudpConnection conn = established();
  std::vector<std::uint64_t> acks;
  std::uint64_t now = 20;
  while (conn.state() != ConnectionState::Closed) {
    now = *conn.poll_timeout();
    conn.handle_timeout(now);
    for (const Bytes& d : transmit_all(conn, now)) {
      V2Packet p = unframed(d);
      EXPECT_TRUE(p.ack && !p.data_body);
      acks.push_back(now);
    }
  }
  // The last datagram either way was at 20, so the first keep-alive is due at 8020, and each one
  // sent arms the next 8000 ms later.
  EXPECT_EQ(acks, (std::vector<std::uint64_t>{8020, 16020, 24020, 32020, 40020, 48020, 56020, 64020}));
  // The idle time counts from the last datagram received, 20 + 65000; our own keep-alives do not
  // put it off. The ninth would be due at 72020, after the close.
  EXPECT_EQ(now, 65020u);
  EXPECT_EQ(events(conn), std::vector<Event>{Event{Event::Closed{}}});
}

TEST(RdpeudpConnection, OneWindowReductionForOneLossEvent) {
  RdpeudpConnection conn = established();
  ASSERT_TRUE(conn.send(Bytes(10 * 1089)));
  // Ten chunks make 10890 bytes, which fit the initial window of 12320.
  ASSERT_EQ(transmit_all(conn, 100).size(), 10u);
  // Data numbers start after our ISN 0x10; only the tenth (0x1A) is acknowledged.
  V2Packet ack;
  ack.log_window_size = 6;
  AckVectorPayload vec;
  vec.base_seq_num = 0x11;
  vec.entries.push_back(RunLength{RunLength::kNotReceived, 9});
  vec.entries.push_back(RunLength{RunLength::kReceived, 1});
  vec.timestamp = 0;
  vec.send_ack_time_gap_ms = 0;
  ack.ack_vector = vec;
  Bytes datagram = framed(ack);
  ASSERT_TRUE(conn.handle_datagram(datagram, 150));
  // Packets at least three behind the acknowledged tenth count as lost at once, which are 1 to 7;
  // 8 and 9 are too close to it and must wait for the time limit.
  EXPECT_EQ(conn.retransmission_queue_len(), 7u);
  EXPECT_EQ(conn.send_window()->pending_entries().size(), 3u);  // 8, 9 and the acknowledged 10
  // The acknowledged chunk first grows the window, then the loss halves it: (12320 + 1089) / 2 =
  // 6704.
  const std::uint64_t halved = (RdpeudpConnection::kInitialCongestionWindow + 1089) / 2;
  EXPECT_EQ(conn.congestion_window(), halved);

  // Later 8 and 9 are old enough to count as lost too: the same loss event, no second reduction.
  datagram = framed(ack);
  // By now 8 and 9 have been out for 376 ms. The acknowledgement is framed anew because handling
  // the first one changed its buffer.
  ASSERT_TRUE(conn.handle_datagram(datagram, 100 + 376));
  EXPECT_EQ(conn.retransmission_queue_len(), 9u);
  // Both were sent before the reduction, so they belong to the same recovery; the tenth,
  // acknowledged a second time, adds no growth either.
  EXPECT_EQ(conn.congestion_window(), halved);
}

// The acknowledgement of a whole flight is lost: the time-out halves the window, which the flight
// still fills, yet the oldest packet must go out again at once so that the peer answers; held
// back, the connection would wait for one doubled time-out per packet of the flight.
TEST(RdpeudpConnection, RetransmissionTimerSendsPastAFullWindow) {
  RdpeudpConnection conn = established();
  ASSERT_TRUE(conn.send(Bytes(10 * 1089)));
  ASSERT_EQ(transmit_all(conn, 100).size(), 10u);
  const std::uint64_t expiry = *conn.poll_timeout();
  conn.handle_timeout(expiry);
  // Halving 12320 leaves 6160, while even nine of the ten chunks hold 9801 bytes.
  EXPECT_LT(conn.congestion_window(), conn.send_window()->bytes_in_flight());
  std::vector<Bytes> sent = transmit_all(conn, expiry);
  ASSERT_EQ(sent.size(), 1u);
  V2Packet p = unframed(sent[0]);
  ASSERT_TRUE(p.data_body);
  EXPECT_EQ(p.data_body->channel_seq_num, 1);  // the oldest chunk, under a new data number
  EXPECT_EQ(p.data_header->data_seq_num, 0x1B);
  // Only that one: the window still holds back new data.
  ASSERT_TRUE(conn.send(Bytes(1089)));
  // The expired timer allows a single retransmission past the window, and that one has been used.
  EXPECT_TRUE(transmit_all(conn, expiry + 1).empty());
}

TEST(RdpeudpConnection, ReceivedDataIsWidenedDeliveredOnceAndAcknowledgedOnce) {
  // The server's ISN just below a 16-bit wrap: its data numbers go 0xFFFF, then 0x0000.
  RdpeudpConnection conn = established(kUdpVersion3, 0xFFFE);
  // The packet holds a view of its payload, so the byte must outlive the initialiser; `framed`
  // copies it out, which lets the next call reuse the same storage.
  auto data = [](std::uint16_t seq, std::uint16_t channel, std::uint8_t value) {
    V2Packet p;
    p.log_window_size = 6;
    p.data_header = DataHeader{seq};
    static std::uint8_t payload[1];
    payload[0] = value;
    p.data_body = DataBody{channel, core::Bytes(payload, 1)};
    return framed(p);
  };
  Bytes first = data(0xFFFF, 1, 0xA1);
  // Kept before the first call, since unframing changes the buffer and a changed one could not be
  // replayed.
  Bytes copy = first;
  ASSERT_TRUE(conn.handle_datagram(first, 100));
  Bytes second = data(0x0000, 2, 0xA2);
  ASSERT_TRUE(conn.handle_datagram(second, 100));
  // The 16-bit number 0x0000 after 0xFFFF is widened to 0x10000, not taken for an old packet.
  EXPECT_EQ(conn.recv_window()->highest_received(), 65536u);
  EXPECT_EQ(events(conn), (std::vector<Event>{Event{Event::Data{{0xA1}}}, Event{Event::Data{{0xA2}}}}));
  auto acks = transmit_all(conn, 100);
  // The second packet makes the acknowledgement due without any timer having run, and one
  // acknowledgement covers both.
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(unframed(acks[0]).ack->seq_num, 0x0000);

  // The same packet again: not delivered, not acknowledged.
  ASSERT_TRUE(conn.handle_datagram(copy, 110));
  EXPECT_TRUE(events(conn).empty());
  EXPECT_TRUE(transmit_all(conn, 400).empty());
  // Its retransmission under a new data number: acknowledged, not delivered.
  Bytes again = data(0x0001, 1, 0xA1);
  // Two numberings work side by side: the data number 0x0001 is new and so earns an
  // acknowledgement, while channel number 1 was already delivered and so yields no event.
  ASSERT_TRUE(conn.handle_datagram(again, 420));
  EXPECT_TRUE(events(conn).empty());
  // A lone packet leaves its acknowledgement to the delayed-ack timer, which is the earliest
  // deadline here, so the timer must run before anything is sent.
  conn.handle_timeout(*conn.poll_timeout());
  acks = transmit_all(conn, 500);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(unframed(acks[0]).ack->seq_num, 0x0001);

  // A broken frame is a prefix error and changes nothing.
  Bytes short_frame(7);
  EXPECT_TRUE(conn.handle_datagram(short_frame, 600).error().kind().is<RdpeudpErrorKind::Prefix>());
  EXPECT_EQ(conn.state(), ConnectionState::Established);
}

}  // namespace
}  // namespace tessel::rdpeudp
