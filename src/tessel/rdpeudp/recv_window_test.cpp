#include "tessel/rdpeudp/recv_window.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace tessel::rdpeudp {
namespace {

Chunk tag(std::uint8_t v) { return Chunk{v}; }

std::vector<std::uint8_t> drain(RecvWindow& w) {
  std::vector<std::uint8_t> out;
  while (auto c = w.pop_ordered()) out.push_back(c->at(0));
  return out;
}

std::vector<std::pair<bool, std::size_t>> runs(const RecvWindow& w) {
  std::vector<std::pair<bool, std::size_t>> out;
  w.ack_vector([&](bool flag, std::size_t n) { out.emplace_back(flag, n); });
  return out;
}

TEST(RecvWindow, OutOfOrderChunksAreDeliveredInChannelOrder) {
  RecvWindow w(1, 0, 1, 6);
  EXPECT_TRUE(w.receive(3, 3, tag(3)));
  EXPECT_TRUE(w.receive(2, 2, tag(2)));
  EXPECT_TRUE(drain(w).empty());
  EXPECT_EQ(runs(w), (std::vector<std::pair<bool, std::size_t>>{{false, 1}, {true, 2}}));
  EXPECT_TRUE(w.receive(1, 1, tag(1)));
  EXPECT_EQ(drain(w), (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(w.highest_received(), 3u);
  EXPECT_TRUE(w.all_received());
}

TEST(RecvWindow, DuplicatesAndRedeliveries) {
  RecvWindow w(1, 0, 1, 6);
  EXPECT_TRUE(w.receive(1, 1, tag(1)));
  EXPECT_EQ(drain(w).size(), 1u);
  // The same packet again: neither accepted (so not acknowledged again) nor delivered.
  EXPECT_FALSE(w.receive(1, 1, tag(1)));
  // Its retransmission under a new data number: accepted, so it is acknowledged, but not delivered.
  EXPECT_TRUE(w.receive(2, 1, tag(1)));
  EXPECT_TRUE(drain(w).empty());
  // Outside the window: refused.
  EXPECT_FALSE(w.receive(1 + 64, 2, tag(2)));
  EXPECT_FALSE(w.receive(0, 2, tag(2)));
}

TEST(RecvWindow, ReorderBufferIsBoundedByTheWindowExceptForTheNextChunk) {
  // Window of 4 with chunk 1 missing: four later chunks wait (the peer's ack of acks moves the base
  // on meanwhile); a fifth out of order is dropped, while 1 itself still gets in and releases them.
  RecvWindow w(1, 0, 1, 2);
  for (std::uint8_t c = 2; c <= 4; ++c) EXPECT_TRUE(w.receive(c, c, tag(c)));
  w.advance_base(5);
  EXPECT_TRUE(w.receive(5, 5, tag(5)));
  EXPECT_EQ(w.buffered(), 4u);
  EXPECT_FALSE(w.receive(6, 6, tag(6)));
  EXPECT_TRUE(w.receive(7, 1, tag(1)));
  EXPECT_EQ(drain(w), (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
  // The dropped chunk is taken when it comes again.
  EXPECT_TRUE(w.receive(8, 6, tag(6)));
  EXPECT_EQ(drain(w), (std::vector<std::uint8_t>{6}));
}

TEST(RecvWindow, AdvanceBaseDropsSlotsBelowIt) {
  RecvWindow w(10, 9, 1, 6);
  w.receive(10, 1, tag(1));
  w.receive(12, 3, tag(3));
  w.advance_base(12);
  EXPECT_EQ(w.base(), 12u);
  EXPECT_EQ(runs(w), (std::vector<std::pair<bool, std::size_t>>{{true, 1}}));
  w.advance_base(11);
  EXPECT_EQ(w.base(), 12u);
}

}  // namespace
}  // namespace tessel::rdpeudp
