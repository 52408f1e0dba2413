#include "tessel/mstsgu/packet_io/packet_io.hpp"

#include "tessel/mstsgu/packet_io/packet_io_impl.hpp"

namespace tessel::mstsgu {

PacketIo::PacketIo(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PacketIo::PacketIo(PacketIo&&) noexcept = default;
PacketIo& PacketIo::operator=(PacketIo&&) noexcept = default;
PacketIo::~PacketIo() = default;

PacketIo::Kind PacketIo::kind() const { return impl_->kind(); }
boost::asio::any_io_executor PacketIo::get_executor() const { return impl_->executor(); }
boost::asio::awaitable<GwResult<void>> PacketIo::send_bytes(core::Bytes packet) {
  return impl_->send_bytes(packet, {});
}
boost::asio::awaitable<GwResult<void>> PacketIo::send_bytes(core::Bytes head, core::Bytes body) {
  return impl_->send_bytes(head, body);
}
boost::asio::awaitable<GwResult<std::optional<std::vector<std::uint8_t>>>> PacketIo::read_packet_buf() {
  return impl_->read_packet_buf();
}
bool PacketIo::packet_at_hand() const { return impl_->packet_at_hand(); }
void PacketIo::recycle(std::vector<std::uint8_t> buffer) { impl_->recycle(std::move(buffer)); }
GwResult<void> PacketIo::check_in_response() { return impl_->check_in_response(); }
boost::asio::awaitable<GwResult<void>> PacketIo::close() { return impl_->close(); }

}  // namespace tessel::mstsgu
