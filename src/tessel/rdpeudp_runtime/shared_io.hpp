// The state a reliable UDP stream and its socket driver share, and the stream itself.
//
// `SharedIo` holds the bytes received and not yet read (read_buf), the bytes written and not yet
// taken by the driver (write_buf), who waits for what, whether the connection is closed and the
// error every later stream operation reports. One mutex guards it; it is held only for short,
// non-blocking sections, and nobody is ever woken under it: a waiter is taken out of its slot, the
// lock released, and its completion posted to its own executor. Back-pressure: the driver stops
// reading datagrams while read_buf holds 1 MiB, and writers wait while write_buf holds 1 MiB.
//
// `RdpeudpStream` is an Asio stream over that state (readable, writable, flushable), on which TLS
// runs. Its operations may be started from any thread and complete through the executor of their
// handler; a write takes all of its bytes or none, and a flush completes once the driver has taken
// everything written (handed it to the engine), not when the peer has acknowledged it.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "tessel/async/io_error.hpp"
#include "tessel/core/cursor.hpp"

namespace tessel::rdpeudp_runtime {

namespace asio = boost::asio;
using boost::system::error_code;

// The errors of the stream as error codes: a recorded transport error ("RDPEUDP2 transport error"
// with the kind of the cause) and a write after the close ("connection closed", broken pipe).
const boost::system::error_category& stream_error_category();
error_code transport_error_code(async::IoErrorKind kind);
error_code connection_closed_code();
// The I/O error of a stream or TLS error code: the stream's own codes keep their kind and text.
async::IoError stream_io_error(const error_code& code);

using StreamIoHandler = asio::any_completion_handler<void(error_code, std::size_t)>;
using StreamFlushHandler = asio::any_completion_handler<void(error_code)>;

class SharedIo : public std::enable_shared_from_this<SharedIo> {
 public:
  static constexpr std::size_t kBufferLimit = std::size_t{1} << 20;
  static constexpr std::size_t kInitialCapacity = 8192;

  static std::shared_ptr<SharedIo> make();

  // Stream side: each completes `handler` exactly once, posted to `executor`.
  void read(asio::mutable_buffer into, asio::any_io_executor executor, StreamIoHandler handler);
  void write(asio::const_buffer bytes, asio::any_io_executor executor, StreamIoHandler handler);
  void flush(asio::any_io_executor executor, StreamFlushHandler handler);

  // Driver side. `kick` is called (from any thread, never under the lock) when something the
  // driver asked to be told about happened; set it once, before the driver runs.
  void set_driver_kick(std::function<void()> kick);
  bool read_buf_has_room();
  // How many more bytes read_buf takes before it is full (0 when it is).
  std::size_t read_room();
  // Ready now (room in read_buf, or closed), or false after asking to be kicked when it is.
  bool read_room_or_notify();
  // Ready now (bytes in write_buf, or closed), or false after asking to be kicked when it is.
  bool write_data_or_notify();
  // Appends bytes the engine delivered and wakes the reader.
  void deliver(core::Bytes bytes);
  // Swaps all of write_buf into `out` (which must be empty) and wakes the flusher and the writer.
  // True when the state was closed with nothing left to take.
  bool take_written(std::vector<std::uint8_t>& out);

  // Marks the state closed and wakes everybody; readers see the end of the stream once read_buf
  // is empty.
  void close();
  // Records `kind` (unless an error is recorded already), then closes: every later stream
  // operation fails with that kind and "RDPEUDP2 transport error".
  void fail(async::IoErrorKind kind);

  bool closed();
  std::optional<async::IoErrorKind> error_kind();
  std::size_t read_buffered();
  std::size_t write_buffered();

 private:
  // A parked operation: `resume` retries it (no error) or completes it with the error given
  // (cancellation).
  struct Waiter {
    std::uint64_t id;
    asio::any_completion_handler<void(error_code)> resume;
    asio::any_io_executor executor;
  };
  using Slot = std::optional<Waiter>;
  enum class SlotName : std::uint8_t { Reader, Flusher, Writer };

  SharedIo();
  static void wake(Slot& slot);
  Slot& slot(SlotName name);
  // Parks an operation in its slot (under the lock) and lets a cancellation of `cancel` take it
  // out again.
  void park(SlotName name, const asio::any_io_executor& executor, asio::cancellation_slot cancel,
            asio::any_completion_handler<void(error_code)> resume);
  std::size_t read_len() const { return read_buf_.size() - read_head_; }

  std::mutex mutex_;
  std::vector<std::uint8_t> read_buf_;
  std::size_t read_head_ = 0;
  std::vector<std::uint8_t> write_buf_;
  // The stream's waiters; the driver's two wake-ups are flags that call `kick_`.
  Slot reader_;
  Slot flusher_;
  Slot writer_;
  std::uint64_t next_waiter_id_ = 0;
  bool driver_wants_write_ = false;
  bool driver_wants_read_ = false;
  std::function<void()> kick_;
  std::optional<async::IoErrorKind> error_kind_;
  bool closed_ = false;
};

class RdpeudpStream {
 public:
  using executor_type = asio::any_io_executor;
  using lowest_layer_type = RdpeudpStream;

  RdpeudpStream(std::shared_ptr<SharedIo> shared, asio::any_io_executor executor)
      : shared_(std::move(shared)), executor_(std::move(executor)) {}

  executor_type get_executor() const { return executor_; }
  // The executor of handlers that have none of their own (the TLS handshake may run on a worker's
  // io_context, the stream afterwards on the caller's).
  void set_executor(asio::any_io_executor executor) { executor_ = std::move(executor); }
  lowest_layer_type& lowest_layer() { return *this; }
  const lowest_layer_type& lowest_layer() const { return *this; }
  const std::shared_ptr<SharedIo>& shared() const { return shared_; }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [](auto handler, const std::shared_ptr<SharedIo>& shared, const asio::any_io_executor& fallback,
           asio::mutable_buffer b) {
          auto ex = asio::get_associated_executor(handler, fallback);
          shared->read(b, std::move(ex), std::move(handler));
        },
        token, shared_, executor_, first_buffer<asio::mutable_buffer>(buffers));
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [](auto handler, const std::shared_ptr<SharedIo>& shared, const asio::any_io_executor& fallback,
           asio::const_buffer b) {
          auto ex = asio::get_associated_executor(handler, fallback);
          shared->write(b, std::move(ex), std::move(handler));
        },
        token, shared_, executor_, first_buffer<asio::const_buffer>(buffers));
  }

  template <class Token>
  auto async_flush(Token&& token) {
    return asio::async_initiate<Token, void(error_code)>(
        [](auto handler, const std::shared_ptr<SharedIo>& shared, const asio::any_io_executor& fallback) {
          auto ex = asio::get_associated_executor(handler, fallback);
          shared->flush(std::move(ex), std::move(handler));
        },
        token, shared_, executor_);
  }

  // Ends the stream for both sides: pending and later operations fail with connection aborted.
  void close() { shared_->fail(async::IoErrorKind::ConnectionAborted); }

 private:
  // Operations on a sequence use its first non-empty buffer; "some" may always be less.
  template <class Buffer, class Sequence>
  static Buffer first_buffer(const Sequence& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      Buffer b(*it);
      if (b.size() != 0) return b;
    }
    return Buffer();
  }

  std::shared_ptr<SharedIo> shared_;
  asio::any_io_executor executor_;
};

}  // namespace tessel::rdpeudp_runtime
