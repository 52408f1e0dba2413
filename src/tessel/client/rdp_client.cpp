/*
 * Runs a remote desktop session as a loop: connect, hand the connection to `active_session`, then
 * act on how it ended. The `with_*` calls fill one heap-allocated state, and `run` then moves the
 * client into a coroutine that owns it until the end. The saved cookie and the offer count live in
 * that coroutine and are lent to each session; together they decide whether the next pass is an
 * automatic reconnection. Connects and waits for the host are raced against a close signal, and a
 * report that cannot be delivered falls back to a termination event that does not wait.
 */
#include "tessel/client/rdp_client.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "tessel/client/cancel.hpp"
#include "tessel/client/rdp/direct.hpp"
#include "tessel/client/rdp/rdstillway.hpp"
#include "tessel/cliprdr/stub.hpp"

namespace tessel::client {

namespace {

using namespace boost::asio::experimental::awaitable_operators;
using boost::asio::awaitable;

// Both durations are added to the session clock's `now()`, so a clock moved by hand controls them.
constexpr auto kOfferAnswerTimeout = std::chrono::seconds(30);
constexpr auto kReconnectPause = std::chrono::seconds(1);

// Picks the idle keep-alive from two optional intervals: 60 s and 45 s give 45 s, a lone value is
// taken as it is, and two absent ones leave the keep-alive unset. The result is widened from
// seconds to nanoseconds.
std::optional<std::chrono::nanoseconds> shorter_present(std::optional<std::chrono::seconds> a,
                                                        std::optional<std::chrono::seconds> b) {
  if (a && b) return std::min(*a, *b);
  if (a) return *a;
  if (b) return *b;
  return std::nullopt;
}

bool remotefx_offered(const connector::Config& config) {
  if (!config.bitmap) return false;
  return std::ranges::any_of(config.bitmap->codecs.codecs, [](const pdu::capability_sets::Codec& codec) {
    return std::holds_alternative<pdu::capability_sets::CodecProperty::RemoteFx>(codec.property.value);
  });
}

}  // namespace

// The lambdas capture nothing and take `ConnectInputs` by value, so each coroutine frame holds its
// own copy. That copy is still mostly references, so the runner's objects must outlive the
// attempt.
ConnectPaths ConnectPaths::defaults() {
  return ConnectPaths{
      .direct = [](ConnectInputs in) -> awaitable<ConnectResult> {
        co_return co_await connect_direct(in.config, in.input, in.cliprdr_factory, in.rdpdr_factory,
                                          in.auto_reconnect_cookie);
      },
      .gateway = [](ConnectInputs in) -> awaitable<ConnectResult> {
        // `std::get` throws when the transport holds another alternative, so this path may be
        // called only after the variant has been checked, as `run_owned` does.
        const auto& gateway = std::get<Transport::Gateway>(in.config.transport.value);
        co_return co_await connect_gateway(in.config, gateway, in.input, in.cliprdr_factory, in.rdpdr_factory,
                                           in.auto_reconnect_cookie);
      },
      .preferring_direct = [](ConnectInputs in) -> awaitable<std::expected<ConnectResult, Cancelled>> {
        const auto& gateway = std::get<Transport::Gateway>(in.config.transport.value);
        co_return co_await connect_preferring_direct(in.config, gateway, in.input, in.cliprdr_factory, in.rdpdr_factory,
                                                     in.auto_reconnect_cookie, in.close);
      },
      .rdstillway = [](ConnectInputs in) -> awaitable<ConnectResult> {
        const auto& rdstillway = std::get<Transport::RDStillway>(in.config.transport.value);
        co_return co_await connect_rdstillway_transport(in.config, rdstillway, in.input, in.cliprdr_factory,
                                                        in.rdpdr_factory, in.auto_reconnect_cookie);
      },
  };
}

// Held through a pointer, so its address stays the same when the `RdpClient` is moved, and
// references into it stay valid.
struct RdpClient::Inner {
  Inner(Config config, OutputEventSender output, std::pair<RdpInputSender, InputReceivers> input)
      : config(std::move(config)),
        output(std::move(output)),
        input(std::move(input.first)),
        receivers(std::move(input.second)) {}

  // Not constant during a run: a resize writes the new desktop size here, and later connects read
  // it.
  Config config;
  std::optional<std::uint32_t> auto_reconnect_maximum;
  OutputEventSender output;
  RdpInputSender input;
  InputReceivers receivers;
  std::unique_ptr<CliprdrBackendFactory> cliprdr_factory;
  std::unique_ptr<RdpdrBackendFactory> rdpdr_factory;
  bool region_updates = false;
  ConnectPaths paths = ConnectPaths::defaults();
  std::shared_ptr<SessionClock> clock = system_session_clock();
};

RdpClient::RdpClient(Config config, OutputEventSender output)
    : inner_(std::make_unique<Inner>(std::move(config), std::move(output),
                                     RdpInputSender::channel_with_close_signal(kInputCapacity))) {}

RdpClient::RdpClient(RdpClient&&) noexcept = default;
RdpClient& RdpClient::operator=(RdpClient&&) noexcept = default;
RdpClient::~RdpClient() = default;

RdpInputSender RdpClient::input_sender() const { return inner_->input; }

// Like the other `with_*` methods, changes the shared state in place and moves only the pointer to
// it. The object it was called on is left without state and must not be used, only assigned to or
// destroyed.
RdpClient RdpClient::with_cliprdr_backend_factory(std::unique_ptr<CliprdrBackendFactory> factory) && {
  inner_->cliprdr_factory = std::move(factory);
  return std::move(*this);
}

RdpClient RdpClient::with_rdpdr_backend_factory(std::unique_ptr<RdpdrBackendFactory> factory) && {
  inner_->rdpdr_factory = std::move(factory);
  return std::move(*this);
}

RdpClient RdpClient::with_region_updates(bool on) && {
  inner_->region_updates = on;
  return std::move(*this);
}

RdpClient RdpClient::with_connect_paths(ConnectPaths paths) && {
  inner_->paths = std::move(paths);
  return std::move(*this);
}

RdpClient RdpClient::with_clock(std::shared_ptr<SessionClock> clock) && {
  inner_->clock = std::move(clock);
  return std::move(*this);
}

RdpClient RdpClient::with_auto_reconnect_maximum(std::optional<std::uint32_t> maximum) && {
  inner_->auto_reconnect_maximum = maximum;
  return std::move(*this);
}

// False covers two cases: the close signal won the race, so `sent` holds no value, or the send
// finished with an outcome other than `Sent`.
awaitable<bool> RdpClient::send_output_event(RdpOutputEvent event) {
  auto sent = co_await send_cancellable_output_event(inner_->output, std::move(event), inner_->receivers.close);
  co_return sent&&* sent == OutputSendOutcome::Sent;
}

void RdpClient::emit_user_initiated_termination() {
  (void)inner_->output.try_send(RdpOutputEvent{RdpOutputEvent::SessionEnded{
      session::GracefulDisconnectReason{session::GracefulDisconnectReason::UserInitiated{}}}});
}

// With a maximum of 2, calls that find `attempt` at 0 and 1 make offers numbered 1 and 2, and a
// call that finds 2 returns false without an offer.
awaitable<bool> RdpClient::try_auto_reconnect(std::optional<std::uint32_t> maximum, std::uint32_t& attempt,
                                              const std::optional<pdu::ServerAutoReconnect>& cookie) {
  if (!maximum || !cookie || attempt >= *maximum) co_return false;
  // Counted before sending, so an offer that is never delivered or answered still uses up one of
  // the maximum.
  ++attempt;
  auto [reply, reply_sender] = AutoReconnectReply::make();
  RdpOutputEvent offer{RdpOutputEvent::AutoReconnectOffer{attempt, *maximum, std::move(reply_sender)}};
  if (!co_await send_output_event(std::move(offer))) co_return false;

  SessionClock& clock = *inner_->clock;
  const Instant answer_deadline = clock.now() + kOfferAnswerTimeout;
  auto answer = co_await cancelable_operation(inner_->receivers.close,
                                              [](AutoReconnectReply& reply, SessionClock& clock,
                                                 Instant deadline) -> awaitable<std::optional<AutoReconnectDecision>> {
                                                // The first of the two waits to finish cancels the
                                                // other. Index 0 is the reply; index 1 means the
                                                // deadline passed, which becomes an empty decision.
                                                auto first = co_await (reply.recv() || clock.sleep_until(deadline));
                                                if (first.index() == 0) co_return std::get<0>(std::move(first));
                                                co_return std::nullopt;
                                              }(reply, clock, answer_deadline));
  // Three layers are checked in order: no outer value means a close request, no inner value means
  // no decision came, and last comes the decision itself. The order matters, as each dereference
  // relies on the check before it.
  if (!answer || !*answer || **answer != AutoReconnectDecision::Reconnect) co_return false;

  const Instant resume_at = clock.now() + kReconnectPause;
  auto paused = co_await cancelable_operation(inner_->receivers.close, clock.sleep_until(resume_at));
  co_return paused.has_value();
}

// The client moves into a by-value parameter of a static coroutine, so the coroutine frame owns it
// and the caller may destroy the original object before the awaitable has run.
awaitable<void> RdpClient::run() && { return run_owned(std::move(*this)); }

awaitable<void> RdpClient::run_owned(RdpClient client) {
  Inner& in = *client.inner_;
  SignalReceiver& close = in.receivers.close;
  if (close.borrow_and_update()) {
    client.emit_user_initiated_termination();
    co_return;
  }

  // The clipboard back ends of the whole run: the host's, or the stub's when the host gave none or
  // the configuration asks for the stub; none (no clipboard channel) when it is turned off.
  std::unique_ptr<CliprdrBackendFactory> stub_cliprdr;
  CliprdrBackendFactory* cliprdr = nullptr;
  switch (in.config.clipboard) {
    case ClipboardMode::Enabled:
      cliprdr = in.cliprdr_factory.get();
      break;
    case ClipboardMode::Stub:
      in.cliprdr_factory.reset();
      break;
    case ClipboardMode::Disabled:
      break;
  }
  // A null pointer here means stub mode, or enabled mode without a host factory. Disabled mode is
  // also null and has to be excluded explicitly, or it would get the stub.
  if (!cliprdr && in.config.clipboard != ClipboardMode::Disabled) {
    stub_cliprdr = cliprdr::StubClipboard::backend_factory();
    cliprdr = stub_cliprdr.get();
  }
  RdpdrBackendFactory* rdpdr = in.rdpdr_factory.get();
  // `attempt` and `cookie` outlive the single connection. This loop only ever clears the cookie; a
  // value can come only from `active_session`, which gets it by reference.
  std::uint32_t attempt = 0;
  std::optional<pdu::ServerAutoReconnect> cookie;
  // A named empty value, so that both branches of the conditional below are lvalues and
  // `ConnectInputs` refers to a lasting object rather than a temporary copy.
  const std::optional<pdu::ServerAutoReconnect> no_cookie;

  for (;;) {
    if (close.borrow_and_update()) {
      client.emit_user_initiated_termination();
      co_return;
    }
    // A first connect, and one after a resize, has a zero count and presents no cookie.
    const bool auto_reconnection = attempt != 0 && cookie.has_value();
    ConnectInputs inputs{in.config, in.input, cliprdr, rdpdr, auto_reconnection ? cookie : no_cookie, close};

    std::expected<ConnectResult, Cancelled> connected = std::unexpected(Cancelled{});
    const Transport& transport = in.config.transport;
    bool resize_reconnect_allowed = true;
    // Tested before the plain gateway branch, which would otherwise take this usage too. This path
    // does its own racing and already returns the `Cancelled` layer, so it is not wrapped.
    if (const auto* gateway = std::get_if<Transport::Gateway>(&transport.value);
        gateway && gateway->usage == GatewayUsage::PreferDirect) {
      connected = co_await in.paths.preferring_direct(inputs);
    } else if (gateway) {
      connected = co_await cancelable_operation(close, in.paths.gateway(inputs));
    } else if (std::holds_alternative<Transport::RDStillway>(transport.value)) {
      resize_reconnect_allowed = false;
      connected = co_await cancelable_operation(close, in.paths.rdstillway(inputs));
    } else {
      connected = co_await cancelable_operation(close, in.paths.direct(inputs));
    }

    // The outer layer is empty only when the attempt was cancelled; a failed connect is an error
    // in the inner result, handled next.
    if (!connected) {
      client.emit_user_initiated_termination();
      co_return;
    }
    if (!*connected) {
      // A failed first connect has no cookie, so this returns false at once and the failure is
      // reported. A failed reconnection still has its cookie and may lead to another offer.
      if (co_await client.try_auto_reconnect(in.auto_reconnect_maximum, attempt, cookie)) continue;
      RdpOutputEvent failure{RdpOutputEvent::ConnectionFailure{std::move(*connected).error()}};
      if (!co_await client.send_output_event(std::move(failure))) client.emit_user_initiated_termination();
      co_return;
    }
    EstablishedConnection connection = std::move(**connected);

    // Cleared only after a successful reconnection, so a failed one can retry with the same
    // cookie. Unless the server sends a new one, the next break makes no offer.
    if (auto_reconnection) cookie.reset();
    // The host hears of a connection only on a first connect or after a resize, with any monitor
    // layout before `Connected`. Automatic reconnections skip both events.
    if (attempt == 0) {
      if (connection.result.monitor_layout) {
        RdpOutputEvent layout{RdpOutputEvent::MonitorLayout{connection.result.monitor_layout->monitors}};
        if (!co_await client.send_output_event(std::move(layout))) {
          client.emit_user_initiated_termination();
          co_return;
        }
      }
      RdpOutputEvent connected_event{RdpOutputEvent::Connected{}};
      if (!co_await client.send_output_event(std::move(connected_event))) {
        client.emit_user_initiated_termination();
        co_return;
      }
    }

    ActiveSessionInputs session_inputs{
        .remote_app_launch = in.config.remote_app_launch,
        .output = in.output,
        .region_updates = in.region_updates,
        .remotefx_offered = remotefx_offered(in.config.connector),
        .input = in.receivers.bounded,
        .clipboard_input = in.receivers.clipboard,
        .close = close,
        .graceful_close = in.receivers.graceful_close,
        .resize_reconnect_allowed = resize_reconnect_allowed,
        .min_input_send_interval = in.config.min_input_send_interval,
        .idle_keepalive = shorter_present(in.config.keepalive_interval, in.config.fake_events_interval),
        .auto_reconnect_cookie = cookie,
        .reconnect_attempt = attempt,
        .clock = *in.clock,
    };
    auto ended = co_await active_session(std::move(connection), session_inputs);

    // A fatal error ends the run even when a cookie is saved; only `ReconnectableError` leads to
    // an offer.
    if (!ended) {
      RdpOutputEvent event{RdpOutputEvent::SessionEnded{std::move(ended).error()}};
      if (!co_await client.send_output_event(std::move(event))) client.emit_user_initiated_termination();
      co_return;
    }
    auto& iteration = ended->value;
    if (auto* terminated = std::get_if<ActiveSessionIteration::Terminated>(&iteration)) {
      RdpOutputEvent event{RdpOutputEvent::SessionEnded{std::move(terminated->reason)}};
      if (!co_await client.send_output_event(std::move(event))) client.emit_user_initiated_termination();
      co_return;
    }
    if (auto* broken = std::get_if<ActiveSessionIteration::ReconnectableError>(&iteration)) {
      // When the offer is accepted the break's error is dropped; otherwise it becomes the reason
      // the session ended.
      if (co_await client.try_auto_reconnect(in.auto_reconnect_maximum, attempt, cookie)) continue;
      RdpOutputEvent event{RdpOutputEvent::SessionEnded{std::move(broken->error)}};
      if (!co_await client.send_output_event(std::move(event))) client.emit_user_initiated_termination();
      co_return;
    }
    // The other two alternatives have returned or continued by now, so only `NewSize` is left. A
    // new alternative must be handled above, or `std::get` throws here.
    const auto& new_size = std::get<ActiveSessionIteration::NewSize>(iteration);
    RdpOutputEvent reconnect_event{RdpOutputEvent::ResizeReconnect{new_size.reason}};
    if (!co_await client.send_output_event(std::move(reconnect_event))) {
      client.emit_user_initiated_termination();
      co_return;
    }
    // Makes the next pass a fresh connect: no cookie is presented, `Connected` is sent again, and
    // the offer count starts over, so the full maximum is available once more.
    cookie.reset();
    attempt = 0;
    in.config.connector.desktop_size.width = new_size.width;
    in.config.connector.desktop_size.height = new_size.height;
  }
}

}  // namespace tessel::client
