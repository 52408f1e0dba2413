// Bitmap update rectangles and the planar stream header.
#include "tessel/pdu/basic_output/bitmap.hpp"

#include <gtest/gtest.h>

#include "tessel/core/decode.hpp"
#include "tessel/pdu/basic_output/bitmap/rdp6.hpp"
#include "tessel/pdu/basic_output/test_helpers.hpp"

namespace tessel::pdu {
namespace {

using namespace tessel::pdu::testing;

// A TS_BITMAP_DATA fixed part: rectangle (1,2)-(3,4), 3x3 pixels at 16 bpp.
Bytes rect_header(std::uint16_t flags, std::uint16_t length) {
  // All fields are little-endian, so each value is written low byte first. The caller appends the
  // pixel bytes itself, which lets a test declare a `length` that differs from what is really
  // present.
  return {1,
          0,
          2,
          0,
          3,
          0,
          4,
          0,
          3,
          0,
          3,
          0,
          16,
          0,
          static_cast<std::uint8_t>(flags),
          static_cast<std::uint8_t>(flags >> 8),
          static_cast<std::uint8_t>(length),
          static_cast<std::uint8_t>(length >> 8)};
}

TEST(BitmapUpdate, TwoRectanglesWithAndWithoutHeader) {
  // The first rectangle's length of 10 covers the 8-byte compressed-data header plus two pixel
  // bytes. The second has no compression flag, so its three bytes are all pixels. The final 0xEE
  // belongs to no rectangle.
  const Bytes in = cat({{0x01, 0x00, 0x02, 0x00},
                        rect_header(0x0001, 10),
                        {0, 0, 2, 0, 8, 0, 18, 0, 0xAA, 0xBB},
                        rect_header(0x0000, 3),
                        {7, 8, 9},
                        {0xEE}});
  core::ReadCursor c(in);
  auto u = BitmapUpdateData::decode(c);
  ASSERT_TRUE(u) << u.error().debug();
  ASSERT_EQ(u->rectangles.size(), 2u);
  const BitmapData& a = u->rectangles[0];
  EXPECT_EQ(a.rectangle, (InclusiveRectangle{{1, 2, 3, 4}}));
  EXPECT_EQ(a.width, 3);
  EXPECT_EQ(a.bits_per_pixel, 16);
  // The header's first word, 0 here, is the first-row size; it is checked during decoding but has
  // no field in the record.
  EXPECT_EQ(a.compressed_data_header, (CompressedDataHeader{2, 8, 18}));
  EXPECT_EQ(to_vec(a.bitmap_data), (Bytes{0xAA, 0xBB}));
  const BitmapData& b = u->rectangles[1];
  EXPECT_FALSE(b.compressed_data_header);
  EXPECT_EQ(to_vec(b.bitmap_data), (Bytes{7, 8, 9}));
  EXPECT_EQ(c.remaining(), 1u);  // bytes after the last rectangle stay in the cursor
}

TEST(BitmapUpdate, UpdateTypeBitZeroAndRectangleCount) {
  // Only bit 0 of the type decides: 0x0003 and 0x0101 have it set and pass, while 0x0000 and
  // 0x0002 below lack it and fail.
  for (std::uint16_t t : {0x0001, 0x0003, 0x0101}) {
    const Bytes in{static_cast<std::uint8_t>(t), static_cast<std::uint8_t>(t >> 8), 0, 0};
    auto u = core::decode<BitmapUpdateData>(in);
    ASSERT_TRUE(u) << t;
    EXPECT_TRUE(u->rectangles.empty());
  }
  for (std::uint16_t t : {0x0000, 0x0002})
    EXPECT_TRUE(fails_invalid(core::decode<BitmapUpdateData>(Bytes{static_cast<std::uint8_t>(t), 0, 0, 0}),
                              "updateType", "invalid update type"));
  // Type and count take four bytes together, so three bytes fail as a shortage before either is
  // judged.
  EXPECT_TRUE(fails_short(core::decode<BitmapUpdateData>(Bytes{1, 0, 0}), 3, 4));
  // A count far beyond the input fails on the first missing rectangle.
  EXPECT_TRUE(fails_short(core::decode<BitmapUpdateData>(Bytes{1, 0, 0xFF, 0xFF}), 0, 18));
}

TEST(BitmapData, HeaderPresenceAndLengthChecks) {
  struct Case {
    std::uint16_t flags;
    std::uint16_t length;
    std::size_t data_bytes;  // bytes present after the fixed part
    bool header;
    std::size_t data_len;
  };
  // The header is read only when the compression bit is set and the no-header bit is clear. With
  // 0x0001 the header uses up all 8 declared bytes and leaves no pixels; with 0x0401 the same 8
  // bytes are all pixels.
  for (const Case& k : {Case{0x0001, 8, 8, true, 0}, Case{0x0401, 8, 8, false, 8}, Case{0x0000, 5, 5, false, 5},
                        Case{0x0400, 0, 0, false, 0}}) {
    Bytes in = rect_header(k.flags, k.length);
    in.resize(in.size() + k.data_bytes, 0);
    auto d = core::decode<BitmapData>(in);
    ASSERT_TRUE(d) << k.flags << " " << d.error().debug();
    EXPECT_EQ(d->compressed_data_header.has_value(), k.header);
    EXPECT_EQ(d->bitmap_data.size(), k.data_len);
    EXPECT_EQ(d->compression_flags.bits, k.flags);
  }

  // All seven declared bytes are present, so this is an invalid length, not a shortage: a header
  // alone needs eight.
  Bytes seven = rect_header(0x0001, 7);
  seven.resize(seven.size() + 7, 0);
  EXPECT_TRUE(fails_invalid(core::decode<BitmapData>(seven), "cbCompEncodedBitmapDataLength",
                            "length is less than CompressedDataHeader::ENCODED_SIZE"));
  // The data length is checked before the header length.
  Bytes short_data = rect_header(0x0001, 7);
  // Seven is also too small for a header, but with only three bytes present the shortage is what
  // gets reported.
  short_data.resize(short_data.size() + 3, 0);
  EXPECT_TRUE(fails_short(core::decode<BitmapData>(short_data), 3, 7));
  // One byte less than the fixed part.
  EXPECT_TRUE(fails_short(core::decode<BitmapData>(Bytes(17, 0)), 17, 18));
}

TEST(BitmapData, CompressedDataHeaderChecks) {
  // A scan width of 8 is a multiple of 4 and passes; the next input differs only in having 6
  // there.
  EXPECT_TRUE(core::decode<CompressedDataHeader>(Bytes{0, 0, 1, 0, 8, 0, 2, 0}));
  EXPECT_TRUE(fails_invalid(core::decode<CompressedDataHeader>(Bytes{0, 0, 1, 0, 6, 0, 2, 0}), "cbScanWidth",
                            "The width of the bitmap must be divisible by 4"));
  // The first-row size is judged before the scan width.
  EXPECT_TRUE(fails_invalid(core::decode<CompressedDataHeader>(Bytes{1, 0, 1, 0, 6, 0, 2, 0}), "cbCompFirstRowSize",
                            "invalid first row size"));
  EXPECT_TRUE(fails_short(core::decode<CompressedDataHeader>(Bytes(7, 0)), 7, 8));
}

TEST(BitmapStream, FormatHeader) {
  struct Case {
    Bytes in;
    bool argb;
    std::uint8_t loss;
    bool chroma;
    bool rle;
    bool alpha;
    std::size_t planes;
  };
  // Without RLE one pad byte is taken off, so five bytes after the format byte give four plane
  // bytes; with RLE (0x10) all five count. 0x0B is loss level 3 plus the subsampling bit, and 0x20
  // clears alpha.
  const Case cases[] = {
      {{0x00, 1, 2, 3, 4, 5}, true, 0, false, false, true, 4},
      {{0x10, 1, 2, 3, 4, 5}, true, 0, false, true, true, 5},
      {{0x0B, 9}, false, 3, true, false, true, 0},
      {{0x08, 9}, true, 0, false, false, true, 0},  // subsampling bit ignored without colour loss
      {{0x20, 1, 2}, true, 0, false, false, false, 1},
      {{0xC1, 9}, false, 1, false, false, true, 0},  // bits 6-7 ignored
  };
  for (const Case& k : cases) {
    core::ReadCursor c(k.in);
    auto s = BitmapStream::decode(c);
    ASSERT_TRUE(s) << int(k.in[0]);
    EXPECT_EQ(s->plane_format.is_argb(), k.argb) << int(k.in[0]);
    if (!k.argb) {
      EXPECT_EQ(*s->plane_format.ycocg(), (ColorPlaneFormat::YCoCg{k.loss, k.chroma}));
    }
    EXPECT_EQ(s->rle_compressed, k.rle);
    EXPECT_EQ(s->has_alpha, k.alpha);
    EXPECT_EQ(s->planes.size(), k.planes);
    // Equal addresses show that the planes are a view into the input, starting right after the
    // format byte, and not a copy. This holds for empty planes too.
    EXPECT_EQ(s->planes.data(), k.in.data() + 1);
    EXPECT_EQ(c.remaining(), k.rle ? 0u : 1u);  // the pad byte is left unread
  }
  // A raw stream needs at least its pad byte, so a lone format byte fails.
  EXPECT_TRUE(fails_invalid(core::decode<BitmapStream>(Bytes{0x00}), "padding",
                            "missing padding byte from zero-sized non-RLE bitmap data"));
  // An RLE stream has no pad byte, so the same length is accepted with empty planes.
  EXPECT_TRUE(core::decode<BitmapStream>(Bytes{0x10}));
  EXPECT_TRUE(fails_short(core::decode<BitmapStream>(Bytes{}), 0, 1));
}

}  // namespace
}  // namespace tessel::pdu
