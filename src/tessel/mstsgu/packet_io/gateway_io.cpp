#include "tessel/mstsgu/packet_io/gateway_io.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <memory>

#include "tessel/async/handler_memory.hpp"

namespace tessel::mstsgu {

BufferedGatewayStream::BufferedGatewayStream(std::vector<std::uint8_t> prefix, GatewayIo inner)
    : prefix_(std::move(prefix)), inner_(std::move(inner)) {}

std::size_t BufferedGatewayStream::take_prefix(boost::asio::mutable_buffer buffer) {
  const std::size_t n = std::min(buffer.size(), prefix_.size());
  std::memcpy(buffer.data(), prefix_.data(), n);
  prefix_.erase(prefix_.begin(), prefix_.begin() + static_cast<std::ptrdiff_t>(n));
  return n;
}

void BufferedGatewayStream::async_read_some(boost::asio::mutable_buffer buffer, async::IoHandler handler) {
  if (!prefix_.empty() && buffer.size() > 0) {
    async::post_completion(get_executor(), std::move(handler), async::error_code(), take_prefix(buffer));
    return;
  }
  inner_.get().async_read_some(buffer, std::move(handler));
}

std::size_t BufferedGatewayStream::read_buffered(boost::asio::mutable_buffer buffer) {
  if (prefix_.empty()) return inner_.read_buffered(buffer);
  return take_prefix(buffer);
}

void BufferedGatewayStream::async_write_some(boost::asio::const_buffer buffer, async::IoHandler handler) {
  inner_.get().async_write_some(buffer, std::move(handler));
}

void BufferedGatewayStream::async_flush(async::FlushHandler handler) { inner_.get().async_flush(std::move(handler)); }

GatewayIo buffered_gateway_stream(std::vector<std::uint8_t> prefix, GatewayIo inner) {
  if (prefix.empty()) return inner;
  return GatewayIo(std::make_unique<BufferedGatewayStream>(std::move(prefix), std::move(inner)));
}

boost::asio::awaitable<std::tuple<async::error_code, std::size_t>> read_held_first(GatewayIo& io,
                                                                                  boost::asio::mutable_buffer into) {
  if (const std::size_t n = io.read_buffered(into); n > 0) co_return std::tuple{async::error_code(), n};
  co_return co_await io.async_read_some(into, async::recycled(boost::asio::as_tuple(boost::asio::use_awaitable)));
}

}  // namespace tessel::mstsgu
