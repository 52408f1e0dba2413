// The session runner: one remote desktop session from a finished `Config` to its end.
//
// `RdpClient::run` repeats connect, active session and decide: it connects by the configured
// transport, runs `active_session` over the connection, and then ends, reconnects with a new
// desktop size, or (only when a maximum is set with `with_auto_reconnect_maximum`, which no host
// of this system does yet) offers the host an automatic reconnection. It talks to its host only through the input
// channel (`input_sender`) and the output channel it was given, and reports exactly one terminal event per run
// (`ConnectionFailure` or `SessionEnded`), falling back to a non-blocking user-initiated
// `SessionEnded` when that report cannot be delivered or a close request stopped it first.
//
// `run` stays on the executor it was started on; other threads touch only `RdpInputSender`.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "tessel/client/batching.hpp"
#include "tessel/client/cancel.hpp"
#include "tessel/client/config.hpp"
#include "tessel/client/connection.hpp"
#include "tessel/client/connector_builder.hpp"
#include "tessel/client/input_channel.hpp"
#include "tessel/client/output_channel.hpp"
#include "tessel/client/session_clock.hpp"
#include "tessel/connector/connector.hpp"
#include "tessel/pdu/rdp/session_info.hpp"
#include "tessel/rdpeudp_runtime/transport.hpp"
#include "tessel/session/active_stage.hpp"
#include "tessel/session/error.hpp"

namespace tessel::client {

// How one active session ended without a fatal error.
struct ActiveSessionIteration {
  // Reconnect with this desktop size.
  struct NewSize {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    ResizeTimeoutReason reason = ResizeTimeoutReason::DisplayControlUnavailable;
  };
  // The connection broke; the runner may offer an automatic reconnection.
  struct ReconnectableError {
    session::SessionError error;
  };
  // The session ended normally.
  struct Terminated {
    session::GracefulDisconnectReason reason;
  };
  std::variant<NewSize, ReconnectableError, Terminated> value;
};

// What every connect path takes from the runner. Everything is lent for the attempt.
struct ConnectInputs {
  const Config& config;
  const RdpInputSender& input;
  CliprdrBackendFactory* cliprdr_factory;  // may be null
  RdpdrBackendFactory* rdpdr_factory;      // may be null
  // Set only when this attempt is an automatic reconnection.
  const std::optional<pdu::ServerAutoReconnect>& auto_reconnect_cookie;
  SignalReceiver& close;
};

using ConnectResult = connector::ConnectorResult<EstablishedConnection>;
using ConnectPath = std::function<boost::asio::awaitable<ConnectResult>(ConnectInputs)>;
// A path that races its own waits against the close signal.
using RacedConnectPath = std::function<boost::asio::awaitable<std::expected<ConnectResult, Cancelled>>(ConnectInputs)>;

// The connect path of each transport. The runner races `direct`, `gateway` and `rdstillway`
// against the close signal itself; `preferring_direct` races each of its two attempts.
struct ConnectPaths {
  ConnectPath direct;
  ConnectPath gateway;                 // Gateway, usage Always
  RacedConnectPath preferring_direct;  // Gateway, usage PreferDirect
  ConnectPath rdstillway;

  // The paths of this build: `connect_direct`, `connect_gateway`, `connect_preferring_direct`,
  // `connect_rdstillway_transport`.
  static ConnectPaths defaults();
};

class RdpClient {
 public:
  static constexpr std::size_t kInputCapacity = 128;

  // The input channel (128 events), no back-end factories, no auto-reconnect maximum, whole
  // frames rather than regions, the default connect paths and the system clock.
  RdpClient(Config config, OutputEventSender output);

  RdpClient(RdpClient&&) noexcept;
  RdpClient& operator=(RdpClient&&) noexcept;
  ~RdpClient();

  // A sender into this runner's input channel; usable from any thread, before and during `run`.
  RdpInputSender input_sender() const;

  // Replace an earlier factory, if any.
  RdpClient with_cliprdr_backend_factory(std::unique_ptr<CliprdrBackendFactory> factory) &&;
  RdpClient with_rdpdr_backend_factory(std::unique_ptr<RdpdrBackendFactory> factory) &&;
  // Changed rectangles (`RdpOutputEvent::Region`) in place of whole frames.
  RdpClient with_region_updates(bool on) &&;
  RdpClient with_connect_paths(ConnectPaths paths) &&;
  RdpClient with_clock(std::shared_ptr<SessionClock> clock) &&;
  // The most automatic reconnection offers after a broken connection; none makes no offer.
  RdpClient with_auto_reconnect_maximum(std::optional<std::uint32_t> maximum) &&;

  // Runs the session to its end; everything is reported through the output channel. Releasing
  // the runner at the end closes the output queue and the input channel.
  boost::asio::awaitable<void> run() &&;

  // Sends `event`, waiting for room raced against the close signal; true only when it was sent.
  boost::asio::awaitable<bool> send_output_event(RdpOutputEvent event);
  // One non-blocking `SessionEnded` with the user-initiated reason; dropped when the queue is full
  // or closed.
  void emit_user_initiated_termination();

  // Offers an automatic reconnection when `maximum` is set, a cookie is saved and fewer than
  // `maximum` offers were made (`attempt` counts them and is never decremented). Waits 30 s for
  // the host's answer, then 1 s before a reconnection; both waits end on a close request. True
  // only for an answered `Reconnect` whose pause ran out.
  boost::asio::awaitable<bool> try_auto_reconnect(std::optional<std::uint32_t> maximum, std::uint32_t& attempt,
                                                  const std::optional<pdu::ServerAutoReconnect>& cookie);

 private:
  struct Inner;
  static boost::asio::awaitable<void> run_owned(RdpClient client);
  std::unique_ptr<Inner> inner_;
};

// Everything one active session takes besides the connection.
struct ActiveSessionInputs {
  std::optional<RemoteAppLaunch> remote_app_launch;
  const OutputEventSender& output;
  bool region_updates = false;
  // The client offered RemoteFX surface bits: the decoder's workers are made while the first
  // update is awaited rather than when it arrives.
  bool remotefx_offered = false;
  QueueReceiver<RdpInputEvent>& input;
  QueueReceiver<RdpInputEvent>& clipboard_input;
  SignalReceiver& close;
  SignalReceiver& graceful_close;
  // True for the direct and gateway transports: a resize that display control cannot carry, or
  // that is not confirmed within 3 s, ends the session with `NewSize`. False keeps the size.
  bool resize_reconnect_allowed = false;
  std::optional<std::chrono::milliseconds> min_input_send_interval;
  // The idle keep-alive: a pointer move when no input came for this long (at least 1 s).
  std::optional<std::chrono::nanoseconds> idle_keepalive;
  // Shared with the runner: the server's auto-reconnect cookie, and the count of automatic
  // reconnection offers behind this connection (non-zero while it is a reconnection).
  std::optional<pdu::ServerAutoReconnect>& auto_reconnect_cookie;
  std::uint32_t& reconnect_attempt;
  SessionClock& clock;
  // The phase time limits of a reliable UDP bootstrap for a multitransport request during the
  // session; tests shorten them.
  rdpeudp_runtime::PhaseLimits udp_phase_limits{};
};

// Runs one connection after the connection sequence: reads server PDUs, writes client PDUs,
// applies the host's input and produces output events, until the session ends, must be
// re-established with another size, or fails. Errors: the fatal `SessionError`; transport
// failures end it as `ReconnectableError`.
boost::asio::awaitable<session::SessionResult<ActiveSessionIteration>> active_session(EstablishedConnection connection,
                                                                                      ActiveSessionInputs inputs);

}  // namespace tessel::client
