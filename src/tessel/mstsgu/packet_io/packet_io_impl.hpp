// The two transports behind `PacketIo` (internal to the packet transports).
#pragma once

#include "tessel/mstsgu/packet_io/packet_io.hpp"

namespace tessel::mstsgu {

class PacketIo::Impl {
 public:
  virtual ~Impl() = default;
  virtual Kind kind() const = 0;
  virtual boost::asio::any_io_executor executor() const = 0;
  virtual boost::asio::awaitable<GwResult<void>> send_bytes(core::Bytes head, core::Bytes body) = 0;
  virtual boost::asio::awaitable<GwResult<std::optional<std::vector<std::uint8_t>>>> read_packet_buf() = 0;
  virtual void recycle(std::vector<std::uint8_t> buffer) = 0;
  // Nothing is ever claimed at hand unless the transport says so.
  virtual bool packet_at_hand() const { return false; }
  virtual GwResult<void> check_in_response() = 0;
  virtual boost::asio::awaitable<GwResult<void>> close() = 0;
};

}  // namespace tessel::mstsgu
