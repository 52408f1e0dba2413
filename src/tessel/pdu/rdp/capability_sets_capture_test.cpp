// The capability exchange against real servers' Demand Active PDUs, and the client's Confirm
// Active written byte for byte.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>

#include "tessel/core/core.hpp"
#include "tessel/pdu/rdp/capability_sets.hpp"
#include "tessel/pdu/rdp/capability_sets/test_hex.hpp"

namespace tessel::pdu {
namespace {

namespace cs = capability_sets;
using cs::testing::hex;
using V = std::vector<std::uint8_t>;

V zeros(std::size_t n) { return V(n, 0); }
V cat(std::initializer_list<V> parts) {
  V out;
  for (const V& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

V read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return V(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The body of the first Demand Active PDU of a server stream (after its share-control header and
// shareId), found by a minimal walk: TPKT or fast-path frames; in a TPKT frame, X.224 data (3
// bytes), an MCS Send Data Indication (choice, initiator, channel, flags, PER length), then
// totalLength, pduType, pduSource and shareId.
std::optional<V> first_demand_active(const V& stream) {
  std::size_t at = 0;
  while (at + 4 <= stream.size()) {
    std::size_t len;
    if (stream[at] == 0x03) {
      len = static_cast<std::size_t>(stream[at + 2]) << 8 | stream[at + 3];
    } else {
      len = stream[at + 1] & 0x80 ? (static_cast<std::size_t>(stream[at + 1] & 0x7F) << 8 | stream[at + 2])
                                  : stream[at + 1];
    }
    if (len < 4 || at + len > stream.size()) return std::nullopt;
    const V frame(stream.begin() + at, stream.begin() + at + len);
    at += len;
    if (frame[0] != 0x03 || frame.size() < 16 || frame[5] != 0xF0 || frame[7] >> 2 != 26) continue;
    std::size_t p = 7 + 6;
    p += frame[p] & 0x80 ? 2 : 1;
    if (p + 10 > frame.size() || (frame[p + 2] & 0x0F) != 0x1) continue;
    return V(frame.begin() + p + 10, frame.end());
  }
  return std::nullopt;
}

// The wire bytes of each set of a Demand Active body, in order.
std::vector<V> set_bytes(const V& body) {
  std::size_t p = 4 + (body[0] | body[1] << 8);
  const std::size_t count = body[p] | body[p + 1] << 8;
  p += 4;
  std::vector<V> out;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t len = body[p + 2] | body[p + 3] << 8;
    out.emplace_back(body.begin() + p, body.begin() + p + len);
    p += len;
  }
  return out;
}

const V kRemoteFxGuid = hex("12 2f 77 76 72 bd 63 44 af b3 b7 3c 9c 6f 78 86");
const V kNsCodecGuid = hex("b9 1b 8d ca 0f 00 4f 15 58 9f ae 2d 1a 87 e2 d6");

TEST(DemandActiveCaptures, RealServersDecodeAndEachSetEncodesBack) {
  // FreeRDP shadow sends NSCodec properties of 4 bytes: only the 3 of the record go back out.
  const V shadow_codecs_sent =
      cat({hex("1d 00 32 00 02"), kRemoteFxGuid, hex("00 04 00 00 00 00 00"), kNsCodecGuid, hex("00 03 00 00 00 01")});
  // xrdp fills padding of its Order set (pad4octetsA, pad4octetsB, pad2octetsC) and numberFonts and
  // textFlags: the record sends zeros there. Its Bitmap set says multipleRectangleSupport 0, which
  // the record always sends as 1.
  auto xrdp_sent = [](std::uint16_t type, V set) {
    if (type == 3) {
      for (std::size_t at : {16, 17, 18, 19, 28, 64, 65, 68, 69, 70, 71, 76}) set[4 + at] = 0;
    } else if (type == 2) {
      set[4 + 20] = 1;
    }
    return set;
  };

  struct Capture {
    const char* name;
    std::vector<std::uint16_t> types;
  };
  const std::vector<std::uint16_t> shadow = {1, 2, 3, 8, 13, 20, 9, 14, 26, 27, 25, 28, 29, 30};
  const std::vector<std::uint16_t> xrdp = {9, 1, 2, 14, 3, 29, 10, 8, 13, 6, 26, 30, 28};
  const Capture captures[] = {
      {"shadow-rdp-bpp16", shadow},   {"shadow-rdp-bpp32", shadow},  {"shadow-rdp-rfx", shadow},
      {"xrdp-tls-login-bpp32", xrdp}, {"xrdp-tls-user-bpp16", xrdp},
  };
  for (const Capture& k : captures) {
    SCOPED_TRACE(k.name);
    const V stream = read_file(std::string(ORVEX_TEST_DATA_DIR) + "/captures/" + k.name + ".server.bin");
    ASSERT_FALSE(stream.empty());
    const auto body = first_demand_active(stream);
    ASSERT_TRUE(body);

    core::ReadCursor c(*body);
    auto pdu = ServerDemandActive::decode(c);
    ASSERT_TRUE(pdu) << pdu.error().to_string();
    EXPECT_EQ(c.remaining(), 0u);
    EXPECT_EQ(pdu->pdu.source_descriptor, "RDP");
    const auto& sets = pdu->pdu.capability_sets;
    std::vector<std::uint16_t> types;
    for (const CapabilitySet& set : sets) types.push_back(set.type());
    EXPECT_EQ(types, k.types);

    const bool is_xrdp = k.types == xrdp;
    const std::vector<V> wire = set_bytes(*body);
    ASSERT_EQ(wire.size(), sets.size());
    for (std::size_t i = 0; i < sets.size(); ++i) {
      SCOPED_TRACE(sets[i].debug());
      auto sent = core::encode_vec(sets[i]);
      if (is_xrdp && sets[i].type() == 29) {
        // xrdp announces a codec this client does not know; it is kept but cannot be sent.
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error().to_string(),
                  "[tessel_pdu::rdp::capability_sets::bitmap_codecs::Codec::encode] other (invalid codec)");
        continue;
      }
      ASSERT_TRUE(sent) << sent.error().to_string();
      if (is_xrdp) {
        EXPECT_EQ(*sent, xrdp_sent(sets[i].type(), wire[i]));
      } else {
        EXPECT_EQ(*sent, sets[i].type() == 29 ? shadow_codecs_sent : wire[i]);
      }
    }

    // What the connection sequence reads from the server's sets.
    const auto& bitmap = std::get<cs::Bitmap>(sets[is_xrdp ? 2 : 1].value);
    EXPECT_EQ(bitmap.desktop_width, 1024);
    EXPECT_EQ(bitmap.desktop_height, 768);
    if (is_xrdp) {
      const auto& codecs = std::get<cs::BitmapCodecs>(sets[5].value).codecs;
      ASSERT_EQ(codecs.size(), 4u);
      EXPECT_EQ(std::get<cs::NsCodec>(codecs[0].property.value), (cs::NsCodec{true, true, 3}));
      EXPECT_EQ(std::get<cs::CodecProperty::RemoteFx>(codecs[1].property.value).container,
                cs::RemoteFxContainer{cs::RemoteFxContainer::ServerContainer{4}});
      EXPECT_TRUE(std::holds_alternative<cs::CodecProperty::ImageRemoteFx>(codecs[2].property.value));
      EXPECT_TRUE(std::holds_alternative<cs::CodecProperty::None>(codecs[3].property.value));
    } else {
      EXPECT_EQ(std::get<cs::VirtualChannel>(sets[5].value).chunk_size, 1600u);
      EXPECT_EQ(std::get<cs::MultifragmentUpdate>(sets[8].value).max_request_size, 0x304000u);
    }
  }
}

TEST(ConfirmActive, DefaultClientSetsEncodeToExactBytes) {
  // The sets a client sends for a 1024x768, 32 bpp desktop with the default codecs, in the order
  // the connection sequence builds them.
  cs::Order order;
  order.order_flags = cs::OrderFlags::NEGOTIATE_ORDER_SUPPORT | cs::OrderFlags::ZERO_BOUNDS_DELTAS_SUPPORT;
  cs::Input input;
  input.input_flags = cs::InputFlags(0xFFFF);
  input.keyboard_type = KeyboardType::IbmEnhanced;
  input.keyboard_function_key = 12;
  const ClientConfirmActive confirm{
      0x03EA,
      DemandActive{"TESSEL",
                   {
                       CapabilitySet{cs::General{cs::MajorPlatformType::OSX, cs::MinorPlatformType::UNSPECIFIED, 0x0200,
                                                 cs::GeneralExtraFlags::FASTPATH_OUTPUT_SUPPORTED |
                                                     cs::GeneralExtraFlags::NO_BITMAP_COMPRESSION_HDR,
                                                 false, false}},
                       CapabilitySet{cs::Bitmap{32, 1024, 768, true, cs::BitmapDrawingFlags::ALLOW_SKIP_ALPHA}},
                       CapabilitySet{order},
                       CapabilitySet{cs::BitmapCache{}},
                       CapabilitySet{input},
                       CapabilitySet{cs::Pointer{32, 32}},
                       CapabilitySet{cs::Brush{cs::BrushSupportLevel::Default}},
                       CapabilitySet{cs::GlyphCache{}},
                       CapabilitySet{cs::OffscreenBitmapCache{}},
                       CapabilitySet{cs::VirtualChannel{cs::VirtualChannelFlags::NO_COMPRESSION, 0}},
                       CapabilitySet{cs::Sound{}},
                       CapabilitySet{cs::LargePointer{cs::LargePointerSupportFlags::UP_TO_96X96_PIXELS |
                                                      cs::LargePointerSupportFlags::UP_TO_384X384_PIXELS}},
                       CapabilitySet{cs::SurfaceCommands{cs::CmdFlags::SET_SURFACE_BITS | cs::CmdFlags::FRAME_MARKER |
                                                         cs::CmdFlags::STREAM_SURFACE_BITS}},
                       CapabilitySet{*cs::client_codecs_capabilities({})},
                       CapabilitySet{cs::FrameAcknowledge{20}},
                       CapabilitySet{cs::MultifragmentUpdate{0x800000}},
                   }}};

  const V expected = cat({
      hex("ea 03"),                                // originatorId
      hex("07 00 d9 01"),                          // lengthSourceDescriptor 7, lengthCombinedCapabilities 473
      hex("54 45 53 53 45 4c 00"),                 // "TESSEL" and its NUL
      hex("10 00 00 00"),                          // 16 sets, pad2Octets
      hex("01 00 18 00 06 00 00 00 00 02 00 00"    // General: OSX, protocolVersion 0x0200
          "00 00 01 04 00 00 00 00 00 00 00 00"),  //   extraFlags 0x0401, both support bytes 0
      hex("02 00 1c 00 20 00 01 00 01 00 01 00"    // Bitmap: 32 bpp, receive flags 1
          "00 04 00 03 00 00 01 00 01 00 00 08"    //   1024x768, resize 1, compression 1, drawing 0x08
          "01 00 00 00"),                          //   multipleRectangleSupport 1
      hex("03 00 58 00"),
      zeros(20),                                   // Order: terminalDescriptor, pad4octetsA
      hex("01 00 14 00 00 00 01 00 00 00 0a 00"),  //   granularities 1 and 20, level 1, orderFlags 0x000A
      zeros(32 + 20),                              //   orderSupport, then textFlags to pad2octetsE
      hex("04 00 28 00"),
      zeros(36),                                   // Bitmap Cache
      hex("0d 00 58 00 ff ff 00 00 00 00 00 00"    // Input: flags 0xFFFF, layout 0
          "04 00 00 00 00 00 00 00 0c 00 00 00"),  //   type 4, subtype 0, 12 function keys
      zeros(64),                                   //   imeFileName
      hex("08 00 0a 00 01 00 20 00 20 00"),        // Pointer
      hex("0f 00 08 00 00 00 00 00"),              // Brush
      hex("10 00 34 00"),
      zeros(48),  // Glyph Cache
      hex("11 00 0c 00"),
      zeros(8),                                    // Offscreen Bitmap Cache
      hex("14 00 0c 00 00 00 00 00 00 00 00 00"),  // Virtual Channel with a chunk size of 0
      hex("0c 00 08 00 00 00 00 00"),              // Sound
      hex("1b 00 06 00 03 00"),                    // Large Pointer
      hex("1c 00 0c 00 52 00 00 00 00 00 00 00"),  // Surface Commands
      hex("1d 00 41 00 01"),
      kRemoteFxGuid,  // Bitmap Codecs: one RemoteFX codec, id 3
      hex("03 29 00 29 00 00 00 00 00 00 00 1d 00 00 00"
          "c0 cb 08 00 00 00 01 00 c1 cb 15 00 00 00 01 c0 cf 01 00 08 00"
          "00 01 40 00 00 01 01 04"),
      hex("1e 00 08 00 14 00 00 00"),  // Frame Acknowledge
      hex("1a 00 08 00 00 00 80 00"),  // Multifragment Update
  });
  ASSERT_EQ(expected.size(), 2u + 6 + 9 + 469);
  EXPECT_EQ(confirm.size(), expected.size());
  auto sent = core::encode_vec(confirm);
  ASSERT_TRUE(sent) << sent.error().to_string();
  EXPECT_EQ(*sent, expected);

  auto back = core::decode<ClientConfirmActive>(expected);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, confirm);
}

}  // namespace
}  // namespace tessel::pdu
