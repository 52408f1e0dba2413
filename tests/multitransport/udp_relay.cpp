/*
 * Two receive coroutines put datagrams into one simulated link, stamped with milliseconds since
 * construction, and `deliver` takes out what is due and sends it on. A timer coroutine calls
 * `deliver` again at the link's next arrival time, so delayed datagrams leave without new traffic.
 * Sockets, link and client address belong to the relay's thread and need no lock; the statistics
 * are copied out under `mutex_` for callers.
 */
#include "multitransport/udp_relay.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>

namespace orvex::test_multitransport {

namespace {

using Clock = std::chrono::steady_clock;
using tessel::rdpeudp::testing::Toward;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A socket of one address family cannot connect to the other, so both sockets take the loopback
// address of the server's family.
asio::ip::address loopback_like(const asio::ip::udp::endpoint& server) {
  return server.address().is_v6() ? asio::ip::make_address("::1") : asio::ip::make_address("127.0.0.1");
}

}  // namespace

struct UdpRelay::Loop {
  Loop(UdpRelay& owner, asio::ip::udp::endpoint server, const tessel::rdpeudp::testing::LinkConfig& config)
      : owner(owner),
        front(io, asio::ip::udp::endpoint(loopback_like(server), 0)),
        back(io, asio::ip::udp::endpoint(loopback_like(server), 0)),
        timer(io),
        link(config) {
    back.connect(server);
  }

  std::uint64_t now_ms() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - base).count());
  }

  asio::awaitable<void> from_client() {
    std::array<std::uint8_t, 9000> buffer{};
    asio::ip::udp::endpoint sender;
    for (;;) {
      auto [ec, n] = co_await front.async_receive_from(asio::buffer(buffer), sender, kTuple);
      if (stopping) co_return;
      if (ec) continue;
      // The first sender stays the client for the relay's life; others are dropped before the link
      // and do not count in its statistics.
      if (!client) client = sender;
      if (sender != *client) continue;
      link.send(Toward::Server, tessel::core::Bytes(buffer.data(), n), now_ms());
      deliver();
    }
  }

  asio::awaitable<void> from_server() {
    std::array<std::uint8_t, 9000> buffer{};
    for (;;) {
      auto [ec, n] = co_await back.async_receive(asio::buffer(buffer), kTuple);
      if (stopping) co_return;
      if (ec) continue;
      link.send(Toward::Client, tessel::core::Bytes(buffer.data(), n), now_ms());
      deliver();
    }
  }

  asio::awaitable<void> timers() {
    for (;;) {
      auto [ec] = co_await timer.async_wait(kTuple);
      if (stopping) co_return;
      if (!ec) deliver();
    }
  }

  // Sends everything that has arrived by now and waits for the next arrival.
  void deliver() {
    const std::uint64_t now = now_ms();
    boost::system::error_code ignored;
    while (auto datagram = link.receive(Toward::Server, now)) back.send(asio::buffer(*datagram), 0, ignored);
    while (auto datagram = link.receive(Toward::Client, now)) {
      if (client) front.send_to(asio::buffer(*datagram), *client, 0, ignored);
    }
    const auto next = link.next_arrival();
    // Setting the expiry cancels the pending wait: `timers` wakes with an error, skips `deliver`
    // and waits again on the new time. With an arrival at 25, that is 25 ms after `base`.
    timer.expires_at(next ? base + std::chrono::milliseconds(*next) : Clock::time_point::max());
    std::lock_guard lock(owner.mutex_);
    owner.stats_ = RelayStats{link.stats(Toward::Server), link.stats(Toward::Client)};
  }

  UdpRelay& owner;
  asio::io_context io;
  asio::ip::udp::socket front;
  asio::ip::udp::socket back;
  asio::steady_timer timer;
  tessel::rdpeudp::testing::SimLink link;
  Clock::time_point base = Clock::now();
  std::optional<asio::ip::udp::endpoint> client;
  // Set before the sockets close, so that a coroutine woken by the close returns instead of
  // retrying.
  bool stopping = false;
};

UdpRelay::UdpRelay(asio::ip::udp::endpoint server, const tessel::rdpeudp::testing::LinkConfig& link)
    : loop_(std::make_unique<Loop>(*this, server, link)) {
  endpoint_ = loop_->front.local_endpoint();
  // A new timer counts as already expired; this makes the first wait sleep until `deliver` sets a
  // time.
  loop_->timer.expires_at(Clock::time_point::max());
  asio::co_spawn(loop_->io, loop_->from_client(), asio::detached);
  asio::co_spawn(loop_->io, loop_->from_server(), asio::detached);
  asio::co_spawn(loop_->io, loop_->timers(), asio::detached);
  thread_ = std::thread([this] { loop_->io.run(); });
}

UdpRelay::~UdpRelay() {
  // The sockets are in use on the loop's thread, so they are closed there. Once the three
  // coroutines have returned, `run` has no work left and the join completes.
  asio::post(loop_->io, [loop = loop_.get()] {
    loop->stopping = true;
    boost::system::error_code ignored;
    loop->front.close(ignored);
    loop->back.close(ignored);
    loop->timer.cancel();
  });
  thread_.join();
}

RelayStats UdpRelay::stats() const {
  std::lock_guard lock(mutex_);
  return stats_;
}

}  // namespace orvex::test_multitransport
