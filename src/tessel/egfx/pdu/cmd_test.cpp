/*
 * Checks the RDPGFX PDU codec from both sides: records are encoded and read back, and hand-written
 * wire bytes are decoded and compared with the expected fields, sizes or errors. A shared table
 * with one sample record per command feeds the round-trip test and the test that decodes over
 * earlier records, while the other tests build their input with `hex`, `gfx` and `put_u32` from
 * the test support. Malformed input is matched on the kind of error and its details, not merely on
 * failing. The last two tests cover the step between raw capability bytes and their typed sets.
 * The tests do not depend on each other's order; the one that changes the shared logger puts it
 * back.
 */
#include "tessel/egfx/pdu/cmd.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "tessel/core/decode.hpp"
#include "tessel/core/encode.hpp"
#include "tessel/egfx/test_support.hpp"
#include "tessel/session/log.hpp"

namespace tessel::egfx {
namespace {

using testing::Bytes;
using testing::gfx;
using testing::hex;

// The arguments go left, top, right, bottom, the order used throughout the tables below.
Rectangle rect(std::uint16_t l, std::uint16_t t, std::uint16_t r, std::uint16_t b) { return Rectangle{{l, t, r, b}}; }

// One sample for the table: a record and the length its encoded form must have.
struct RoundTrip {
  const char* label;
  GfxPdu pdu;
  // Length of the whole PDU, the 8-byte header included, written out by hand so that it does not
  // depend on `size()`.
  std::size_t size;
};

// Holds one record for each alternative of `GfxPdu::Variant`; a new command needs a row here to be
// covered by the two tests that use the table. Sizes are written as header + fixed body + variable
// part: WireToSurface1 is 8 + 17 + 3, where 17 is surface id 2, codec 2, pixel format 1, rectangle
// 8 and data length 4, and 3 is the bitmap. ResetGraphics is 8 + 332 = 340 however many monitors
// it carries.
std::vector<RoundTrip> round_trips() {
  Monitor monitor{0, 0, 1919, 1079, pdu::MonitorFlags::PRIMARY};
  return {
      {"WireToSurface1",
       {WireToSurface1Pdu{1, Codec1Type::Planar, PixelFormat::ARgb, rect(1, 2, 3, 4), {9, 8, 7}}},
       8 + 17 + 3},
      {"WireToSurface2",
       {WireToSurface2Pdu{2, Codec2Type::RemoteFxProgressive, 77, PixelFormat::XRgb, {1, 2}}},
       8 + 13 + 2},
      {"DeleteEncodingContext", {DeleteEncodingContextPdu{3, 0xAABBCCDD}}, 8 + 6},
      {"SolidFill", {SolidFillPdu{4, Color{1, 2, 3, 4}, {rect(0, 0, 5, 5), rect(6, 6, 9, 9)}}}, 8 + 8 + 16},
      {"SurfaceToSurface", {SurfaceToSurfacePdu{1, 2, rect(0, 0, 8, 8), {{1, 1}, {2, 2}, {3, 3}}}}, 8 + 14 + 12},
      {"SurfaceToCache", {SurfaceToCachePdu{5, 0x0102030405060708, 9, rect(1, 1, 2, 2)}}, 8 + 20},
      {"CacheToSurface", {CacheToSurfacePdu{9, 5, {{10, 20}}}}, 8 + 6 + 4},
      {"EvictCacheEntry", {EvictCacheEntryPdu{9}}, 8 + 2},
      {"CreateSurface", {CreateSurfacePdu{1, 1920, 1080, PixelFormat::XRgb}}, 8 + 7},
      {"DeleteSurface", {DeleteSurfacePdu{1}}, 8 + 2},
      {"StartFrame", {StartFramePdu{Timestamp{999, 59, 59, 23}, 42}}, 8 + 8},
      {"EndFrame", {EndFramePdu{42}}, 8 + 4},
      {"FrameAcknowledge", {FrameAcknowledgePdu{QueueDepth::available_bytes(5), 42, 43}}, 8 + 12},
      {"ResetGraphics", {ResetGraphicsPdu{1920, 1080, {monitor, monitor}}}, 340},
      {"MapSurfaceToOutput", {MapSurfaceToOutputPdu{1, 100, 200}}, 8 + 12},
      {"CacheImportOffer", {CacheImportOfferPdu{{{1, 2}, {3, 4}}}}, 8 + 2 + 24},
      {"CacheImportReply", {CacheImportReplyPdu{{1, 2, 3}}}, 8 + 2 + 6},
      {"CapabilitiesAdvertise",
       {CapabilitiesAdvertisePdu{
           {RawCapabilitySet{0x00080004, {2, 0, 0, 0}}, RawCapabilitySet{0x000A0100, Bytes(16)}}}},
       8 + 2 + 12 + 24},
      {"CapabilitiesConfirm", {CapabilitiesConfirmPdu{RawCapabilitySet{0x000A0701, {2, 0, 0, 0}}}}, 8 + 12},
      {"MapSurfaceToWindow", {MapSurfaceToWindowPdu{1, 0x1122334455667788, 640, 480}}, 8 + 18},
      {"QoeFrameAcknowledge", {QoeFrameAcknowledgePdu{1, 2, 3, 4}}, 8 + 12},
      {"MapSurfaceToScaledOutput", {MapSurfaceToScaledOutputPdu{1, 2, 3, 4, 5}}, 8 + 20},
      {"MapSurfaceToScaledWindow", {MapSurfaceToScaledWindowPdu{1, 2, 3, 4, 5, 6}}, 8 + 26},
  };
}

// Field values within a record mostly differ from each other, so two fields swapped on only one
// side, encoding or decoding, show up in the comparison.
TEST(GfxPdu, EveryCommandRoundTripsWithItsExactSize) {
  for (const RoundTrip& rt : round_trips()) {
    SCOPED_TRACE(rt.label);
    EXPECT_EQ(rt.pdu.size(), rt.size);
    auto bytes = core::encode_vec(rt.pdu);
    ASSERT_TRUE(bytes) << bytes.error().to_string();
    ASSERT_EQ(bytes->size(), rt.size);
    // The header is checked byte by byte as little-endian, without the decoder, so a mistake
    // shared by encoder and decoder is still caught. `<<` binds tighter than `|`, so each byte is
    // shifted before it is merged.
    EXPECT_EQ((*bytes)[0] | (*bytes)[1] << 8, rt.pdu.cmd_id());
    EXPECT_EQ((*bytes)[2] | (*bytes)[3] << 8, 0);
    // The bytes promote to int, hence the cast of the expected size. The length counts the header
    // too: an EndFrame gives 12, not 4.
    EXPECT_EQ((*bytes)[4] | (*bytes)[5] << 8 | (*bytes)[6] << 16 | (*bytes)[7] << 24, static_cast<int>(rt.size));
    core::ReadCursor cursor(*bytes);
    auto decoded = GfxPdu::decode(cursor);
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    EXPECT_EQ(*decoded, rt.pdu);
    // Nothing may be left over, as the buffer holds exactly one PDU.
    EXPECT_TRUE(cursor.is_empty());

    // One byte short of room fails without writing past the buffer.
    Bytes short_buffer(rt.size - 1);
    EXPECT_FALSE(core::encode_into(rt.pdu, short_buffer));
  }
}

// A PDU decoded into the record of an earlier one (as the pipeline client does with the PDUs of
// its last message) comes out as decoded fresh, whatever that record held: the same command with
// longer or shorter lists and bitmap data, or another command.
TEST(GfxPdu, DecodingIntoAnEarlierRecordGivesTheFreshRecord) {
  std::vector<GfxPdu> pdus;
  for (const RoundTrip& c : round_trips()) pdus.push_back(c.pdu);
  // These five extra rows give the commands with lists or bitmap data a second length: empty after
  // 3 bytes, 40 bytes after 2, no rectangles after two, one point after three, three points after
  // one. Since each pair is run in both orders, lists both shrink and grow.
  pdus.push_back(GfxPdu{WireToSurface1Pdu{1, Codec1Type::Planar, PixelFormat::XRgb, rect(0, 0, 1, 1), {}}});
  pdus.push_back(GfxPdu{WireToSurface2Pdu{2, Codec2Type::RemoteFxProgressive, 1, PixelFormat::XRgb, Bytes(40, 7)}});
  pdus.push_back(GfxPdu{SolidFillPdu{4, Color{9, 9, 9, 0}, {}}});
  pdus.push_back(GfxPdu{SurfaceToSurfacePdu{1, 1, rect(0, 0, 2, 2), {{4, 4}}}});
  pdus.push_back(GfxPdu{CacheToSurfacePdu{2, 5, {{1, 2}, {3, 4}, {5, 6}}}});
  std::vector<Bytes> wire;
  // All the wire forms are built before the loops and outlive them, which matters because the
  // borrowed bitmap below points into them.
  for (const GfxPdu& p : pdus) wire.push_back(core::encode_vec(p).value());
  for (std::size_t before = 0; before < pdus.size(); ++before) {
    for (std::size_t after = 0; after < pdus.size(); ++after) {
      // A fresh copy for each pair, since decoding overwrites the record and the next pair needs
      // the earlier one intact.
      GfxPdu into = pdus[before];
      core::ReadCursor cursor(wire[after]);
      ASSERT_TRUE(GfxPdu::decode_into(cursor, into)) << before << " then " << after;
      EXPECT_EQ(into, pdus[after]) << before << " then " << after;
      EXPECT_TRUE(cursor.is_empty());

      // Borrowing: the same record but for a WireToSurface1's bitmap data, which stays in the
      // input, where the view points.
      GfxPdu borrowed = pdus[before];
      core::Bytes bitmap;
      core::ReadCursor again(wire[after]);
      ASSERT_TRUE(GfxPdu::decode_borrowing(again, borrowed, bitmap)) << before << " then " << after;
      EXPECT_TRUE(again.is_empty());
      GfxPdu expected = pdus[after];
      Bytes expected_bitmap;
      // Builds the expectation for borrowing: the exchange takes the bitmap out of the record and
      // leaves it empty, as `decode_borrowing` must. For other commands the record is unchanged
      // and the expected view is empty.
      if (auto* w = std::get_if<WireToSurface1Pdu>(&expected.value))
        expected_bitmap = std::exchange(w->bitmap_data, {});
      EXPECT_EQ(borrowed, expected) << before << " then " << after;
      EXPECT_EQ(Bytes(bitmap.begin(), bitmap.end()), expected_bitmap);
      // Equal contents alone would also pass for a copy, so the view's bounds are checked against
      // the input buffer. An empty view is left out because its pointer need not point into the
      // input.
      if (!bitmap.empty()) {
        EXPECT_GE(bitmap.data(), wire[after].data());
        EXPECT_LE(bitmap.data() + bitmap.size(), wire[after].data() + wire[after].size());
      }
    }
  }
}

// The round-trip test compares the wire id with `cmd_id()`, so a wrong constant would pass there.
// Literal numbers here pin a few ids, including those past the gap at 0x0014.
TEST(GfxPdu, CommandIdsAreTheWireCodes) {
  EXPECT_EQ(GfxPdu{CreateSurfacePdu{}}.cmd_id(), 0x0009);
  EXPECT_EQ(GfxPdu{MapSurfaceToWindowPdu{}}.cmd_id(), 0x0015);
  EXPECT_EQ(GfxPdu{MapSurfaceToScaledWindowPdu{}}.cmd_id(), 0x0018);
  EXPECT_EQ(GfxPdu{CapabilitiesConfirmPdu{}}.cmd_id(), 0x0013);
}

// A server message as the pipeline sees it after decompression: six PDUs back to back.
TEST(GfxPdu, SixPduMessageReencodesByteForByte) {
  // The third and fourth bytes pairs of each row are the total length: 16, 15, 20, 24, 26 and 12
  // bytes, 113 in all. The two bytes after the surface id in MapSurfaceToOutput have no field in
  // the record.
  const Bytes message =
      hex("0b00 0000 1000 0000  e803 0000 0700 0000"                           // StartFrame ts=1000 ms, id 7
          "0900 0000 0f00 0000  0100 8007 3804 20"                             // CreateSurface 1 1920x1080 XRgb
          "0f00 0000 1400 0000  0100 0000 0000 0000 0000 0000"                 // MapSurfaceToOutput 1 at 0,0
          "0400 0000 1800 0000  0100 1020 3000 0100 0000 0000 4000 4000"       // SolidFill 1 rect
          "0500 0000 1a00 0000  0100 0100 0000 0000 1000 1000 0100 2000 2000"  // SurfaceToSurface
          "0c00 0000 0c00 0000  0700 0000");                                   // EndFrame 7
  core::ReadCursor cursor(message);
  std::vector<GfxPdu> pdus;
  // The loop moves on only because each decode leaves the cursor at the next header; a failed one
  // leaves the test through the assertion, so it cannot spin.
  while (!cursor.is_empty()) {
    auto pdu = GfxPdu::decode(cursor);
    ASSERT_TRUE(pdu) << pdu.error().to_string();
    pdus.push_back(std::move(*pdu));
  }
  ASSERT_EQ(pdus.size(), 6u);
  const auto& fill = std::get<SolidFillPdu>(pdus[3].value);
  EXPECT_EQ(fill.fill_pixel, (Color{0x10, 0x20, 0x30, 0x00}));
  EXPECT_EQ(fill.rectangles, std::vector<Rectangle>{rect(0, 0, 64, 64)});
  EXPECT_EQ(std::get<CreateSurfacePdu>(pdus[1].value).width, 1920);

  Bytes reencoded;
  for (const GfxPdu& pdu : pdus) {
    auto bytes = core::encode_vec(pdu);
    ASSERT_TRUE(bytes);
    reencoded.insert(reencoded.end(), bytes->begin(), bytes->end());
  }
  // Also shows that the bytes which no record field holds are written back as zero.
  EXPECT_EQ(reencoded, message);
}

// One malformed input and the error it must give. For an InvalidField the `field` and `reason`
// strings are compared; for NotEnoughBytes only `expected` is.
struct DecodeFailure {
  const char* label;
  Bytes input;
  const char* field;  // null: NotEnoughBytes
  const char* reason;
  // Bytes wanted by the read that failed, not by the whole PDU; left at 0 and unused for
  // InvalidField rows.
  std::size_t expected;
};

TEST(GfxPdu, DecodeFailures) {
  // Builds a ResetGraphics body with the given count: 12 bytes of width, height and count, then 20
  // zero bytes per monitor, padded to at least 332. For 17 monitors that is 12 + 340 = 352, so
  // every monitor is present and the count itself is what gets refused.
  auto monitors = [](std::uint32_t count) {
    Bytes body;
    testing::put_u32(body, 1024);
    testing::put_u32(body, 768);
    testing::put_u32(body, count);
    body.resize(332 > 12 + 20 * count ? 332 : 12 + 20 * count);
    return body;
  };
  // The third argument of `gfx` overrides the length in the header. Examples of `expected`: the
  // reset without padding has read 12 of 332 bytes and wants 320 more; two rectangles need 16
  // bytes though 8 are there; a pduLength of 40 asks for 40 − 8 = 32 body bytes. The two codec
  // rows use ids that are valid only for the other WireToSurface command.
  const std::vector<DecodeFailure> cases = {
      {"short header", hex("0900 0000 0f00"), nullptr, nullptr, 8},
      {"length 7", gfx(0x0009, hex("0100 1000 1000 20"), 7), "Length", "GFX PDU length is too small", 0},
      {"id 0x0000", gfx(0x0000, {}), "Type", "Unknown GFX PDU type", 0},
      {"id 0x0014", gfx(0x0014, {}), "Type", "Unknown GFX PDU type", 0},
      {"id 0x0019", gfx(0x0019, {}), "Type", "Unknown GFX PDU type", 0},
      {"WireToSurface1 with the progressive codec", gfx(0x0001, hex("0100 0900 20 0000 0000 0100 0100 0000 0000")),
       "Codec1Type", "invalid codec type", 0},
      {"WireToSurface2 with AVC420", gfx(0x0002, hex("0100 0b00 0000 0000 20 0000 0000")), "Codec2Type",
       "invalid codec type", 0},
      {"pixel format 0x22", gfx(0x0009, hex("0100 1000 1000 22")), "PixelFormat", "invalid pixel format", 0},
      {"bitmap data cut short", gfx(0x0001, hex("0100 0000 20 0000 0000 0100 0100 0500 0000 aabb")), nullptr, nullptr,
       5},
      {"reset width 32767",
       gfx(0x000E,
           [] {
             Bytes b;
             testing::put_u32(b, 32767);
             testing::put_u32(b, 100);
             testing::put_u32(b, 0);
             // Padded to full size so that the limit, not a lack of bytes, causes the error.
             b.resize(332);
             return b;
           }()),
       "width", "invalid reset graphics width", 0},
      {"reset height 32767",
       gfx(0x000E,
           [] {
             Bytes b;
             // The width sits exactly on the limit and passes, so the height, one above it, is
             // what fails.
             testing::put_u32(b, 32766);
             testing::put_u32(b, 32767);
             testing::put_u32(b, 0);
             b.resize(332);
             return b;
           }()),
       "height", "invalid reset graphics height", 0},
      {"17 monitors", gfx(0x000E, monitors(17)), "monitor_count", "invalid reset graphics monitor count", 0},
      {"reset without padding", gfx(0x000E, hex("0004 0000 0003 0000 0000 0000")), nullptr, nullptr, 320},
      {"two fill rectangles, one present", gfx(0x0004, hex("0100 0000 0000 0200 0000 0000 0a00 0a00")), nullptr,
       nullptr, 16},
      {"capability data cut short", gfx(0x0013, hex("0107 0a00 0800 0000 0200 0000")), nullptr, nullptr, 8},
      {"pduLength 8 on a CreateSurface", gfx(0x0009, hex("0100 1000 1000 20"), 8), nullptr, nullptr, 7},
      {"pduLength beyond the message", gfx(0x000C, hex("0700 0000"), 40), nullptr, nullptr, 32},
  };
  for (const DecodeFailure& f : cases) {
    SCOPED_TRACE(f.label);
    core::ReadCursor cursor(f.input);
    auto result = GfxPdu::decode(cursor);
    ASSERT_FALSE(result);
    EXPECT_LE(cursor.pos(), f.input.size());
    const auto& kind = result.error().kind();
    if (f.field == nullptr) {
      ASSERT_TRUE(kind.is<core::NotEnoughBytes>()) << result.error().to_string();
      EXPECT_EQ(kind.get<core::NotEnoughBytes>()->expected, f.expected);
    } else {
      ASSERT_TRUE(kind.is<core::InvalidField>()) << result.error().to_string();
      EXPECT_STREQ(kind.get<core::InvalidField>()->field, f.field);
      EXPECT_STREQ(kind.get<core::InvalidField>()->reason, f.reason);
    }
  }
}

// Sixteen monitors take 12 + 16 × 20 = 332 bytes, leaving no padding.
TEST(GfxPdu, ResetGraphicsAtItsLimitsFillsAllItsBytes) {
  Bytes body;
  testing::put_u32(body, 32766);
  testing::put_u32(body, 32766);
  testing::put_u32(body, 16);
  for (std::uint32_t i = 0; i < 16; ++i) {
    // Left and right vary with `i`, so a monitor lost, repeated or out of order would change the
    // re-encoded bytes.
    testing::put_u32(body, i);
    testing::put_u32(body, 0);
    testing::put_u32(body, i + 99);
    testing::put_u32(body, 99);
    testing::put_u32(body, i == 0 ? 1 : 0);
  }
  const Bytes wire = gfx(0x000E, body);
  ASSERT_EQ(wire.size(), 340u);
  core::ReadCursor cursor(wire);
  auto pdu = GfxPdu::decode(cursor);
  ASSERT_TRUE(pdu) << pdu.error().to_string();
  EXPECT_EQ(std::get<ResetGraphicsPdu>(pdu->value).monitors.size(), 16u);
  EXPECT_EQ(core::encode_vec(*pdu).value(), wire);
  // With no monitors the padding makes up the difference and the size stays the same.
  EXPECT_EQ(GfxPdu{ResetGraphicsPdu{}}.size(), 340u);
}

// The body is decoded within pduLength: surplus bytes are skipped, so the next header is read
// where the length says rather than from the surplus.
TEST(GfxPdu, SurplusBodyBytesAreSkipped) {
  Bytes message = gfx(0x0009, hex("0100 1000 1000 20 ffff ffff ff"));
  const Bytes end_frame = gfx(0x000C, hex("0700 0000"));
  message.insert(message.end(), end_frame.begin(), end_frame.end());
  core::ReadCursor cursor(message);
  auto first = GfxPdu::decode(cursor);
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<CreateSurfacePdu>(first->value), (CreateSurfacePdu{1, 16, 16, PixelFormat::XRgb}));
  // The header announces 12 body bytes of which CreateSurface uses 7; the cursor must stand at 20,
  // not at 15.
  EXPECT_EQ(cursor.pos(), 8u + 12u);
  auto second = GfxPdu::decode(cursor);
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(std::get<EndFramePdu>(second->value).frame_id, 7u);
  EXPECT_TRUE(cursor.is_empty());
}

// Captures the log through a ring buffer sink added to the module's logger, which other code in
// the process shares.
TEST(GfxPdu, NonZeroFlagsAreLoggedAndIgnored) {
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
  auto logger = session::module_logger("tessel_egfx::pdu");
  logger->sinks().push_back(sink);
  const auto level = logger->level();
  logger->set_level(spdlog::level::warn);

  // The −1 keeps the length `gfx` works out itself, so the flags word is the only odd thing about
  // this PDU.
  const Bytes wire = gfx(0x000C, hex("0700 0000"), -1, 0x0001);
  core::ReadCursor cursor(wire);
  auto pdu = GfxPdu::decode(cursor);

  // The logger is restored before the first assertion, because a failing ASSERT returns at once
  // and would leave the sink and level in place for later tests. `pop_back` removes the right sink
  // only while nothing else is added in between.
  logger->sinks().pop_back();
  logger->set_level(level);
  ASSERT_TRUE(pdu);
  EXPECT_EQ(std::get<EndFramePdu>(pdu->value).frame_id, 7u);
  const auto lines = sink->last_formatted();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("invalid GFX flag flags=1"), std::string::npos);
}

// 0x10000 is one more than a 16-bit count can hold; cut to 16 bits it would be written as 0, so
// the encoder has to refuse it.
TEST(GfxPdu, EncodingAListTooLongForItsCountFails) {
  struct Case {
    const char* field;
    GfxPdu pdu;
  };
  const std::vector<Case> cases = {
      {"nRect", {SolidFillPdu{1, {}, std::vector<Rectangle>(0x10000)}}},
      {"DestinationPoints", {SurfaceToSurfacePdu{1, 1, {}, std::vector<Point>(0x10000)}}},
      {"npoints", {CacheToSurfacePdu{1, 1, std::vector<Point>(0x10000)}}},
      {"Count", {CacheImportReplyPdu{std::vector<std::uint16_t>(0x10000)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    auto result = core::encode_vec(c.pdu);
    ASSERT_FALSE(result);
    const auto* field = result.error().kind().get<core::InvalidField>();
    // `get` yields null when the error is of another kind, so this must come before the fields are
    // read.
    ASSERT_NE(field, nullptr);
    EXPECT_STREQ(field->field, c.field);
    EXPECT_STREQ(field->reason, "too many elements");
  }
}

// The two ends of the 32-bit range have meanings of their own, and a value between them is a byte
// count. Each must re-encode to the number it came from.
TEST(GfxPdu, QueueDepthAndTimestampKeepTheirWireValues) {
  const std::vector<std::pair<std::uint32_t, QueueDepth::Kind>> depths = {{0, QueueDepth::Kind::Unavailable},
                                                                          {5, QueueDepth::Kind::AvailableBytes},
                                                                          {0xFFFFFFFF, QueueDepth::Kind::Suspend}};
  for (const auto& [raw, kind] : depths) {
    Bytes body;
    testing::put_u32(body, raw);
    testing::put_u32(body, 1);
    testing::put_u32(body, 2);
    const Bytes wire = gfx(0x000D, body);
    auto pdu = core::decode<GfxPdu>(wire);
    ASSERT_TRUE(pdu);
    EXPECT_EQ(std::get<FrameAcknowledgePdu>(pdu->value).queue_depth.kind(), kind);
    EXPECT_EQ(core::encode_vec(*pdu).value(), wire);
  }

  // With all bits set, the four parts fill 10 + 6 + 6 + 10 = 32 bits. Values that no clock shows,
  // such as 63 seconds, are kept as read rather than refused.
  const Bytes start = gfx(0x000B, hex("ffff ffff 0100 0000"));
  auto pdu = core::decode<GfxPdu>(start);
  ASSERT_TRUE(pdu);
  EXPECT_EQ(std::get<StartFramePdu>(pdu->value).timestamp, (Timestamp{1023, 63, 63, 1023}));
  EXPECT_EQ(core::encode_vec(*pdu).value(), start);
}

TEST(RawCapabilitySet, ParsedByVersion) {
  // 10.1 with 4 bytes decodes as a confirm but does not parse.
  auto confirm = core::decode<GfxPdu>(gfx(0x0013, hex("0001 0a00 0400 0000 0000 0000")));
  ASSERT_TRUE(confirm);
  auto short_v10_1 = std::get<CapabilitiesConfirmPdu>(confirm->value).capability_set.parsed();
  ASSERT_FALSE(short_v10_1);
  EXPECT_EQ(short_v10_1.error().kind().get<core::NotEnoughBytes>()->expected, 16u);
  EXPECT_EQ(short_v10_1.error().kind().get<core::NotEnoughBytes>()->received, 4u);

  // An unknown version is a success holding no value, not an error, so a caller can pass over it.
  // The parentheses around the braces keep their commas from splitting the macro's arguments.
  EXPECT_EQ(RawCapabilitySet({0x00090000, {1, 2, 3, 4}}).parsed().value(), std::nullopt);
  // Eight data bytes where four are needed: the first four give flags 0x22 and the rest are
  // ignored.
  EXPECT_EQ(RawCapabilitySet({0x000A0701, hex("2200 0000 ffff ffff")}).parsed().value(),
            CapabilitySet{CapabilitySetV10_7{0x22}});
  // The reserved bytes are neither checked nor kept: 0xAA filling parses to the same set as zeros
  // would.
  EXPECT_EQ(RawCapabilitySet({0x000A0100, Bytes(16, 0xAA)}).parsed().value(), CapabilitySet{CapabilitySetV10_1{}});
  auto short_v8 = RawCapabilitySet({0x00080004, {2, 0}}).parsed();
  ASSERT_FALSE(short_v8);
  EXPECT_EQ(short_v8.error().kind().get<core::NotEnoughBytes>()->expected, 4u);
}

// The reverse direction: 10.1 becomes 16 zero bytes, the other versions their flags word in
// little-endian order, so 0x01020304 is stored as 4, 3, 2, 1.
TEST(RawCapabilitySet, FromTypedSets) {
  EXPECT_EQ(RawCapabilitySet::from({CapabilitySetV10_1{}}), (RawCapabilitySet{0x000A0100, Bytes(16, 0)}));
  EXPECT_EQ(RawCapabilitySet::from({CapabilitySetV8{0x2}}), (RawCapabilitySet{0x00080004, {2, 0, 0, 0}}));
  EXPECT_EQ(RawCapabilitySet::from({CapabilitySetV10_6Err{0x01020304}}), (RawCapabilitySet{0x000A0601, {4, 3, 2, 1}}));
  // Every typed set survives the trip through its wire form.
  for (const CapabilitySet& set : {CapabilitySet{CapabilitySetV8_1{0x12}}, CapabilitySet{CapabilitySetV10{1}},
                                   CapabilitySet{CapabilitySetV10_2{2}}, CapabilitySet{CapabilitySetV10_3{3}},
                                   CapabilitySet{CapabilitySetV10_4{4}}, CapabilitySet{CapabilitySetV10_5{5}},
                                   CapabilitySet{CapabilitySetV10_6{6}}})
    EXPECT_EQ(RawCapabilitySet::from(set).parsed().value(), set);
}

}  // namespace
}  // namespace tessel::egfx
