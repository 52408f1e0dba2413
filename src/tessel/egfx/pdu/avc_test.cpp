/*
 * Checks the AVC420 stream decoder and the start-code conversion on small hand-written byte
 * strings. The decoder tests go through a local helper and look at the fields or at the size named
 * in the error. The conversion test also captures the module's log output, because a truncated
 * unit shows up only as a warning and a shorter result.
 */
#include "tessel/egfx/pdu/avc.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "tessel/egfx/test_support.hpp"
#include "tessel/session/log.hpp"

namespace tessel::egfx {
namespace {

using testing::Bytes;
using testing::hex;

// The cursor ends with this call, but the returned data still points into bytes, so callers pass a
// named buffer and not a temporary.
core::DecodeResult<Avc420BitmapStream> decode(const Bytes& bytes) {
  core::ReadCursor c(bytes);
  return Avc420BitmapStream::decode(c);
}

TEST(Avc420BitmapStream, Decodes) {
  // The stream borrows its input: keep the bytes alive while it is used.
  const Bytes no_regions = hex("0000 0000  0001 0203 0405 0607 0809");
  auto none = decode(no_regions);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->rectangles.empty());
  EXPECT_EQ(Bytes(none->data.begin(), none->data.end()), hex("0001 0203 0405 0607 0809"));

  // Count 1, then the rectangle 10, 20, 64, 80 as little-endian 16-bit values. 0xE5 is 37 plus the
  // progressive bit, 0x64 is 100, and the last five bytes are the bitstream.
  const Bytes one_region = hex("0100 0000  0a00 1400 4000 5000  e5 64  00 00 00 01 67");
  auto one = decode(one_region);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->rectangles.size(), 1u);
  EXPECT_EQ(one->rectangles[0], (pdu::ExclusiveRectangle{{10, 20, 64, 80}}));
  EXPECT_EQ(one->quant_qual_vals[0], (QuantQuality{37, true, 100}));
  EXPECT_EQ(one->data.size(), 5u);
}

TEST(Avc420BitmapStream, CountsBeyondTheInputFail) {
  struct Case {
    const char* label;
    Bytes input;
    std::size_t expected;
  };
  // The 16 bytes hold two rectangles, so the third one fails asking for 8.
  Bytes huge = hex("ffff ffff");
  huge.resize(4 + 16, 0x11);
  for (const Case& k : {Case{"empty", {}, 4}, Case{"two regions, one present", hex("0200 0000 0000 0000 1000 1000"), 8},
                        Case{"quantisation cut short", hex("0100 0000 0000 0000 1000 1000 25"), 2},
                        Case{"count 0xFFFFFFFF", huge, 8}}) {
    SCOPED_TRACE(k.label);
    auto result = decode(k.input);
    ASSERT_FALSE(result);
    ASSERT_TRUE(result.error().kind().is<core::NotEnoughBytes>());
    EXPECT_EQ(result.error().kind().get<core::NotEnoughBytes>()->expected, k.expected);
  }
}

TEST(AvcToAnnexB, ConvertsLengthPrefixedUnits) {
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
  auto logger = session::module_logger("tessel_egfx::avc");
  logger->sinks().push_back(sink);

  struct Case {
    Bytes input, output;
  };
  // The vector is shared by all cases, so each one also shows that the previous result is gone.
  std::vector<std::uint8_t> out = {0xEE};  // replaced, not appended to
  for (const Case& k :
       {Case{hex("0000 0002 aabb 0000 0001 cc"), hex("0000 0001 aabb 0000 0001 cc")}, Case{hex("0000 0005 aabb"), {}},
        Case{hex("0000 0001 aa 0000"), hex("0000 0001 aa")}, Case{hex("0000 00"), {}},
        Case{hex("0000 0000"), hex("0000 0001")}, Case{hex("0000 0001 aa 0000 0009 bb"), hex("0000 0001 aa")}}) {
    avc_to_annex_b_into(k.input, out);
    EXPECT_EQ(out, k.output);
  }
  // Removed before the first ASSERT, which could return early and leave the sink on the shared
  // logger.
  logger->sinks().pop_back();
  const auto lines = sink->last_formatted();
  // Only the two units that overrun their input warn; the cases with 2 or 3 stray bytes stay
  // silent.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("AVC NAL extends beyond buffer, discarding remaining data nal_len=5 offset=4 data_len=6"),
            std::string::npos);
  EXPECT_NE(lines[1].find("nal_len=9 offset=9 data_len=10"), std::string::npos);
}

}  // namespace
}  // namespace tessel::egfx
