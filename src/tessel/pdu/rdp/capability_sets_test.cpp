/*
 * Checks the framing of capability sets and the Demand Active and Confirm Active bodies around
 * them, on small hand-written byte strings. Refusals are compared by error kind and context, which
 * pins down the layer that failed and the offset it reports. Accepted input is encoded again,
 * showing which bytes are kept, zeroed or recomputed. Sizes at the edge of the 16-bit length
 * fields are tried on both sides of the limit.
 */
#include "tessel/pdu/rdp/capability_sets.hpp"

#include <gtest/gtest.h>

#include "tessel/core/core.hpp"
#include "tessel/pdu/rdp/capability_sets/test_hex.hpp"

namespace tessel::pdu {
namespace {

namespace cs = capability_sets;
using core::InvalidField;
using core::NotEnoughBytes;
using cs::testing::hex;
using V = std::vector<std::uint8_t>;

V zeros(std::size_t n) { return V(n, 0); }
// Joins the parts in order, so that an expected value can mix literal bytes with slices of the
// input.
V cat(std::initializer_list<V> parts) {
  V out;
  for (const V& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// ---- set framing ----

TEST(CapabilitySetFraming, Refusals) {
  struct Case {
    V wire;
    std::string context;  // under tessel_pdu::rdp::capability_sets::
    core::DecodeErrorKind kind;
  };
  // Context of errors raised by the framing itself; cases that get past it name a record's decode
  // instead.
  const std::string set = "CapabilitySet::decode";
  // The offset is 2 in these cases, just after the type has been read.
  auto unsupported = [](std::uint16_t type, std::size_t offset) {
    return core::DecodeErrorKind{
        core::UnsupportedValue{"capabilitySetType", "invalid capability set type: " + std::to_string(type), offset}};
  };
  // The offset is optional because the RAIL and window list length refusals carry none, unlike the
  // general length check.
  auto invalid = [](const char* reason, std::optional<std::size_t> offset) {
    return core::DecodeErrorKind{InvalidField{"len", reason, offset}};
  };
  // Type and length are little-endian, and the length counts its own four-byte header. So 05 00 0a
  // 00 announces 10 - 4 = 6 body bytes; with three present the error is {3, 6, 4}: received,
  // needed, offset.
  const Case cases[] = {
      {hex("00 00 08 00 00 00 00 00"), set, unsupported(0, 2)},
      {hex("0b 00 08 00 00 00 00 00"), set, unsupported(11, 2)},
      {hex("1f 00 08 00 00 00 00 00"), set, unsupported(31, 2)},
      {hex("1f 00 02 00"), set, unsupported(31, 2)},  // the type is judged before the length
      {hex("01 00"), set, {NotEnoughBytes{2, 4, 0}}},
      {hex("05 00 03 00"), set, invalid("invalid capability set length", 4)},
      {hex("05 00 0a 00 01 02 03"), set, {NotEnoughBytes{3, 6, 4}}},
      {cat({hex("17 00 0c 00 01 00 00 00"), zeros(4)}), set, invalid("invalid RAIL capability set length", {})},
      {hex("18 00 0a 00 01 00 00 00 00 00"), set, invalid("invalid window list capability set length", {})},
      // Fixed sets fail with their own record's room error, counted from the body.
      {hex("01 00 04 00"), "general::General::decode", {NotEnoughBytes{0, 20, 0}}},
      {hex("08 00 08 00 01 00 14 00"), "pointer::Pointer::decode", {NotEnoughBytes{4, 6, 0}}},
      // A bad RAIL level inside a well-framed set is the record's error.
      {hex("17 00 08 00 02 00 00 00"),
       "rail::Rail::decode",
       {InvalidField{"railSupportLevel", "RAIL extension support requires remote programs support", {}}}},
  };
  for (const Case& k : cases) {
    auto r = core::decode<CapabilitySet>(k.wire);
    // Stops here on an unexpected success, since error() below needs a failed result.
    ASSERT_FALSE(r) << k.context;
    EXPECT_EQ(std::string(r.error().context()), "tessel_pdu::rdp::capability_sets::" + k.context);
    EXPECT_EQ(r.error().kind(), k.kind) << r.error().to_string();
  }
}

TEST(CapabilitySetFraming, BodyLengthGovernsTheCursor) {
  // A General set of length 30: the record reads its 20 bytes, the extra 6 are skipped, and the
  // next set starts after the declared length.
  const V wire = cat({hex("01 00 1e 00 01 00 03 00 00 02 00 00 00 00 01 04 00 00 00 00 00 00 01 00"),
                      hex("aa bb cc dd ee ff"), hex("0e 00 04 00")});
  // One cursor serves both sets, so the second decode also depends on where the first one stopped.
  core::ReadCursor c(wire);
  auto general = CapabilitySet::decode(c);
  ASSERT_TRUE(general) << general.error().to_string();
  // 4 header bytes + 20 of the record + 6 extra = 30, the declared 0x1e.
  EXPECT_EQ(c.pos(), 30u);
  EXPECT_TRUE(std::get<cs::General>(general->value).refresh_rect_support);
  // The length is computed afresh from the record: 0x1e comes in and 0x18 = 24 goes out, without
  // the six extra bytes.
  EXPECT_EQ(*core::encode_vec(*general), cat({hex("01 00 18 00"), V(wire.begin() + 4, wire.begin() + 24)}));

  // A raw set of length 4 has an empty body and is written back as it came.
  auto font = CapabilitySet::decode(c);
  ASSERT_TRUE(font);
  EXPECT_TRUE(std::get<CapabilitySet::Font>(font->value).body.empty());
  EXPECT_EQ(font->type(), 14);
  EXPECT_EQ(*core::encode_vec(*font), hex("0e 00 04 00"));

  // Virtual Channel: 8 or 12 bytes depending on the chunk size.
  EXPECT_EQ(*core::encode_vec(CapabilitySet{cs::VirtualChannel{{}, std::nullopt}}), hex("14 00 08 00 00 00 00 00"));
  // 1600 is 0x640, hence 40 06 00 00, and the length grows from 8 to 12.
  EXPECT_EQ(*core::encode_vec(CapabilitySet{cs::VirtualChannel{{}, 1600}}), hex("14 00 0c 00 00 00 00 00 40 06 00 00"));
}

// The length field holds at most 65535 and includes the four header bytes, so a raw body may have
// 65531 bytes: 65532 would make 65536.
TEST(CapabilitySetFraming, RawAndCodecSetsMustFitTheLengthField) {
  CapabilitySet big{CapabilitySet::Share{V(65532, 0)}};
  auto r = core::encode_vec(big);
  ASSERT_FALSE(r);
  EXPECT_EQ(*r.error().kind().get<InvalidField>(), (InvalidField{"len", "too many elements", 2}));
  // The refusal keeps the error that caused it as its source.
  EXPECT_NE(r.error().source(), nullptr);
  EXPECT_TRUE(core::encode_vec(CapabilitySet{CapabilitySet::Share{V(65531, 7)}}));

  V small(3);
  core::WriteCursor c(small);
  // A Brush set takes 4 header and 4 body bytes. The room for all 8 is checked at offset 0, so the
  // failure is not left to the body's own check.
  auto room = CapabilitySet{cs::Brush{}}.encode(c);
  ASSERT_FALSE(room);
  EXPECT_EQ(*room.error().kind().get<NotEnoughBytes>(), (NotEnoughBytes{3, 8, 0}));
}

// ---- Demand Active and Confirm Active ----

TEST(DemandActive, LengthsAreComputedWhenSentAndNotTrustedWhenRead) {
  // Three letters go out with a NUL; an empty list has a combined length of 4.
  const DemandActive empty{"abc", {}};
  // The combined length also counts the two-byte set count and its two bytes of padding, which is
  // why it is 4 with no sets.
  const V empty_wire = hex("04 00 04 00 61 62 63 00 00 00 00 00");
  EXPECT_EQ(empty.size(), empty_wire.size());
  EXPECT_EQ(*core::encode_vec(empty), empty_wire);

  // lengthCombinedCapabilities 0xFFFF, trailing bytes, and sets in any order with duplicates.
  const V wire = hex("04 00 ff ff 52 44 50 00 03 00 00 00 0e 00 04 00 1e 00 08 00 02 00 00 00 0e 00 05 00 09 aa");
  // Holds a Font set of 4 bytes, a Frame Acknowledge set of 8, another Font set of 5, then the
  // stray 0xaa.
  core::ReadCursor c(wire);
  auto pdu = DemandActive::decode(c);
  ASSERT_TRUE(pdu) << pdu.error().to_string();
  EXPECT_EQ(pdu->source_descriptor, "RDP");
  ASSERT_EQ(pdu->capability_sets.size(), 3u);
  EXPECT_EQ(pdu->capability_sets[0].type(), 14);
  EXPECT_EQ(std::get<cs::FrameAcknowledge>(pdu->capability_sets[1].value).max_unacknowledged_frame_count, 2u);
  EXPECT_EQ(std::get<CapabilitySet::Font>(pdu->capability_sets[2].value).body, V{9});
  // The set count of 3 ends the reading, not the combined length, so the last byte is left for the
  // caller.
  EXPECT_EQ(c.remaining(), 1u);
  const V sent = *core::encode_vec(*pdu);
  // The combined length becomes 4 + 4 + 8 + 5 = 21 = 0x15 in place of 0xFFFF; order and duplicates
  // are kept.
  EXPECT_EQ(sent, cat({hex("04 00 15 00"), V(wire.begin() + 4, wire.end() - 1)}));

  // The same through the PDU bodies: sessionId skipped and written as 0, originatorId kept.
  const V demand = cat({wire, hex("78 56 34")});  // 0xaa plus 3 bytes: the sessionId
  auto server = core::decode<ServerDemandActive>(demand);
  ASSERT_TRUE(server);
  EXPECT_EQ(server->pdu, *pdu);
  EXPECT_EQ(*core::encode_vec(*server), cat({sent, zeros(4)}));
  // Without 0xaa nothing follows the sets, so the four bytes of sessionId are missing at offset
  // 29, the end of the input.
  auto no_session = core::decode<ServerDemandActive>(V(wire.begin(), wire.end() - 1));
  ASSERT_FALSE(no_session);
  EXPECT_EQ(std::string(no_session.error().context()), "tessel_pdu::rdp::capability_sets::ServerDemandActive::decode");
  EXPECT_EQ(*no_session.error().kind().get<NotEnoughBytes>(), (NotEnoughBytes{0, 4, 29}));

  // The stray 0xaa is still there: core::decode accepts input with bytes left over.
  auto confirm = core::decode<ClientConfirmActive>(cat({hex("ea 03"), wire}));
  ASSERT_TRUE(confirm);
  EXPECT_EQ(confirm->originator_id, 0x03EA);
  EXPECT_EQ(*core::encode_vec(*confirm), cat({hex("ea 03"), sent}));
}

// Each case breaks one step of the reading order: the two lengths, the descriptor, the set count
// with its padding, the sets. A missing set is reported by the set's own decode, and bad text by
// the UTF-8 check, hence the differing contexts. In the last case c3 opens a two-byte sequence
// that 28 cannot continue.
TEST(DemandActive, DecodeRefusals) {
  struct Case {
    V wire;
    core::DecodeErrorKind kind;
    const char* context;
  };
  const char* da = "tessel_pdu::rdp::capability_sets::DemandActive::decode";
  const Case cases[] = {
      {hex("04 00 00"), {NotEnoughBytes{3, 4, 0}}, da},
      {hex("05 00 00 00 52 44 50"), {NotEnoughBytes{3, 5, 4}}, da},
      {hex("01 00 00 00 00 01 00"), {NotEnoughBytes{2, 4, 5}}, da},
      // A set count beyond the input fails on the first missing set, without reserving for it.
      {hex("01 00 00 00 00 ff ff 00 00"),
       {NotEnoughBytes{0, 4, 9}},
       "tessel_pdu::rdp::capability_sets::CapabilitySet::decode"},
      {hex("02 00 00 00 c3 28 00 00 00 00"),
       {InvalidField{"buffer", "Failed to decode UTF8 string", 2}},
       "UTF8 decode"},
  };
  for (const Case& k : cases) {
    auto r = core::decode<DemandActive>(k.wire);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), k.kind) << r.error().to_string();
    EXPECT_EQ(std::string(r.error().context()), k.context);
  }
  // originatorId takes two bytes, so a single one fails before the Demand Active part is reached.
  auto confirm = core::decode<ClientConfirmActive>(V{0xEA});
  ASSERT_FALSE(confirm);
  EXPECT_EQ(*confirm.error().kind().get<NotEnoughBytes>(), (NotEnoughBytes{1, 2, 0}));
}

TEST(DemandActive, EncodeRefusesLengthsBeyondTheirFields) {
  // Returns a copy of the field error, because the result holding it ends with the call. EXPECT is
  // used since the ASSERT macros cannot stand in a function that returns a value.
  auto refusal = [](const DemandActive& pdu) {
    auto r = core::encode_vec(pdu);
    EXPECT_FALSE(r);
    EXPECT_NE(r.error().source(), nullptr);
    return *r.error().kind().get<InvalidField>();
  };
  // The NUL is counted too: 65535 letters need 65536, one too many, while 65534 letters just fit.
  EXPECT_EQ(refusal(DemandActive{std::string(65535, 'a'), {}}),
            (InvalidField{"sourceDescLen", "too many elements", 0}));
  EXPECT_TRUE(core::encode_vec(DemandActive{std::string(65534, 'a'), {}}));
  // Each set fits its own length field, but together they need 4 + 2 * 40004 = 80012 bytes. The
  // offset is 2 because the descriptor length comes first and is in range.
  EXPECT_EQ(refusal(DemandActive{
                "", {CapabilitySet{CapabilitySet::Share{V(40000)}}, CapabilitySet{CapabilitySet::Share{V(40000)}}}}),
            (InvalidField{"combinedLen", "too many elements", 2}));

  // originatorId takes 2 of the 11 bytes, leaving 9 for a Demand Active of 12. The inner encode
  // reports this at offset 2, so the id is already written when the call fails.
  V small(11);
  core::WriteCursor c(small);
  auto room = ClientConfirmActive{0x3EA, DemandActive{"abc", {}}}.encode(c);
  ASSERT_FALSE(room);
  EXPECT_EQ(std::string(room.error().context()), "tessel_pdu::rdp::capability_sets::DemandActive::encode");
  EXPECT_EQ(*room.error().kind().get<NotEnoughBytes>(), (NotEnoughBytes{9, 12, 2}));
}

}  // namespace
}  // namespace tessel::pdu
