#include "tessel/bulk/mppc.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tessel/bulk/test_mppc.hpp"

namespace tessel::bulk {
namespace {

using bulk::testing::MppcWriter;

std::vector<std::uint8_t> to_vec(std::span<const std::uint8_t> s) { return {s.begin(), s.end()}; }

TEST(Mppc, LiteralsAndOverlappingMatchRepeatTheLastByte) {
  MppcContext mppc(1);
  MppcWriter w;
  w.literal('a');
  w.literal(0xC3);
  w.offset64k(1);
  w.length(5);
  const auto input = w.finish();
  auto out = mppc.decompress(input, 0x21);
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(to_vec(*out), (std::vector<std::uint8_t>{'a', 0xC3, 0xC3, 0xC3, 0xC3, 0xC3, 0xC3}));
  EXPECT_EQ(mppc.history_offset(), 7u);

  // The next PDU continues in the same history: a block copy of the first two bytes.
  MppcWriter w2;
  w2.offset64k(7);
  w2.length(3);
  auto next = mppc.decompress(w2.finish(), 0x21);
  ASSERT_TRUE(next);
  EXPECT_EQ(to_vec(*next), (std::vector<std::uint8_t>{'a', 0xC3, 0xC3}));
  EXPECT_EQ(mppc.history_offset(), 10u);
}

TEST(Mppc, OffsetReachesBackAcrossTheStartIntoTheEndOfTheHistory) {
  MppcContext mppc(1);
  // Fill the end of the history, then restart at the front with ten literals.
  MppcWriter fill;
  for (int i = 0; i < 40; ++i) fill.literal(static_cast<std::uint8_t>(i));
  ASSERT_TRUE(mppc.decompress(fill.finish(), 0x21));
  // A long copy that ends exactly at the history's end: 65,536 - 40 bytes of the first byte.
  MppcWriter run;
  run.offset64k(40);
  run.length(40);
  ASSERT_TRUE(mppc.decompress(run.finish(), 0x21));

  MppcWriter tail;
  for (int i = 0; i < 10; ++i) tail.literal(0x55);
  ASSERT_TRUE(mppc.decompress(tail.finish(), 0x61));  // at front
  ASSERT_EQ(mppc.history_offset(), 10u);

  std::vector<std::uint8_t> expected(mppc.history().begin() + 65526, mppc.history().begin() + 65536);
  MppcWriter wrap;
  wrap.offset64k(20);
  wrap.length(10);
  auto out = mppc.decompress(wrap.finish(), 0x21);
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(to_vec(*out), expected);
}

TEST(Mppc, CopyRunningPastTheEndWrapsToTheStart) {
  MppcContext mppc(1);
  MppcWriter w;
  for (int i = 0; i < 8; ++i) w.literal(static_cast<std::uint8_t>(0x10 + i));
  ASSERT_TRUE(mppc.decompress(w.finish(), 0x21));
  MppcWriter tail;
  tail.literal(0x77);
  ASSERT_TRUE(mppc.decompress(tail.finish(), 0x61));  // at front: offset 1 after this

  // Offset 3 from position 1 starts at 65,534: two bytes from the end, then the start again, where
  // the last byte read is the one this copy has just written.
  MppcWriter wrap;
  wrap.offset64k(3);
  wrap.length(4);
  auto out = mppc.decompress(wrap.finish(), 0x21);
  ASSERT_TRUE(out);
  EXPECT_EQ(to_vec(*out), (std::vector<std::uint8_t>{0, 0, 0x77, 0}));
}

TEST(Mppc, Rdp4EncodingsAndHistorySize) {
  MppcContext mppc(0);
  EXPECT_EQ(mppc.history_size(), 8192u);
  MppcWriter w;
  w.literal('x');
  w.literal('y');
  w.offset8k(2);
  w.length(6);
  auto out = mppc.decompress(w.finish(), 0x20);
  ASSERT_TRUE(out);
  EXPECT_EQ(to_vec(*out), (std::vector<std::uint8_t>{'x', 'y', 'x', 'y', 'x', 'y', 'x', 'y'}));

  // A match ending past the 8 KB history overflows.
  MppcWriter big;
  big.offset8k(400);
  big.length(8190);
  auto overflow = mppc.decompress(big.finish(), 0x20);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error(), BulkError::history_buffer_overflow());
}

TEST(Mppc, SwitchingTo8KKeepsTheOffsetAndOverflowsPastIt) {
  MppcContext mppc(1);
  MppcWriter w;
  w.literal('z');
  w.offset64k(1);
  w.length(8191);
  ASSERT_TRUE(mppc.decompress(w.finish(), 0x21));
  ASSERT_EQ(mppc.history_offset(), 8192u);

  mppc.set_compression_level(0);
  EXPECT_TRUE(mppc.decompress(std::vector<std::uint8_t>{}, 0x20));  // no token: fine
  MppcWriter literal;
  literal.literal('z');
  auto out = mppc.decompress(literal.finish(), 0x20);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), BulkError::history_buffer_overflow());
  EXPECT_EQ(mppc.history_offset(), 8192u);
}

TEST(Mppc, LengthPrefixLimits) {
  struct Case {
    std::uint32_t level;
    int ones;
    bool ok;
  };
  for (const Case c : {Case{1, 14, true}, Case{1, 15, false}, Case{0, 11, true}, Case{0, 12, false}}) {
    SCOPED_TRACE(::testing::Message() << "level " << c.level << ", " << c.ones << " ones");
    MppcContext mppc(c.level);
    MppcWriter w;
    w.literal(0x42);
    if (c.level == 1)
      w.offset64k(1);
    else
      w.offset8k(1);
    w.ones(c.ones);
    w.bits(0, 1);
    w.bits(0, c.ones + 1);  // the shortest length of that prefix: 2^(ones + 1)
    auto out = mppc.decompress(w.finish(), c.level == 1 ? 0x21 : 0x20);
    if (c.ok) {
      ASSERT_TRUE(out) << out.error().to_string();
      EXPECT_EQ(out->size(), 1 + (std::size_t{1} << (c.ones + 1)));
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().to_string(), "invalid compressed data: invalid LengthOfMatch encoding");
    }
  }
}

TEST(Mppc, FlagsResetWithoutCompressedData) {
  MppcContext mppc(1);
  MppcWriter w;
  for (int i = 0; i < 5; ++i) w.literal(0xAA);
  const auto input = w.finish();
  ASSERT_TRUE(mppc.decompress(input, 0x21));

  // Fewer than 8 bits: nothing decoded, the offset stays.
  auto tiny = mppc.decompress(std::vector<std::uint8_t>{}, 0x21);
  ASSERT_TRUE(tiny);
  EXPECT_TRUE(tiny->empty());
  EXPECT_EQ(mppc.history_offset(), 5u);

  const std::vector<std::uint8_t> raw = {1, 2, 3};
  auto at_front = mppc.decompress(raw, 0x41);
  ASSERT_TRUE(at_front);
  EXPECT_EQ(at_front->data(), raw.data());  // the input itself, not copied
  EXPECT_EQ(mppc.history_offset(), 0u);
  EXPECT_EQ(mppc.history()[0], 0xAA);  // at front keeps the bytes

  ASSERT_TRUE(mppc.decompress(input, 0x21));
  auto flushed = mppc.decompress(raw, 0x81);
  ASSERT_TRUE(flushed);
  EXPECT_EQ(flushed->data(), raw.data());
  EXPECT_EQ(mppc.history_offset(), 0u);
  EXPECT_EQ(mppc.history()[0], 0);
}

}  // namespace
}  // namespace tessel::bulk
