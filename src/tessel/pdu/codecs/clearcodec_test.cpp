// ClearCodec bitmap streams and layers, on hand-built inputs whose meaning is spelled out beside
// their bytes.
#include "tessel/pdu/codecs/clearcodec.hpp"

#include <gtest/gtest.h>

#include "tessel/pdu/codecs/test_support.hpp"

namespace tessel::pdu::clearcodec {
namespace {

using test::ByteVec;
using test::expect_error;
using test::from_hex;
using test::invalid;
using test::not_enough;

// Expected errors name the decoder's context string, so a context renamed in a decoder must be
// renamed here too.
constexpr const char* kBandCtx = "tessel_pdu::codecs::clearcodec::bands::decode_single_band";
constexpr const char* kVBarCtx = "tessel_pdu::codecs::clearcodec::bands::decode_vbar";
constexpr const char* kRlexCtx = "tessel_pdu::codecs::clearcodec::rlex::decode_rlex";
constexpr const char* kSegCtx = "tessel_pdu::codecs::clearcodec::rlex::decode_multi_palette_segments";

// Two runs: 5 pixels of (b 0x10, g 0x20, r 0x30), then 300 white pixels through the u16 escape.
const ByteVec kResidual = from_hex("10 20 30 05 | FF FF FF FF 2C 01");
// One band over columns 0..2 and rows 0..3 on background (1, 2, 3), with one bar of each kind:
// cache hit 0x1234; short cache hit 0x0105 from row 2; short cache miss of rows 1..2 (two pixels).
const ByteVec kBands = from_hex(
    "0000 0200 0000 0300 01 02 03"
    "| 3492 | 0541 02 | 0103 AABBCC DDEEFF");
// Two palette entries (black, white); one segment: black, white, then 2 more white.
const ByteVec kRlex = from_hex("02 000000 FFFFFF | 03 02");
// An uncompressed 1x1 pixel at (1, 2), then the RLEX rectangle 4x1 at (0, 0).
const ByteVec kSubcodecs = test::concat(
    {from_hex("0100 0200 0100 0100 03000000 00 112233"), from_hex("0000 0000 0400 0100 09000000 02"), kRlex});
// Glyph index 0x0123 (flags 0x01), sequence 7, then the payload of the three layers.
const ByteVec kStream =
    test::concat({from_hex("01 07 2301 | 0A000000 18000000 26000000"), kResidual, kBands, kSubcodecs});

// The four-iterator form of std::equal also compares lengths, so a slice that is too short or too
// long is unequal.
bool same_bytes(core::Bytes a, core::Bytes b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

// Decodes a stream and every layer the way the decoder walks it; the result only says success.
bool decode_all(core::Bytes input) {
  core::ReadCursor cursor(input);
  auto stream = ClearCodecBitmapStream::decode(cursor);
  if (!stream) return false;
  // A stream without a payload counts as success, which is what makes the four-byte prefix in the
  // truncation test pass.
  if (!stream->composite_payload) return true;
  const CompositePayload& payload = *stream->composite_payload;
  auto subcodecs = decode_subcodec_layer(payload.subcodec_data);
  // The single & does not short-circuit: the bands are still decoded when the residual layer
  // fails, so a damaged input reaches each layer decoder.
  bool ok = decode_residual_layer(payload.residual_data).has_value() &
            decode_bands_layer(payload.bands_data).has_value() & subcodecs.has_value();
  if (subcodecs) {
    for (const ClearCodecSubcodec& s : *subcodecs) {
      // Only RLEX data have a further parser here. The call is on the right of &=, so it runs even
      // when ok is already false.
      if (s.subcodec_id == SubcodecId::Rlex) ok &= decode_rlex(s.bitmap_data).has_value();
    }
  }
  return ok;
}

// Each expected value below can be traced by hand to the bytes of the constants above.
TEST(ClearCodec, StreamWithEveryLayerAndBarKind) {
  core::ReadCursor cursor(kStream);
  auto stream = ClearCodecBitmapStream::decode(cursor);
  ASSERT_TRUE(stream) << stream.error().debug();
  // The lengths 0x0A, 0x18 and 0x26 are 10, 24 and 38 bytes, which together use up the input after
  // the 16 header bytes.
  EXPECT_TRUE(cursor.is_empty());
  EXPECT_EQ(stream->flags, FLAG_GLYPH_INDEX);
  EXPECT_EQ(stream->seq_number, 7);
  // Multi-byte fields are little-endian: 23 01 is 0x0123.
  EXPECT_EQ(stream->glyph_index, 0x0123);
  ASSERT_TRUE(stream->composite_payload);
  const CompositePayload& payload = *stream->composite_payload;
  // The layers point into the input.
  EXPECT_EQ(payload.residual_data.data(), kStream.data() + 16);
  // Comparing the contents as well shows that each slice ends where its length says, not just that
  // it starts in the right place.
  EXPECT_TRUE(same_bytes(payload.residual_data, kResidual));
  EXPECT_TRUE(same_bytes(payload.bands_data, kBands));
  EXPECT_TRUE(same_bytes(payload.subcodec_data, kSubcodecs));

  // The second run has length byte FF, so its length is the next two bytes, 2C 01 = 0x012C = 300.
  EXPECT_EQ(*decode_residual_layer(payload.residual_data),
            (std::vector<RgbRunSegment>{{0x10, 0x20, 0x30, 5}, {0xFF, 0xFF, 0xFF, 300}}));

  auto bands = decode_bands_layer(payload.bands_data);
  ASSERT_TRUE(bands) << bands.error().debug();
  ASSERT_EQ(bands->size(), 1u);
  const Band& band = bands->front();
  // The end coordinates are inclusive, so columns 0 to 2 are three columns.
  EXPECT_EQ(std::tie(band.x_start, band.x_end, band.y_start, band.y_end), std::make_tuple(0, 2, 0, 3));
  EXPECT_EQ(std::tie(band.blue_bkg, band.green_bkg, band.red_bkg), std::make_tuple(1, 2, 3));
  // A band has one bar for each column; the asserted size also guards the indexing below.
  ASSERT_EQ(band.vbars.size(), 3u);
  // The bytes 34 92 are 0x9234. The top bit marks a cache hit and the rest, 0x1234, is the index.
  EXPECT_EQ(band.vbars[0], (VBar{VBar::CacheHit{0x1234}}));
  // The bytes 05 41 are 0x4105. The top bits 01 mark a short cache hit, leaving index 0x0105, and
  // the extra byte 02 is the starting row.
  EXPECT_EQ(band.vbars[1], (VBar{VBar::ShortCacheHit{0x0105, 2}}));
  const ByteVec pixels = from_hex("AABBCC DDEEFF");
  // The bytes 01 03 are yOn 1 and yOff 3. yOff is exclusive, so the bar has 3 - 1 = 2 pixels, or
  // six bytes.
  EXPECT_EQ(band.vbars[2], (VBar{VBar::ShortCacheMiss{1, 2, pixels}}));

  auto subcodecs = decode_subcodec_layer(payload.subcodec_data);
  ASSERT_TRUE(subcodecs) << subcodecs.error().debug();
  ASSERT_EQ(subcodecs->size(), 2u);
  const ClearCodecSubcodec& raw = (*subcodecs)[0];
  // The raw rectangle is 1x1, so its three data bytes are exactly one pixel.
  EXPECT_EQ(std::tie(raw.x_start, raw.y_start, raw.width, raw.height), std::make_tuple(1, 2, 1, 1));
  EXPECT_EQ(raw.subcodec_id, SubcodecId::Uncompressed);
  EXPECT_TRUE(same_bytes(raw.bitmap_data, from_hex("112233")));
  const ClearCodecSubcodec& rlex_rect = (*subcodecs)[1];
  EXPECT_EQ(rlex_rect.subcodec_id, SubcodecId::Rlex);
  // Four pixels wide, to match the segment checked below: two suite pixels and a run of two.
  EXPECT_EQ(std::tie(rlex_rect.width, rlex_rect.height), std::make_tuple(4, 1));

  auto rlex = decode_rlex(rlex_rect.bitmap_data);
  ASSERT_TRUE(rlex) << rlex.error().debug();
  EXPECT_EQ(rlex->palette, (std::vector<RlexPaletteEntry>{{0, 0, 0}, {0xFF, 0xFF, 0xFF}}));
  // Two colours take one index bit, so index byte 03 is stop 1 with depth 1 and starts at entry 0.
  // The next byte is the run of 2.
  EXPECT_EQ(rlex->segments, (std::vector<RlexSegment>{{0, 1, 2}}));
}

// A payload is read only when bytes follow the header and the stream is not a glyph hit; the cases
// below take these conditions apart.
TEST(ClearCodec, GlyphFieldsDecideWhetherAPayloadFollows) {
  // Flags 0: header only.
  auto plain = core::decode<ClearCodecBitmapStream>(from_hex("00 09"));
  // Nothing follows the two header bytes, and that is a valid stream, not a truncated one.
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->glyph_index);
  EXPECT_FALSE(plain->composite_payload);

  // A glyph hit with 100 more bytes: no payload is read and the bytes stay unread.
  ByteVec hit(104, 0xAB);
  // Flags 03 mean a glyph index that is also a hit, and E7 03 is 0x03E7 = 999.
  const ByteVec hit_header = from_hex("03 01 E703");
  std::copy(hit_header.begin(), hit_header.end(), hit.begin());
  // An explicit cursor is used here so that the unread bytes can be counted afterwards.
  core::ReadCursor cursor(hit);
  auto glyph_hit = ClearCodecBitmapStream::decode(cursor);
  ASSERT_TRUE(glyph_hit);
  EXPECT_EQ(glyph_hit->glyph_index, 999);
  EXPECT_FALSE(glyph_hit->composite_payload);
  // The header takes 4 of the 104 bytes. The filler would make impossible layer lengths, so
  // reading it as a payload would also fail.
  EXPECT_EQ(cursor.remaining(), 100u);

  // Cache reset is kept with unknown bits.
  auto reset = core::decode<ClearCodecBitmapStream>(from_hex("F4 00"));
  ASSERT_TRUE(reset);
  // The flags are stored unmasked: 0xF4 is the reset bit 0x04 plus four high bits without a
  // meaning here.
  EXPECT_EQ(reset->flags, 0xF4);
}

// The numbers given to not_enough are the bytes left, the bytes needed and the offset where the
// check was made.
TEST(ClearCodec, StreamAndPayloadErrors) {
  constexpr const char* kStreamCtx = "ClearCodecBitmapStream";
  constexpr const char* kPayloadCtx = "CompositePayload";
  // One byte is there of the two that hold the flags and the sequence number.
  expect_error(core::decode<ClearCodecBitmapStream>(from_hex("00")), not_enough(kStreamCtx, 1, 2, 0));
  // Flag 01 promises a glyph index, so two more bytes are needed at offset 2 and none are left.
  expect_error(core::decode<ClearCodecBitmapStream>(from_hex("01 00")), not_enough(kStreamCtx, 0, 2, 2));
  // Without the glyph flag a single extra byte already counts as a payload, which must open with
  // three four-byte lengths.
  expect_error(core::decode<ClearCodecBitmapStream>(from_hex("00 00 01")), not_enough(kPayloadCtx, 1, 12, 2));
  // The three lengths are checked as one sum: 1 + 2 + 3 = 6 bytes are needed and 5 are left after
  // the 12 bytes of lengths.
  expect_error(core::decode<CompositePayload>(from_hex("01000000 02000000 03000000 0102030405")),
               not_enough(kPayloadCtx, 5, 6, 12));
  // The sum of three maximal counts does not wrap.
  expect_error(core::decode<CompositePayload>(from_hex("FFFFFFFF FFFFFFFF FFFFFFFF 00")),
               not_enough(kPayloadCtx, 1, 3 * std::size_t{0xFFFFFFFF}, 12));
}

// Covers the three widths of a run length, the ignored tail and a cut inside each escape.
TEST(ClearCodec, ResidualRuns) {
  struct Case {
    const char* hex;
    std::vector<RgbRunSegment> runs;
  };
  // The last two cases lie on either side of the second escape: FF FF opens the 32-bit form, here
  // 16, while FE FF is itself the length 0xFFFE. In the white run only the fourth FF is an escape,
  // since the first three are colour.
  const Case cases[] = {
      {"", {}},
      {"01 02 03", {}},
      {"01 02 03 05", {{1, 2, 3, 5}}},
      {"01 02 03 05 | 09 09 09", {{1, 2, 3, 5}}},  // 3 trailing bytes ignored
      {"FF FF FF FF FF FF 10 00 00 00", {{0xFF, 0xFF, 0xFF, 16}}},
      {"04 05 06 FF FE FF", {{4, 5, 6, 0xFFFE}}},
  };
  for (const Case& c : cases) {
    auto runs = decode_residual_layer(from_hex(c.hex));
    // The hex text doubles as the name of the case in a failure message.
    ASSERT_TRUE(runs) << c.hex << ": " << runs.error().debug();
    EXPECT_EQ(*runs, c.runs) << c.hex;
  }
  // The first four bytes are read as a segment, so the missing half of the 16-bit length is
  // reported at offset 4.
  expect_error(decode_residual_layer(from_hex("01 02 03 FF 00")), not_enough("RgbRunSegment", 1, 2, 4));
  // Both escapes have been taken, so the check is at 4 + 2 = 6, with three of the four length
  // bytes there.
  expect_error(decode_residual_layer(from_hex("01 02 03 FF FF FF 00 00 00")), not_enough("RgbRunSegment", 3, 4, 6));
}

TEST(ClearCodec, BandLimits) {
  // yStart 10, yEnd 61: height 52, one column, one cache hit bar; 10 trailing bytes ignored.
  auto tall = decode_bands_layer(from_hex("0500 0500 0A00 3D00 000000 | 0080 | 00000000000000000000"));
  // Both row ends count: 61 - 10 + 1 = 52 rows, the tallest band accepted.
  ASSERT_TRUE(tall) << tall.error().debug();
  ASSERT_EQ(tall->size(), 1u);
  // The bytes 00 80 are 0x8000, a cache hit whose index is 0.
  EXPECT_EQ(tall->front().vbars, (std::vector<VBar>{VBar{VBar::CacheHit{0}}}));

  // In a band of height 5, yOn 5 and yOff 5 is an empty run.
  auto empty_run = decode_bands_layer(from_hex("0000 0000 0000 0400 000000 | 0505"));
  ASSERT_TRUE(empty_run) << empty_run.error().debug();
  // Checked before use: the pointer is null if the bar was decoded as another kind.
  const auto* miss = empty_run->front().vbars.front().get<VBar::ShortCacheMiss>();
  ASSERT_TRUE(miss);
  // Rows run from 0 to 4, so 5 is one past the last. It is accepted as a start only because the
  // run is empty.
  EXPECT_EQ(miss->y_on, 5);
  EXPECT_EQ(miss->pixel_count, 0);
  EXPECT_TRUE(miss->pixels.empty());

  struct Case {
    const char* what;
    const char* hex;
    test::ExpectedError error;
  };
  // Offset 11 is the end of the band header and 13 the end of the first bar header. Rows 10 to 62
  // make 53, one too many. Rows 0 to 65535 make 65536, which is 0 in 16 bits, and are expected to
  // give the yEnd error rather than the height one. In the short header case columns 0 and 1 need
  // two bars and only one is there.
  const Case cases[] = {
      {"height 53", "0000 0000 0A00 3E00 000000 0080", invalid(kBandCtx, "bandHeight", "band height exceeds 52", 11)},
      {"height 65536", "0000 0000 0000 FFFF 000000 0080", invalid(kBandCtx, "yEnd", "yEnd < yStart", 11)},
      {"yEnd < yStart", "0000 0000 0500 0400 000000 0080", invalid(kBandCtx, "yEnd", "yEnd < yStart", 11)},
      {"xEnd < xStart", "0100 0000 0000 0000 000000 0080", invalid(kBandCtx, "xEnd", "xEnd < xStart", 11)},
      {"bar header short", "0000 0100 0000 0000 000000 0080", not_enough("VBar", 0, 2, 13)},
      {"yOn byte missing", "0000 0000 0000 0000 000000 0040", not_enough("ShortVBarCacheHit", 0, 1, 13)},
      {"yOff < yOn", "0000 0000 0000 0400 000000 0504",
       invalid(kVBarCtx, "shortVBarCacheMiss", "shortVBarYOff < shortVBarYOn", 13)},
      {"yOff beyond height 4", "0000 0000 0000 0300 000000 0505",
       invalid(kVBarCtx, "shortVBarCacheMiss", "shortVBarYOff exceeds band height", 13)},
      {"pixels short", "0000 0000 0000 0300 000000 0002 AABBCCDDEE", not_enough("ShortVBarCacheMiss", 5, 6, 13)},
  };
  for (const Case& c : cases) {
    // Names the case in a failure, since expect_error is called from one line for the whole table.
    SCOPED_TRACE(c.what);
    expect_error(decode_bands_layer(from_hex(c.hex)), c.error);
  }
}

TEST(ClearCodec, SubcodecRectangles) {
  // An empty layer is a success with no rectangles, not an error.
  EXPECT_TRUE(decode_subcodec_layer({})->empty());
  // 12 trailing bytes are not a rectangle.
  auto one = decode_subcodec_layer(from_hex("0000 0000 0100 0100 00000000 01 | 000000000000000000000000"));
  ASSERT_TRUE(one) << one.error().debug();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->front().subcodec_id, SubcodecId::NsCodec);
  // A data length of zero passes the parser, even for a rectangle with an area of one pixel.
  EXPECT_TRUE(one->front().bitmap_data.empty());

  // The id is checked before the dimensions, and its error has no offset.
  expect_error(decode_subcodec_layer(from_hex("0000 0000 0000 0100 00000000 03")),
               invalid("tessel_pdu::codecs::clearcodec::subcodec::SubcodecId::from_u8", "subCodecId",
                       "unknown subcodec ID", std::nullopt));
  // The dimensions are checked once the whole header has been read, so the offset is 13 and not
  // that of the zero height.
  expect_error(decode_subcodec_layer(from_hex("0000 0000 0100 0000 00000000 00")),
               invalid("tessel_pdu::codecs::clearcodec::subcodec::decode_single_subcodec", "dimensions",
                       "subcodec region has zero dimension", 13));
  // The header promises three data bytes and two are left after it.
  expect_error(decode_subcodec_layer(from_hex("0000 0000 0100 0100 03000000 00 1122")),
               not_enough("ClearCodecSubcodec", 2, 3, 13));
}

// The cases cover both segment layouts: with one colour a segment is a bare run length, with more
// it begins with an index byte.
TEST(ClearCodec, RlexPalettesAndSegments) {
  struct Case {
    const char* what;
    const char* hex;
    std::vector<RlexSegment> segments;
  };
  // In the last case the first segment takes the 16-bit form, which the walk reads itself. The
  // second has the 32-bit form and goes through the cursor. The third then shows that the walk
  // resumes at the right byte, with 0xFE, the longest run that fits one byte.
  const Case cases[] = {
      {"palette only", "01 112233", {}},
      {"one colour: runs without index bytes", "01 112233 | 07 | FF 0801", {{0, 0, 7}, {0, 0, 264}}},
      {"u32 run length", "01 112233 | FF FFFF 00000100", {{0, 0, 0x10000}}},
      {"two colours: stop 1, depth 1", "02 000000 FFFFFF | 03 04", {{0, 1, 4}}},
      {"two colours: stop 1, depth 0", "02 000000 FFFFFF | 01 00", {{1, 1, 0}}},
      {"two colours: u16 and u32 runs",
       "02 000000 FFFFFF | 01 FF 3412 | 00 FF FFFF 00000100 | 01 FE",
       {{1, 1, 0x1234}, {0, 0, 0x10000}, {1, 1, 0xFE}}},
  };
  for (const Case& c : cases) {
    auto rlex = decode_rlex(from_hex(c.hex));
    ASSERT_TRUE(rlex) << c.what << ": " << rlex.error().debug();
    // Only the segments are compared here; the palette is left to other checks.
    EXPECT_EQ(rlex->segments, c.segments) << c.what;
  }

  // 127 colours: 7 index bits and one suite-depth bit.
  ByteVec full_palette(1 + 3 * 127, 0x40);
  // Count byte 0x7F is 127, the largest palette allowed, so the palette part is 1 + 381 = 382
  // bytes.
  full_palette[0] = 0x7F;
  ByteVec top = full_palette;
  // 0xFE has low seven bits 126, the last entry, and high bit 1 as the depth, so the suite starts
  // at 125.
  top.insert(top.end(), {0xFE, 0x02});
  auto wide = decode_rlex(top);
  ASSERT_TRUE(wide) << wide.error().debug();
  EXPECT_EQ(wide->palette.size(), 127u);
  EXPECT_EQ(wide->segments, (std::vector<RlexSegment>{{125, 126, 2}}));
  ByteVec past_end = full_palette;
  // 0x7F has low seven bits 127, one past the last entry. The error is placed after the index
  // byte, at 382 + 1 = 383.
  past_end.insert(past_end.end(), {0x7F, 0x02});
  expect_error(decode_rlex(past_end), invalid(kSegCtx, "rlexStopIndex", "stop_index exceeds palette count", 383));

  struct ErrorCase {
    const char* what;
    const char* hex;
    test::ExpectedError error;
  };
  // With two colours the segments begin at offset 7, and an index byte is refused at 8, just after
  // it. Index byte 05 has low bit 1 and the rest 2, so its depth exceeds its stop. Three colours
  // take two bits, so 03 is stop 3 and fails at 10 + 1 = 11. The count 80 stands alone, which
  // shows that it is refused before any palette bytes are asked for.
  const ErrorCase errors[] = {
      {"empty", "", not_enough("RlexPalette", 0, 1, 0)},
      {"no colours", "00", invalid(kRlexCtx, "paletteCount", "palette count is 0", 1)},
      {"128 colours", "80", invalid(kRlexCtx, "paletteCount", "palette count exceeds 127", 1)},
      {"palette short", "02 000000 FFFF", not_enough("RlexPalette", 5, 6, 1)},
      {"depth 2 over stop 1", "02 000000 FFFFFF | 05 04",
       invalid(kSegCtx, "rlexSuiteDepth", "suite depth exceeds stop index", 8)},
      {"depth 1 over stop 0", "02 000000 FFFFFF | 02 04",
       invalid(kSegCtx, "rlexSuiteDepth", "suite depth exceeds stop index", 8)},
      {"stop 3 of 3 colours", "03 000000 FFFFFF 808080 | 03 04",
       invalid(kSegCtx, "rlexStopIndex", "stop_index exceeds palette count", 11)},
      {"index byte without run", "02 000000 FFFFFF | 03", not_enough("RlexRunLength", 0, 1, 8)},
      {"u16 run short", "01 112233 | FF 01", not_enough("RlexRunLength", 1, 2, 5)},
      {"two colours: u16 run short", "02 000000 FFFFFF | 01 FF 34", not_enough("RlexRunLength", 1, 2, 9)},
      {"two colours: u32 run short", "02 000000 FFFFFF | 01 FF FFFF 000001", not_enough("RlexRunLength", 3, 4, 11)},
      {"u32 run short", "01 112233 | FF FFFF 000000", not_enough("RlexRunLength", 3, 4, 7)},
  };
  for (const ErrorCase& c : errors) {
    SCOPED_TRACE(c.what);
    // Multi-colour failures are found by the walk but reported through the cursor, so these
    // offsets also check that it was placed at the start of the segment.
    expect_error(decode_rlex(from_hex(c.hex)), c.error);
  }
}

TEST(ClearCodec, TruncatedAndMutatedInputsStayInBounds) {
  test::for_each_prefix(kStream, [](core::Bytes prefix) {
    // Only the cut right after the glyph index is a whole stream; every other cut fails.
    EXPECT_EQ(decode_all(prefix), prefix.size() == 4) << prefix.size();
  });
  // A cut layer never decodes to more than the whole one holds.
  const std::size_t bands = decode_bands_layer(kBands).value().size();
  // Prefixes too short for a band header succeed with no bands, while longer ones fail in a bar;
  // either way the single band must not appear.
  test::for_each_prefix(kBands, [&](core::Bytes prefix) {
    auto cut = decode_bands_layer(prefix);
    if (cut) {
      EXPECT_LT(cut->size(), bands) << prefix.size();
    }
  });
  const std::size_t segments = decode_rlex(kRlex).value().segments.size();
  // The first seven bytes are a whole palette with no segments, which is valid. One byte more is
  // an index without its run, which fails.
  test::for_each_prefix(kRlex, [&](core::Bytes prefix) {
    auto cut = decode_rlex(prefix);
    if (cut) {
      EXPECT_LT(cut->segments.size(), segments) << prefix.size();
    }
  });
  // A mutated stream may still be valid, so the verdict is dropped; the decoders only have to
  // return without reading outside the input.
  test::for_each_mutation(kStream, 3000, [](core::Bytes input) { (void)decode_all(input); });
}

}  // namespace
}  // namespace tessel::pdu::clearcodec
