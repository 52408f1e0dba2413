// Byte streams behind one interface.
//
// `AsyncReadWrite` is what a transport offers the framed reader and writer: read some bytes, write
// some bytes, flush, close. TCP sockets, TLS streams, WebSocket and gateway streams all fit behind
// it. `AnyStream` owns one such object and is itself an Asio stream, so that Asio's algorithms and
// its TLS stream can run over any transport (TLS over a gateway tunnel, for example).
//
// A stream and its operations belong to one executor that runs one handler at a time (a
// single-threaded io_context or a strand).
//
// A stream's reads and writes repeat for as long as it lives: the erased handler of each one, and
// what the transport allocates for it, comes from the thread's handler cache (unless the caller's
// handler brings an allocator of its own).
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "tessel/async/handler_memory.hpp"

namespace tessel::async {

namespace asio = boost::asio;
using boost::system::error_code;

using IoHandler = asio::any_completion_handler<void(error_code, std::size_t)>;
using FlushHandler = asio::any_completion_handler<void(error_code)>;

class AsyncReadWrite {
 public:
  virtual ~AsyncReadWrite() = default;
  virtual asio::any_io_executor get_executor() = 0;
  // Reads at least one byte unless `buffer` is empty; the end of the stream is asio::error::eof.
  virtual void async_read_some(asio::mutable_buffer buffer, IoHandler handler) = 0;
  // Writes some of `buffer`, reporting how much it took.
  virtual void async_write_some(asio::const_buffer buffer, IoHandler handler) = 0;
  // Pushes out what the stream still holds; streams that hold nothing back complete at once.
  virtual void async_flush(FlushHandler handler);
  // Takes bytes the stream already holds (a TLS record already decrypted, bytes kept from an
  // earlier read), at once and without touching the transport: what a read would give now. 0 when
  // there are none, or when the stream keeps nothing (the default); a read then waits as usual.
  // Not while a read of the stream is under way.
  virtual std::size_t read_buffered(asio::mutable_buffer buffer);
  // Closes the transport: pending operations end with an error, later ones fail.
  virtual void close() = 0;
};

// An erased handler is asked for its executor at every completion and answers with an
// `any_completion_executor`, which has no room inside for an `any_io_executor`: each completion
// would allocate it, and again for the work it tracks. A handler on an io_context is therefore
// erased bound to that io_context's own executor type (the same executor), which fits.
template <class Signature, class Handler>
asio::any_completion_handler<Signature> erase_handler(Handler handler) {
  auto recycled = recycled_handler(std::move(handler));
  using Bound = asio::associated_executor_t<decltype(recycled)>;
  if constexpr (std::is_same_v<Bound, asio::any_io_executor>) {
    const asio::any_io_executor executor = asio::get_associated_executor(recycled);
    if (const auto* io = executor.target<asio::io_context::executor_type>()) {
      return asio::any_completion_handler<Signature>(asio::bind_executor(*io, std::move(recycled)));
    }
  }
  return asio::any_completion_handler<Signature>(std::move(recycled));
}

// Completes `handler` through its own executor, never inside the initiating call.
template <class Handler, class... Args>
void post_completion(const asio::any_io_executor& io_executor, Handler handler, Args... args) {
  // The io_context's own executor, when it is one, spares the conversions erase_handler explains.
  if (const auto* io = io_executor.target<asio::io_context::executor_type>()) {
    asio::post(*io, asio::append(std::move(handler), std::move(args)...));
    return;
  }
  asio::post(io_executor, asio::append(std::move(handler), std::move(args)...));
}

class AnyStream {
 public:
  using executor_type = asio::any_io_executor;
  using lowest_layer_type = AnyStream;

  AnyStream() = default;
  explicit AnyStream(std::unique_ptr<AsyncReadWrite> impl) : impl_(std::move(impl)) {}

  explicit operator bool() const { return impl_ != nullptr; }
  AsyncReadWrite& get() { return *impl_; }
  executor_type get_executor() { return impl_->get_executor(); }
  lowest_layer_type& lowest_layer() { return *this; }
  const lowest_layer_type& lowest_layer() const { return *this; }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [](auto handler, AsyncReadWrite* impl, asio::mutable_buffer b) {
          impl->async_read_some(b, erase_handler<void(error_code, std::size_t)>(std::move(handler)));
        },
        token, impl_.get(), first_buffer<asio::mutable_buffer>(buffers));
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [](auto handler, AsyncReadWrite* impl, asio::const_buffer b) {
          impl->async_write_some(b, erase_handler<void(error_code, std::size_t)>(std::move(handler)));
        },
        token, impl_.get(), first_buffer<asio::const_buffer>(buffers));
  }

  // See `AsyncReadWrite::read_buffered`.
  std::size_t read_buffered(asio::mutable_buffer buffer) { return impl_->read_buffered(buffer); }

  template <class Token>
  auto async_flush(Token&& token) {
    return asio::async_initiate<Token, void(error_code)>(
        [](auto handler, AsyncReadWrite* impl) {
          impl->async_flush(erase_handler<void(error_code)>(std::move(handler)));
        },
        token, impl_.get());
  }

  void close() {
    if (impl_) impl_->close();
  }
  void close(error_code& ec) {
    ec = {};
    close();
  }

 private:
  // Operations on a sequence take its first non-empty buffer; "some" may always be less.
  template <class Buffer, class Sequence>
  static Buffer first_buffer(const Sequence& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      Buffer b(*it);
      if (b.size() != 0) return b;
    }
    return Buffer();
  }

  std::unique_ptr<AsyncReadWrite> impl_;
};

// Holds an Asio stream (a TCP socket, a TLS stream, ...) behind the interface. `keep_alive` lives
// as long as the stream (the TLS configuration its handshake refers to, for example). A stream that
// can hand over bytes it holds derives from it and adds `read_buffered`.
template <class S>
class StreamModel : public AsyncReadWrite {
 public:
  explicit StreamModel(S stream, std::shared_ptr<const void> keep_alive = nullptr)
      : stream_(std::move(stream)), keep_alive_(std::move(keep_alive)) {}

  asio::any_io_executor get_executor() override { return stream_.get_executor(); }
  void async_read_some(asio::mutable_buffer buffer, IoHandler handler) override {
    stream_.async_read_some(buffer, std::move(handler));
  }
  void async_write_some(asio::const_buffer buffer, IoHandler handler) override {
    stream_.async_write_some(buffer, std::move(handler));
  }
  void close() override {
    error_code ignored;
    stream_.lowest_layer().close(ignored);
  }
  S& inner() { return stream_; }

 private:
  S stream_;
  std::shared_ptr<const void> keep_alive_;
};

template <class S>
AnyStream make_stream(S stream, std::shared_ptr<const void> keep_alive = nullptr) {
  return AnyStream(std::make_unique<StreamModel<std::decay_t<S>>>(std::move(stream), std::move(keep_alive)));
}

// A stream that serves `prefix` before anything it reads from `inner`: bytes that a reader took
// from a transport before handing it on are not lost.
AnyStream with_prefix(std::vector<std::uint8_t> prefix, AnyStream inner);

}  // namespace tessel::async
