// The byte streams of a gateway connection.
//
// `GatewayIo` is an owned byte stream to the gateway: a TCP connection, a proxy tunnel, a TLS
// session over one of those, or a `BufferedGatewayStream`. Releasing it closes the whole chain of
// streams under it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <cstdint>
#include <tuple>
#include <vector>

#include "tessel/async/stream.hpp"

namespace tessel::mstsgu {

using GatewayIo = async::AnyStream;

// A stream that first delivers bytes already read from `inner` (what followed a proxy's CONNECT
// answer in the same read), then reads from `inner`. A read served from the prefix completes at
// once with what the prefix holds, up to the buffer's size, without touching `inner`. Writes,
// flushes and closing go to `inner`.
class BufferedGatewayStream final : public async::AsyncReadWrite {
 public:
  BufferedGatewayStream(std::vector<std::uint8_t> prefix, GatewayIo inner);

  boost::asio::any_io_executor get_executor() override { return inner_.get_executor(); }
  void async_read_some(boost::asio::mutable_buffer buffer, async::IoHandler handler) override;
  void async_write_some(boost::asio::const_buffer buffer, async::IoHandler handler) override;
  void async_flush(async::FlushHandler handler) override;
  std::size_t read_buffered(boost::asio::mutable_buffer buffer) override;
  void close() override { inner_.close(); }

  std::size_t prefix_size() const { return prefix_.size(); }

 private:
  // Serves `buffer` from the prefix; the bytes served.
  std::size_t take_prefix(boost::asio::mutable_buffer buffer);

  std::vector<std::uint8_t> prefix_;
  GatewayIo inner_;
};

// `inner` itself when `prefix` is empty, else a `BufferedGatewayStream` over it.
GatewayIo buffered_gateway_stream(std::vector<std::uint8_t> prefix, GatewayIo inner);

// Some bytes of `io`: those it already holds (the rest of a decrypted record) at once, with no round
// through the executor, else what a read brings.
boost::asio::awaitable<std::tuple<async::error_code, std::size_t>> read_held_first(GatewayIo& io,
                                                                                  boost::asio::mutable_buffer into);

}  // namespace tessel::mstsgu
