#include "tessel/mstsgu/packet_io/gateway_io.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

namespace tessel::mstsgu {

BufferedGatewayStream::BufferedGatewayStream(std::vector<std::uint8_t> prefix, GatewayIo inner)
    : prefix_(std::move(prefix)), inner_(std::move(inner)) {}

void BufferedGatewayStream::async_read_some(boost::asio::mutable_buffer buffer, async::IoHandler handler) {
  if (!prefix_.empty() && buffer.size() > 0) {
    const std::size_t n = std::min(buffer.size(), prefix_.size());
    std::memcpy(buffer.data(), prefix_.data(), n);
    prefix_.erase(prefix_.begin(), prefix_.begin() + static_cast<std::ptrdiff_t>(n));
    async::post_completion(get_executor(), std::move(handler), async::error_code(), n);
    return;
  }
  inner_.get().async_read_some(buffer, std::move(handler));
}

void BufferedGatewayStream::async_write_some(boost::asio::const_buffer buffer, async::IoHandler handler) {
  inner_.get().async_write_some(buffer, std::move(handler));
}

void BufferedGatewayStream::async_flush(async::FlushHandler handler) { inner_.get().async_flush(std::move(handler)); }

GatewayIo buffered_gateway_stream(std::vector<std::uint8_t> prefix, GatewayIo inner) {
  if (prefix.empty()) return inner;
  return GatewayIo(std::make_unique<BufferedGatewayStream>(std::move(prefix), std::move(inner)));
}

}  // namespace tessel::mstsgu
