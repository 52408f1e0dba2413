/*
 * Exercises the window through its public calls: refusal when full, acknowledgement out of order
 * and cumulatively, loss followed by retransmission, and the return of payloads to a pool. Most
 * cases start from the same five entries, so the expected byte counts derive from a total of 150.
 */
#include "tessel/rdpeudp/send_window.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tessel::rdpeudp {
namespace {

Chunk bytes(std::size_t n) { return Chunk(n, 0xAB); }

// Entries 1..5 with sizes 10, 20, 30, 40, 50.
SendWindow five() {
  // A log size of 3 gives room for 8 entries, so the five pushes fit.
  SendWindow w(1, 1, 3);
  for (std::size_t i = 1; i <= 5; ++i) EXPECT_TRUE(w.push(bytes(i * 10), 0));
  return w;
}

std::vector<std::uint64_t> numbers(const SendWindow& w) {
  std::vector<std::uint64_t> out;
  for (std::size_t i = 0; i < w.pending_entries().size(); ++i) out.push_back(w.pending_entries()[i].data_seq);
  return out;
}

TEST(SendWindow, FullWindowRefusesAndKeepsCounters) {
  // A log size of 1 gives a capacity of 2: the third push and the retransmission must both fail
  // without using up a number.
  SendWindow w(100, 7, 1);
  EXPECT_EQ(w.push(bytes(1), 0)->data_seq, 100u);
  auto second = w.push(bytes(1), 0);
  EXPECT_EQ(second->data_seq, 101u);
  EXPECT_EQ(second->channel_seq, 8u);
  EXPECT_FALSE(w.push(bytes(1), 0));
  EXPECT_FALSE(w.push_retransmit(7, bytes(1), 0));
  EXPECT_EQ(w.next_data_seq(), 102u);
  EXPECT_EQ(w.next_channel_seq(), 9u);
  EXPECT_EQ(w.bytes_in_flight(), 2u);
}

TEST(SendWindow, AcknowledgedEntriesLeaveOnlyFromTheFront) {
  SendWindow w = five();
  EXPECT_EQ(w.mark_received(3).size, 30u);
  // 3 is acknowledged but stays, as 1 and 2 ahead of it are still open.
  EXPECT_EQ(numbers(w), (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
  EXPECT_TRUE(w.find(3)->acknowledged);
  EXPECT_FALSE(w.mark_received(3).newly);
  w.mark_received(1);
  EXPECT_EQ(numbers(w), (std::vector<std::uint64_t>{2, 3, 4, 5}));
  // Acknowledging 2 also frees 3, which was waiting behind it.
  w.mark_received(2);
  EXPECT_EQ(numbers(w), (std::vector<std::uint64_t>{4, 5}));
  // 150 - 30 - 10 - 20 = 90: the repeated acknowledgement of 3 took nothing off.
  EXPECT_EQ(w.bytes_in_flight(), 90u);
}

TEST(SendWindow, CumulativeAcknowledgement) {
  SendWindow w = five();
  EXPECT_EQ(w.mark_received_through(4), 100u);
  EXPECT_EQ(numbers(w), (std::vector<std::uint64_t>{5}));
  EXPECT_EQ(w.bytes_in_flight(), 50u);
  SendWindow empty(1, 1, 3);
  EXPECT_EQ(empty.mark_received_through(4), 0u);
}

TEST(SendWindow, LostEntryHandsOutItsPayload) {
  SendWindow w = five();
  w.mark_received(2);
  EXPECT_FALSE(w.mark_lost(2));
  // 150 - 20 = 130; the refused loss of 2 must not subtract its size again.
  EXPECT_EQ(w.bytes_in_flight(), 130u);
  auto lost = w.mark_lost(1);
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->channel_seq, 1u);
  EXPECT_EQ(lost->size, 10u);
  EXPECT_EQ(lost->payload, bytes(10));
  // 2 was acknowledged and is now at the front: it leaves with 1.
  EXPECT_EQ(numbers(w), (std::vector<std::uint64_t>{3, 4, 5}));
  EXPECT_EQ(w.bytes_in_flight(), 120u);

  auto again = w.push_retransmit(lost->channel_seq, std::move(lost->payload), 9);
  // The retransmission takes data number 6 but keeps channel number 1, so the channel counter
  // stays at 6.
  EXPECT_EQ(*again, 6u);
  EXPECT_EQ(w.next_channel_seq(), 6u);
  EXPECT_EQ(w.find(6)->channel_seq, 1u);
  EXPECT_EQ(w.find(6)->kind, TransmissionKind::Retransmission);
}

TEST(SendWindow, AcknowledgedPayloadsReturnToThePool) {
  ChunkPool pool(8);
  SendWindow w(1, 1, 3, &pool);
  w.push(bytes(100), 0);
  w.push(bytes(100), 0);
  w.mark_received_through(2);
  EXPECT_EQ(pool.free_count(), 2u);
  // A capacity of at least 100 for 3 bytes shows that a returned buffer was used again.
  EXPECT_GE(pool.take(bytes(3)).capacity(), 100u);
}

}  // namespace
}  // namespace tessel::rdpeudp
