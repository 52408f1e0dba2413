/*
 * Queues the gateway's packets for a transport's writer and lets a producer wait while too much is
 * unwritten. Copies of a sender act on one `Link`, whose timers serve as bells: a change of state
 * here is followed by `wake`, and the waiting coroutines check the state again.
 */
#include "gateway/tunnel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvex::test_gateway {

void PacketSender::send(std::vector<std::uint8_t> bytes) const {
  if (link_->gone || link_->ended) return;
  link_->unwritten += bytes.size();
  link_->queue.push_back(std::move(bytes));
  link_->wake();
}

void PacketSender::end() const {
  link_->ended = true;
  link_->wake();
}

void PacketSender::abort() const {
  if (link_->gone) return;
  // Set first, so that an `abort` reached through `close_connections` returns at once.
  link_->gone = true;
  link_->queue.clear();
  if (link_->close_connections) link_->close_connections();
  link_->wake();
}

void PacketSender::release_pieces(std::size_t n) const {
  link_->released += n;
  link_->wake();
}

std::size_t PacketSender::released() const { return link_->released; }

std::size_t PacketSender::queued() const { return link_->queue.size(); }

boost::asio::awaitable<void> PacketSender::room(std::size_t limit) const {
  // The coroutine's own reference keeps the link while it is suspended, even if this sender is
  // destroyed.
  const std::shared_ptr<Link> link = link_;
  while (!link->gone && !link->ended && link->unwritten > limit) {
    link->room.expires_at(boost::asio::steady_timer::time_point::max());
    co_await link->room.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
}

PacketHandlerFactory echo_handler() {
  struct Echo final : PacketHandler {
    explicit Echo(PacketSender s) : sender(std::move(s)) {}
    void on_packet(std::vector<std::uint8_t> packet) override { sender.send(std::move(packet)); }
    PacketSender sender;
  };
  return [](PacketSender sender, const TransportInfo&) -> std::unique_ptr<PacketHandler> {
    return std::make_unique<Echo>(std::move(sender));
  };
}

}  // namespace orvex::test_gateway
