// An independent check of the wire format: handshakes and exchanges built from these records are
// written to small captures (UDP over IPv4 on loopback, the server on port 3389) and Wireshark's
// command-line dissector must read every datagram without a malformed mark and with the field
// values we put in. It knows both datagram versions and, once a handshake settles on version 3,
// the framing of the version-2 packets, so it checks the prefix, the byte swap and the ack vectors
// as a peer would.
#include <gtest/gtest.h>

#include <vector>

#include "tessel/rdpeudp/pdu.hpp"
#include "tessel/rdpeudp/pdu/tshark_capture.hpp"

namespace tessel::rdpeudp {
namespace {

using testing::Bytes;

using testing::Capture;
using testing::Frame;
using testing::TsharkCheck;

CookieHash sample_hash() {
  CookieHash h{};
  for (std::size_t i = 0; i < h.size(); ++i) h[i] = static_cast<std::uint8_t>(0xA0 + i);
  return h;
}

V1Datagram syn(std::uint16_t version) {
  V1Datagram d;
  d.sn_source_ack = 0xFFFFFFFF;
  d.receive_window_size = 64;
  d.syn_data = SynDataPayload{0, 1232, 1232};
  d.syn_data_ex = SynDataExPayload{SynDataExPayload::kVersionInfoValid, version, std::nullopt};
  if (version == kUdpVersion3) d.syn_data_ex->cookie_hash = sample_hash();
  return d;
}

V1Datagram syn_ack(std::uint16_t version, std::uint32_t server_isn) {
  V1Datagram d;
  d.sn_source_ack = 0;
  d.receive_window_size = 64;
  d.flags = FecFlags::kAck;
  d.syn_data = SynDataPayload{server_isn, 1232, 1232};
  d.syn_data_ex = SynDataExPayload{SynDataExPayload::kVersionInfoValid, version, std::nullopt};
  return d;
}

V1Datagram final_ack(std::uint32_t server_isn) {
  V1Datagram d;
  d.sn_source_ack = server_isn;
  d.receive_window_size = 64;
  d.ack_vector = V1AckVectorHeader{};
  d.ack_vector->elements.push_back(V1AckElement{V1AckElement::kReceived, 0});
  return d;
}

const Bytes kHello = {'h', 'e', 'l', 'l', 'o'};
const Bytes kWorld = {'w', 'o', 'r', 'l', 'd', '!', '!'};
const Bytes kHi = {'h', 'i'};

V1AckVectorHeader ack_vector(std::initializer_list<V1AckElement> elements) {
  V1AckVectorHeader h;
  for (const V1AckElement& e : elements) h.elements.push_back(e);
  return h;
}

// Wireshark 4.0 reads the part after a version-1 ack vector straight after its elements, without
// the padding to four bytes that the vector carries. So where another part follows the vector, the
// vectors here have two elements (no padding); padded vectors come last in their datagram. The
// padding itself is covered by the record tests.
TEST_F(TsharkCheck, Version1Exchange) {
  constexpr std::uint32_t kServerIsn = 0x00012345;
  constexpr V1AckElement kGot{V1AckElement::kReceived, 0};
  Capture capture(50002);
  capture.client(syn(kUdpVersion2), 1232);
  capture.server(syn_ack(kUdpVersion2, kServerIsn), 1232);
  capture.client(final_ack(kServerIsn));

  V1Datagram data;  // client data, acknowledging the server's ISN
  data.sn_source_ack = kServerIsn;
  data.receive_window_size = 64;
  data.ack_vector = ack_vector({kGot, kGot});
  data.data = V1Data{SourcePayloadHeader{1, 1}, kHello};
  capture.client(data);

  V1Datagram reply;  // server data, with ACKDELAYED from the caller
  reply.sn_source_ack = 1;
  reply.receive_window_size = 64;
  reply.flags = FecFlags::kAckDelayed;
  reply.ack_vector = ack_vector({{V1AckElement::kReceived, 1}, {V1AckElement::kNotReceived, 2}});
  reply.data = V1Data{SourcePayloadHeader{kServerIsn + 1, kServerIsn + 1}, kWorld};
  capture.server(reply);

  V1Datagram ack_of_acks;  // a pure acknowledgement with ack of acks
  ack_of_acks.sn_source_ack = kServerIsn + 1;
  ack_of_acks.receive_window_size = 64;
  ack_of_acks.ack_vector = ack_vector({kGot, {V1AckElement::kReceived, 1}});
  ack_of_acks.ack_of_acks = 1;
  capture.client(ack_of_acks);

  V1Datagram padded;  // a pure acknowledgement whose three elements take three padding bytes, and CWR
  padded.sn_source_ack = 1;
  padded.receive_window_size = 64;
  padded.flags = FecFlags::kCwr;
  padded.ack_vector = ack_vector({kGot, {V1AckElement::kNotReceived, 3}, {V1AckElement::kReceived, 5}});
  capture.server(padded);

  check(capture, {
                     {{"rdpudp.flags", "0x1001"},
                      {"rdpudp.snsourceack", "0xffffffff"},
                      {"rdpudp.receivewindowsize", "64"},
                      {"rdpudp.upstreammtu", "1232"},
                      {"rdpudp.downstreammtu", "1232"},
                      {"rdpudp.synex.version", "0x0002"},
                      {"rdpudp.synex.cookiehash", ""}},
                     {{"rdpudp.flags", "0x1005"},
                      {"rdpudp.initialsequencenumber", "0x00012345"},
                      {"rdpudp.synex.version", "0x0002"}},
                     {{"rdpudp.flags", "0x0004"}, {"rdpudp.snsourceack", "0x00012345"}, {"rdpudp.ack.item", "0x00"}},
                     {{"rdpudp.flags", "0x000c"},
                      {"rdpudp.ack.item", "0x00,0x00"},
                      {"rdpudp.data.sncoded", "0x00000001"},
                      {"rdpudp.data.sourceStart", "0x00000001"},
                      {"data.data", "68656c6c6f"}},
                     {{"rdpudp.flags", "0x040c"},
                      {"rdpudp.ack.item", "0x01,0xc2"},
                      {"rdpudp.ack.item.rle", "1,2"},
                      {"rdpudp.data.sncoded", "0x00012346"},
                      {"rdpudp.data.sourceStart", "0x00012346"},
                      {"data.data", "776f726c642121"}},
                     {{"rdpudp.flags", "0x0104"}, {"rdpudp.ack.item", "0x00,0x01"}},
                     {{"rdpudp.flags", "0x0044"}, {"rdpudp.ack.item", "0x00,0xc3,0x05"}},
                 });
}

// Once the SYN+ACK settles on version 3 the dissector reads every later datagram of the
// conversation as a framed version-2 packet, the client's final handshake ACK included, which is a
// version-1 datagram; that ACK is checked in the version-1 exchange above and left out here. The
// dissector also reads a cookie hash after the SYN+ACK's SynDataEx (our zero padding).
TEST_F(TsharkCheck, Version3Exchange) {
  constexpr std::uint32_t kServerIsn = 0x0000FFFE;  // the server's 16-bit numbers wrap
  Capture capture(50003);
  capture.client(syn(kUdpVersion3), 1232);
  capture.server(syn_ack(kUdpVersion3, kServerIsn), 1232);

  V2Packet data;
  data.log_window_size = 6;
  data.data_header = DataHeader{1};
  data.data_body = DataBody{1, kHello};
  capture.client(data);

  V2Packet reply;  // server data with an ack carrying delay additions
  reply.log_window_size = 6;
  reply.ack = AckPayload{1, 0x123456, 3, 2, {}};
  reply.ack->delay_ack_time_additions.push_back(5);
  reply.ack->delay_ack_time_additions.push_back(6);
  reply.data_header = DataHeader{0xFFFF};
  reply.data_body = DataBody{1, kWorld};
  capture.server(reply);

  V2Packet more;  // client data with an ack vector, a time stamp and ack of acks
  more.log_window_size = 6;
  more.ack_of_acks = 1;
  more.data_header = DataHeader{2};
  more.ack_vector = AckVectorPayload{};
  more.ack_vector->base_seq_num = 0xFFFF;
  more.ack_vector->entries.push_back(RunLength{RunLength::kReceived, 2});
  more.ack_vector->entries.push_back(StateMap{0x05});
  more.ack_vector->timestamp = 0x00ABCD;
  more.ack_vector->send_ack_time_gap_ms = 7;
  more.data_body = DataBody{2, kHi};
  capture.client(more);

  V2Packet short_ack;  // 6 bytes: the prefix carries the exact length
  short_ack.log_window_size = 6;
  short_ack.ack_vector = AckVectorPayload{};
  short_ack.ack_vector->base_seq_num = 3;
  short_ack.ack_vector->entries.push_back(RunLength{RunLength::kReceived, 3});
  capture.server(short_ack);

  V2Packet seven;  // 7 bytes: the first length the prefix no longer carries
  seven.log_window_size = 6;
  seven.ack_vector = AckVectorPayload{};
  seven.ack_vector->base_seq_num = 1;
  seven.ack_vector->entries.push_back(RunLength{RunLength::kReceived, 2});
  seven.ack_vector->entries.push_back(RunLength{RunLength::kNotReceived, 1});
  capture.server(seven);

  check(capture, {
                     {{"rdpudp.flags", "0x1001"},
                      {"rdpudp.synex.version", "0x0101"},
                      {"rdpudp.synex.cookiehash", "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf"}},
                     {{"rdpudp.flags", "0x1005"},
                      {"rdpudp.initialsequencenumber", "0x0000fffe"},
                      {"rdpudp.synex.version", "0x0101"}},
                     {{"rdpudp2.prefixbyte", "0xe0"},
                      {"rdpudp2.flags", "0x0004"},
                      {"rdpudp2.logWindow", "6"},
                      {"rdpudp2.data.seqnum", "0x0001"},
                      {"rdpudp2.data.channelseqnumber", "0x0001"}},
                     {{"rdpudp2.prefixbyte", "0xe0"},
                      {"rdpudp2.flags", "0x0005"},
                      {"rdpudp2.ack.seqnum", "0x0001"},
                      {"rdpudp2.ack.ts", "1193046"},
                      {"rdpudp2.ack.sendTimeGap", "3"},
                      {"rdpudp2.ack.numDelayedAcks", "2"},
                      {"rdpudp2.ack.delayedTimeScale", "2"},
                      {"rdpudp2.data.seqnum", "0xffff"},
                      {"rdpudp2.data.channelseqnumber", "0x0001"},
                      {"data.data", "776f726c642121"}},
                     {{"rdpudp2.prefixbyte", "0xe0"},
                      {"rdpudp2.flags", "0x001c"},
                      {"rdpudp2.ackofacksseqnum", "0x0001"},
                      {"rdpudp2.data.seqnum", "0x0002"},
                      {"rdpudp2.ackvec.baseseqnum", "0xffff"},
                      {"rdpudp2.ackvec.codedackvecsize", "2"},
                      {"rdpudp2.ackvec.havets", "1"},
                      {"rdpudp2.ackvec.timestamp", "0x00abcd"},
                      {"rdpudp2.ackvec.sendacktimegap", "7"},
                      {"rdpudp2.ackvec.codecAckMode", "0x01,0x00"},
                      {"rdpudp2.ackvec.codecAckRleState", "1"},
                      {"rdpudp2.ackvec.codecAckRleLen", "2"},
                      {"rdpudp2.data.channelseqnumber", "0x0002"}},
                     {{"rdpudp2.prefixbyte", "0xc0"},
                      {"rdpudp2.flags", "0x0008"},
                      {"rdpudp2.ackvec.baseseqnum", "0x0003"},
                      {"rdpudp2.ackvec.codedackvecsize", "1"},
                      {"rdpudp2.ackvec.codecAckRleLen", "3"}},
                     {{"rdpudp2.prefixbyte", "0xe0"},
                      {"rdpudp2.flags", "0x0008"},
                      {"rdpudp2.ackvec.baseseqnum", "0x0001"},
                      {"rdpudp2.ackvec.codedackvecsize", "2"},
                      {"rdpudp2.ackvec.codecAckRleState", "1,0"},
                      {"rdpudp2.ackvec.codecAckRleLen", "2,1"}},
                 });
}

}  // namespace
}  // namespace tessel::rdpeudp
