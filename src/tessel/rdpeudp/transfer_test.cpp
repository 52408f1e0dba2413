// Whole transfers between the client engine and the test server over the simulated link.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "tessel/rdpeudp/testing/exchange.hpp"

namespace tessel::rdpeudp {
namespace {

using testing::Exchange;
using testing::LinkConfig;
using testing::TestServerConfig;

struct TransferCase {
  std::uint16_t version;
  double loss;
  std::size_t size;
  // Losses in bursts of ten datagrams on top of the uniform loss.
  bool bursts = false;

  // Without it the case would be printed as its raw bytes, padding included, in the test's name.
  friend void PrintTo(const TransferCase& c, std::ostream* os) {
    *os << "version " << (c.version == kUdpVersion3 ? 3 : c.version) << ", " << static_cast<int>(c.loss * 100)
        << "% loss" << (c.bursts ? " in bursts" : "") << ", " << c.size << " bytes";
  }
};

std::string name(const ::testing::TestParamInfo<TransferCase>& info) {
  const TransferCase& c = info.param;
  return "v" + std::to_string(c.version == kUdpVersion3 ? 3 : c.version) + "_loss" +
         std::to_string(static_cast<int>(c.loss * 100)) + (c.bursts ? "_bursts" : "");
}

class Transfer : public ::testing::TestWithParam<TransferCase> {};

// Both directions at once, every byte exactly once and in order, with jitter, reordering,
// duplication and a bandwidth cap on top of the loss.
TEST_P(Transfer, ArrivesInOrderExactlyOnce) {
  const TransferCase& c = GetParam();
  LinkConfig link;
  link.seed = 0x5EED0000 + static_cast<std::uint64_t>(c.loss * 100) + c.version;
  link.loss = c.loss;
  link.delay_ms = 10;
  link.jitter_ms = 4;
  link.reorder = 0.05;
  link.duplicate = 0.03;
  link.bytes_per_ms = 8000;
  if (c.bursts) {
    link.burst_start = 0.002;
    link.burst_length = 10;
  }
  TestServerConfig server;
  server.version = c.version;
  Exchange ex(testing::client_config(kUdpVersion3), server, link);
  ASSERT_TRUE(ex.run_until([&] { return ex.connected_events() == 1; }, 60'000));

  const auto up = testing::pattern(c.size, 1);
  const auto down = testing::pattern(c.size, 2);
  ex.upload(up);
  ex.server().send(down);
  const bool done = ex.run_until(
      [&] { return ex.server().received().size() >= up.size() && ex.downloaded().size() >= down.size(); }, 30'000'000);
  ASSERT_TRUE(done) << "at " << ex.now() << " ms: " << ex.server().received().size() << " up, "
                    << ex.downloaded().size() << " down";
  EXPECT_TRUE(ex.server().received() == up);
  EXPECT_TRUE(ex.downloaded() == down);
  EXPECT_EQ(ex.client_errors(), 0u);
  EXPECT_EQ(ex.closed_events(), 0u);
  EXPECT_EQ(ex.client().state(), ConnectionState::Established);
  // Nothing is held beyond the window's bounds once the transfer is done.
  EXPECT_LE(ex.client().send_window()->len(), 64u);
  EXPECT_LE(ex.client().recv_window()->buffered(), 64u);
}

constexpr std::size_t kMB = 1024 * 1024;

INSTANTIATE_TEST_SUITE_P(
    Link, Transfer,
    ::testing::Values(TransferCase{kUdpVersion3, 0.0, 10 * kMB}, TransferCase{kUdpVersion3, 0.01, 10 * kMB},
                      TransferCase{kUdpVersion3, 0.05, 10 * kMB}, TransferCase{kUdpVersion3, 0.20, 10 * kMB},
                      TransferCase{kUdpVersion3, 0.01, 10 * kMB, true}, TransferCase{kUdpVersion2, 0.0, kMB},
                      TransferCase{kUdpVersion2, 0.01, kMB}, TransferCase{kUdpVersion2, 0.05, kMB},
                      TransferCase{kUdpVersion2, 0.20, kMB}, TransferCase{kUdpVersion1, 0.0, kMB},
                      TransferCase{kUdpVersion1, 0.01, kMB}, TransferCase{kUdpVersion1, 0.05, kMB},
                      TransferCase{kUdpVersion1, 0.20, kMB}, TransferCase{kUdpVersion1, 0.01, kMB, true}),
    name);

}  // namespace
}  // namespace tessel::rdpeudp
