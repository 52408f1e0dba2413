// A WebSocket connection as a byte stream.
//
// `WsStream` puts a Beast WebSocket client (over TCP, or over TLS for wss) behind `AsyncReadWrite`,
// so that the framed reader and writer, CredSSP and the active session run over it unchanged.
// Every write leaves as one binary message. Reads hand out the payloads of incoming text and
// binary messages as one continuous byte stream: a payload larger than the reader's buffer is
// handed out over several reads, and one read never takes bytes of two messages. Ping and pong
// are answered and dropped by Beast; an empty data message is skipped (a zero-byte read would mean
// the end of the stream); the peer's close, or the end of the connection, is the end of the
// stream (asio::error::eof). Any other WebSocket error reaches the caller as its error code.
//
// Payload bytes are read straight into the caller's buffer: Beast keeps the unread rest of a
// message for the next read, so nothing is copied twice and nothing is allocated per message.
#pragma once

#include <boost/asio/error.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <memory>
#include <utility>

#include "tessel/async/stream.hpp"

namespace tessel::client::ws {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using async::error_code;

// What the stream sends per WebSocket frame write; client frames are masked through this buffer.
inline constexpr std::size_t kWriteBufferBytes = 16 * 1024;

template <class WebSocket>
class WsStream final : public async::AsyncReadWrite {
 public:
  // `keep_alive` lives as long as the stream (the TLS configuration of a wss connection).
  explicit WsStream(WebSocket ws, std::shared_ptr<const void> keep_alive = nullptr)
      : ws_(std::move(ws)), keep_alive_(std::move(keep_alive)) {
    ws_.binary(true);
    // One write, one frame: no fragmenting of a PDU into several frames.
    ws_.auto_fragment(false);
    ws_.write_buffer_bytes(kWriteBufferBytes);
  }

  asio::any_io_executor get_executor() override { return ws_.get_executor(); }

  void async_read_some(asio::mutable_buffer buffer, async::IoHandler handler) override {
    if (buffer.size() == 0)
      return async::post_completion(get_executor(), std::move(handler), error_code(), std::size_t{0});
    if (closed_) {
      return async::post_completion(get_executor(), std::move(handler), error_code(asio::error::eof), std::size_t{0});
    }
    ws_.async_read_some(buffer, ReadDone{this, buffer, std::move(handler)});
  }

  void async_write_some(asio::const_buffer buffer, async::IoHandler handler) override {
    if (buffer.size() == 0) {
      // An empty message would read as the end of the stream on the other side.
      return async::post_completion(get_executor(), std::move(handler), error_code(), std::size_t{0});
    }
    ws_.async_write(buffer, Done{ws_.get_executor(), std::move(handler)});
  }

  void close() override {
    error_code ignored;
    boost::beast::get_lowest_layer(ws_).close(ignored);
  }

  WebSocket& inner() { return ws_; }

 private:
  // Beast's operations run on the stream's executor, which is the caller's (one executor per
  // stream): the caller's handler is completed from there directly.
  struct Done {
    asio::any_io_executor executor;
    async::IoHandler handler;
    using executor_type = asio::any_io_executor;
    executor_type get_executor() const noexcept { return executor; }
    // The caller's cancellation (a time limit, a close signal) reaches Beast's operation.
    using cancellation_slot_type = asio::cancellation_slot;
    cancellation_slot_type get_cancellation_slot() const noexcept { return handler.get_cancellation_slot(); }
    void operator()(error_code ec, std::size_t n) { std::move(handler)(ec, n); }
  };

  struct ReadDone {
    WsStream* self;
    asio::mutable_buffer buffer;
    async::IoHandler handler;
    using executor_type = asio::any_io_executor;
    executor_type get_executor() const noexcept { return self->ws_.get_executor(); }
    using cancellation_slot_type = asio::cancellation_slot;
    cancellation_slot_type get_cancellation_slot() const noexcept { return handler.get_cancellation_slot(); }

    void operator()(error_code ec, std::size_t n) {
      if (ec == websocket::error::closed) {
        self->closed_ = true;
        ec = asio::error::eof;
      }
      // Nothing read and no error: an empty message (or frame), which is not the end.
      if (!ec && n == 0) return self->ws_.async_read_some(buffer, std::move(*this));
      std::move(handler)(ec, n);
    }
  };

  WebSocket ws_;
  std::shared_ptr<const void> keep_alive_;
  bool closed_ = false;
};

template <class WebSocket>
async::AnyStream make_ws_stream(WebSocket ws, std::shared_ptr<const void> keep_alive = nullptr) {
  return async::AnyStream(std::make_unique<WsStream<WebSocket>>(std::move(ws), std::move(keep_alive)));
}

}  // namespace tessel::client::ws
