// Framing of version-2 packets: short and long packets framed and unframed in place, the two
// framing errors and their texts, and framing an encoded packet directly.
#include "tessel/rdpeudp/pdu/prefix.hpp"

#include <gtest/gtest.h>

#include "tessel/core/decode.hpp"
#include "tessel/rdpeudp/pdu/test_support.hpp"

namespace tessel::rdpeudp {
namespace {

using testing::Bytes;
using testing::hex;

TEST(Prefix, FramesAndUnframes) {
  struct Case {
    Bytes packet;
    Bytes framed;
  };
  const Case cases[] = {
      // 3 bytes: prefix 0x60 swapped to the end, padding zero to the front.
      {hex("aabbcc"), hex("00 aabbcc 000000 60")},
      // 6 bytes: the last short length; 7 and more use 7 and the datagram's length.
      {hex("010203040506"), hex("00 010203040506 c0")},
      {hex("01020304050607"), hex("07 010203040506 e0")},
      // 20 bytes: the packet's byte 6 moves to the front.
      {hex("000102030405060708090a0b0c0d0e0f10111213"), hex("06 000102030405 e0 0708090a0b0c0d0e0f10111213")},
  };
  std::vector<std::uint8_t> out;
  out.reserve(1400);
  const auto* storage = out.data();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.packet.size());
    auto len = encode_with_prefix(c.packet, PacketType::Data, out);
    ASSERT_TRUE(len);
    EXPECT_EQ(*len, c.framed.size());
    EXPECT_EQ(out, c.framed);
    EXPECT_EQ(out.data(), storage) << "the output buffer is reused";

    Bytes datagram = c.framed;
    auto unframed = unframe(datagram);
    ASSERT_TRUE(unframed) << unframed.error().to_string();
    EXPECT_EQ(unframed->type, PacketType::Data);
    EXPECT_EQ(Bytes(unframed->packet.begin(), unframed->packet.end()), c.packet);
    EXPECT_EQ(unframed->packet.data(), datagram.data() + 1) << "unframed in place";
  }
}

TEST(Prefix, Errors) {
  Bytes seven(7, 0);
  auto short_datagram = unframe(seven);
  ASSERT_FALSE(short_datagram);
  EXPECT_EQ(short_datagram.error(), PrefixError{PayloadTooShort{7}});
  EXPECT_EQ(short_datagram.error().to_string(), "wire payload too short for prefix swap: 7 bytes");

  Bytes type1 = hex("00 aabbcc 000000 62");
  auto bad_type = unframe(type1);
  ASSERT_FALSE(bad_type);
  EXPECT_EQ(bad_type.error(), PrefixError{InvalidPacketType{1}});
  EXPECT_EQ(bad_type.error().to_string(), "invalid packet_type_index: 1, expected 0 or 8");

  // Index 8 (a dummy packet) is accepted; the reserved bit is not checked.
  Bytes dummy = hex("00 aabbcc 000000 71");
  auto unframed = unframe(dummy);
  ASSERT_TRUE(unframed);
  EXPECT_EQ(unframed->type, PacketType::Dummy);
  EXPECT_EQ(unframed->packet.size(), 3u);
  std::vector<std::uint8_t> out;
  encode_with_prefix(hex("aabbcc"), PacketType::Dummy, out).value();
  EXPECT_EQ(out, hex("00 aabbcc 000000 70"));
}

TEST(Prefix, EncodedPacketFramedInPlace) {
  const Bytes payload(1089, 0x5A);
  V2Packet packet;
  packet.log_window_size = 6;
  packet.data_header = DataHeader{0xFFFF};
  packet.data_body = DataBody{1, payload};
  packet.ack_of_acks = 7;
  for (const V2Packet& p : {packet, V2Packet{}}) {
    std::vector<std::uint8_t> direct;
    auto len = encode_packet_with_prefix(p, PacketType::Data, direct);
    ASSERT_TRUE(len) << len.error().to_string();
    std::vector<std::uint8_t> two_step;
    encode_with_prefix(testing::encode(p).value(), PacketType::Data, two_step).value();
    EXPECT_EQ(direct, two_step);

    auto unframed = unframe(direct);
    ASSERT_TRUE(unframed);
    auto decoded = core::decode<V2Packet>(unframed->packet);
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    EXPECT_EQ(decoded->ack_of_acks, p.ack_of_acks);
    EXPECT_EQ(decoded->data_body, p.data_body);
  }
  V2Packet invalid;
  invalid.data_header = DataHeader{1};
  std::vector<std::uint8_t> out;
  testing::expect_invalid_field(encode_packet_with_prefix(invalid, PacketType::Data, out), "V2Packet", "DATA",
                                "data_header and data_body must be both present or both absent");
}

}  // namespace
}  // namespace tessel::rdpeudp
