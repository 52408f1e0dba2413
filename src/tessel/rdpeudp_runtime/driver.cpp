/*
 * Runs one engine connection over a UDP socket: a single coroutine feeds the engine with received
 * datagrams, bytes written by the stream and timer expiries, sends what the engine produces and
 * hands its events to the stream. Completion handlers, kicks and stop requests do not call the
 * engine; they set flags on the socket's executor and wake the loop. Each pass sends first, then
 * retries bytes the engine had no room for, then serves one ready source or sleeps. The stream is
 * told how the run ended before the socket is closed.
 */
#include "tessel/rdpeudp_runtime/driver.hpp"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <limits>
#include <tuple>

#include "tessel/core/overloaded.hpp"
#include "tessel/logging/logging.hpp"

namespace tessel::rdpeudp_runtime {

namespace asio = boost::asio;
using rdpeudp::RdpeudpErrorKind;

namespace {

spdlog::logger& log() {
  static const std::shared_ptr<spdlog::logger> logger = logging::module_logger("tessel_rdpeudp_runtime");
  return *logger;
}

// Size of one datagram's slot in the transmit buffer. The engine is given this much room and
// padding is cut to it, so a SYN that announces a larger MTU cannot spill into the next slot.
constexpr std::size_t kTransmitBufferSize = 2048;

// The datagram's flags sit in bytes 6 and 7 of its FEC header; without SYN there is nothing to pad.
bool may_carry_syn(core::Bytes datagram) {
  // The flags are big-endian, so SYN is the lowest bit of byte 7. This cheap look spares nearly
  // every outgoing datagram a full decode.
  return datagram.size() >= rdpeudp::FecHeader::kSize && (datagram[7] & 0x01) != 0;
}

// Errors that condemn only the datagram at hand: it is dropped and the connection goes on. An
// error of another kind ends the driver.
bool unusable_datagram(const rdpeudp::RdpeudpError& e) {
  const RdpeudpErrorKind& kind = e.kind();
  return kind.is<RdpeudpErrorKind::Decode>() || kind.is<RdpeudpErrorKind::Prefix>() ||
         kind.is<RdpeudpErrorKind::InvalidState>() || kind.is<RdpeudpErrorKind::InvalidPacket>();
}

}  // namespace

// Whole milliseconds since the clock's base, rounded down: 1.9 ms after it gives 1. A base that
// still lies ahead gives 0 instead of wrapping to a huge unsigned value.
std::uint64_t Clock::now() const {
  const auto elapsed = std::chrono::steady_clock::now() - base_;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::chrono::steady_clock::time_point Clock::deadline(std::uint64_t ms) const {
  using namespace std::chrono;
  const auto room = duration_cast<milliseconds>(steady_clock::time_point::max() - base_).count();
  if (ms > static_cast<std::uint64_t>(room)) return base_;
  return base_ + milliseconds(ms);
}

// The smaller of the two MTUs in the SYN is the target, and a datagram is never shortened: 40
// bytes announcing 1232 and 1200 give 1200, while 1210 bytes stay 1210. Whatever does not decode
// as a SYN with its payload keeps its own length.
std::size_t padded_handshake_length(core::Bytes datagram) {
  if (!may_carry_syn(datagram)) return datagram.size();
  core::ReadCursor cursor(datagram);
  auto decoded = rdpeudp::V1Datagram::decode(cursor);
  if (!decoded || !decoded->flags.contains(rdpeudp::FecFlags::kSyn) || !decoded->syn_data) return datagram.size();
  const std::size_t target = std::min(decoded->syn_data->up_stream_mtu, decoded->syn_data->down_stream_mtu);
  return std::max(target, datagram.size());
}

std::vector<std::uint8_t> pad_handshake_datagram(std::vector<std::uint8_t> bytes) {
  bytes.resize(padded_handshake_length(bytes), 0);
  return bytes;
}

std::shared_ptr<Driver> Driver::make(Socket socket, rdpeudp::RdpeudpConnection connection,
                                     std::shared_ptr<SharedIo> shared, std::shared_ptr<async::Doorbell> connected,
                                     Clock clock) {
  auto driver = std::shared_ptr<Driver>(
      new Driver(std::move(socket), std::move(connection), std::move(shared), std::move(connected), clock));
  // The driver owns the shared state and the shared state keeps this callback, so a strong pointer
  // here would form a cycle and neither would be freed. The executor is copied so that a kick can
  // be posted without touching the driver, which may be gone by then.
  std::weak_ptr<Driver> weak = driver;
  auto executor = driver->socket_.get_executor();
  driver->shared_->set_driver_kick([weak, executor] {
    asio::post(executor, [weak] {
      if (auto d = weak.lock()) {
        d->kicked_ = true;
        d->wake();
      }
    });
  });
  return driver;
}

Driver::Driver(Socket socket, rdpeudp::RdpeudpConnection connection, std::shared_ptr<SharedIo> shared,
               std::shared_ptr<async::Doorbell> connected, Clock clock)
    : socket_(std::move(socket)),
      connection_(std::move(connection)),
      shared_(std::move(shared)),
      connected_(std::move(connected)),
      clock_(clock),
      datagram_(kDatagramBufferSize, 0),
      batch_(kBatch * kDatagramBufferSize, 0),
      transmit_(kBatch * kTransmitBufferSize, 0),
      timer_(socket_.get_executor()),
      bell_(socket_.get_executor()),
      random_(std::random_device{}()) {}

Driver::~Driver() {
  // Covers a driver destroyed without its run having finished: a stream still waiting on the
  // shared state gets an error instead of waiting forever.
  if (!released_) shared_->fail(async::IoErrorKind::ConnectionAborted);
}

void Driver::stop() {
  // Posted because the flag, the socket and the timers belong to the loop's executor. The flag is
  // set before the cancellations, so whichever wait they end, the loop finds the request when it
  // resumes.
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    self->stop_requested_ = true;
    boost::system::error_code ignored;
    self->socket_.cancel(ignored);
    self->timer_.cancel();
    self->wake();
  });
}

// Ends the loop's sleep by cancelling the bell timer. It does nothing when the loop is not
// sleeping there, so callers set their flag first.
void Driver::wake() { bell_.cancel(); }

DriverStats Driver::stats() const {
  // Four separate relaxed loads: each count is whole, but together they need not describe the same
  // moment.
  return DriverStats{
      stats_.datagrams_received.load(std::memory_order_relaxed), stats_.datagrams_sent.load(std::memory_order_relaxed),
      stats_.receive_calls.load(std::memory_order_relaxed), stats_.send_calls.load(std::memory_order_relaxed)};
}

asio::awaitable<DriverResult<void>> Driver::run_to_completion() {
  // Keeps the driver alive for as long as the coroutine's frame exists, even if the caller lets go
  // of its pointer.
  auto self = shared_from_this();
  DriverResult<void> result = co_await run_loop();
  release_stream(result ? nullptr : &result.error());
  boost::system::error_code ignored;
  // A pending receive or timer wait holds a shared pointer to the driver; closing and cancelling
  // complete them, which lets the driver be destroyed.
  socket_.close(ignored);
  timer_.cancel();
  co_return result;
}

// A null error means an orderly end, which the stream sees as a close. A socket error keeps its
// own kind, an engine error becomes invalid data, and the rest, a requested stop included, reads
// as an aborted connection.
void Driver::release_stream(const DriverError* error) {
  if (error == nullptr) {
    shared_->close();
  } else if (const auto* socket = error->kind().get<DriverErrorKind::Socket>()) {
    shared_->fail(socket->error.get().kind());
  } else if (error->kind().is<DriverErrorKind::Rdpeudp>()) {
    shared_->fail(async::IoErrorKind::InvalidData);
  } else {
    shared_->fail(async::IoErrorKind::ConnectionAborted);
  }
  released_ = true;
}

asio::awaitable<DriverResult<void>> Driver::run_loop() {
  // Makes the first pass ask the engine for datagrams before the loop can sleep, since no event
  // has yet called for it.
  drain_needed_ = true;
  for (;;) {
    if (stop_requested_) co_return std::unexpected(DriverErrorExt::connection_closed("driver stopped"));

    if (drain_needed_ || transmit_sent_ < transmit_count_) {
      auto drained = drain_transmits();
      if (!drained) co_return std::unexpected(std::move(drained).error());
      if (*drained == Drain::Blocked) {
        std::tuple<boost::system::error_code> waited =
            co_await socket_.async_wait(Socket::wait_write, asio::as_tuple(asio::use_awaitable));
        const boost::system::error_code ec = std::get<0>(waited);
        // A stop cancels this wait too, so the request is looked at before the error; otherwise a
        // stop would be reported as a failed send.
        if (stop_requested_) continue;
        if (ec) co_return std::unexpected(DriverErrorExt::socket("send datagram", async::IoError::from_code(ec)));
        continue;
      }
    }

    // Comes after the sending step, so that datagrams the engine had ready when it closed still go
    // out.
    if (connection_.state() == rdpeudp::ConnectionState::Closed) {
      shared_->close();
      co_return DriverResult<void>{};
    }

    if (pending_at_ < pending_.size()) {
      auto offered = offer_pending();
      if (!offered) co_return std::unexpected(std::move(offered).error());
      if (*offered != Offer::Nothing) {
        drain_needed_ = true;
        if (*offered == Offer::All) continue;
      }
    }

    arm_timer();
    const bool room = shared_->read_room_or_notify();
    // Without room no receive is started, so datagrams stay in the kernel's buffer and the peer is
    // slowed down. A datagram already received must be handled first, because the next receive
    // writes to the same buffer.
    if (room && !receiving_ && !datagram_ready_) start_receive();
    // Nothing more is taken from the stream while earlier bytes wait in pending_; taking more
    // would replace them, as the swap below clears that buffer.
    const bool write_ready = pending_at_ >= pending_.size() && shared_->write_data_or_notify();

    // The sources ready now, looked at from a random one on.
    const bool ready[3] = {room && datagram_ready_, write_ready, timer_fired_};
    if (!ready[0] && !ready[1] && !ready[2]) {
      // A kick that arrived while the loop was suspended elsewhere, such as in the wait for a
      // writable socket, found no sleep to end. The flag preserves it, and the conditions are
      // checked again before sleeping.
      if (kicked_) {
        kicked_ = false;
        continue;
      }
      // The bell never expires by itself; only a cancellation ends the wait. The resulting error
      // is the normal wake-up, so it is taken as a value and ignored.
      bell_.expires_at(std::chrono::steady_clock::time_point::max());
      co_await bell_.async_wait(asio::as_tuple(asio::use_awaitable));
      kicked_ = false;
      continue;
    }
    // A fixed order would let a busy source starve the others. With the first and third ready, a
    // start at 1 moves on to 2, and a start at 0 takes the datagram.
    const unsigned first = static_cast<unsigned>(random_() % 3);
    unsigned pick = first;
    while (!ready[pick]) pick = (pick + 1) % 3;

    if (pick == 0) {
      auto handled = on_datagram();
      if (!handled) co_return std::unexpected(std::move(handled).error());
    } else if (pick == 1) {
      if (shared_->take_written(spare_)) {
        // Closed by the stream with nothing left to send.
        connection_.close();
        drain_events();
        co_return DriverResult<void>{};
      }
      if (!spare_.empty()) {
        // The two buffers trade places, so the storage of the bytes already sent is reused for the
        // next take.
        pending_.clear();
        pending_.swap(spare_);
        pending_at_ = 0;
        auto offered = offer_pending();
        if (!offered) co_return std::unexpected(std::move(offered).error());
        if (*offered != Offer::Nothing) drain_needed_ = true;
      }
    } else {
      // Both are cleared so that the next pass can arm a timer again; arm_timer returns early
      // while a firing is unhandled.
      timer_fired_ = false;
      armed_deadline_.reset();
      connection_.handle_timeout(clock_.now());
      drain_needed_ = true;
      drain_events();
    }
  }
}

DriverResult<void> Driver::on_datagram() {
  // Cleared before anything can fail or return, so that the next pass may start a new receive.
  datagram_ready_ = false;
  if (receive_error_) {
    return std::unexpected(DriverErrorExt::socket("receive datagram", async::IoError::from_code(receive_error_)));
  }
  auto handled = handle_datagram(core::MutBytes(datagram_.data(), datagram_len_));
  if (!handled) return handled;
  // The awaited receive yields one datagram; whatever else has queued up is then fetched in one
  // system call, without another trip through the executor.
  return receive_more();
}

DriverResult<void> Driver::receive_more() {
  // Only as many as read_buf has room for even if each fills its buffer, so that back-pressure
  // holds as it does for one datagram at a time.
  const std::size_t want = std::min(kBatch, shared_->read_room() / kDatagramBufferSize);
  if (want == 0) return {};
  std::array<iovec, kBatch> iov{};
  std::array<mmsghdr, kBatch> messages{};
  for (std::size_t i = 0; i < want; ++i) {
    iov[i] = iovec{batch_.data() + i * kDatagramBufferSize, kDatagramBufferSize};
    messages[i].msg_hdr.msg_iov = &iov[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  stats_.receive_calls.fetch_add(1, std::memory_order_relaxed);
  const int n =
      ::recvmmsg(socket_.native_handle(), messages.data(), static_cast<unsigned>(want), MSG_DONTWAIT, nullptr);
  if (n < 0) {
    // An empty queue or an interrupted call is no failure; the next asynchronous receive picks up
    // whatever comes.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return {};
    const boost::system::error_code ec(errno, asio::error::get_system_category());
    return std::unexpected(DriverErrorExt::socket("receive datagram", async::IoError::from_code(ec)));
  }
  for (int i = 0; i < n; ++i) {
    auto handled = handle_datagram(core::MutBytes(batch_.data() + static_cast<std::size_t>(i) * kDatagramBufferSize,
                                                  messages[static_cast<std::size_t>(i)].msg_len));
    if (!handled) return handled;
  }
  return {};
}

DriverResult<void> Driver::handle_datagram(core::MutBytes datagram) {
  stats_.datagrams_received.fetch_add(1, std::memory_order_relaxed);
  auto handled = connection_.handle_datagram(datagram, clock_.now());
  if (!handled) {
    if (!unusable_datagram(handled.error())) {
      return std::unexpected(DriverErrorExt::rdpeudp("handle datagram", std::move(handled).error()));
    }
    log().debug("dropping an unusable datagram error={}", tessel::error::report(handled.error()));
  }
  // Also reached after a dropped datagram. A received packet may have called for an
  // acknowledgement or opened the send window, so the engine is asked for datagrams on the next
  // pass.
  drain_needed_ = true;
  drain_events();
  return {};
}

void Driver::start_receive() {
  receiving_ = true;
  stats_.receive_calls.fetch_add(1, std::memory_order_relaxed);
  // The handler's shared pointer keeps the buffer alive until the receive completes. It only
  // records the outcome; the loop handles it when the datagram's turn comes.
  socket_.async_receive(asio::buffer(datagram_),
                        [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                          self->receiving_ = false;
                          self->datagram_ready_ = true;
                          self->receive_error_ = ec;
                          self->datagram_len_ = n;
                          self->wake();
                        });
}

void Driver::arm_timer() {
  const std::optional<std::uint64_t> deadline = connection_.poll_timeout();
  if (deadline == armed_deadline_ || timer_fired_ || !deadline) return;
  // The engine moves its deadline with nearly every packet, mostly later. An armed timer that is
  // earlier is left to fire (running the engine's timers early does nothing) and the loop arms the
  // right one then: one timer system call per firing instead of one per packet.
  if (armed_deadline_ && *armed_deadline_ <= *deadline) return;
  armed_deadline_ = deadline;
  // Moving the expiry cannot recall a handler that is already queued with success. Its older
  // generation number shows that it belongs to a replaced deadline.
  const std::uint64_t generation = ++timer_generation_;
  timer_.expires_at(clock_.deadline(*deadline));
  timer_.async_wait([self = shared_from_this(), generation](boost::system::error_code ec) {
    if (ec || generation != self->timer_generation_) return;
    self->timer_fired_ = true;
    self->wake();
  });
}

DriverResult<Driver::Drain> Driver::drain_transmits() {
  drain_needed_ = false;
  for (;;) {
    // A new batch is polled only once the previous one is fully sent, which keeps the engine's
    // order across partial sends and blocked sockets.
    if (transmit_sent_ == transmit_count_) {
      transmit_sent_ = transmit_count_ = 0;
      const std::uint64_t now = clock_.now();
      while (transmit_count_ < kBatch) {
        std::uint8_t* slot = transmit_.data() + transmit_count_ * kTransmitBufferSize;
        auto t = connection_.poll_transmit(now, core::MutBytes(slot, kTransmitBufferSize));
        if (!t) break;
        const std::size_t len = std::min(padded_handshake_length(t->bytes), kTransmitBufferSize);
        // Slots are reused, so the padding has to be zeroed or it would carry bytes of an earlier
        // datagram.
        std::memset(slot + t->bytes.size(), 0, len - t->bytes.size());
        transmit_lens_[transmit_count_++] = len;
      }
      if (transmit_count_ == 0) return Drain::Done;
    }
    std::array<iovec, kBatch> iov{};
    std::array<mmsghdr, kBatch> messages{};
    const std::size_t count = transmit_count_ - transmit_sent_;
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t k = transmit_sent_ + i;
      iov[i] = iovec{transmit_.data() + k * kTransmitBufferSize, transmit_lens_[k]};
      messages[i].msg_hdr.msg_iov = &iov[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    stats_.send_calls.fetch_add(1, std::memory_order_relaxed);
    const int n = ::sendmmsg(socket_.native_handle(), messages.data(), static_cast<unsigned>(count), MSG_DONTWAIT);
    if (n < 0) {
      // The unsent rest stays in its slots, and the loop comes back for it because the sent count
      // is still below the batch's count.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Drain::Blocked;
      if (errno == EINTR) continue;
      const boost::system::error_code ec(errno, asio::error::get_system_category());
      return std::unexpected(DriverErrorExt::socket("send datagram", async::IoError::from_code(ec)));
    }
    stats_.datagrams_sent.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
    // The kernel may take only part of a batch: if 5 of 8 go out, the next round offers the
    // remaining 3.
    transmit_sent_ += static_cast<std::size_t>(n);
  }
}

DriverResult<Driver::Offer> Driver::offer_pending() {
  const std::size_t remaining = pending_.size() - pending_at_;
  // The engine refuses a send that would queue more than eight windows of chunks, so the bytes go
  // in whole chunks that fit the room left; the rest waits for acknowledgements.
  const auto& negotiated = connection_.negotiated();
  // With a window exponent of 6 this is 8 << 6 = 512 chunks, and 8 before anything is negotiated.
  // With 510 queued and chunks of 1000 bytes, 2000 bytes fit, so 5000 pending bytes are taken in
  // part.
  const std::size_t capacity = std::size_t{8} << (negotiated ? negotiated->log_window_size : 0);
  const std::size_t queued = connection_.send_queue_len();
  const std::size_t room = queued < capacity ? (capacity - queued) * connection_.max_chunk_size() : 0;
  const std::size_t n = std::min(remaining, room);
  if (n == 0) return Offer::Nothing;
  auto sent = connection_.send(core::Bytes(pending_.data() + pending_at_, n));
  if (!sent) {
    // The offset has not moved, so the refused bytes are offered again on a later pass.
    if (sent.error().kind().is<RdpeudpErrorKind::SendBufferFull>()) return Offer::Nothing;
    return std::unexpected(DriverErrorExt::rdpeudp("queue outbound data", std::move(sent).error()));
  }
  pending_at_ += n;
  if (pending_at_ < pending_.size()) return Offer::Part;
  pending_.clear();
  pending_at_ = 0;
  return Offer::All;
}

void Driver::drain_events() {
  while (auto event = connection_.poll_event()) {
    std::visit(core::Overloaded{
                   [&](rdpeudp::Event::Connected&) {
                     // The exchange lets the doorbell ring at most once, however many such events
                     // come.
                     if (!connected_signalled_.exchange(true)) connected_->ring();
                   },
                   [&](rdpeudp::Event::Data& data) {
                     shared_->deliver(data.bytes);
                     // The buffer goes back to the engine for reuse, which must wait until the
                     // stream has been given its bytes.
                     connection_.recycle(std::move(data.bytes));
                   },
                   [&](rdpeudp::Event::Closed&) { shared_->close(); },
               },
               event->value);
  }
}

}  // namespace tessel::rdpeudp_runtime
