// A WebSocket connection as a byte stream.
//
// `WsStream` puts a Beast WebSocket client (over TCP, or over TLS for wss) behind `AsyncReadWrite`,
// so that the framed reader and writer, CredSSP and the active session run over it unchanged.
// Reads hand out the payloads of incoming text and binary messages as one continuous byte stream:
// a payload larger than the reader's buffer is handed out over several reads, and one read never
// takes bytes of two messages. Ping and pong are answered and dropped by Beast; an empty data
// message is skipped (a zero-byte read would mean the end of the stream); the peer's close, or the
// end of the connection, is the end of the stream (asio::error::eof). Any other WebSocket error
// reaches the caller as its error code.
//
// The end of the connection fails a write and a read each on its own: a write that meets it fails
// with the connection's error, and so does every write after it, while reads still hand out what
// the peer sent before its end (a server's last words), and then the end as they meet it. This is
// what `Connection`, the layer under Beast, is for; the caller opens its WebSocket over one.
//
// Payload bytes are read straight into the caller's buffer: Beast keeps the unread rest of a
// message for the next read, so nothing is copied twice and nothing is allocated per message.
//
// A write sends one binary message of at most `kMaxMessageBytes` and reports how many bytes it
// sent; the caller writes the rest, as `Framed::write_all` does. How the stream is cut into
// messages changes none of its bytes.
//
// Closing runs the WebSocket closing handshake: a close frame (normal closure) goes out and the
// connection stays up until the peer's close frame comes back, for `close_wait` at most; then the
// socket is closed. The handshake outlives the stream object. Releasing the stream without
// closing it, or closing it once a write has failed, drops the connection at once.
#pragma once

#include <algorithm>
#include <boost/asio/append.hpp>
#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <chrono>
#include <memory>
#include <type_traits>
#include <utility>

#include "tessel/async/stream.hpp"

namespace tessel::client::ws {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using async::error_code;

// What the stream sends per WebSocket frame write; client frames are masked through this buffer.
inline constexpr std::size_t kWriteBufferBytes = 16 * 1024;
// The largest message a write sends. Proxies cap the messages they take (Beast's default is
// 16 MiB, many take far less) and end the connection on a larger one, which a channel's answer
// (a large clipboard text) would otherwise be. 64 KiB passes every common proxy and holds many
// PDUs, so the framing costs little.
inline constexpr std::size_t kMaxMessageBytes = 64 * 1024;
// How long a close waits for the peer's close frame.
inline constexpr std::chrono::milliseconds kCloseWait{2000};

namespace detail {

// A write of the connection under way: its failure is kept, and Beast is told that it was done.
template <class Handler>
struct WriteDone {
  std::shared_ptr<error_code> failed;
  std::size_t size;
  Handler handler;
  void operator()(error_code ec, std::size_t n) {
    if (ec) {
      *failed = ec;
      n = size;
    }
    std::move(handler)(error_code(), n);
  }
};

}  // namespace detail

// The connection under a client's WebSocket stream: `Next` (a TCP socket, or a TLS stream over
// one), with the failure of a write kept from Beast.
//
// Beast fails the whole stream at the first error in either direction: every read from then on,
// the one under way included, ends with operation_aborted, even when the bytes it waits for have
// come. When the peer ends the connection while a write is under way, the write may be the first
// to meet the end, and what the peer sent just before would be lost. So a write that fails is
// reported to Beast as done and its error is kept here, for `WsStream` to report to the writer;
// every later write is dropped at once (nothing after a broken frame could be read) and reported
// as done too. Reads are untouched: they go on until they meet the end of the connection.
template <class Next>
class Connection {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;

  template <class... Args>
  requires std::is_constructible_v<Next, Args...>
  explicit Connection(Args&&... args) : next_(std::forward<Args>(args)...) {}

  Next& next_layer() { return next_; }
  const Next& next_layer() const { return next_; }
  executor_type get_executor() { return next_.get_executor(); }

  // The error of the first write that failed; none while every write went out.
  error_code write_error() const { return *write_error_; }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const ConstBufferSequence& buffers) {
          const std::size_t size = asio::buffer_size(buffers);
          if (*write_error_) {
            asio::post(next_.get_executor(), asio::append(std::move(handler), error_code(), size));
            return;
          }
          using Handler = std::decay_t<decltype(handler)>;
          next_.async_write_some(buffers, detail::WriteDone<Handler>{write_error_, size, std::move(handler)});
        },
        token, buffers);
  }

 private:
  Next next_;
  // Shared with the writes under way, which may end after the connection is gone.
  std::shared_ptr<error_code> write_error_ = std::make_shared<error_code>();
};

// Beast's closing handshake ends with the connection's own.
template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, Connection<Next>& connection, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, connection.next_layer(), std::forward<Handler>(handler));
}

// A WebSocket client over `Next`, as `WsStream` takes it.
template <class Next>
using Client = websocket::stream<Connection<Next>>;

template <class WebSocket>
class WsStream final : public async::AsyncReadWrite {
 public:
  // `keep_alive` lives as long as the connection (the TLS configuration of a wss connection).
  explicit WsStream(WebSocket ws, std::shared_ptr<const void> keep_alive = nullptr,
                    std::chrono::steady_clock::duration close_wait = kCloseWait)
      : shared_(std::make_shared<Shared>(std::move(ws), std::move(keep_alive))), close_wait_(close_wait) {
    WebSocket& w = shared_->ws;
    w.binary(true);
    // One write, one frame: no fragmenting of a PDU into several frames.
    w.auto_fragment(false);
    w.write_buffer_bytes(kWriteBufferBytes);
  }

  ~WsStream() override {
    // A closing handshake in flight keeps the connection until it ends; otherwise it ends here,
    // and with it any operation still pending on it.
    if (closing_) return;
    error_code ignored;
    boost::beast::get_lowest_layer(shared_->ws).close(ignored);
  }

  asio::any_io_executor get_executor() override { return shared_->ws.get_executor(); }

  void async_read_some(asio::mutable_buffer buffer, async::IoHandler handler) override {
    if (buffer.size() == 0)
      return async::post_completion(get_executor(), std::move(handler), error_code(), std::size_t{0});
    if (shared_->ended) {
      return async::post_completion(get_executor(), std::move(handler), error_code(asio::error::eof), std::size_t{0});
    }
    shared_->ws.async_read_some(buffer, ReadDone{shared_, buffer, std::move(handler)});
  }

  void async_write_some(asio::const_buffer buffer, async::IoHandler handler) override {
    if (buffer.size() == 0) {
      // An empty message would read as the end of the stream on the other side.
      return async::post_completion(get_executor(), std::move(handler), error_code(), std::size_t{0});
    }
    const std::size_t n = std::min(buffer.size(), kMaxMessageBytes);
    shared_->ws.async_write(asio::buffer(buffer.data(), n), Done{shared_, std::move(handler)});
  }

  void close() override {
    if (closing_) return;
    closing_ = true;
    shared_->ended = true;
    WebSocket& ws = shared_->ws;
    // After a failed write no close frame can go out, and the peer's close would never come.
    if (!ws.is_open() || ws.next_layer().write_error()) {
      error_code ignored;
      boost::beast::get_lowest_layer(ws).close(ignored);
      return;
    }
    // Whichever ends first, the peer's answer or the wait, closes the socket; a pending read ends
    // with the end of the stream or an error.
    shared_->close_timer.expires_after(close_wait_);
    shared_->close_timer.async_wait([shared = shared_](error_code ec) {
      if (ec) return;
      error_code ignored;
      boost::beast::get_lowest_layer(shared->ws).close(ignored);
    });
    ws.async_close(websocket::close_code::normal, [shared = shared_](error_code) {
      shared->close_timer.cancel();
      error_code ignored;
      boost::beast::get_lowest_layer(shared->ws).close(ignored);
    });
  }

  WebSocket& inner() { return shared_->ws; }

 private:
  // The connection, shared with the operations in flight so that a closing handshake can finish
  // after the stream object is gone.
  struct Shared {
    Shared(WebSocket w, std::shared_ptr<const void> k)
        : ws(std::move(w)), keep_alive(std::move(k)), close_timer(ws.get_executor()) {}
    WebSocket ws;
    std::shared_ptr<const void> keep_alive;
    asio::steady_timer close_timer;
    bool ended = false;  // the peer closed, or we did: reads report the end of the stream
  };

  // Beast's operations run on the stream's executor, which is the caller's (one executor per
  // stream): the caller's handler is completed from there directly.
  struct Done {
    std::shared_ptr<Shared> shared;
    async::IoHandler handler;
    using executor_type = asio::any_io_executor;
    executor_type get_executor() const noexcept { return shared->ws.get_executor(); }
    // The caller's cancellation (a time limit, a close signal) reaches Beast's operation.
    using cancellation_slot_type = asio::cancellation_slot;
    cancellation_slot_type get_cancellation_slot() const noexcept { return handler.get_cancellation_slot(); }
    void operator()(error_code ec, std::size_t n) {
      // Beast saw the message written; the connection may have failed under it.
      if (error_code failed = shared->ws.next_layer().write_error(); !ec && failed) {
        ec = failed;
        n = 0;
      }
      std::move(handler)(ec, n);
    }
  };

  struct ReadDone {
    std::shared_ptr<Shared> shared;
    asio::mutable_buffer buffer;
    async::IoHandler handler;
    using executor_type = asio::any_io_executor;
    executor_type get_executor() const noexcept { return shared->ws.get_executor(); }
    using cancellation_slot_type = asio::cancellation_slot;
    cancellation_slot_type get_cancellation_slot() const noexcept { return handler.get_cancellation_slot(); }

    void operator()(error_code ec, std::size_t n) {
      if (ec == websocket::error::closed) {
        shared->ended = true;
        ec = asio::error::eof;
      }
      // Nothing read and no error: an empty message (or frame), which is not the end.
      if (!ec && n == 0) {
        WebSocket& ws = shared->ws;
        return ws.async_read_some(buffer, std::move(*this));
      }
      std::move(handler)(ec, n);
    }
  };

  std::shared_ptr<Shared> shared_;
  std::chrono::steady_clock::duration close_wait_;
  bool closing_ = false;
};

template <class Next>
async::AnyStream make_ws_stream(Client<Next> ws, std::shared_ptr<const void> keep_alive = nullptr,
                                std::chrono::steady_clock::duration close_wait = kCloseWait) {
  return async::AnyStream(std::make_unique<WsStream<Client<Next>>>(std::move(ws), std::move(keep_alive), close_wait));
}

}  // namespace tessel::client::ws

// A write of the connection runs as the handler it completes would: on its executor, with its
// allocator, and cancelled by its cancellation slot.
template <template <class, class> class Associator, class Handler, class DefaultCandidate>
struct boost::asio::associator<Associator, tessel::client::ws::detail::WriteDone<Handler>, DefaultCandidate>
    : Associator<Handler, DefaultCandidate> {
  static typename Associator<Handler, DefaultCandidate>::type get(
      const tessel::client::ws::detail::WriteDone<Handler>& done) noexcept {
    return Associator<Handler, DefaultCandidate>::get(done.handler);
  }
  static auto get(const tessel::client::ws::detail::WriteDone<Handler>& done,
                  const DefaultCandidate& candidate) noexcept
      -> decltype(Associator<Handler, DefaultCandidate>::get(done.handler, candidate)) {
    return Associator<Handler, DefaultCandidate>::get(done.handler, candidate);
  }
};
