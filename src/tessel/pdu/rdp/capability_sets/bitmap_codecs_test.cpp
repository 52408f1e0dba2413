#include "tessel/pdu/rdp/capability_sets/bitmap_codecs.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "tessel/core/core.hpp"
#include "tessel/pdu/rdp/capability_sets/test_hex.hpp"

namespace tessel::pdu::capability_sets {
namespace {

using core::InvalidField;
using core::NotEnoughBytes;
using testing::hex;
using V = std::vector<std::uint8_t>;

// The client's default set body: one RemoteFX codec with one RLGR3 ICap.
const V kDefaultBody =
    hex("01"                                               // bitmapCodecCount
        "12 2f 77 76 72 bd 63 44 af b3 b7 3c 9c 6f 78 86"  // CODEC_GUID_REMOTEFX
        "03 29 00"                                         // codecID 3, codecPropertiesLength 41
        "29 00 00 00 00 00 00 00 1d 00 00 00"              // length 41, captureFlags 0, capsLength 29
        "c0 cb 08 00 00 00 01 00"                          // TS_RFX_CAPS
        "c1 cb 15 00 00 00 01 c0 cf 01 00 08 00"           // TS_RFX_CAPSET, one ICap of 8 bytes
        "00 01 40 00 00 01 01 04");                        // TS_RFX_ICAP, RLGR3

const V kIcap = hex("00 01 40 00 00 01 01 04");

std::vector<std::string> sw(std::initializer_list<const char*> items) { return {items.begin(), items.end()}; }

TEST(BitmapCodecs, DefaultClientCodecEncodesToKnownBytesAndDecodesBack) {
  auto codecs = client_codecs_capabilities({});
  ASSERT_TRUE(codecs);
  EXPECT_EQ(codecs->size(), 61u);
  EXPECT_EQ(*core::encode_vec(*codecs), kDefaultBody);

  auto decoded = core::decode<BitmapCodecs>(kDefaultBody);
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  EXPECT_EQ(*decoded, *codecs);
  EXPECT_EQ(decoded->codecs[0].id, CodecId::RemoteFx);
}

TEST(BitmapCodecs, CodecSwitches) {
  const std::string help =
      "\nList of codecs:\n- `remotefx` (on by default)\n- `qoi` (on by default, when feature \"qoi\")\n"
      "- `qoiz` (on by default, when feature \"qoiz\")\n";
  struct Case {
    std::vector<std::string> switches;
    std::optional<std::string> error;  // refused with exactly this text
    bool remotefx = false;             // accepted: with the RemoteFX codec, or empty
  };
  const Case cases[] = {
      {{}, {}, true},
      {sw({"remotefx"}), {}, true},
      {sw({"remotefx:on"}), {}, true},
      {sw({"remotefx:off"}), {}, false},
      {sw({"remotefx:off", "remotefx"}), {}, true},  // the later switch wins
      {sw({"remotefx", "remotefx:off"}), {}, false},
      {sw({""}), {}, true},     // a lone empty name is ignored
      {sw({":on"}), {}, true},  // so is one that begins with the colon
      {sw({"remotefx:yes"}), "Unhandled configuration: yes"},
      {sw({"remotefx:"}), "Unhandled configuration: "},
      {sw({"remotefx:on:x"}), "Unhandled configuration: on:x"},
      {sw({"qoi"}), "Unknown codecs: qoi"},
      {sw({"qoiz", "remotefx"}), "Unknown codecs: qoiz"},
      {sw({"RemoteFX"}), "Unknown codecs: RemoteFX"},
      {sw({"", "x"}), "Unknown codecs: , x"},
      {sw({"help"}), help},
      {sw({"bogus:x", "help"}), help},  // help comes before any parsing
  };
  for (const Case& k : cases) {
    std::string label;
    for (const auto& s : k.switches) label += "[" + s + "]";
    auto r = client_codecs_capabilities(k.switches);
    if (k.error) {
      ASSERT_FALSE(r) << label;
      EXPECT_EQ(r.error(), *k.error) << label;
    } else {
      ASSERT_TRUE(r) << label << ": " << r.error();
      EXPECT_EQ(r->codecs.size(), k.remotefx ? 1u : 0u) << label;
    }
  }
  EXPECT_EQ(*core::encode_vec(*client_codecs_capabilities(sw({"remotefx:off"}))), V{0});
}

TEST(BitmapCodecs, ServerPropertiesAndUnknownCodecs) {
  // A RemoteFX codec whose properties start with a zero byte is the server's: only the length is
  // kept, and it is written back as that many zero bytes.
  V server = hex("01 12 2f 77 76 72 bd 63 44 af b3 b7 3c 9c 6f 78 86 00 05 00 00 11 22 33 44");
  auto decoded = core::decode<BitmapCodecs>(server);
  ASSERT_TRUE(decoded);
  const auto& rfx = std::get<CodecProperty::RemoteFx>(decoded->codecs[0].property.value);
  EXPECT_EQ(std::get<RemoteFxContainer::ServerContainer>(rfx.container.value).length, 5u);
  V zeroed = server;
  std::fill(zeroed.end() - 5, zeroed.end(), 0);
  EXPECT_EQ(*core::encode_vec(*decoded), zeroed);

  // NSCodec and an unknown GUID side by side; the unknown one keeps its id but cannot be sent.
  V mixed =
      hex("02 b9 1b 8d ca 0f 00 4f 15 58 9f ae 2d 1a 87 e2 d6 01 03 00 02 00 09"
          "   00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 07 02 00 aa bb");
  auto both = core::decode<BitmapCodecs>(mixed);
  ASSERT_TRUE(both) << both.error().to_string();
  EXPECT_EQ(std::get<NsCodec>(both->codecs[0].property.value), (NsCodec{true, false, 7}));
  EXPECT_TRUE(std::holds_alternative<CodecProperty::None>(both->codecs[1].property.value));
  EXPECT_EQ(both->codecs[1].id.value, 7);
  auto refused = core::encode_vec(*both);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "[tessel_pdu::rdp::capability_sets::bitmap_codecs::Codec::encode] other (invalid codec)");

  // Ignore: no properties written, any received ones skipped.
  V ignore = hex("01 a6 51 43 9c 35 35 ae 42 91 0c cd fc e5 76 0b 58 05 02 00 ff ff");
  auto ig = core::decode<BitmapCodecs>(ignore);
  ASSERT_TRUE(ig);
  EXPECT_TRUE(std::holds_alternative<CodecProperty::Ignore>(ig->codecs[0].property.value));
  V ignore_sent(ignore.begin(), ignore.end() - 4);
  ignore_sent.insert(ignore_sent.end(), {0, 0});
  EXPECT_EQ(*core::encode_vec(*ig), ignore_sent);
}

TEST(BitmapCodecs, NsCodecColorLossLevelIsClamped) {
  const std::pair<std::uint8_t, std::uint8_t> cases[] = {{0, 1}, {1, 1}, {3, 3}, {7, 7}, {9, 7}, {255, 7}};
  for (auto [wire, level] : cases) {
    const V body{0, 1, wire};
    EXPECT_EQ(core::decode<NsCodec>(body)->color_loss_level, level) << int(wire);
  }
  auto short_body = core::decode<NsCodec>(V{1, 1});
  ASSERT_FALSE(short_body);
  EXPECT_EQ(*short_body.error().kind().get<NotEnoughBytes>(), (NotEnoughBytes{2, 3, 0}));
}

TEST(BitmapCodecs, RemoteFxBlockChecks) {
  struct Case {
    std::size_t at;  // byte of the container to change
    std::uint8_t value;
    const char* context;  // record that refuses it
    InvalidField error;
  };
  // Offsets within the container (kDefaultBody from byte 20): caps at 12, capset at 20, ICap at 33.
  const Case cases[] = {
      {12, 0xC1, "RfxCaps::decode", {"blockType", "invalid rfx caps block type", 14}},
      {14, 9, "RfxCaps::decode", {"blockLen", "invalid rfx caps block length", 18}},
      {18, 2, "RfxCaps::decode", {"numCapsets", "invalid rfx caps num capsets", 20}},
      {20, 0xC0, "RfxCapset::decode", {"blockType", "invalid rfx capset block type", 22}},
      {26, 2, "RfxCapset::decode", {"codecId", "invalid rfx codec ID", 27}},
      {27, 0xC1, "RfxCapset::decode", {"capsetType", "invalid rfx capset type", 29}},
      {33, 0x01, "RfxICap::decode", {"version", "invalid rfx icap version", 35}},
      {35, 0x80, "RfxICap::decode", {"tileSize", "invalid rfx icap tile size", 37}},
      {38, 0, "RfxICap::decode", {"colorConv", "invalid rfx color conversion bits", 39}},
      {39, 2, "RfxICap::decode", {"transformBits", "invalid rfx transform bits", 40}},
      {40, 2, "RfxICap::decode", {"entropyBits", "invalid rfx entropy bits", 41}},
  };
  const V container(kDefaultBody.begin() + 20, kDefaultBody.end());
  for (const Case& k : cases) {
    V bad = container;
    bad[k.at] = k.value;
    auto r = core::decode<RfxClientCapsContainer>(bad);
    ASSERT_FALSE(r) << k.error.reason;
    EXPECT_EQ(std::string(r.error().context()),
              std::string("tessel_pdu::rdp::capability_sets::bitmap_codecs::") + k.context);
    EXPECT_EQ(*r.error().kind().get<InvalidField>(), k.error);
  }

  // Inside a codec the container's errors come back unchanged, offsets counted in the properties.
  V in_codec = kDefaultBody;
  in_codec[20 + 40] = 3;
  auto r = core::decode<BitmapCodecs>(in_codec);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind().get<InvalidField>()->offset, 41u);
}

TEST(BitmapCodecs, RemoteFxLenientFieldsAndEntropy) {
  // The container's length fields and the capset's icapLen are not trusted; entropy 1 is RLGR1.
  V container(kDefaultBody.begin() + 20, kDefaultBody.end());
  container[0] = 0;      // length 0
  container[8] = 0;      // capsLength 0
  container[31] = 16;    // icapLen 16
  container[40] = 1;     // RLGR1
  container[37] = 0x02;  // CODEC_MODE
  auto r = core::decode<RfxClientCapsContainer>(container);
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->caps_data.capset.icaps.size(), 1u);
  EXPECT_EQ(r->caps_data.capset.icaps[0].entropy_bits, EntropyBits::Rlgr1);
  EXPECT_TRUE(r->caps_data.capset.icaps[0].flags.contains(RfxICapFlags::CODEC_MODE));

  // A count of 65535 ICaps over a short input fails on the room of the second one.
  V many = hex("c1 cb 00 00 00 00 01 c0 cf ff ff 08 00");
  many.insert(many.end(), kIcap.begin(), kIcap.end());
  auto capset = core::decode<RfxCapset>(many);
  ASSERT_FALSE(capset);
  EXPECT_EQ(*capset.error().kind().get<NotEnoughBytes>(), (NotEnoughBytes{0, 8, 21}));
}

TEST(BitmapCodecs, CodecFramingErrors) {
  // RemoteFX with empty properties.
  V empty = hex("01 12 2f 77 76 72 bd 63 44 af b3 b7 3c 9c 6f 78 86 03 00 00");
  auto e = core::decode<BitmapCodecs>(empty);
  ASSERT_FALSE(e);
  EXPECT_EQ(*e.error().kind().get<InvalidField>(), (InvalidField{"remotefx property", "must not be empty", 20}));

  // Properties longer than the input; the count promising more codecs than bytes.
  V longer = hex("01 b9 1b 8d ca 0f 00 4f 15 58 9f ae 2d 1a 87 e2 d6 01 05 00 01 01 03");
  auto l = core::decode<BitmapCodecs>(longer);
  ASSERT_FALSE(l);
  EXPECT_EQ(*l.error().kind().get<NotEnoughBytes>(), (NotEnoughBytes{3, 5, 20}));
  auto many = core::decode<BitmapCodecs>(V{0xFF});
  ASSERT_FALSE(many);
  EXPECT_EQ(*many.error().kind().get<NotEnoughBytes>(), (NotEnoughBytes{0, 19, 1}));
  EXPECT_EQ(*core::decode<BitmapCodecs>(V{}).error().kind().get<NotEnoughBytes>(), (NotEnoughBytes{0, 1, 0}));

  // Too many codecs, and a server container beyond the 16-bit length.
  BitmapCodecs lots;
  lots.codecs.assign(256, Codec{CodecId{1}, CodecProperty{CodecProperty::Ignore{}}});
  auto t = core::encode_vec(lots);
  ASSERT_FALSE(t);
  EXPECT_EQ(*t.error().kind().get<InvalidField>(), (InvalidField{"len", "too many elements", 0}));
  EXPECT_NE(t.error().source(), nullptr);

  Codec big{CodecId{3},
            CodecProperty{CodecProperty::ImageRemoteFx{RemoteFxContainer{RemoteFxContainer::ServerContainer{70000}}}}};
  auto b = core::encode_vec(big);
  ASSERT_FALSE(b);
  EXPECT_EQ(*b.error().kind().get<InvalidField>(), (InvalidField{"len", "too many elements", 17}));
}

}  // namespace
}  // namespace tessel::pdu::capability_sets
