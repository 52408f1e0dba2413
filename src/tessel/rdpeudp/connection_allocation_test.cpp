// What the client engine allocates once its queues have reached their working size: nothing, in
// either version, while data flows both ways. Only the engine's own calls are counted (the test
// server and the loop around it allocate as they like). The program's global operator new is
// replaced by the shared counting one.
#include <gtest/gtest.h>

#include <deque>

#include "allocation_counter.hpp"
#include "tessel/rdpeudp/testing/exchange.hpp"

namespace tessel::rdpeudp {
namespace {

class Counted {
 public:
  template <class F>
  auto operator()(F&& f) {
    const std::size_t before = g_allocations.load();
    auto result = f();
    total_ += g_allocations.load() - before;
    return result;
  }
  std::size_t total() const { return total_; }
  void reset() { total_ = 0; }

 private:
  std::size_t total_ = 0;
};

TEST(RdpeudpConnectionAllocation, SteadyTransferAllocatesNothing) {
  for (std::uint16_t version : {kUdpVersion3, kUdpVersion1}) {
    testing::TestServerConfig config;
    config.version = version;
    testing::RdpeudpTestServer server(config);
    auto client = *RdpeudpConnection::connect(testing::client_config(), 0);
    std::vector<std::uint8_t> buffer(RdpeudpConnection::kMaxDatagramSize);
    const auto block = testing::pattern(16 * 1024, 9);
    Counted counted;
    std::size_t delivered = 0;
    std::size_t packets = 0;
    std::uint64_t now = 0;

    // Every datagram is handed over at once; the clock moves 1 ms a round.
    auto round = [&] {
      if (client.state() == ConnectionState::Established) {
        while (client.send_queue_len() + 16 < 512) {
          if (!counted([&] { return client.send(block).has_value(); })) break;
        }
        if (server.unsent() < 64) server.send(block);
      }
      while (auto t = counted([&] { return client.poll_transmit(now, buffer); })) {
        std::vector<std::uint8_t> copy(t->bytes.begin(), t->bytes.end());
        server.handle_datagram(copy, now);
        ++packets;
      }
      while (auto d = server.poll_transmit(now)) {
        counted([&] { return client.handle_datagram(*d, now).has_value(); });
        ++packets;
      }
      counted([&] {
        client.handle_timeout(now);
        return 0;
      });
      server.handle_timeout(now);
      while (auto e = counted([&] { return client.poll_event(); })) {
        if (auto* data = std::get_if<Event::Data>(&e->value)) {
          delivered += data->bytes.size();
          counted([&] {
            client.recycle(std::move(data->bytes));
            return 0;
          });
        }
      }
      ++now;
    };

    for (int i = 0; i < 200; ++i) round();
    ASSERT_EQ(client.state(), ConnectionState::Established);
    ASSERT_GT(delivered, 300'000u);
    counted.reset();
    packets = 0;
    const std::size_t delivered_before = delivered;
    for (int i = 0; i < 200; ++i) round();
    EXPECT_GT(delivered - delivered_before, 300'000u);
    EXPECT_GT(packets, 1000u);
    EXPECT_EQ(counted.total(), 0u) << "version " << version << ", over " << packets << " packets";
  }
}

}  // namespace
}  // namespace tessel::rdpeudp
