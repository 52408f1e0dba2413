// Version-2 packets: a packet with every part decoded and encoded again, the header's flag rules,
// the ack vector's element coding and count limits, delay additions, and the packet's encode checks.
#include "tessel/rdpeudp/pdu/v2.hpp"

#include <gtest/gtest.h>

#include "tessel/core/decode.hpp"
#include "tessel/rdpeudp/pdu/test_support.hpp"

namespace tessel::rdpeudp {
namespace {

using testing::Bytes;
using testing::hex;

// Fixes the order of the parts on the wire: ack, overhead size, delay-ack info, ack of acks, data
// header, data body. Encoding the decoded packet must give the same bytes, so a field that is lost
// or moved shows up.
TEST(V2Packet, EveryPartDecodesAndEncodesAgain) {
  const Bytes wire =
      hex("5561"                    // log window 6; ACK|DATA|AOA|OVERHEADSIZE|DELAYACKINFO
          "3412 563412 0a 22 aabb"  // ack: seq 0x1234, ts 0x123456, gap 10, scale 2, 2 additions
          "08"                      // overhead size
          "04 c800"                 // delay-ack info: 4, 200 ms
          "0100"                    // ack of acks
          "0200"                    // data header
          "0300 686921");           // data body: channel 3, "hi!"
  auto packet = core::decode<V2Packet>(wire);
  ASSERT_TRUE(packet) << packet.error().to_string();
  // The first two bytes are one little-endian number, 0x6155: the low 12 bits are the flags and
  // the top nibble is the window.
  EXPECT_EQ(packet->flags.bits, 0x155);
  EXPECT_EQ(packet->log_window_size, 6);
  ASSERT_TRUE(packet->ack);
  EXPECT_EQ(packet->ack->seq_num, 0x1234);
  EXPECT_EQ(packet->ack->received_ts, 0x123456u);
  EXPECT_EQ(packet->ack->send_ack_time_gap, 10);
  EXPECT_EQ(packet->ack->delay_ack_time_scale, 2);
  EXPECT_EQ(packet->ack->delay_ack_time_additions, (core::SmallVector<std::uint8_t, 15>{0xAA, 0xBB}));
  EXPECT_EQ(packet->overhead_size, 8);
  EXPECT_EQ(packet->delay_ack_info, (DelayAckInfoPayload{4, 200}));
  EXPECT_EQ(packet->ack_of_acks, 1);
  EXPECT_EQ(packet->data_header, DataHeader{2});
  EXPECT_EQ(packet->data_body->channel_seq_num, 3);
  EXPECT_EQ(Bytes(packet->data_body->data.begin(), packet->data_body->data.end()), hex("686921"));
  EXPECT_EQ(testing::encode(*packet).value(), wire);
}

TEST(V2Packet, AckVectorBetweenDataHeaderAndBody) {
  const Bytes wire =
      hex("0c60"                        // log window 6; DATA|ACKVEC
          "0700"                        // data header
          "0500 83 332211 05 c3 05 82"  // ack vector: base 5, time stamp, 3 elements
          "0900 ff");                   // data body
  auto packet = core::decode<V2Packet>(wire);
  ASSERT_TRUE(packet) << packet.error().to_string();
  const AckVectorPayload& av = *packet->ack_vector;
  EXPECT_EQ(av.base_seq_num, 5);
  // The count byte 0x83 says two things: its low 7 bits give 3 elements, and its top bit says that
  // a time stamp and its gap follow.
  EXPECT_EQ(av.timestamp, 0x112233u);
  EXPECT_EQ(av.send_ack_time_gap_ms, 5);
  ASSERT_EQ(av.entries.size(), 3u);
  // 0xC3 is 1100 0011: the top bit marks a run, the next bit is its state, 1, and the low 6 bits
  // are its length, 3. Likewise 0x82 is a run of 2 with state 0, while 0x05 has the top bit clear
  // and is a state map.
  EXPECT_EQ(av.entries[0], AckVecElement(RunLength{1, 3}));
  EXPECT_EQ(av.entries[1], AckVecElement(StateMap{0x05}));
  EXPECT_EQ(av.entries[2], AckVecElement(RunLength{0, 2}));
  EXPECT_EQ(packet->data_body->data.size(), 1u);
  EXPECT_EQ(testing::encode(*packet).value(), wire);
}

TEST(V2Header, FlagRules) {
  // ACK with ACKVEC is refused; bits outside 0x15D are dropped; the window sits in the top nibble.
  testing::expect_invalid_field(core::decode<V2Header>(hex("0960")), "RDP-UDP2 Packet Header", "flags",
                                "ACK and ACKVEC are mutually exclusive");
  // The input ends after the header, yet the error is not one of missing bytes: the flags are
  // checked before any part is read.
  testing::expect_invalid_field(core::decode<V2Packet>(hex("0960")), "RDP-UDP2 Packet Header", "flags",
                                "ACK and ACKVEC are mutually exclusive");
  auto header = core::decode<V2Header>(hex("a2fe"));  // 0xFEA2: flags 0xEA2 keep only 0x000
  EXPECT_EQ(std::move(header).value(), (V2Header{V2Flags(0x000), 15}));
  auto dropped = core::decode<V2Header>(hex("f54e"));  // 0x4EF5: flags 0xEF5 keep 0x055
  EXPECT_EQ(std::move(dropped).value(), (V2Header{V2Flags(0x055), 4}));

  testing::expect_invalid_field(testing::encode(V2Header{V2Flags(0x009), 6}), "RDP-UDP2 Packet Header", "flags",
                                "ACK and ACKVEC are mutually exclusive");
  testing::expect_invalid_field(testing::encode(V2Header{V2Flags(0x004), 16}), "RDP-UDP2 Packet Header",
                                "log_window_size", "exceeds 4-bit maximum (15)");
  // Unlike decoding, encoding does not mask with 0x15D: the low bits 0xFF7 reach the wire whole.
  // The ACKVEC bit, 0x008, is clear in them, so the exclusion rule is met.
  EXPECT_EQ(testing::encode(V2Header{V2Flags(0xFFF7), 15}).value(), hex("f7ff"));
}

TEST(V2Packet, EncodeChecks) {
  V2Packet header_only;
  header_only.data_header = DataHeader{1};
  testing::expect_invalid_field(testing::encode(header_only), "V2Packet", "DATA",
                                "data_header and data_body must be both present or both absent");
  V2Packet body_only;
  body_only.data_body = DataBody{};
  body_only.ack = AckPayload{};
  body_only.ack_vector = AckVectorPayload{};  // the DATA check comes first
  testing::expect_invalid_field(testing::encode(body_only), "V2Packet", "DATA",
                                "data_header and data_body must be both present or both absent");
  V2Packet both_acks;
  both_acks.ack = AckPayload{};
  both_acks.ack_vector = AckVectorPayload{};
  testing::expect_invalid_field(testing::encode(both_acks), "V2Packet", "ACK/ACKVEC",
                                "ACK and ACKVEC are mutually exclusive");

  // Stored flags are ignored; the window is kept (and checked by the header).
  V2Packet ack_only;
  // 0xFFF holds ACK and ACKVEC together and would be refused if it were used. The flags come from
  // the parts present instead: only `ack` is set, so flags 0x001 and window 6 give 0x6001, written
  // 01 60.
  ack_only.flags = V2Flags(0xFFF);
  ack_only.log_window_size = 6;
  ack_only.ack = AckPayload{0xFFFF, 0xABCDEF, 255, 0, {}};
  EXPECT_EQ(testing::encode(ack_only).value(), hex("0160 ffff efcdab ff 00"));
  ack_only.log_window_size = 16;
  testing::expect_invalid_field(testing::encode(ack_only), "RDP-UDP2 Packet Header", "log_window_size",
                                "exceeds 4-bit maximum (15)");
}

TEST(AckPayload, DelayAdditions) {
  Bytes wire = hex("0100 000000 00 ff");  // scale 15, 15 additions
  for (std::uint8_t i = 0; i < 15; ++i) wire.push_back(i);
  auto ack = core::decode<AckPayload>(wire);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->delay_ack_time_scale, 15);
  EXPECT_EQ(ack->delay_ack_time_additions.size(), 15u);
  EXPECT_EQ(ack->delay_ack_time_additions[14], 14);
  // The vector has room inline for 15 elements, the largest count the wire can state, so a decoded
  // ack never spills to the heap.
  EXPECT_FALSE(ack->delay_ack_time_additions.spilled());
  EXPECT_EQ(testing::encode(*ack).value(), wire);
  // The whole ack is 7 fixed bytes and 15 additions, 22 in all; with 21 the count still asks for
  // 15.
  testing::expect_not_enough_bytes(core::decode<AckPayload>(core::Bytes(wire.data(), wire.size() - 1)));

  // The container itself takes a sixteenth element, so the limit is enforced only when encoding.
  AckPayload sixteen = *ack;
  sixteen.delay_ack_time_additions.push_back(15);
  testing::expect_invalid_field(testing::encode(sixteen), "AckPayload", "numDelayedAcks", "exceeds 4-bit maximum (15)");
}

TEST(AckVectorPayload, EntryCountLimits) {
  struct Case {
    std::size_t entries;
    const char* reason;  // nullptr: encodes
  };
  // 127 is the last count that fits beside the time-stamp bit. Up to 255 the reason names that
  // limit; from 256, which no longer fits a byte, the reason is a different one.
  const Case cases[] = {
      {0, nullptr},
      {127, nullptr},
      {128, "exceeds 7-bit maximum (127)"},
      {255, "exceeds 7-bit maximum (127)"},
      {256, "too many elements"},
      {300, "too many elements"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entries);
    AckVectorPayload av;
    av.base_seq_num = 0xBEEF;
    // The mask keeps each state map within 7 bits (entry 128 starts again at 0), so the larger
    // cases fail on the count and not on an entry.
    for (std::size_t i = 0; i < c.entries; ++i) av.entries.push_back(StateMap{static_cast<std::uint8_t>(i & 0x7F)});
    auto bytes = testing::encode(av);
    if (c.reason == nullptr) {
      ASSERT_TRUE(bytes);
      // Two bytes of base number and the count byte, then one byte for each entry. No time stamp
      // is set, so the count byte is the plain number of entries.
      EXPECT_EQ(bytes->size(), 3 + c.entries);
      EXPECT_EQ((*bytes)[2], c.entries);
      EXPECT_EQ(core::decode<AckVectorPayload>(*bytes).value(), av);
    } else {
      testing::expect_invalid_field(bytes, "AckVectorPayload", "codedAckVecSize", c.reason);
    }
  }
}

TEST(AckVectorPayload, EntryAndTimeStampChecks) {
  struct Case {
    const char* what;
    AckVecElement element;
    bool timestamp, gap;
    const char* field;
    const char* reason;
  };
  // The two cases that break only the time-stamp rule use the largest legal entries, a run of 63
  // and a map of 0x7F, so the entry checks pass.
  const Case cases[] = {
      {"state map above 7 bits", StateMap{0x80}, false, false, "entries",
       "StateMap bitmap exceeds 7-bit maximum (0x7F)"},
      {"run of 64", RunLength{1, 64}, false, false, "entries", "RunLength length exceeds 6-bit maximum (0x3F)"},
      {"time stamp without gap", RunLength{1, 63}, true, false, "timestamp",
       "timestamp and send_ack_time_gap_ms must be both present or both absent"},
      {"gap without time stamp", StateMap{0x7F}, false, true, "timestamp",
       "timestamp and send_ack_time_gap_ms must be both present or both absent"},
      // The entry checks come before the time-stamp check and before the count.
      {"bad entry and lone gap", StateMap{0xFF}, false, true, "entries",
       "StateMap bitmap exceeds 7-bit maximum (0x7F)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AckVectorPayload av;
    // With these 200 entries the total of 201 is over the limit of 127 as well. The errors
    // expected here are others, which shows that the count is checked last.
    for (int i = 0; i < 200; ++i) av.entries.push_back(RunLength{0, 1});
    av.entries.push_back(c.element);
    if (c.timestamp) av.timestamp = 1;
    if (c.gap) av.send_ack_time_gap_ms = 1;
    testing::expect_invalid_field(testing::encode(av), "AckVectorPayload", c.field, c.reason);
  }
}

TEST(V2Packet, TruncatedPartsAreShort) {
  // Cut in turn: no header, half a header, an ack with 2 of its 7 fixed bytes, a time stamp with 2
  // of its 3 bytes, and a channel number with 1 of its 2 bytes.
  for (const char* text : {"", "01", "0100 0000", "0c60 0700 0500 83 3322", "0460 0700 09"}) {
    SCOPED_TRACE(text);
    testing::expect_not_enough_bytes(core::decode<V2Packet>(hex(text)));
  }
}

}  // namespace
}  // namespace tessel::rdpeudp
