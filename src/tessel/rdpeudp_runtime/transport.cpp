/*
 * Builds a UDP transport step by step and answers multitransport requests with it. connect_udp
 * awaits open_reliable_stream for the socket, the driver task and the UDP handshake, then
 * negotiates TLS and the tunnel, and last spawns the data loop and the write pump. The waits for
 * the handshake, TLS and the tunnel each race a timer. One SharedIo links the driver to the TLS
 * stream, and failing it is how an unfinished bring-up or a released transport closes the stream.
 * MultitransportBootstrap::connect turns the outcome into the answer stored in the request.
 */
#include "tessel/rdpeudp_runtime/transport.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tessel/logging/logging.hpp"
#include "tessel/rdpeudp_runtime/driver.hpp"
#include "tessel/rdpeudp_runtime/tls.hpp"
#include "tessel/rdpeudp_runtime/tunnel_io.hpp"

namespace tessel::rdpeudp_runtime {

namespace asio = boost::asio;
using E = UdpTransportErrorExt;
using async::IoErrorKind;

namespace {

spdlog::logger& log() {
  static const std::shared_ptr<spdlog::logger> logger = logging::module_logger("tessel_rdpeudp_runtime");
  return *logger;
}

// Closes the stream unless the transport took it over: the driver then ends, and whatever still
// waits on the stream (a handshake on a worker, say) fails at once.
struct CloseUnlessKept {
  std::shared_ptr<SharedIo> shared;
  // Set only just before a successful return, so early returns and exceptions alike close the
  // stream.
  bool kept = false;
  ~CloseUnlessKept() {
    // If an error is already recorded, such as TimedOut after the TLS limit, that first one stays.
    if (!kept) shared->fail(IoErrorKind::ConnectionAborted);
  }
};

// Whether the caller has given the bring-up up (an `||` of awaitables it lost, say).
bool abandoned(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

// What an abandoned bring-up returns once everything it started has ended: the driver stopped,
// its socket closed. The caller resets its cancellation state first (a cancelled coroutine cannot
// await another), so that this wait is short and real rather than a spin of cancelled waits.
asio::awaitable<UdpTransportError> abandon(const std::shared_ptr<SharedIo>& shared,
                                           TaskHandle<DriverResult<void>>& driver_task) {
  shared->fail(IoErrorKind::ConnectionAborted);
  // This only asks the driver to stop; the task is over once ended() says so. The loop tests that
  // before each wait, so a driver that has already ended costs no wait.
  driver_task.abort.reset();
  while (!driver_task.state->ended()) co_await driver_task.state->ended_bell().wait();
  co_return E::driver("connect udp", DriverErrorExt::connection_closed("connect udp"));
}

pdu::MultitransportResponsePdu answer(std::uint32_t request_id, std::uint32_t hr) {
  pdu::MultitransportResponsePdu response;
  response.security_header = pdu::BasicSecurityHeaderFlags::TRANSPORT_RSP;
  response.request_id = request_id;
  response.hr_response = hr;
  return response;
}

}  // namespace

UdpTransport::UdpTransport(PayloadReceiver inbound, PayloadSender outbound, std::shared_ptr<SharedIo> shared,
                           std::shared_ptr<Driver> driver, TaskHandle<DriverResult<void>> driver_task,
                           TaskHandle<UdpTransportResult<void>> data_loop,
                           TaskHandle<UdpTransportResult<void>> write_pump)
    : inbound_(std::move(inbound)),
      outbound_(std::move(outbound)),
      shared_(std::move(shared)),
      driver_(std::move(driver)),
      driver_task_(std::move(driver_task)),
      data_loop_(std::move(data_loop)),
      write_pump_(std::move(write_pump)) {}

// A moved-from transport stops nothing: its shared_ is null and its stop actions went to the new
// owner. That is what lets connect_udp return a transport by value with its tasks running.
UdpTransport::~UdpTransport() {
  // A pending read of the stream fails now; the handles then stop the driver, and the released
  // queues end the data loop and the pump wherever they wait.
  if (shared_) shared_->fail(IoErrorKind::ConnectionAborted);
}

// The coroutine reaches outbound_ through this, so the transport must not be moved or destroyed
// until the send has completed.
asio::awaitable<UdpTransportResult<void>> UdpTransport::send(Payload payload) {
  // 65535 bytes still pass; 65536 are refused with nothing queued.
  if (payload.size() > kMaxPayload) co_return std::unexpected(E::payload_too_large("send", payload.size()));
  asio::awaitable<bool> queueing = outbound_.send(std::move(payload));
  if (!co_await std::move(queueing)) {
    co_return std::unexpected(E::driver("send", DriverErrorExt::connection_closed("send")));
  }
  co_return UdpTransportResult<void>{};
}

UdpTransportError driver_exit_during_handshake(const char* context, TaskState<DriverResult<void>>& driver) {
  using End = TaskState<DriverResult<void>>::End;
  // Running would land here too, so callers must first make sure that the task has ended.
  if (driver.end() != End::Finished) return E::driver_panic(context);
  // This moves the result out of the shared state, so it can be read meaningfully only once.
  std::optional<DriverResult<void>> outcome = driver.take_outcome();
  // A driver that finished without an error is still a failure here, because the handshake it was
  // to complete is not done.
  if (!outcome || *outcome) return E::handshake(context, DriverErrorExt::connection_closed(context));
  return E::handshake(context, std::move(*outcome).error());
}

asio::awaitable<UdpTransportResult<ReliableStream>> open_reliable_stream(UdpTransportConfig config) {
  using namespace asio::experimental::awaitable_operators;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;

  // The socket and the driver task share this strand, so their handlers do not run concurrently
  // even when several threads serve the executor.
  const asio::any_io_executor driver_strand = asio::make_strand(executor);
  asio::ip::udp::socket socket(driver_strand);
  boost::system::error_code ec;
  const ServerAddress& server = config.server_addr;
  socket.open(server.protocol(), ec);
  // Port 0 lets the system pick a free local port. Each step runs only if the ones before it
  // succeeded, so ec keeps the first failure.
  if (!ec) socket.bind(asio::ip::udp::endpoint(server.protocol(), 0), ec);
  if (!ec) socket.connect(server, ec);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) co_return std::unexpected(E::socket("connect udp", async::IoError::from_code(ec)));
  log().debug("UDP socket bound, starting RDPEUDP2 handshake server={}", address_text(server));

  CloseUnlessKept stream_guard{SharedIo::make()};
  auto connected = std::make_shared<Bell>();
  // Must precede the connect call below, which receives the hash as part of the connection
  // settings.
  config.connection.cookie_hash = cookie_hash(config.tunnel_request.security_cookie);
  const Clock start;
  auto connection = rdpeudp::RdpeudpConnection::connect(config.connection, start.now());
  if (!connection) {
    co_return std::unexpected(E::handshake(
        "connect UDP", DriverErrorExt::rdpeudp("build RDP-UDP connection", std::move(connection).error())));
  }
  std::shared_ptr<Driver> driver =
      Driver::make(std::move(socket), std::move(*connection), stream_guard.shared, connected, Clock());
  // Both lambdas hold the driver. The second is kept by the task's completion handler, so the
  // driver lives until run_to_completion has ended, whoever else lets go of it.
  TaskHandle<DriverResult<void>> driver_task = spawn_task<DriverResult<void>>(
      driver_strand, driver->run_to_completion(), [driver] { driver->stop(); }, [driver] { return driver->stopped(); });

  asio::steady_timer limit(executor, config.handshake_timeout);
  // Index 0 means connected, 1 that the driver task ended, 2 that the time limit passed.
  auto first = co_await (connected->wait() || driver_task.state->ended_bell().wait() ||
                         limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  // Checked before the index: a cancelled timer wait also completes, with its error in the tuple,
  // so a cancelled race could pass for an expired limit.
  if (abandoned(co_await asio::this_coro::cancellation_state)) {
    co_await asio::this_coro::reset_cancellation_state();
    co_return std::unexpected(co_await abandon(stream_guard.shared, driver_task));
  }
  // Asks the task's state instead of the index, so a driver that ended just as another wait won
  // still reports its own error.
  if (driver_task.state->ended()) {
    co_return std::unexpected(driver_exit_during_handshake("connect udp", *driver_task.state));
  }
  // The handshake may complete in the same moment as the timer; a driver that is connected by now
  // counts as success.
  if (first.index() == 2 && !driver->connected()) co_return std::unexpected(E::handshake_timeout("connect udp"));
  stream_guard.kept = true;
  co_return ReliableStream{stream_guard.shared, std::move(driver), std::move(driver_task)};
}

asio::awaitable<UdpTransportResult<UdpTransport>> connect_udp(UdpTransportConfig config) {
  using namespace asio::experimental::awaitable_operators;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // g++ 12 may destroy the temporaries of a co_await expression twice: coroutines that take
  // arguments are made first and awaited alone.
  asio::awaitable<UdpTransportResult<ReliableStream>> opening = open_reliable_stream(config);
  UdpTransportResult<ReliableStream> opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(std::move(opened).error());
  // Takes over from the guard in open_reliable_stream, which let go on success. From here an early
  // return also destroys driver_task, and that stops the driver.
  CloseUnlessKept stream_guard{opened->shared};
  const std::shared_ptr<SharedIo>& shared = stream_guard.shared;
  std::shared_ptr<Driver> driver = std::move(opened->driver);
  TaskHandle<DriverResult<void>> driver_task = std::move(opened->driver_task);

  log().debug("RDPEUDP2 handshake complete, starting TLS");

  // The data loop and the write pump use one TLS stream, which must not be used from two threads
  // at once; spawning both on this strand ensures that.
  const asio::any_io_executor tls_strand = asio::make_strand(executor);
  // Shared, because the data loop and the write pump each keep the stream alive for themselves.
  std::shared_ptr<TlsOverUdp> tls;
  {
    asio::steady_timer limit(executor, config.tls_timeout);
    asio::awaitable<async::IoResult<std::unique_ptr<TlsOverUdp>>> upgrading =
        tls_upgrade(RdpeudpStream(shared, tls_strand), config.server_name, config.tls, tls_strand);
    auto outcome = co_await (std::move(upgrading) || limit.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (abandoned(co_await asio::this_coro::cancellation_state)) {
      co_await asio::this_coro::reset_cancellation_state();
      co_return std::unexpected(co_await abandon(shared, driver_task));
    }
    if (outcome.index() == 1) {
      // A handshake still running on a worker fails at once instead of running on unseen.
      shared->fail(IoErrorKind::TimedOut);
      co_return std::unexpected(E::tls_timeout("connect udp"));
    }
    async::IoResult<std::unique_ptr<TlsOverUdp>> upgraded = std::get<0>(std::move(outcome));
    if (!upgraded) co_return std::unexpected(E::tls("connect udp", std::move(upgraded).error()));
    tls = std::move(*upgraded);
  }
  log().debug("TLS handshake complete, starting RDPEMT tunnel negotiation");

  std::optional<rdpemt::RdpemtTunnel> tunnel;
  {
    asio::steady_timer limit(executor, config.tunnel_timeout);
    asio::awaitable<UdpTransportResult<rdpemt::RdpemtTunnel>> establishing =
        establish_tunnel_split(*tls, config.tunnel_request);
    auto outcome = co_await (std::move(establishing) || limit.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (abandoned(co_await asio::this_coro::cancellation_state)) {
      co_await asio::this_coro::reset_cancellation_state();
      co_return std::unexpected(co_await abandon(shared, driver_task));
    }
    // The guard fails the stream as this returns, so no separate call is needed here.
    if (outcome.index() == 1) co_return std::unexpected(E::tunnel_timeout("connect udp"));
    UdpTransportResult<rdpemt::RdpemtTunnel> established = std::get<0>(std::move(outcome));
    if (!established) co_return std::unexpected(std::move(established).error());
    tunnel.emplace(std::move(*established));
  }
  log().debug("RDPEMT tunnel established, starting data pump");

  // Each queue is split between a task and the transport: the data loop fills inbound and the
  // transport receives from it, while the transport fills outbound and the pump drains it. With 64
  // payloads waiting, the next send waits for room.
  std::pair<PayloadSender, PayloadReceiver> inbound = make_payload_queue(UdpTransport::kQueueCapacity);
  std::pair<PayloadSender, PayloadReceiver> outbound = make_payload_queue(UdpTransport::kQueueCapacity);
  // Both tasks get the same stop action, and it acts on the stream they share, so releasing either
  // handle ends the transport as a whole.
  auto close_stream = [shared] { shared->fail(IoErrorKind::ConnectionAborted); };
  // With this the two tasks are never marked Cancelled: stopped or not, they end as Finished with
  // their result, or as Abnormal after an exception.
  auto never_cancelled = [] { return false; };
  TaskHandle<UdpTransportResult<void>> data_loop = spawn_task<UdpTransportResult<void>>(
      tls_strand, tunnel_data_loop(tls, std::move(*tunnel), std::move(inbound.first)), close_stream, never_cancelled);
  TaskHandle<UdpTransportResult<void>> pump = spawn_task<UdpTransportResult<void>>(
      tls_strand, write_pump(tls, std::move(outbound.second)), close_stream, never_cancelled);
  // Only now, with both tasks spawned: an exception before this point still closes the stream.
  stream_guard.kept = true;
  co_return UdpTransport(std::move(inbound.second), std::move(outbound.first), shared, std::move(driver),
                         std::move(driver_task), std::move(data_loop), std::move(pump));
}

// The answer and transport slots stay empty until MultitransportBootstrap::connect fills them.
PendingMultitransportRequest PendingMultitransportRequest::from(const pdu::MultitransportRequestPdu& request) {
  PendingMultitransportRequest pending;
  pending.request_id = request.request_id;
  pending.security_cookie = request.security_cookie;
  pending.requested_protocol = request.requested_protocol;
  return pending;
}

// The request is held by reference, and so is this object, across the whole bring-up; both must
// stay in place until the awaitable completes.
asio::awaitable<UdpTransportResult<void>> MultitransportBootstrap::connect(
    PendingMultitransportRequest& request) const {
  if (request.requested_protocol != pdu::RequestedProtocol::UdpFecR) {
    // A request that is used again may still hold an earlier transport; dropping it keeps the slot
    // in step with the refusal.
    request.transport.reset();
    request.answer = answer(request.request_id, pdu::MultitransportResponsePdu::kEAbort);
    co_return std::unexpected(E::unsupported_protocol("multitransport connect", request.requested_protocol));
  }
  UdpTransportConfig config = UdpTransportConfig::make(
      server_addr, server_name, rdpemt::TunnelRequest{request.security_cookie, request.request_id});
  config.tls = tls;
  // The cookie hash is not set here: open_reliable_stream derives it from the tunnel request given
  // above.
  config.connection = default_connection_config();
  config.handshake_timeout = limits.handshake;
  config.tls_timeout = limits.tls;
  config.tunnel_timeout = limits.tunnel;
  asio::awaitable<UdpTransportResult<UdpTransport>> connecting = connect_udp(std::move(config));
  UdpTransportResult<UdpTransport> transport = co_await std::move(connecting);
  if (!transport) {
    request.transport.reset();
    request.answer = answer(request.request_id, pdu::MultitransportResponsePdu::kEAbort);
    co_return std::unexpected(std::move(transport).error());
  }
  // An earlier transport in the slot is replaced, and thereby stopped, only after the new one is
  // up.
  request.transport = std::make_unique<UdpTransport>(std::move(*transport));
  request.answer = answer(request.request_id, pdu::MultitransportResponsePdu::kSOk);
  co_return UdpTransportResult<void>{};
}

}  // namespace tessel::rdpeudp_runtime
