#include "tessel/bulk/mppc.hpp"

#include <gtest/gtest.h>

#include <algorithm>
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

// Writes tokens and, beside them, what they decode to: the whole history, front to back and byte by
// byte, the source of a match wrapping round the end of the history.
struct MppcModel {
  explicit MppcModel(std::uint32_t level) : level(level), history(level == 1 ? 65536 : 8192) {}

  void literal(std::uint8_t byte) {
    writer.literal(byte);
    history[position++] = byte;
  }
  void copy(std::uint32_t offset, std::uint32_t length) {
    if (level == 1)
      writer.offset64k(offset);
    else
      writer.offset8k(offset);
    writer.length(length);
    const std::size_t mask = history.size() - 1;
    for (std::uint32_t i = 0; i < length; ++i) history[position + i] = history[(position + i - offset) & mask];
    position += length;
  }

  std::uint32_t level;
  MppcWriter writer;
  std::vector<std::uint8_t> history;
  std::size_t position = 0;
};

// Long PDUs of every kind of token, mostly far from the ends of input and history: literals of every
// byte and in runs, matches of every short length from every near offset (0 included: it repeats
// the bytes already there), long ones and far ones; then, after a restart at the front, matches
// whose source wraps round the end of the history. The whole history must be the model's after each.
TEST(Mppc, EveryKindOfTokenDecodesLikeAByteCopy) {
  for (const std::uint32_t level : {1u, 0u}) {
    SCOPED_TRACE(::testing::Message() << "level " << level);
    const std::size_t size = level == 1 ? 65536 : 8192;
    std::uint32_t seed = 2024;
    const auto next = [&seed](std::uint32_t n) {
      seed = seed * 1103515245u + 12345u;
      return (seed >> 8) % n;
    };
    MppcContext mppc(level);
    MppcModel m(level);
    const std::uint8_t flags = level == 1 ? 0x21 : 0x20;
    for (int pdu = 0; pdu < 3; ++pdu) {
      // A restart at the front for the last PDU: sources from before the start wrap round, and
      // offset 0 repeats bytes of the earlier PDUs.
      if (pdu == 2) {
        m.position = 0;
        // Each from one byte before the start: the last byte of the history, then the first ones.
        for (const std::uint32_t length : {3u, 5u, 20u, 8u, 40u})
          m.copy(static_cast<std::uint32_t>(m.position) + 1, length);
      }
      if (pdu != 1) {
        for (int byte = 0; byte < 256; byte += pdu + 1) m.literal(static_cast<std::uint8_t>(byte));
        for (std::uint32_t offset = 0; offset <= 20; ++offset) {
          for (std::uint32_t length = 3; length <= 20; ++length) m.copy(offset, length);
        }
      }
      const std::size_t limit = pdu == 2 ? 6000 : (pdu + 1) * size / 2;
      while (m.position < limit) {
        const std::uint32_t kind = next(8);
        if (kind <= 1) {
          for (std::uint32_t run = 1 + next(8); run > 0 && m.position < limit; --run) {
            m.literal(static_cast<std::uint8_t>(next(256)));
          }
        } else {
          const std::uint32_t offset = kind <= 4 ? next(24) : 1 + next(level == 1 ? 67903 : 8511);
          const std::uint32_t length = next(6) == 0 ? 3 + next(300) : 3 + next(24);
          if (m.position + length > limit) break;
          m.copy(offset, length);
        }
      }
      const std::size_t start = pdu == 2 ? 0 : mppc.history_offset();
      auto out = mppc.decompress(m.writer.finish(), pdu == 2 ? flags | 0x40 : flags);
      m.writer = MppcWriter();
      ASSERT_TRUE(out) << "PDU " << pdu << ": " << out.error().to_string();
      EXPECT_EQ(out->size(), m.position - start) << "PDU " << pdu;
      EXPECT_EQ(mppc.history_offset(), m.position);
      ASSERT_TRUE(std::equal(m.history.begin(), m.history.end(), mppc.history().begin())) << "PDU " << pdu;
    }
  }
}

}  // namespace
}  // namespace tessel::bulk
