// An in-memory packet transport for tests: the test plays the gateway through a `FakeLink`, putting
// packets for the client and taking what the client sent. Reads may be abandoned (cancelled) at
// any wait, as the real transports allow. Everything runs on one io_context.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "tessel/mstsgu/packet_io/packet_io.hpp"
#include "tessel/mstsgu/packet_io/packet_io_impl.hpp"

namespace tessel::mstsgu::testing {

struct FakeLink {
  explicit FakeLink(boost::asio::any_io_executor ex) : to_client_bell(ex), to_gateway_bell(ex) {}

  // Gateway side.
  void put(std::vector<std::uint8_t> packet) {
    to_client.push_back(std::move(packet));
    to_client_bell.cancel();
  }
  void end_stream() {
    ended = true;
    to_client_bell.cancel();
  }
  void fail_reads() {
    read_fails = true;
    to_client_bell.cancel();
  }
  // Waits until the client has sent a packet (or `limit` passes, or the client dropped the
  // transport), then takes it.
  boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> take(
      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (to_gateway.empty() && alive && std::chrono::steady_clock::now() < until) {
      to_gateway_bell.expires_at(until);
      co_await to_gateway_bell.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    if (to_gateway.empty()) co_return std::nullopt;
    auto packet = std::move(to_gateway.front());
    to_gateway.pop_front();
    co_return packet;
  }

  std::deque<std::vector<std::uint8_t>> to_client;
  std::deque<std::vector<std::uint8_t>> to_gateway;
  boost::asio::steady_timer to_client_bell;
  boost::asio::steady_timer to_gateway_bell;
  bool ended = false;
  bool read_fails = false;
  // `close` never completes: a gateway that does not answer.
  bool silent_close = false;
  int closes = 0;
  int recycled = 0;
  // Whether the transport still exists (the client has not dropped it).
  bool alive = true;
};

class FakePacketIo final : public PacketIo::Impl {
 public:
  explicit FakePacketIo(std::shared_ptr<FakeLink> link, boost::asio::any_io_executor ex)
      : link_(std::move(link)), ex_(std::move(ex)) {}
  ~FakePacketIo() override {
    link_->alive = false;
    link_->to_gateway_bell.cancel();
  }

  PacketIo::Kind kind() const override { return PacketIo::Kind::WebSocket; }
  boost::asio::any_io_executor executor() const override { return ex_; }

  boost::asio::awaitable<GwResult<void>> send_bytes(core::Bytes head, core::Bytes body) override {
    std::vector<std::uint8_t>& packet = link_->to_gateway.emplace_back(head.begin(), head.end());
    packet.insert(packet.end(), body.begin(), body.end());
    link_->to_gateway_bell.cancel();
    co_return GwResult<void>{};
  }

  boost::asio::awaitable<GwResult<std::optional<std::vector<std::uint8_t>>>> read_packet_buf() override {
    while (link_->to_client.empty() && !link_->ended && !link_->read_fails) {
      link_->to_client_bell.expires_at(std::chrono::steady_clock::time_point::max());
      co_await link_->to_client_bell.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      if ((co_await boost::asio::this_coro::cancellation_state).cancelled() != boost::asio::cancellation_type::none) {
        co_return std::unexpected(GwError(ctx::websocket_read, {GwErrorKind::Connect{}}));
      }
    }
    if (!link_->to_client.empty()) {
      auto packet = std::move(link_->to_client.front());
      link_->to_client.pop_front();
      co_return std::optional(std::move(packet));
    }
    if (link_->read_fails) co_return std::unexpected(GwError(ctx::websocket_read, {GwErrorKind::Connect{}}));
    co_return std::optional<std::vector<std::uint8_t>>();
  }

  void recycle(std::vector<std::uint8_t>) override { ++link_->recycled; }
  bool packet_at_hand() const override { return !link_->to_client.empty(); }
  GwResult<void> check_in_response() override { return {}; }

  boost::asio::awaitable<GwResult<void>> close() override {
    ++link_->closes;
    if (link_->silent_close) {
      boost::asio::steady_timer never(ex_, std::chrono::steady_clock::time_point::max());
      co_await never.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    co_return GwResult<void>{};
  }

 private:
  std::shared_ptr<FakeLink> link_;
  boost::asio::any_io_executor ex_;
};

inline PacketIo fake_packet_io(std::shared_ptr<FakeLink> link, boost::asio::any_io_executor ex) {
  return PacketIo(std::make_unique<FakePacketIo>(std::move(link), std::move(ex)));
}

}  // namespace tessel::mstsgu::testing
