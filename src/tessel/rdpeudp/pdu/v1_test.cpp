// Version-1 datagrams: handshake and data datagrams decoded and encoded again, the direction rule
// of the cookie hash, ack-vector padding, the MTU range and the encoder's checks in their order.
#include "tessel/rdpeudp/pdu/v1.hpp"

#include <gtest/gtest.h>

#include "tessel/core/decode.hpp"
#include "tessel/rdpeudp/pdu/test_support.hpp"

namespace tessel::rdpeudp {
namespace {

using testing::Bytes;
using testing::concat;
using testing::hex;

// Each byte equals its index, so a hash read from a shifted offset or cut short cannot compare
// equal by chance.
const Bytes kHash = hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");

// A client's version-3 SYN: snSourceAck 0xFFFFFFFF, window 64, SYN|SYNEX, ISN 0x01020304, MTUs 1232.
const Bytes kClientSyn = concat({hex("ffffffff 0040 1001"), hex("01020304 04d0 04d0"), hex("0001 0101"), kHash});

// Copies the vector into the fixed-size array type of the cookie hash. std::copy does no bounds
// check, so kHash must not be longer than CookieHash.
CookieHash hash_array() {
  CookieHash h{};
  std::copy(kHash.begin(), kHash.end(), h.begin());
  return h;
}

// The same SYN as kClientSyn in struct form. The flags are left unset on purpose: the encoder
// derives SYN and SYNEX from the two optional parts, and other tests change one field of this
// valid base to break a single rule.
V1Datagram client_syn() {
  V1Datagram d;
  d.sn_source_ack = 0xFFFFFFFF;
  d.receive_window_size = 64;
  d.syn_data = SynDataPayload{0x01020304, 1232, 1232};
  d.syn_data_ex = SynDataExPayload{SynDataExPayload::kVersionInfoValid, kUdpVersion3, hash_array()};
  return d;
}

TEST(V1Datagram, ClientSynDecodesAndEncodesAgain) {
  auto decoded = core::decode<V1Datagram>(kClientSyn);
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  V1Datagram expected = client_syn();
  // Decoding stores the flags found on the wire while client_syn() leaves them empty, so they are
  // filled in before the whole structs are compared.
  expected.flags = FecFlags::kSyn | FecFlags::kSynEx;
  EXPECT_EQ(*decoded, expected);
  EXPECT_EQ(testing::encode(client_syn()).value(), kClientSyn);
}

TEST(V1Datagram, HandshakePaddingIsIgnoredAndFecIsRefusedFirst) {
  // The runtime pads SYN datagrams with zeros up to the MTU.
  Bytes padded = kClientSyn;
  // The SYN takes 8 + 8 + 4 + 32 = 52 bytes, so 1180 zero bytes follow it here.
  padded.resize(1232, 0);
  auto decoded = core::decode<V1Datagram>(padded);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->syn_data_ex->cookie_hash, hash_array());

  // FEC set and an invalid MTU behind it: the FEC refusal comes first, as it does for a header alone.
  for (Bytes fec : {concat({hex("ffffffff 0040 1011"), hex("01020304 0000 0000")}), hex("ffffffff 0040 1011")}) {
    // 0x1011 is the SYN's 0x1001 plus the FEC bit 0x0010. Parsing the SYN data first would report
    // the zero MTU for the first input and missing bytes for the second, which ends after the
    // 8-byte header.
    testing::expect_invalid_field(core::decode<V1Datagram>(fec), "V1 Datagram", "flags",
                                  "lossy-transport FEC payloads are not supported");
  }
}

TEST(V1Datagram, CookieHashIsReadOnlyInAClientToServerSyn) {
  // Handshake bytes followed by 32 more: a SYN+ACK ignores them, a SYN takes them as its hash.
  const Bytes tail = concat({hex("00000007 04d0 0480"), hex("0001 0101"), kHash});
  // 0x1005 is 0x1001 plus ACK (0x0004). ACK on a SYN marks the server's answer, so neither a hash
  // nor an ack vector is read, although 32 more bytes are there.
  auto syn_ack = core::decode<V1Datagram>(concat({hex("ffffffff 0040 1005"), tail}));
  ASSERT_TRUE(syn_ack);
  EXPECT_TRUE(syn_ack->flags.contains(FecFlags::kAck));
  EXPECT_FALSE(syn_ack->ack_vector);
  // The two MTUs differ (0x04d0 = 1232, 0x0480 = 1152), so swapped fields would show up here.
  EXPECT_EQ(syn_ack->syn_data->down_stream_mtu, 1152);
  EXPECT_EQ(syn_ack->syn_data_ex->version, kUdpVersion3);
  EXPECT_FALSE(syn_ack->syn_data_ex->cookie_hash);

  // The bytes after the header are the same as before; the missing ACK bit alone turns the last 32
  // into the hash.
  auto syn = core::decode<V1Datagram>(concat({hex("ffffffff 0040 1001"), tail}));
  ASSERT_TRUE(syn);
  EXPECT_EQ(syn->syn_data_ex->cookie_hash, hash_array());

  // Versions other than 3 carry no hash even in a SYN; a version-3 SYN without one is short.
  auto v2_syn = core::decode<V1Datagram>(concat({hex("ffffffff 0040 1001 00000007 04d0 04d0 0001 0002"), kHash}));
  ASSERT_TRUE(v2_syn);
  EXPECT_FALSE(v2_syn->syn_data_ex->cookie_hash);
  // These 20 bytes hold the header and both fixed parts in full, so what is missing is the hash
  // and nothing else.
  testing::expect_not_enough_bytes(core::decode<V1Datagram>(hex("ffffffff 0040 1001 00000007 04d0 04d0 0001 0101")));
}

TEST(V1Datagram, DataDatagramWithAckVectorAndAckOfAcks) {
  const Bytes data =
      hex("00000010 0040 056c"    // ACK|DATA|CN|CWR|ACK_OF_ACKS|ACKDELAYED
          "0003 05 c2 41 000000"  // 3 elements, 3 padding bytes
          "0000000c"              // ack of acks
          "00000011 00000012"     // source payload header
          "616263");              // payload
  auto decoded = core::decode<V1Datagram>(data);
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  ASSERT_TRUE(decoded->ack_vector);
  const auto& el = decoded->ack_vector->elements;
  ASSERT_EQ(el.size(), 3u);
  // The top two bits of an element byte are the state and the low six the length: 0x05 gives {0,
  // 5}, 0xc2 gives {3, 2} and 0x41 gives {1, 1}.
  EXPECT_EQ(el[0], (V1AckElement{0, 5}));
  EXPECT_EQ(el[1], (V1AckElement{3, 2}));
  EXPECT_EQ(el[2], (V1AckElement{1, 1}));
  EXPECT_EQ(decoded->ack_of_acks, 12u);
  EXPECT_EQ(decoded->data->header, (SourcePayloadHeader{0x11, 0x12}));
  EXPECT_EQ(Bytes(decoded->data->payload.begin(), decoded->data->payload.end()), hex("616263"));
  // Pointer equality shows that nothing was copied, so the input buffer must outlive the decoded
  // datagram, including the encoding below.
  EXPECT_EQ(decoded->data->payload.data(), data.data() + data.size() - 3) << "the payload is borrowed";
  // To match byte for byte, the encoder must keep CN, CWR and ACKDELAYED from the stored flags,
  // derive the other three from the parts and write the padding again.
  EXPECT_EQ(testing::encode(*decoded).value(), data);
}

TEST(V1Datagram, EncoderDerivesFlagsFromTheParts) {
  V1Datagram d;
  d.flags = FecFlags(0xFFFF);  // only FIN, CN, CWR, SACK_OPTION, SYNLOSSY, ACKDELAYED survive
  // The bits that announce a part, such as ACK and DATA, are gone because the datagram has no
  // parts yet.
  EXPECT_EQ(d.wire_flags().bits, 0x06E2);
  d.ack_vector = V1AckVectorHeader{};
  d.data = V1Data{};
  // Both parts are empty, yet ACK (0x0004) and DATA (0x0008) appear: presence of the optional
  // counts, not its content.
  EXPECT_EQ(d.wire_flags().bits, 0x06E2 | 0x0004 | 0x0008);

  // A SYN keeps the caller's ACK (a SYN+ACK) but never gets it from an ack vector.
  V1Datagram syn_ack;
  syn_ack.flags = FecFlags::kAck;
  syn_ack.syn_data = SynDataPayload{};
  // No hash is given, which is right for version 3 here because ACK makes this a server-to-client
  // SYN.
  syn_ack.syn_data_ex = SynDataExPayload{1, kUdpVersion3, std::nullopt};
  auto bytes = testing::encode(syn_ack);
  ASSERT_TRUE(bytes) << bytes.error().to_string();
  // The first eight bytes are the header: source ack 0, window 0 and flags 0x1005, that is SYN,
  // SYNEX and the caller's ACK.
  EXPECT_EQ(Bytes(bytes->begin(), bytes->begin() + 8), hex("00000000 0000 1005"));
}

TEST(V1Datagram, EncoderChecksInOrder) {
  struct Case {
    const char* what;
    V1Datagram datagram;
    const char* field;
    const char* reason;
  };
  const char* kHashRule = "cookieHash must be present if and only if this is a version 3 client-to-server SYN";
  V1Datagram syn_with_vector = client_syn();
  syn_with_vector.ack_vector = V1AckVectorHeader{};
  syn_with_vector.syn_data_ex->cookie_hash.reset();  // also breaks the hash rule, checked later
  V1Datagram v3_syn_without_hash = client_syn();
  v3_syn_without_hash.syn_data_ex->cookie_hash.reset();
  V1Datagram syn_ack_with_hash = client_syn();
  // Setting ACK is enough to reverse the direction, which makes the hash left over from
  // client_syn() illegal.
  syn_ack_with_hash.flags = FecFlags::kAck;
  V1Datagram v2_syn_with_hash = client_syn();
  v2_syn_with_hash.syn_data_ex->version = kUdpVersion2;
  V1Datagram bad_mtu = client_syn();
  // One above the upper limit. This case stands outside the table because the error names the SYN
  // data record instead of the datagram.
  bad_mtu.syn_data->down_stream_mtu = 1233;
  const Case cases[] = {
      {"SYN with an ack vector", syn_with_vector, "ack_vector", "a SYN datagram cannot carry an ACK vector"},
      {"version-3 SYN without hash", v3_syn_without_hash, "syn_data_ex", kHashRule},
      {"SYN+ACK with hash", syn_ack_with_hash, "syn_data_ex", kHashRule},
      {"version-2 SYN with hash", v2_syn_with_hash, "syn_data_ex", kHashRule},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::expect_invalid_field(testing::encode(c.datagram), "V1 Datagram", c.field, c.reason);
  }
  testing::expect_invalid_field(testing::encode(bad_mtu), "RDPUDP_SYNDATA_PAYLOAD", "uDownStreamMtu",
                                "mtu must be in 1132..=1232");
  // The record checks come before the room check.
  Bytes small(8);
  // Eight bytes are too few for the 52-byte SYN. The same cursor serves both calls: the first must
  // fail on its rule, the second, being valid, on the room.
  core::WriteCursor cursor(small);
  testing::expect_invalid_field(syn_with_vector.encode(cursor), "V1 Datagram", "ack_vector",
                                "a SYN datagram cannot carry an ACK vector");
  testing::expect_not_enough_bytes(client_syn().encode(cursor));
}

TEST(SynDataPayload, MtuRange) {
  struct Case {
    std::uint16_t up, down;
    const char* failing_field;  // nullptr: accepted
  };
  // The pairs sit on both limits and one step outside them. In the last pair both values are
  // wrong, and the upstream one must be reported because it is checked first.
  const Case cases[] = {
      {1132, 1232, nullptr},        {1232, 1132, nullptr},          {1131, 1232, "uUpStreamMtu"},
      {1233, 1232, "uUpStreamMtu"}, {1232, 1131, "uDownStreamMtu"}, {1232, 1233, "uDownStreamMtu"},
      {1131, 1233, "uUpStreamMtu"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.up << "/" << c.down);
    const SynDataPayload payload{7, c.up, c.down};
    // The big-endian bytes are built by hand because the encoder refuses the invalid pairs, which
    // the decoder must still be given.
    const Bytes wire = {
        0, 0, 0, 7, std::uint8_t(c.up >> 8), std::uint8_t(c.up), std::uint8_t(c.down >> 8), std::uint8_t(c.down)};
    auto decoded = core::decode<SynDataPayload>(wire);
    auto encoded = testing::encode(payload);
    if (c.failing_field == nullptr) {
      EXPECT_EQ(std::move(decoded).value(), payload);
      EXPECT_EQ(std::move(encoded).value(), wire);
    } else {
      testing::expect_invalid_field(decoded, "RDPUDP_SYNDATA_PAYLOAD", c.failing_field, "mtu must be in 1132..=1232");
      testing::expect_invalid_field(encoded, "RDPUDP_SYNDATA_PAYLOAD", c.failing_field, "mtu must be in 1132..=1232");
    }
  }
}

TEST(SynDataExPayload, HashOnlyWithVersion3) {
  testing::expect_invalid_field(testing::encode(SynDataExPayload{1, kUdpVersion2, CookieHash{}}),
                                "RDPUDP_SYNDATAEX_PAYLOAD", "cookieHash", "is only carried when uUdpVer is version 3");
  // Unknown uSynExFlags bits are dropped; the fixed part never reads a hash.
  auto fixed = core::decode<SynDataExPayload>(concat({hex("ffff 0101"), kHash}));
  // 0xffff is reduced to the one known bit. The 32 bytes behind version 3 stay unread because this
  // record cannot see the ACK flag that decides whether a hash follows; the datagram decoder reads
  // it.
  EXPECT_EQ(std::move(fixed).value(), (SynDataExPayload{1, kUdpVersion3, std::nullopt}));
}

TEST(V1AckVectorHeader, PaddingToFourBytes) {
  struct Case {
    std::size_t count;
    Bytes wire;
  };
  // The 2-byte count and the elements are filled up to a multiple of four: 2 + 3 = 5 becomes 8, 2
  // + 2 = 4 needs nothing, and an empty vector's 2 becomes 4.
  const Case cases[] = {
      {3, hex("0003 3f 3f 3f 000000")},
      {2, hex("0002 3f 3f")},
      {0, hex("0000 0000")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    V1AckVectorHeader h;
    for (std::size_t i = 0; i < c.count; ++i) h.elements.push_back(V1AckElement{0, 63});
    EXPECT_EQ(h.size(), c.wire.size());
    EXPECT_EQ(testing::encode(h).value(), c.wire);
    EXPECT_EQ(core::decode<V1AckVectorHeader>(c.wire).value(), h);
    // The padding must be present.
    if (c.count != 2) {
      // Dropping the last byte removes a padding byte. With two elements there is no padding, so
      // the cut would hit an element instead.
      testing::expect_not_enough_bytes(core::decode<V1AckVectorHeader>(core::Bytes(c.wire.data(), c.wire.size() - 1)));
    }
  }
}

TEST(V1AckVectorHeader, AtMost2048Elements) {
  Bytes wire = hex("0800");
  // The count 0x0800 is 2048, and 2 + 2048 is padded by two bytes to 2052. The fill also covers
  // the padding, so this shows that its value is not checked.
  wire.resize(2 + 2048 + 2, 0xC0);
  auto decoded = core::decode<V1AckVectorHeader>(wire);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->elements.size(), 2048u);
  EXPECT_EQ(decoded->elements[2047], (V1AckElement{3, 0}));

  // 2049 elements also pad to 2052 bytes, so the buffer is still long enough and the refusal can
  // come from the limit alone.
  wire[1] = 0x01;  // 2049
  const char* kReason = "ack vector must not exceed 2048 bytes";
  testing::expect_invalid_field(core::decode<V1AckVectorHeader>(wire), "RDPUDP_ACK_VECTOR_HEADER", "uAckVectorSize",
                                kReason);
  V1AckVectorHeader big = *decoded;
  // The container accepts element 2049; the limit is enforced when encoding.
  big.elements.push_back(V1AckElement{});
  testing::expect_invalid_field(testing::encode(big), "RDPUDP_ACK_VECTOR_HEADER", "uAckVectorSize", kReason);
}

TEST(V1Records, FixedPartsRoundTrip) {
  const Bytes corr = hex("0102030405060708090a0b0c0d0e0f10 00000000000000000000000000000000");
  auto id = core::decode<CorrelationIdPayload>(corr);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->correlation_id[15], 0x10);
  EXPECT_EQ(testing::encode(*id).value(), corr);
  const Bytes header = hex("12345678 0100 0004");
  auto fec = core::decode<FecHeader>(header);
  // std::move only casts here and the comparison binds a reference, so fec keeps its value and can
  // be compared again below.
  EXPECT_EQ(std::move(fec).value(), (FecHeader{0x12345678, 256, FecFlags::kAck}));
  // Bits 13-15 are dropped on decode; the encoder writes what it is given.
  EXPECT_EQ(core::decode<FecHeader>(hex("12345678 0100 e004")).value(), std::move(fec).value());
  EXPECT_EQ(testing::encode(FecHeader{1, 2, FecFlags(0xE000)}).value(), hex("00000001 0002 e000"));
}

}  // namespace
}  // namespace tessel::rdpeudp
