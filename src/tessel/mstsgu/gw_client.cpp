// How the tunnel task waits. The task is four coroutines on the transport's executor sharing one
// `State`, each holding it by `shared_ptr`: the receiver (never more than one read of the
// transport, which may be abandoned without losing bytes), the sender (outgoing buffers, the
// keep-alives that are due, the answer to a channel close, the orderly close), the ticker (the
// keep-alive clock, which counts the ticks for the sender), and at most one reauthentication run.
// Each sleeps on a timer of its own that the others cancel to wake it; every wake-up re-checks the
// state, so a wake that comes while it is busy is never lost. Whichever coroutine meets the task's
// end calls `finish`, which records the outcome once, cancels the others' waits and completes the
// stream's pending operations; the transport is dropped when the last coroutine has left.
#include "tessel/mstsgu/gw_client.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <exception>
#include <vector>

#include "tessel/async/stream.hpp"
#include "tessel/logging/logging.hpp"
#include "tessel/mstsgu/fifo.hpp"
#include "tessel/mstsgu/tunnel_packet.hpp"

namespace tessel::mstsgu {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

class GwStreamCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "gateway tunnel"; }
  std::string message(int value) const override {
    switch (static_cast<GwStreamErrc>(value)) {
      case GwStreamErrc::tunnel_closed:
        return "gateway tunnel closed";
      case GwStreamErrc::tunnel_failed:
        return "gateway tunnel failed";
      case GwStreamErrc::queue_closed:
        return "gateway tunnel no longer takes data";
    }
    return "gateway tunnel error";
  }
  // The end of the tunnel is the end of the stream for everything that looks for Asio's.
  bool equivalent(int value, const boost::system::error_condition& condition) const noexcept override {
    if (static_cast<GwStreamErrc>(value) == GwStreamErrc::tunnel_closed &&
        condition == error_code(asio::error::eof).default_error_condition()) {
      return true;
    }
    return default_error_condition(value) == condition;
  }
};

const std::shared_ptr<spdlog::logger>& log() {
  static const std::shared_ptr<spdlog::logger> logger = logging::module_logger("tessel_mstsgu");
  return logger;
}

constexpr std::size_t kQueueBuffers = 4;
// Spare buffers kept for reuse on each side; more would only hold memory.
constexpr std::size_t kSpareBuffers = kQueueBuffers + 2;

using Clock = std::chrono::steady_clock;

}  // namespace

const boost::system::error_category& gw_stream_category() {
  static const GwStreamCategory category;
  return category;
}

boost::system::error_code make_error_code(GwStreamErrc e) { return {static_cast<int>(e), gw_stream_category()}; }

struct GwClient::State : std::enable_shared_from_this<State> {
  State(asio::any_io_executor executor, PacketIo transport)
      : ex(std::move(executor)),
        io(std::move(transport)),
        sender_wake(ex),
        receiver_wake(ex),
        keepalive_timer(ex) {}

  asio::any_io_executor ex;
  std::optional<PacketIo> io;

  // For reauthentication runs.
  std::string client_name;
  GwConnectTarget target;
  std::uint16_t port = 0;
  TransportFactory factory;
  bool decline_without_callback = false;
  std::shared_ptr<AuthProvider> provider;
  TunnelTimes times;

  // Gateway to reader: at most four Data packets, kept whole. The reader copies the payload, from
  // `begin` to `end`, straight out of the packet, which then goes back to the transport to be
  // filled again.
  struct Incoming {
    std::vector<std::uint8_t> packet;
    std::size_t begin = 0;
    std::size_t end = 0;
  };
  Fifo<Incoming> incoming;
  bool forwarding = true;

  // Writer to gateway: at most four writes.
  Fifo<std::vector<std::uint8_t>> outgoing;
  std::vector<std::vector<std::uint8_t>> spare_out;
  bool writers_gone = false;

  struct PendingRead {
    asio::mutable_buffer buffer;
    Handler handler;
  };
  struct PendingWrite {
    asio::const_buffer buffer;
    Handler handler;
  };
  std::optional<PendingRead> pending_read;
  std::optional<PendingWrite> pending_write;
  std::vector<ShutdownHandler> shutdown_waiters;

  bool answer_close = false;
  bool reauth_pending = false;

  bool ended = false;
  bool end_reported = false;
  std::optional<GwError> failure;
  int running = 0;

  asio::steady_timer sender_wake;
  asio::steady_timer receiver_wake;
  // The keep-alive clock runs apart from the sender's wake-ups, so that waking the sender (once
  // per write) leaves the time of the next timer as it is.
  asio::steady_timer keepalive_timer;
  std::size_t keepalives_due = 0;
  asio::cancellation_signal receiver_cancel;
  asio::cancellation_signal sender_cancel;
  asio::cancellation_signal ticker_cancel;
  asio::cancellation_signal reauth_cancel;
  std::array<std::uint8_t, kScratchSize> scratch{};

  void start();
  asio::awaitable<void> receive_loop();
  asio::awaitable<void> send_loop();
  asio::awaitable<void> tick_loop();
  asio::awaitable<void> reauth_run(std::uint64_t context);
  asio::awaitable<GwResult<void>> send_scratch(std::size_t size);
  asio::awaitable<GwResult<void>> send_data(const std::vector<std::uint8_t>& bytes);
  asio::awaitable<GwResult<void>> bounded_close();
  asio::awaitable<void> sleep(asio::steady_timer& timer, Clock::time_point until);

  void spawn(asio::awaitable<void> body, asio::cancellation_signal& signal);
  void left();
  void finish(GwResult<void> outcome);
  void cancel();
  void wake_sender() { sender_wake.cancel(); }
  void wake_receiver() { receiver_wake.cancel(); }

  void push_incoming(std::vector<std::uint8_t> packet, core::Bytes payload);
  std::size_t copy_incoming(asio::mutable_buffer buffer);
  void serve_read();
  void take_write(asio::const_buffer buffer);
  // Reports the task's end once: its failure, or nothing.
  std::optional<error_code> take_end_report();
  void complete(Handler handler, error_code ec, std::size_t n) {
    // The operation is over: a cancellation from now on is for the caller's next one.
    if (auto slot = asio::get_associated_cancellation_slot(handler); slot.is_connected()) slot.clear();
    async::post_completion(ex, std::move(handler), ec, n);
  }
  // A parked read or write ends with operation_aborted when its caller cancels it (a time limit
  // that abandons the attempt): nothing has been copied for it yet, so no byte is lost or sent twice.
  template <class Pending>
  void abort_on_cancel(std::optional<Pending> State::*pending) {
    auto slot = asio::get_associated_cancellation_slot((this->*pending)->handler);
    if (!slot.is_connected()) return;
    slot.assign([weak = weak_from_this(), pending](asio::cancellation_type) {
      auto self = weak.lock();
      if (!self || !((*self).*pending)) return;
      Handler handler = std::move(((*self).*pending)->handler);
      ((*self).*pending).reset();
      async::post_completion(self->ex, std::move(handler), error_code(asio::error::operation_aborted), std::size_t{0});
    });
  }
};

// ---- The task

void GwClient::State::spawn(asio::awaitable<void> body, asio::cancellation_signal& signal) {
  ++running;
  asio::co_spawn(ex, std::move(body),
                 asio::bind_cancellation_slot(signal.slot(), [self = shared_from_this()](std::exception_ptr failure) {
                   if (failure) {
                     // Nothing in the task throws on purpose; end it rather than leave it half alive.
                     self->finish(std::unexpected(GwError(ctx::connect, {GwErrorKind::Connect{}})));
                   }
                   self->left();
                 }));
}

void GwClient::State::start() {
  spawn(receive_loop(), receiver_cancel);
  spawn(send_loop(), sender_cancel);
  spawn(tick_loop(), ticker_cancel);
}

void GwClient::State::left() {
  if (--running > 0 || !ended) return;
  // The end of the task: the transport goes (without a close packet unless the sender sent one),
  // and so do the factory and the credentials kept for reauthentication.
  io.reset();
  factory = nullptr;
  target = GwConnectTarget{};
  provider.reset();
}

void GwClient::State::finish(GwResult<void> outcome) {
  if (ended) return;
  ended = true;
  if (!outcome) failure.emplace(std::move(outcome).error());
  receiver_cancel.emit(asio::cancellation_type::terminal);
  sender_cancel.emit(asio::cancellation_type::terminal);
  ticker_cancel.emit(asio::cancellation_type::terminal);
  reauth_cancel.emit(asio::cancellation_type::terminal);
  wake_sender();
  wake_receiver();
  keepalive_timer.cancel();
  // Writes still queued are lost with the tunnel; a waiting writer learns that the queue closed.
  outgoing.clear();
  if (pending_write) {
    complete(std::move(pending_write->handler), GwStreamErrc::queue_closed, 0);
    pending_write.reset();
  }
  serve_read();
  for (ShutdownHandler& waiter : shutdown_waiters) {
    const error_code ec = take_end_report().value_or(error_code());
    async::post_completion(ex, std::move(waiter), ec);
  }
  shutdown_waiters.clear();
}

void GwClient::State::cancel() {
  if (!ended) {
    ended = true;
    end_reported = true;
    receiver_cancel.emit(asio::cancellation_type::terminal);
    sender_cancel.emit(asio::cancellation_type::terminal);
    ticker_cancel.emit(asio::cancellation_type::terminal);
    reauth_cancel.emit(asio::cancellation_type::terminal);
    wake_sender();
    wake_receiver();
    keepalive_timer.cancel();
  }
  outgoing.clear();
  incoming.clear();
  forwarding = false;
  if (pending_read) complete(std::move(pending_read->handler), asio::error::operation_aborted, 0);
  if (pending_write) complete(std::move(pending_write->handler), asio::error::operation_aborted, 0);
  pending_read.reset();
  pending_write.reset();
  for (ShutdownHandler& waiter : shutdown_waiters) {
    async::post_completion(ex, std::move(waiter), error_code(asio::error::operation_aborted));
  }
  shutdown_waiters.clear();
}

std::optional<error_code> GwClient::State::take_end_report() {
  if (!ended || end_reported) return std::nullopt;
  end_reported = true;
  if (failure) return error_code(GwStreamErrc::tunnel_failed);
  return std::nullopt;
}

asio::awaitable<void> GwClient::State::sleep(asio::steady_timer& timer, Clock::time_point until) {
  timer.expires_at(until);
  co_await timer.async_wait(async::recycled(asio::as_tuple(asio::use_awaitable)));
}

void GwClient::State::push_incoming(std::vector<std::uint8_t> packet, core::Bytes payload) {
  const auto begin = static_cast<std::size_t>(payload.data() - packet.data());
  incoming.push_back(Incoming{std::move(packet), begin, begin + payload.size()});
}

asio::awaitable<void> GwClient::State::receive_loop() {
  auto self = shared_from_this();
  co_await asio::this_coro::throw_if_cancelled(false);
  while (!ended) {
    // A waiting read gets what has come once the packets at hand are taken: the packets of one
    // wake-up go to it in one completion rather than one each.
    if (!io->packet_at_hand()) serve_read();
    auto packet = co_await io->read_packet_buf();
    if (ended) break;
    if (!packet) {
      finish(std::unexpected(std::move(packet).error()));
      break;
    }
    if (!*packet) {
      finish({});
      break;
    }
    std::vector<std::uint8_t> bytes = std::move(**packet);
    TunnelPacketActions actions = handle_tunnel_packet(bytes, reauth_pending);
    if (actions.warning) log()->warn("{}", *actions.warning);
    if (actions.data && forwarding) {
      while (incoming.size() >= kQueueBuffers && forwarding && !ended) {
        serve_read();
        co_await sleep(receiver_wake, Clock::time_point::max());
      }
      if (ended) break;
      // The payload points into `bytes`, which moves along with it.
      if (forwarding && !actions.data->empty()) push_incoming(std::move(bytes), *actions.data);
    }
    if (actions.reauth_context) {
      reauth_pending = true;
      spawn(reauth_run(*actions.reauth_context), reauth_cancel);
    }
    // Nothing to hand back when the packet went to the reader.
    if (bytes.capacity() > 0) io->recycle(std::move(bytes));
    // The data before the end goes to a waiting read first.
    if (actions.answer_close || actions.end) serve_read();
    if (actions.answer_close) {
      // The sender answers and ends the task; nothing after a channel close is read.
      answer_close = true;
      wake_sender();
      break;
    }
    if (actions.end) {
      if (actions.error) {
        finish(std::unexpected(std::move(*actions.error)));
      } else {
        finish({});
      }
      break;
    }
  }
}

asio::awaitable<GwResult<void>> GwClient::State::send_scratch(std::size_t size) {
  co_return co_await io->send_bytes(core::Bytes(scratch.data(), size));
}

asio::awaitable<GwResult<void>> GwClient::State::send_data(const std::vector<std::uint8_t>& bytes) {
  // A write larger than one packet goes out as several, in order; an empty one as an empty packet.
  // Each packet's payload goes to the transport from the write's own buffer, behind its header.
  std::size_t offset = 0;
  do {
    const std::size_t n = std::min(kMaxDataPayload, bytes.size() - offset);
    const DataPkt packet{core::Bytes(bytes).subspan(offset, n)};
    std::array<std::uint8_t, DataPkt::kHeadSize> head{};
    core::WriteCursor cursor(head);
    if (auto encoded = packet.encode_head(cursor); !encoded) {
      co_return std::unexpected(GwErrorExt::custom(ctx::pkt_encode, std::move(encoded).error()));
    }
    auto sent = co_await io->send_bytes(core::Bytes(head.data(), cursor.pos()), packet.data);
    if (!sent) co_return sent;
    offset += n;
  } while (offset < bytes.size() && !ended);
  co_return GwResult<void>{};
}

asio::awaitable<GwResult<void>> GwClient::State::bounded_close() {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer limit(ex, times.close_bound);
  auto outcome = co_await (io->close() || limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  // A gateway that does not answer the close must not hold up the disconnect; everything written
  // was sent before the close began.
  log()->debug("RD Gateway did not answer the close in time");
  co_return GwResult<void>{};
}

asio::awaitable<void> GwClient::State::send_loop() {
  auto self = shared_from_this();
  co_await asio::this_coro::throw_if_cancelled(false);
  while (!ended) {
    if (answer_close) {
      scratch.fill(0);
      core::WriteCursor cursor(scratch);
      auto encoded = ChannelClosePkt{0}.encode_as(PktTy::ChannelCloseResponse, cursor);
      if (!encoded) {
        finish(std::unexpected(GwErrorExt::custom(ctx::pkt_encode, std::move(encoded).error())));
        break;
      }
      finish(co_await send_scratch(cursor.pos()));
      break;
    }
    if (keepalives_due > 0) {
      // Ticks missed while busy go out one after another.
      --keepalives_due;
      scratch.fill(0);
      core::WriteCursor cursor(scratch);
      if (auto encoded = KeepalivePkt{}.encode(cursor); !encoded) {
        finish(std::unexpected(GwErrorExt::custom(ctx::pkt_encode, std::move(encoded).error())));
        break;
      }
      if (auto sent = co_await send_scratch(cursor.pos()); !sent) {
        finish(std::move(sent));
        break;
      }
      continue;
    }
    if (!outgoing.empty()) {
      std::vector<std::uint8_t> bytes = std::move(outgoing.front());
      outgoing.pop_front();
      if (pending_write) {
        take_write(pending_write->buffer);
        complete(std::move(pending_write->handler), {}, pending_write->buffer.size());
        pending_write.reset();
      }
      auto sent = co_await send_data(bytes);
      if (spare_out.size() < kSpareBuffers) spare_out.push_back(std::move(bytes));
      if (!sent) {
        finish(std::move(sent));
        break;
      }
      continue;
    }
    if (writers_gone) {
      finish(co_await bounded_close());
      break;
    }
    co_await sleep(sender_wake, Clock::time_point::max());
  }
}

asio::awaitable<void> GwClient::State::tick_loop() {
  auto self = shared_from_this();
  co_await asio::this_coro::throw_if_cancelled(false);
  Clock::time_point next_tick = Clock::now() + times.keepalive;
  while (!ended) {
    co_await sleep(keepalive_timer, next_tick);
    if (ended) break;
    bool due = false;
    for (const auto now = Clock::now(); now >= next_tick; next_tick += times.keepalive) {
      ++keepalives_due;
      due = true;
    }
    if (due) wake_sender();
  }
}

asio::awaitable<void> GwClient::State::reauth_run(std::uint64_t context) {
  auto self = shared_from_this();
  co_await asio::this_coro::throw_if_cancelled(false);
  // The run works on copies: the password's copy is a secret string, wiped when the run ends.
  GwConnectTarget run_target = target;
  GwResult<void> outcome;
  auto opened = co_await factory();
  if (!opened) {
    outcome = std::unexpected(std::move(opened).error());
  } else if (!ended) {
    GwConn conn(client_name, std::move(run_target), std::move(opened->io), port, opened->extended_auth,
                TunnelRunOptions{context, {}, decline_without_callback, provider});
    auto authorised = co_await conn.run();
    if (!authorised) outcome = std::unexpected(std::move(authorised).error());
    // The run's connection closes here; the tunnel keeps its own.
  }
  if (ended) co_return;
  reauth_pending = false;
  if (outcome) {
    log()->warn("RD Gateway reauthentication completed");
  } else {
    log()->warn("RD Gateway reauthentication failed: {}", outcome.error().to_string());
  }
}

// ---- The stream side

void GwClient::State::take_write(asio::const_buffer buffer) {
  std::vector<std::uint8_t> copy;
  if (!spare_out.empty()) {
    copy = std::move(spare_out.back());
    spare_out.pop_back();
  }
  const auto* begin = static_cast<const std::uint8_t*>(buffer.data());
  copy.assign(begin, begin + buffer.size());
  outgoing.push_back(std::move(copy));
  wake_sender();
}

std::size_t GwClient::State::copy_incoming(asio::mutable_buffer buffer) {
  auto* out = static_cast<std::uint8_t*>(buffer.data());
  std::size_t copied = 0;
  while (copied < buffer.size() && !incoming.empty()) {
    Incoming& front = incoming.front();
    const std::size_t n = std::min(buffer.size() - copied, front.end - front.begin);
    std::memcpy(out + copied, front.packet.data() + front.begin, n);
    copied += n;
    front.begin += n;
    if (front.begin == front.end) {
      if (io) io->recycle(std::move(front.packet));
      incoming.pop_front();
      wake_receiver();
    }
  }
  return copied;
}

void GwClient::State::serve_read() {
  if (!pending_read) return;
  if (auto report = take_end_report()) {
    complete(std::move(pending_read->handler), *report, 0);
    pending_read.reset();
    return;
  }
  const std::size_t n = copy_incoming(pending_read->buffer);
  if (n > 0) {
    complete(std::move(pending_read->handler), {}, n);
  } else if (ended) {
    complete(std::move(pending_read->handler), GwStreamErrc::tunnel_closed, 0);
  } else {
    return;
  }
  pending_read.reset();
}

GwClient::GwClient(std::shared_ptr<State> state) : state_(std::move(state)) {}
GwClient::GwClient(GwClient&&) noexcept = default;
GwClient& GwClient::operator=(GwClient&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}
GwClient::~GwClient() { close(); }

GwClient::executor_type GwClient::get_executor() const { return state_->ex; }

void GwClient::close() {
  if (state_) state_->cancel();
}

const GwError* GwClient::failure() const { return state_ && state_->failure ? &*state_->failure : nullptr; }
bool GwClient::task_ended() const { return state_ && state_->ended; }

void GwClient::start_read(asio::mutable_buffer buffer, Handler handler) {
  State& s = *state_;
  if (s.pending_read) {
    s.complete(std::move(handler), asio::error::in_progress, 0);
    return;
  }
  if (buffer.size() == 0) {
    s.complete(std::move(handler), {}, 0);
    return;
  }
  s.pending_read.emplace(State::PendingRead{buffer, std::move(handler)});
  s.serve_read();
  if (s.pending_read) s.abort_on_cancel(&State::pending_read);
}

void GwClient::start_write(asio::const_buffer buffer, Handler handler) {
  State& s = *state_;
  if (auto report = s.take_end_report()) {
    s.complete(std::move(handler), *report, 0);
    return;
  }
  if (s.ended || s.writers_gone) {
    s.complete(std::move(handler), GwStreamErrc::queue_closed, 0);
    return;
  }
  if (s.pending_write) {
    s.complete(std::move(handler), asio::error::in_progress, 0);
    return;
  }
  if (s.outgoing.size() < kQueueBuffers) {
    s.take_write(buffer);
    s.complete(std::move(handler), {}, buffer.size());
    return;
  }
  s.pending_write.emplace(State::PendingWrite{buffer, std::move(handler)});
  s.abort_on_cancel(&State::pending_write);
}

void GwClient::start_shutdown(ShutdownHandler handler) {
  State& s = *state_;
  s.writers_gone = true;
  // The reader is gone: data still queued or yet to come is dropped.
  s.forwarding = false;
  s.incoming.clear();
  s.wake_sender();
  s.wake_receiver();
  if (s.ended) {
    const error_code ec = s.take_end_report().value_or(error_code());
    async::post_completion(s.ex, std::move(handler), ec);
    return;
  }
  s.shutdown_waiters.push_back(std::move(handler));
}

// ---- Constructors

asio::awaitable<GwResult<GwConnected>> GwClient::connect_ws_with_reauth(GwConnectTarget target, std::string client_name,
                                                                        std::uint16_t port, ConsentCallback consent,
                                                                        TransportFactory factory, TunnelTimes times,
                                                                        std::shared_ptr<AuthProvider> provider) {
  auto opened = co_await factory();
  if (!opened) co_return std::unexpected(std::move(opened).error());
  const asio::ip::tcp::endpoint local_address = opened->local_address;
  const bool decline_later = static_cast<bool>(consent);
  GwConn conn(client_name, target, std::move(opened->io), port, opened->extended_auth,
              TunnelRunOptions{std::nullopt, std::move(consent), false, provider});
  auto authorised = co_await conn.run();
  if (!authorised) co_return std::unexpected(std::move(authorised).error());

  PacketIo io = std::move(conn).into_io();
  auto executor = io.get_executor();
  auto state = std::make_shared<State>(std::move(executor), std::move(io));
  state->client_name = std::move(client_name);
  state->target = std::move(target);
  state->port = port;
  state->factory = std::move(factory);
  state->decline_without_callback = decline_later;
  state->provider = std::move(provider);
  state->times = times;
  state->start();
  co_return GwConnected{GwClient(std::move(state)), local_address, authorised->redir_flags, authorised->idle_timeout};
}

asio::awaitable<GwResult<GwConnected>> GwClient::connect_with_port_and_optional_consent(
    GwConnectTarget target, std::string client_name, std::uint16_t port, ConsentCallback consent,
    GatewayTransportSettings settings) {
  if (settings.accept_any && settings.callback) {
    co_return std::unexpected(GwError(ctx::certificate_validation, {GwErrorKind::InvalidCertificateValidation{}}));
  }
  TransportFactory factory = network_transport_factory(target, std::move(settings));
  co_return co_await connect_ws_with_reauth(std::move(target), std::move(client_name), port, std::move(consent),
                                            std::move(factory));
}

asio::awaitable<GwResult<GwConnected>> GwClient::connect_with_port_and_certificate_validation(
    GwConnectTarget target, std::string client_name, std::uint16_t port, GatewayTransportSettings settings) {
  co_return co_await connect_with_port_and_optional_consent(std::move(target), std::move(client_name), port, {},
                                                            std::move(settings));
}

}  // namespace tessel::mstsgu
