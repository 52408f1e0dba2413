/*
 * Checks the retransmission time-out against hand-worked samples: smoothing, the clamp at both
 * ends, and how back-off and a new sample interact.
 */
#include "tessel/rdpeudp/rtt.hpp"

#include <gtest/gtest.h>

namespace tessel::rdpeudp {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(RttEstimator, FollowsRfc6298WithinItsBounds) {
  RttEstimator rtt;
  EXPECT_EQ(rtt.rto(), seconds(1));
  rtt.update(milliseconds(100));
  rtt.update(milliseconds(100));
  EXPECT_EQ(*rtt.srtt(), milliseconds(100));
  // The first sample sets RTTVAR to half of itself, 50 ms; the second deviates by 0, leaving 3/4 x
  // 50 = 37.5 ms.
  EXPECT_EQ(rtt.rttvar(), std::chrono::microseconds(37500));
  // 100 + 4 x 37.5 = 250 ms, raised to the minimum.
  EXPECT_EQ(rtt.rto(), milliseconds(300));

  RttEstimator slow;
  slow.update(seconds(10));
  // 10 s + 4 x 5 s = 30 s, cut to the maximum.
  EXPECT_EQ(slow.rto(), seconds(16));

  RttEstimator varying;
  varying.update(milliseconds(200));
  varying.update(milliseconds(600));
  // RTTVAR 3/4 x 100 + 400/4 = 175; SRTT 7/8 x 200 + 600/8 = 250; RTO 250 + 700.
  EXPECT_EQ(*varying.srtt(), milliseconds(250));
  EXPECT_EQ(varying.rto(), milliseconds(950));
}

TEST(RttEstimator, BackOffDoublesUpToTheMaximum) {
  RttEstimator rtt;
  for (auto expected : {2, 4, 8, 16, 16}) {
    rtt.back_off();
    EXPECT_EQ(rtt.rto(), seconds(expected));
  }
  // A fresh sample discards the backed-off 16 s: 100 + 4 x 50 = 300 ms.
  rtt.update(milliseconds(100));
  EXPECT_EQ(rtt.rto(), milliseconds(300));
}

}  // namespace
}  // namespace tessel::rdpeudp
