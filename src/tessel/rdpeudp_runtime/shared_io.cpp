/*
 * Buffers bytes between a stream and its driver, and parks the operations that cannot finish yet.
 * An operation that finds no data or no room leaves a retry closure in its slot; deliver,
 * take_written or close takes it out under the lock and posts it afterwards, and the retry runs
 * the same operation from the start. In the other direction the driver sets a want flag, and the
 * stream operation that meets it clears the flag and calls the kick. Errors travel as codes that
 * pack a kind and one of two texts.
 */
#include "tessel/rdpeudp_runtime/shared_io.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <cstring>
#include <string>
#include <tuple>

namespace tessel::rdpeudp_runtime {

using async::IoErrorKind;

namespace {

// Code values: 1 + 2 × kind, plus 1 for the text of a closed connection (0 means success).
class StreamErrorCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "rdpeudp stream"; }
  std::string message(int value) const override {
    return (value - 1) % 2 == 1 ? "connection closed" : "RDPEUDP2 transport error";
  }
};

asio::any_io_executor tracked(const asio::any_io_executor& executor) {
  // A waiting operation keeps its io_context running, as a socket operation would.
  return asio::prefer(executor, asio::execution::outstanding_work.tracked);
}

// Completes `handler` with `args` on `executor`, which is the handler's own (associated) executor.
// A plain function is posted rather than the type-erased handler: posting the handler itself
// makes Asio wrap its executor once more to track work, and that allocates on every completion.
template <class Handler, class... Args>
void complete_on(const asio::any_io_executor& executor, Handler handler, Args... args) {
  // Posting never runs the handler inside the call that started the operation, so a handler may
  // start the next one at once.
  asio::post(executor, [h = std::move(handler), args = std::make_tuple(args...)]() mutable {
    std::apply(std::move(h), std::move(args));
  });
}

}  // namespace

const boost::system::error_category& stream_error_category() {
  // Categories compare by identity, so stream_io_error knows its own codes only because they all
  // refer to this one instance.
  static const StreamErrorCategory category;
  return category;
}

error_code transport_error_code(IoErrorKind kind) {
  // The leading 1 keeps kind 0 from reading as success. Kind 3 gives 7 here, and would give 8 with
  // the closed text.
  return error_code(1 + 2 * static_cast<int>(kind), stream_error_category());
}

error_code connection_closed_code() {
  return error_code(1 + 2 * static_cast<int>(IoErrorKind::BrokenPipe) + 1, stream_error_category());
}

async::IoError stream_io_error(const error_code& code) {
  if (code.category() == stream_error_category() && code.value() > 0) {
    // Integer division drops the text bit: 7 and 8 both give back kind 3.
    return async::IoError(static_cast<IoErrorKind>((code.value() - 1) / 2), code.message());
  }
  return async::IoError::from_code(code);
}

// The constructor is private, which rules out make_shared, and parking needs an owning shared_ptr
// for shared_from_this.
std::shared_ptr<SharedIo> SharedIo::make() { return std::shared_ptr<SharedIo>(new SharedIo()); }

SharedIo::SharedIo() {
  read_buf_.reserve(kInitialCapacity);
  write_buf_.reserve(kInitialCapacity);
}

void SharedIo::wake(Slot& slot) {
  if (!slot) return;
  Waiter waiter = std::move(*slot);
  slot.reset();
  complete_on(waiter.executor, std::move(waiter.resume), error_code());
}

SharedIo::Slot& SharedIo::slot(SlotName name) {
  switch (name) {
    case SlotName::Reader:
      return reader_;
    case SlotName::Flusher:
      return flusher_;
    case SlotName::Writer:
      break;
  }
  return writer_;
}

// Call with the mutex held. The parked closure owns a reference to this object, so the state lives
// until the operation is woken or cancelled.
void SharedIo::park(SlotName name, const asio::any_io_executor& executor, asio::cancellation_slot cancel,
                    asio::any_completion_handler<void(error_code)> resume) {
  const std::uint64_t id = ++next_waiter_id_;
  if (cancel.is_connected()) {
    // A weak reference, so that a cancellation handler left behind does not keep the state alive.
    cancel.assign([weak = weak_from_this(), name, id](asio::cancellation_type) {
      auto self = weak.lock();
      if (!self) return;
      Slot cancelled;
      {
        std::lock_guard lock(self->mutex_);
        Slot& s = self->slot(name);
        // The id guards against a late cancellation: if read 1 has finished and read 2 now waits
        // in the same slot, cancelling read 1 finds id 2 and leaves it alone.
        if (s && s->id == id) cancelled.swap(s);
      }
      if (cancelled) {
        complete_on(cancelled->executor, std::move(cancelled->resume), error_code(asio::error::operation_aborted));
      }
    });
  }
  // A slot holds one waiter and emplace replaces it, so at most one read, one write and one flush
  // may be pending at a time.
  slot(name).emplace(Waiter{id, std::move(resume), tracked(executor)});
}

void SharedIo::read(asio::mutable_buffer into, asio::any_io_executor executor, StreamIoHandler handler) {
  error_code ec;
  std::size_t n = 0;
  bool kick = false;
  {
    std::lock_guard lock(mutex_);
    if (into.size() == 0) {
      // Nothing asked, nothing to wait for.
    } else if (read_len() > 0) {
      n = std::min(into.size(), read_len());
      std::memcpy(into.data(), read_buf_.data() + read_head_, n);
      read_head_ += n;
      if (read_head_ == read_buf_.size()) {
        read_buf_.clear();
        read_head_ = 0;
      }
      // One kick for each request, and only once there is room: a full buffer of 1048576 bytes
      // read by 100 leaves 1048476, which is enough.
      kick = driver_wants_read_ && read_len() < kBufferLimit;
      if (kick) driver_wants_read_ = false;
    } else if (error_kind_) {
      ec = transport_error_code(*error_kind_);
    } else if (closed_) {
      ec = asio::error::eof;
    } else {
      // Fetched before the handler is moved into the closure, which would leave nothing to ask.
      auto cancel = asio::get_associated_cancellation_slot(handler);
      park(SlotName::Reader, executor, cancel,
           [self = shared_from_this(), into, executor, h = std::move(handler)](error_code failed) mutable {
             if (failed) return std::move(h)(failed, std::size_t{0});
             self->read(into, executor, std::move(h));
           });
      return;
    }
  }
  // Called after the unlock because the kick may come back into this object. The pointer is read
  // without the lock, hence the rule to set it before the driver runs.
  if (kick && kick_) kick_();
  complete_on(executor, std::move(handler), ec, n);
}

void SharedIo::write(asio::const_buffer bytes, asio::any_io_executor executor, StreamIoHandler handler) {
  error_code ec;
  std::size_t n = 0;
  bool kick = false;
  {
    std::lock_guard lock(mutex_);
    if (error_kind_) {
      ec = transport_error_code(*error_kind_);
    } else if (closed_) {
      // The limit is tested before the append, so it can be overshot: with 1048575 bytes waiting,
      // a write of 16384 is still taken whole. The caller's memory must stay valid while the write
      // is parked, since only the buffer view is kept.
      ec = connection_closed_code();
    } else if (write_buf_.size() >= kBufferLimit) {
      auto cancel = asio::get_associated_cancellation_slot(handler);
      park(SlotName::Writer, executor, cancel,
           [self = shared_from_this(), bytes, executor, h = std::move(handler)](error_code failed) mutable {
             if (failed) return std::move(h)(failed, std::size_t{0});
             self->write(bytes, executor, std::move(h));
           });
      return;
    } else {
      // All or nothing: the TLS layer above never sees a partial write.
      const auto* p = static_cast<const std::uint8_t*>(bytes.data());
      write_buf_.insert(write_buf_.end(), p, p + bytes.size());
      n = bytes.size();
      kick = driver_wants_write_ && n > 0;
      if (kick) driver_wants_write_ = false;
    }
  }
  if (kick && kick_) kick_();
  complete_on(executor, std::move(handler), ec, n);
}

void SharedIo::flush(asio::any_io_executor executor, StreamFlushHandler handler) {
  error_code ec;
  {
    std::lock_guard lock(mutex_);
    if (error_kind_) {
      ec = transport_error_code(*error_kind_);
    } else if (!write_buf_.empty()) {
      // With nothing left to take, a flush succeeds even after a close, unless an error was
      // recorded.
      if (closed_) {
        // Nobody will take these bytes any more.
        ec = connection_closed_code();
      } else {
        auto cancel = asio::get_associated_cancellation_slot(handler);
        park(SlotName::Flusher, executor, cancel,
             [self = shared_from_this(), executor, h = std::move(handler)](error_code failed) mutable {
               if (failed) return std::move(h)(failed);
               self->flush(executor, std::move(h));
             });
        return;
      }
    }
  }
  complete_on(executor, std::move(handler), ec);
}

void SharedIo::set_driver_kick(std::function<void()> kick) {
  std::lock_guard lock(mutex_);
  kick_ = std::move(kick);
}

bool SharedIo::read_buf_has_room() {
  std::lock_guard lock(mutex_);
  return read_len() < kBufferLimit;
}

std::size_t SharedIo::read_room() {
  std::lock_guard lock(mutex_);
  // deliver does not enforce the limit, so the length may exceed it; the test keeps the unsigned
  // subtraction from wrapping.
  return read_len() < kBufferLimit ? kBufferLimit - read_len() : 0;
}

bool SharedIo::read_room_or_notify() {
  std::lock_guard lock(mutex_);
  if (read_len() < kBufferLimit || closed_) return true;
  // Set under the same lock as the test, so a read cannot make room unnoticed in between.
  driver_wants_read_ = true;
  return false;
}

bool SharedIo::write_data_or_notify() {
  std::lock_guard lock(mutex_);
  if (!write_buf_.empty() || closed_) return true;
  driver_wants_write_ = true;
  return false;
}

void SharedIo::deliver(core::Bytes bytes) {
  Slot reader;
  {
    std::lock_guard lock(mutex_);
    // With 8100 bytes held, 8000 of them read, and a capacity of 8192, adding 200 would not fit;
    // moving the 100 unread bytes forward makes it 300.
    if (read_head_ > 0 && read_buf_.size() + bytes.size() > read_buf_.capacity()) {
      // Move the unread bytes to the front rather than grow.
      read_buf_.erase(read_buf_.begin(), read_buf_.begin() + static_cast<std::ptrdiff_t>(read_head_));
      read_head_ = 0;
    }
    read_buf_.insert(read_buf_.end(), bytes.begin(), bytes.end());
    reader.swap(reader_);
  }
  wake(reader);
}

bool SharedIo::take_written(std::vector<std::uint8_t>& out) {
  Slot flusher;
  Slot writer;
  bool closed_and_empty = false;
  {
    std::lock_guard lock(mutex_);
    // Taken before the swap empties the buffer: the call that collects the last bytes returns
    // false, and the next one true.
    closed_and_empty = closed_ && write_buf_.empty();
    // The caller's empty vector becomes the new write buffer, so its capacity is reused.
    out.swap(write_buf_);
    flusher.swap(flusher_);
    writer.swap(writer_);
  }
  wake(flusher);
  wake(writer);
  return closed_and_empty;
}

void SharedIo::close() {
  Slot reader;
  Slot flusher;
  Slot writer;
  bool kick = false;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    reader.swap(reader_);
    flusher.swap(flusher_);
    writer.swap(writer_);
    // Unsent bytes stay in write_buf_ for the driver to take. A second close finds empty slots and
    // cleared flags, and so wakes nobody.
    kick = (driver_wants_read_ || driver_wants_write_) && kick_;
    driver_wants_read_ = driver_wants_write_ = false;
  }
  wake(reader);
  wake(flusher);
  wake(writer);
  if (kick && kick_) kick_();
}

void SharedIo::fail(IoErrorKind kind) {
  {
    std::lock_guard lock(mutex_);
    // The first error wins. It is recorded before the close so that woken operations find it
    // instead of a plain end of stream, and the lock is dropped first because close takes it
    // again.
    if (!error_kind_) error_kind_ = kind;
  }
  close();
}

bool SharedIo::closed() {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::optional<IoErrorKind> SharedIo::error_kind() {
  std::lock_guard lock(mutex_);
  return error_kind_;
}

std::size_t SharedIo::read_buffered() {
  std::lock_guard lock(mutex_);
  return read_len();
}

std::size_t SharedIo::write_buffered() {
  std::lock_guard lock(mutex_);
  return write_buf_.size();
}

}  // namespace tessel::rdpeudp_runtime
