// Wireshark's dissector reads what the engine and the test server actually send: a simulated
// handshake and data both ways, in version-1 mode and in version 3, recorded as the sides put
// their datagrams on the link. Every datagram must be dissected without a malformed mark, and the
// fields the dissector shows must agree with our own decoding of the same bytes, so that a fault
// shared by our encoder and decoder still shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tessel/rdpeudp/pdu.hpp"
#include "tessel/rdpeudp/pdu/tshark_capture.hpp"
#include "tessel/rdpeudp/testing/exchange.hpp"

namespace tessel::rdpeudp {
namespace {

using testing::Bytes;
using testing::Capture;
using testing::Frame;
using testing::TsharkCheck;

std::string hex_value(std::uint32_t v, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "0x%0*x", digits, v);
  return buf;
}

std::string hex_bytes(core::Bytes bytes) {
  std::string out;
  char buf[3];
  for (std::uint8_t b : bytes) {
    std::snprintf(buf, sizeof(buf), "%02x", b);
    out += buf;
  }
  return out;
}

// As the runtime sends them: a datagram with SYN data is padded with zeros to the smaller MTU.
void pad_handshake(Bytes& bytes) {
  core::ReadCursor cursor(bytes);
  auto d = V1Datagram::decode(cursor);
  if (!d || !d->flags.contains(FecFlags::kSyn) || !d->syn_data) return;
  const std::size_t mtu = std::min(d->syn_data->up_stream_mtu, d->syn_data->down_stream_mtu);
  if (bytes.size() < mtu) bytes.resize(mtu, 0);
}

// What the dissector should show for a version-1 datagram, from our decoding of it.
Frame expect_v1(const Bytes& bytes) {
  core::ReadCursor cursor(bytes);
  auto d = V1Datagram::decode(cursor);
  EXPECT_TRUE(d) << d.error().to_string();
  if (!d) return {};
  Frame f = {{"rdpudp.flags", hex_value(d->flags.bits, 4)},
             {"rdpudp.snsourceack", hex_value(d->sn_source_ack, 8)},
             {"rdpudp.receivewindowsize", std::to_string(d->receive_window_size)}};
  if (d->syn_data) {
    f["rdpudp.initialsequencenumber"] = hex_value(d->syn_data->initial_sequence_number, 8);
    f["rdpudp.upstreammtu"] = std::to_string(d->syn_data->up_stream_mtu);
    f["rdpudp.downstreammtu"] = std::to_string(d->syn_data->down_stream_mtu);
  }
  if (d->syn_data_ex) {
    f["rdpudp.synex.version"] = hex_value(d->syn_data_ex->version, 4);
    if (d->syn_data_ex->cookie_hash) f["rdpudp.synex.cookiehash"] = hex_bytes(*d->syn_data_ex->cookie_hash);
  }
  if (d->ack_vector) {
    std::string items;
    for (const V1AckElement& e : d->ack_vector->elements) {
      if (!items.empty()) items += ',';
      items += hex_value(static_cast<std::uint32_t>(e.state << 6 | e.length), 2);
    }
    f["rdpudp.ack.item"] = items;
  }
  // Wireshark 4.0 reads the part after a version-1 ack vector straight after its elements,
  // without the vector's padding to four bytes, so what follows a padded vector is shown shifted;
  // those fields are not compared (the record tests cover them).
  if (d->ack_vector && V1AckVectorHeader::padding_for(d->ack_vector->elements.size()) != 0) return f;
  if (d->data) {
    f["rdpudp.data.sncoded"] = hex_value(d->data->header.sn_coded, 8);
    f["rdpudp.data.sourceStart"] = hex_value(d->data->header.sn_source_start, 8);
    f["data.data"] = hex_bytes(d->data->payload);
  }
  return f;
}

// The same for a framed version-2 packet.
Frame expect_v2(Bytes bytes) {
  auto unframed = unframe(bytes);
  EXPECT_TRUE(unframed) << unframed.error().to_string();
  if (!unframed) return {};
  core::ReadCursor cursor(unframed->packet);
  auto p = V2Packet::decode(cursor);
  EXPECT_TRUE(p) << p.error().to_string();
  if (!p) return {};
  Frame f = {{"rdpudp2.flags", hex_value(p->flags.bits, 4)}, {"rdpudp2.logWindow", std::to_string(p->log_window_size)}};
  if (p->ack) {
    f["rdpudp2.ack.seqnum"] = hex_value(p->ack->seq_num, 4);
    f["rdpudp2.ack.ts"] = std::to_string(p->ack->received_ts);
    f["rdpudp2.ack.sendTimeGap"] = std::to_string(p->ack->send_ack_time_gap);
    f["rdpudp2.ack.numDelayedAcks"] = std::to_string(p->ack->delay_ack_time_additions.size());
  }
  if (p->ack_of_acks) f["rdpudp2.ackofacksseqnum"] = hex_value(*p->ack_of_acks, 4);
  if (p->data_header) f["rdpudp2.data.seqnum"] = hex_value(p->data_header->data_seq_num, 4);
  if (p->ack_vector) {
    f["rdpudp2.ackvec.baseseqnum"] = hex_value(p->ack_vector->base_seq_num, 4);
    f["rdpudp2.ackvec.codedackvecsize"] = std::to_string(p->ack_vector->entries.size());
    f["rdpudp2.ackvec.havets"] = p->ack_vector->timestamp ? "1" : "0";
    if (p->ack_vector->timestamp) f["rdpudp2.ackvec.timestamp"] = hex_value(*p->ack_vector->timestamp, 6);
    std::string modes, states, lengths;
    auto append = [](std::string& list, const std::string& value) { list += (list.empty() ? "" : ",") + value; };
    for (const AckVecElement& e : p->ack_vector->entries) {
      if (const auto* run = std::get_if<RunLength>(&e)) {
        append(modes, "0x01");
        append(states, std::to_string(run->state));
        append(lengths, std::to_string(run->length));
      } else {
        append(modes, "0x00");
      }
    }
    f["rdpudp2.ackvec.codecAckMode"] = modes;
    f["rdpudp2.ackvec.codecAckRleState"] = states;
    f["rdpudp2.ackvec.codecAckRleLen"] = lengths;
  }
  if (p->data_body) {
    // The payload itself goes to the dissector's TLS reading, as on a real connection.
    f["rdpudp2.data.channelseqnumber"] = hex_value(p->data_body->channel_seq_num, 4);
  }
  return f;
}

struct Recorded {
  Capture capture{50010};
  std::vector<Frame> expected;
  std::size_t data_packets = 0;
  std::size_t ack_vectors = 0;
};

// Runs a handshake and a small exchange both ways (a few chunks each, the last one short) and
// records every datagram.
Recorded record(std::uint16_t version) {
  testing::TestServerConfig server;
  server.version = version;
  testing::LinkConfig link;
  link.seed = 7;
  link.delay_ms = 5;
  // Some datagrams overtake others, so that acknowledgements carry gaps.
  link.reorder = 0.3;
  testing::Exchange exchange(testing::client_config(), server, link);

  Recorded r;
  bool settled = false;  // the SYN+ACK has gone out
  bool final_ack_skipped = false;
  exchange.watch([&](testing::Toward toward, core::Bytes datagram) {
    const bool from_client = toward == testing::Toward::Server;
    Bytes bytes(datagram.begin(), datagram.end());
    if (!settled || version != kUdpVersion3) {
      if (!from_client) settled = true;
      pad_handshake(bytes);
      r.expected.push_back(expect_v1(bytes));
    } else if (from_client && !final_ack_skipped) {
      // Once version 3 is settled the dissector reads every later datagram of the conversation
      // as a framed packet, the client's final handshake ACK too, which is a version-1 datagram.
      final_ack_skipped = true;
      return;
    } else {
      r.expected.push_back(expect_v2(bytes));
    }
    const Frame& f = r.expected.back();
    if (f.contains("rdpudp.ack.item") || f.contains("rdpudp2.ackvec.baseseqnum")) ++r.ack_vectors;
    if ((f.contains("rdpudp.flags") && std::stoul(f.at("rdpudp.flags"), nullptr, 16) & FecFlags::kData.bits) ||
        f.contains("rdpudp2.data.seqnum"))
      ++r.data_packets;
    r.capture.add(from_client, std::move(bytes));
  });

  const Bytes up = testing::pattern(6000, 1);
  const Bytes down = testing::pattern(5500, 2);
  EXPECT_TRUE(exchange.run_until([&] { return exchange.client().state() == ConnectionState::Established; }, 10'000));
  EXPECT_TRUE(exchange.client().send(up));
  exchange.server().send(down);
  EXPECT_TRUE(exchange.run_until(
      [&] {
        return exchange.server().received() == up && exchange.downloaded() == down &&
               exchange.server().all_acknowledged();
      },
      10'000));
  // A while longer, so that the last acknowledgements go out as well.
  const std::uint64_t until = exchange.now() + 500;
  exchange.run_until([&] { return exchange.now() >= until; }, until);
  return r;
}

TEST_F(TsharkCheck, EngineExchanges) {
  for (std::uint16_t version : {kUdpVersion1, kUdpVersion2, kUdpVersion3}) {
    SCOPED_TRACE(::testing::Message() << "version " << hex_value(version, 4));
    Recorded r = record(version);
    EXPECT_GE(r.data_packets, 6u);
    EXPECT_GE(r.ack_vectors, 2u);
    check(r.capture, r.expected);
  }
}

}  // namespace
}  // namespace tessel::rdpeudp
