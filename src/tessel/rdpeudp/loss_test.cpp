#include "tessel/rdpeudp/loss.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "tessel/rdpeudp/reliability.hpp"
#include "tessel/rdpeudp/seq.hpp"

namespace tessel::rdpeudp {
namespace {

using std::chrono::milliseconds;
using Seqs = std::vector<std::uint64_t>;

TEST(LossDetector, ByPacketCountThenByAge) {
  // Entries 1..10 sent at 0 ms, 9 and 10 at 100 ms; only 10 acknowledged.
  SendWindow w(1, 1, 6);
  for (std::uint64_t n = 1; n <= 10; ++n) w.push(Chunk(10), n <= 8 ? 0 : 100);
  w.mark_received(10);
  LossDetector loss;
  const auto rto = milliseconds(300);
  // Three or more behind 10: 1..7; 8 and 9 are too close.
  EXPECT_EQ(loss.detect(w, 10, rto, 100), (Seqs{1, 2, 3, 4, 5, 6, 7}));
  // 8 is older than 375 ms at 376 (strictly), and pulls nothing more; at 476 so is 9.
  EXPECT_EQ(loss.detect(w, 10, rto, 375), (Seqs{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(loss.detect(w, 10, rto, 376), (Seqs{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(loss.detect(w, 10, rto, 476), (Seqs{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  // Nothing acknowledged: only age counts, and one old entry takes the younger ones below it.
  EXPECT_EQ(loss.detect(w, std::nullopt, rto, 370), Seqs{});
}

TEST(LossDetector, EverythingBelowTheLargestLostIsLost) {
  // 1 is young (sent late by a retransmission), 2 is old: 1 goes with it.
  SendWindow w(1, 1, 6);
  w.push(Chunk(1), 500);
  w.push(Chunk(1), 0);
  w.push(Chunk(1), 500);
  EXPECT_EQ(LossDetector{}.detect(w, std::nullopt, milliseconds(300), 600), (Seqs{1, 2}));
}

TEST(ReliabilityController, QueuesAChannelNumberOnce) {
  ReliabilityController queue(8);
  queue.enqueue(5, Chunk{1});
  queue.enqueue(5, Chunk{2});
  queue.enqueue(3, Chunk{3});
  ASSERT_EQ(queue.size(), 2u);
  auto first = queue.pop();
  EXPECT_EQ(first->channel_seq, 5u);
  EXPECT_EQ(first->payload, Chunk{1});
  EXPECT_EQ(queue.pop()->channel_seq, 3u);
  EXPECT_FALSE(queue.pop());
}

TEST(SequenceWidening, NearestToTheReference) {
  constexpr std::uint64_t k32 = std::uint64_t{1} << 32;
  struct Case {
    std::uint32_t value;
    std::uint64_t reference;
    std::uint64_t expected;
  };
  for (Case c : {Case{5, k32 - 3, k32 + 5}, Case{0xFFFFFFFE, k32 + 1, 0xFFFFFFFE}, Case{7, 0, 7},
                 Case{0, ~std::uint64_t{0}, 0xFFFFFFFF00000000}, Case{0x80000000, 0, 0x80000000}}) {
    EXPECT_EQ(reconstruct_seq32(c.value, c.reference), c.expected) << c.value << " against " << c.reference;
  }
  // 16 bits, each against the previous result.
  std::uint64_t highest = widen_seq16(0xFFFF, 0xFFF0);
  EXPECT_EQ(highest, 65535u);
  EXPECT_EQ(widen_seq16(0x0000, highest), 65536u);
  EXPECT_EQ(widen_seq16(0xFFFE, 65536), 65534u);
  EXPECT_EQ(widen_seq16(0x0010, 5), 0x10u);
}

}  // namespace
}  // namespace tessel::rdpeudp
