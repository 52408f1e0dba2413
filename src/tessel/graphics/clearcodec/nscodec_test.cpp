// NSCodec streams: header checks, plane run-length decoding, plane geometry and the YCoCg
// conversion, on hand-built streams and on streams of FreeRDP's encoder.
#include "tessel/graphics/clearcodec/nscodec.hpp"

#include <gtest/gtest.h>

#include "tessel/graphics/test_files.hpp"
#include "tessel/pdu/codecs/test_support.hpp"

namespace tessel::graphics::clearcodec::nscodec {
namespace {

using pdu::test::ByteVec;
using pdu::test::concat;
using pdu::test::expect_error;
using pdu::test::from_hex;
using pdu::test::invalid;

constexpr const char* kDecodeCtx = "tessel_graphics::clearcodec::nscodec::decode";
constexpr const char* kPlaneCtx = "tessel_graphics::clearcodec::nscodec::decode_plane";

ByteVec u32le(std::size_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}

// A stream of the given planes (alpha may be empty) and levels.
ByteVec stream(const ByteVec& luma, const ByteVec& co, const ByteVec& cg, const ByteVec& alpha, std::uint8_t level,
               std::uint8_t subsampling) {
  return concat({u32le(luma.size()),
                 u32le(co.size()),
                 u32le(cg.size()),
                 u32le(alpha.size()),
                 {level, subsampling, 0, 0},
                 luma,
                 co,
                 cg,
                 alpha});
}

ByteVec header(std::uint32_t luma, std::uint32_t co, std::uint32_t cg, std::uint32_t alpha, std::uint8_t level,
               std::uint8_t subsampling) {
  return concat({u32le(luma), u32le(co), u32le(cg), u32le(alpha), {level, subsampling, 0xAA, 0xBB}});
}

TEST(NsCodec, HeaderChecksInOrder) {
  struct Case {
    const char* name;
    ByteVec data;
    const char* field;
    const char* reason;
  };
  const Case cases[] = {
      {"19 bytes", ByteVec(19, 1), "bitmapData", "NSCodec stream is shorter than its header"},
      // The level is checked before the counts.
      {"level 0, zero counts", header(0, 0, 0, 0, 0, 0), "colorLossLevel", "must be in the range 1-7"},
      {"level 8", header(1, 1, 1, 0, 8, 0), "colorLossLevel", "must be in the range 1-7"},
      {"subsampling 2, zero counts", header(0, 0, 0, 0, 7, 2), "chromaSubsamplingLevel", "must be 0 or 1"},
      {"zero counts", header(0, 0, 0, 0, 1, 0), "planeByteCount", "luma and chroma planes must be present"},
      {"zero green chroma", concat({header(1, 1, 0, 0, 1, 0), {1, 2}}), "planeByteCount",
       "luma and chroma planes must be present"},
      {"one byte short", concat({header(1, 1, 1, 1, 1, 0), {1, 2, 3}}), "bitmapData",
       "plane lengths do not match stream length"},
      {"one byte over", concat({header(1, 1, 1, 0, 1, 0), {1, 2, 3, 4}}), "bitmapData",
       "plane lengths do not match stream length"},
      // Four maximal counts do not wrap into a match.
      {"maximal counts", header(0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 1, 0), "bitmapData",
       "plane lengths do not match stream length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_error(decode(c.data, 1, 1), invalid(kDecodeCtx, c.field, c.reason, std::nullopt));
  }
}

TEST(NsCodec, PlaneRunLengths) {
  struct Case {
    const char* name;
    ByteVec plane;
    std::size_t size;
    ByteVec expected;    // on success
    const char* reason;  // on failure
  };
  const Case cases[] = {
      {"run of factor + 2, then EndData", from_hex("05 05 03 | 01 02 03 04"), 9, from_hex("0505050505 01020304"),
       nullptr},
      {"lone values", from_hex("01 02 03 | 0A 0B 0C 0D"), 7, from_hex("010203 0A0B0C0D"), nullptr},
      {"long run", from_hex("07 07 FF 0C000000 | 01 02 03 04"), 16, concat({ByteVec(12, 7), from_hex("01020304")}),
       nullptr},
      {"long run of 0 appends nothing", from_hex("07 07 FF 00000000 08 08 0A | 01 02 03 04"), 16,
       concat({ByteVec(12, 8), from_hex("01020304")}), nullptr},
      {"EndData alone", from_hex("01 02 03 04"), 4, {}, nullptr},  // equal sizes: raw
      {"raw even when it reads as RLE", from_hex("05 05 03 01 02 03 04"), 7, from_hex("05 05 03 01 02 03 04"), nullptr},
      {"larger than raw", from_hex("01 02 03 04 05"), 4, {}, "compressed plane is larger than its raw size"},
      {"no room for EndData", from_hex("01 02 03"), 10, {}, "RLE plane is missing its four-byte EndData"},
      {"run without factor", from_hex("05 05 | 01 02 03 04"), 10, {}, "RLE run is missing its length factor"},
      {"long run without its u32",
       from_hex("05 05 FF 01 00 00 | 01 02 03 04"),
       20,
       {},
       "long RLE run is missing its length factor"},
      {"run past the plane", from_hex("05 05 0B | 01 02 03 04"), 12, {}, "RLE output exceeds plane size"},
      {"4 G run past the plane", from_hex("05 05 FF FFFFFFFF | 01 02 03 04"), 12, {}, "RLE output exceeds plane size"},
      {"short of the plane", from_hex("05 05 01 | 01 02 03 04"), 9, {}, "RLE output does not fill plane size"},
      // The runs end 2 bytes before the plane's end, so EndData would overflow it.
      {"EndData past the plane", from_hex("05 05 04 | 01 02 03 04"), 8, {}, "RLE output does not fill plane size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = decode_plane(c.plane, c.size, "lumaPlaneByteCount");
    if (c.reason == nullptr) {
      ASSERT_TRUE(result) << result.error().debug();
      EXPECT_EQ(*result, c.size == 4 ? c.plane : c.expected);
    } else {
      expect_error(result, invalid(kPlaneCtx, "lumaPlaneByteCount", c.reason, std::nullopt));
    }
  }
}

// The failing plane names its own byte-count field, and an alpha plane is decoded too.
TEST(NsCodec, PlaneErrorsNameTheirPlane) {
  const ByteVec ok(4, 0x80);
  const ByteVec too_long(5, 0x80);
  expect_error(
      decode(stream(ok, too_long, ok, {}, 1, 0), 2, 2),
      invalid(kPlaneCtx, "orangeChromaPlaneByteCount", "compressed plane is larger than its raw size", std::nullopt));
  expect_error(
      decode(stream(ok, ok, too_long, {}, 1, 0), 2, 2),
      invalid(kPlaneCtx, "greenChromaPlaneByteCount", "compressed plane is larger than its raw size", std::nullopt));
  expect_error(decode(stream(ok, ok, ok, from_hex("05 05"), 1, 0), 2, 2),
               invalid(kPlaneCtx, "alphaPlaneByteCount", "RLE plane is missing its four-byte EndData", std::nullopt));
}

TEST(NsCodec, ColourConversion) {
  // One pixel each. Level 1 uses chroma unshifted; level 3 shifts it left by 2 inside 8 bits
  // (0x30 → 0xC0 = -64, 0x08 → 0x20 = 32), level 7 by 6 (0x06 → 0x80 = -128); sums clamp
  // to 0..255.
  struct Case {
    const char* name;
    std::uint8_t y, co, cg, level;
    std::array<std::uint8_t, 4> bgra;
  };
  const Case cases[] = {
      {"level 1", 100, 0x10, 0xF0, 1, {100, 84, 132, 0xFF}},
      {"level 3", 200, 0x30, 0x08, 3, {232, 232, 104, 0xFF}},
      {"level 7 loses the high bits", 100, 0x06, 0x00, 7, {228, 100, 0, 0xFF}},
      {"clamped", 250, 0x00, 0x7F, 1, {123, 255, 123, 0xFF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = decode(stream({c.y}, {c.co}, {c.cg}, {}, c.level, 0), 1, 1);
    ASSERT_TRUE(out) << out.error().debug();
    EXPECT_EQ(*out, ByteVec(c.bgra.begin(), c.bgra.end()));
  }
  // An alpha plane gives each pixel its own alpha.
  auto with_alpha = decode(stream({10, 20}, {0, 0}, {0, 0}, {0x40, 0x80}, 1, 0), 2, 1);
  ASSERT_TRUE(with_alpha);
  EXPECT_EQ(*with_alpha, (ByteVec{10, 10, 10, 0x40, 20, 20, 20, 0x80}));
}

// 10 × 3 with subsampling: luma rows 16 bytes apart (48 bytes), chroma 8 × 2 (16 bytes each).
// Pixel (x, y) reads luma[16y + x] and chroma[8(y / 2) + x / 2].
TEST(NsCodec, SubsampledGeometry) {
  ByteVec luma(48);
  for (std::size_t i = 0; i < luma.size(); ++i) luma[i] = static_cast<std::uint8_t>(i);
  ByteVec co(16, 0);
  ByteVec cg(16, 0);
  for (std::size_t i = 0; i < 16; ++i) cg[i] = static_cast<std::uint8_t>(100 + i);  // green = luma + cg
  auto out = decode(stream(luma, co, cg, {}, 1, 1), 10, 3);
  ASSERT_TRUE(out) << out.error().debug();
  ASSERT_EQ(out->size(), 10u * 3 * 4);
  for (std::size_t y = 0; y < 3; ++y) {
    for (std::size_t x = 0; x < 10; ++x) {
      const std::size_t luma_value = 16 * y + x;
      const std::size_t cg_value = 100 + 8 * (y / 2) + x / 2;
      EXPECT_EQ((*out)[(y * 10 + x) * 4 + 1], luma_value + cg_value) << x << "," << y;
    }
  }
  // One byte fewer in the luma plane is a run-length plane that does not decode.
  luma.pop_back();
  EXPECT_FALSE(decode(stream(luma, co, cg, {}, 1, 1), 10, 3));
  // Without subsampling the same region needs 30-byte planes.
  EXPECT_TRUE(decode(stream(ByteVec(30, 1), ByteVec(30, 2), ByteVec(30, 3), {}, 1, 0), 10, 3));
}

// FreeRDP's encoder stores rows bottom-up relative to its input. Our output of each stream must
// equal FreeRDP's own decoding of it exactly, and the source (flipped) within what colour loss
// and subsampling cost: 8 per channel without subsampling, 40 with it (sharp edges).
TEST(NsCodec, FreeRdpStreams) {
  struct Picture {
    const char* name;
    std::uint16_t width;
    std::uint16_t height;
  };
  for (const Picture& picture : {Picture{"photo", 64, 64}, Picture{"text", 37, 21}}) {
    const ByteVec source = testing::read_testdata(std::string("nscodec_") + picture.name + ".src");
    ASSERT_EQ(source.size(), std::size_t{picture.width} * picture.height * 4);
    const ByteVec flipped = testing::flip_rows(source, std::size_t{picture.width} * 4);
    for (const char* variant : {"cll1_full", "cll1_sub", "cll3_full", "cll3_sub"}) {
      const std::string base = std::string("nscodec_") + picture.name + "_" + variant;
      SCOPED_TRACE(base);
      const ByteVec data = testing::read_testdata(base + ".bin");
      const ByteVec reference = testing::read_testdata(base + ".ref");
      auto out = decode(data, picture.width, picture.height);
      ASSERT_TRUE(out) << out.error().debug();
      EXPECT_EQ(*out, reference);
      int worst = 0;
      for (std::size_t i = 0; i < out->size(); ++i) worst = std::max(worst, std::abs(int((*out)[i]) - int(flipped[i])));
      // Level 1 with subsampling leaves FreeRDP's encoder no headroom for averaged chroma, so its
      // pixels stray far from the source, in its own decoder as in ours: only the reference holds.
      if (std::string_view(variant) != "cll1_sub") {
        EXPECT_LE(worst, variant[5] == 's' ? 40 : 8);
      }
    }
  }
}

}  // namespace
}  // namespace tessel::graphics::clearcodec::nscodec
