// The active-session loop.
//
// Each iteration waits on every source at once and handles the first that is ready. The wait is
// two-staged so that nothing is lost when several sources become ready together: a synchronous
// pass looks at the sources in cyclic order from a random start and takes the first that is
// ready; only when none is does the loop sleep on wake-ups that consume nothing (a queue's
// doorbell, a signal change, the clock) plus the one read that may consume, the next PDU, whose
// result is kept by the read itself. The read runs on the connection's frame reader, so abandoning
// it when another source wins loses no byte.
#include <spdlog/spdlog.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <random>

#include "tessel/async/connector.hpp"
#include "tessel/client/cancel.hpp"
#include "tessel/client/desktop_update.hpp"
#include "tessel/client/rail.hpp"
#include "tessel/client/rdp/udp_bootstrap.hpp"
#include "tessel/client/rdp_client.hpp"
#include "tessel/client/read_errors.hpp"
#include "tessel/cliprdr/cliprdr.hpp"
#include "tessel/core/page_warmer.hpp"
#include "tessel/displaycontrol/pdu.hpp"
#include "tessel/pdu/mcs.hpp"
#include "tessel/pdu/x224.hpp"
#include "tessel/rdpdr/rdpdr.hpp"
#include "tessel/rdpel/client.hpp"
#include "tessel/session/dynamic_channels.hpp"

namespace tessel::client {

namespace {

using namespace boost::asio::experimental::awaitable_operators;
using boost::asio::awaitable;
using session::ActiveStageOutput;
using session::SessionError;
using session::SessionErrorExt;
using session::SessionResult;
using Output = ActiveStageOutput;
using Outputs = std::vector<Output>;
using Ended = SessionResult<ActiveSessionIteration>;
// Nothing: the loop goes on; a value: the loop ends with it.
using Step = std::optional<Ended>;

constexpr auto kClipboardTick = std::chrono::seconds(5);
constexpr auto kDriveTick = std::chrono::milliseconds(50);
constexpr auto kRailRelease = std::chrono::milliseconds(250);
// How long a resize waits, after the one before it was confirmed, for the server to draw at the
// new size before it goes out anyway.
constexpr auto kUpdateAfterResize = std::chrono::seconds(1);
// How long a failed write waits for what the server sent before the connection ended.
constexpr auto kServerEndAfterFailedWrite = std::chrono::seconds(2);

spdlog::logger& log() { return *spdlog::default_logger_raw(); }

// The parts of the image changed over some passes; past a few dozen rectangles, the whole image.
class ChangedArea {
 public:
  void add(const pdu::InclusiveRectangle& rect) {
    if (whole_) return;
    if (rects_.size() == kMaxRects) {
      set_whole();
      return;
    }
    rects_.push_back(rect);
  }
  void add(const ChangedArea& other) {
    if (other.whole_) set_whole();
    for (const auto& rect : other.rects_) add(rect);
  }
  void set_whole() {
    whole_ = true;
    rects_.clear();
  }
  void clear() {
    whole_ = false;
    rects_.clear();
  }
  bool whole() const { return whole_; }
  const std::vector<pdu::InclusiveRectangle>& rects() const { return rects_; }

 private:
  static constexpr std::size_t kMaxRects = 64;
  std::vector<pdu::InclusiveRectangle> rects_;
  bool whole_ = false;
};

Step fatal(SessionError error) { return Step(std::unexpected(std::move(error))); }
Step reconnectable(SessionError error) {
  return Step(ActiveSessionIteration{ActiveSessionIteration::ReconnectableError{std::move(error)}});
}
Step terminated(session::GracefulDisconnectReason reason) {
  return Step(ActiveSessionIteration{ActiveSessionIteration::Terminated{std::move(reason)}});
}
Step user_closed() {
  return terminated(session::GracefulDisconnectReason{session::GracefulDisconnectReason::UserInitiated{}});
}
Step new_size(std::uint16_t width, std::uint16_t height, ResizeTimeoutReason reason) {
  return Step(ActiveSessionIteration{ActiveSessionIteration::NewSize{width, height, reason}});
}

// How the stage takes a frame, by its framing.
session::Action action_of(const async::FramedPdu& frame) {
  return frame.framing == pdu::PduFraming::FastPath ? session::Action::FastPath : session::Action::X224;
}

const char* action_name(session::Action action) { return action == session::Action::FastPath ? "FastPath" : "X224"; }

bool cancelled(const boost::asio::cancellation_state& state) {
  return state.cancelled() != boost::asio::cancellation_type::none;
}

enum Source : std::size_t {
  kClose,
  kGracefulClose,
  kServerPdu,
  kUdpTunnel,
  kClipboardQueue,
  kInputQueue,
  kClipboardTimer,
  kDriveTimer,
  kResizeDeadline,
  kRailDeadline,
  kBatchDeadline,
  kKeepalive,
  kSourceCount,
};

class ActiveSession {
 public:
  ActiveSession(EstablishedConnection connection, ActiveSessionInputs& in)
      : in_(in),
        result_(std::move(connection.result)),
        framed_(std::move(connection.framed)),
        udp_(std::move(connection.udp)),
        batcher_(in.min_input_send_interval, in.clock.now()),
        random_(std::random_device{}()) {}

  awaitable<Ended> run() {
    if (Step end = set_up(); end) co_return std::move(*end);
    for (;;) {
      if (Step end = co_await iteration(); end) co_return std::move(*end);
    }
  }

  // Stops the reliable UDP transport, if any, and waits until its tasks and socket are gone.
  awaitable<void> release_udp() {
    if (!udp_.transport) co_return;
    co_await udp_.transport->shut_down();
    udp_.transport.reset();
  }

 private:
  Instant now() const { return in_.clock.now(); }

  // ---- set-up ----

  Step set_up() {
    auto image = session::DecodedImage::create(graphics::PixelFormat::RgbA32, result_.desktop_size.width,
                                               result_.desktop_size.height);
    if (!image) return fatal(std::move(image).error());
    image_.emplace(std::move(*image));

    session::ActiveStageBuilder builder{
        .static_channels = std::move(result_.static_channels),
        .user_channel_id = result_.user_channel_id,
        .io_channel_id = result_.io_channel_id,
        .message_channel_id = result_.message_channel_id,
        .share_id = result_.share_id,
        .compression_type = result_.compression_type,
        .enable_server_pointer = result_.enable_server_pointer,
        .pointer_software_rendering = result_.pointer_software_rendering,
    };
    if (result_.multifragment_update_size != 0) builder.max_reassembled_update_size = result_.multifragment_update_size;
    if (result_.pointer_cache_size != 0) builder.pointer_cache_size = result_.pointer_cache_size;
    stage_.emplace(std::move(builder).build());
    stage_->set_window_support_level(result_.window_support_level);
    warm_first_frame();

    if (udp_.transport) {
      if (auto enabled = stage_->enable_reliable_udp_dvc_tunnel(); !enabled) return fatal(std::move(enabled).error());
      log().trace("Reliable UDP tunnel established; awaiting DVC Soft-Sync");
    }
    if (in_.remote_app_launch) {
      RailClient* rail = stage_->get_svc_processor_mut<RailClient>();
      if (rail == nullptr)
        return fatal(SessionErrorExt::general("RemoteApp launch requested without a RAIL static channel"));
      const RemoteAppLaunch& launch = *in_.remote_app_launch;
      // The channel has not finished its handshake: the order waits in the client's queue and
      // leaves with the other queued orders after it.
      auto queued = rail->queue_execute(ExecutePdu{launch.flags, launch.program, launch.working_dir, launch.arguments});
      if (!queued) return fatal(SessionErrorExt::custom("queue initial RemoteApp launch", std::move(queued).error()));
    }

    const Instant start = now();
    next_clipboard_tick_ = start;
    next_drive_tick_ = start;
    last_input_ = start;
    pointer_x_ = static_cast<std::uint16_t>(image_->width() / 2);
    pointer_y_ = static_cast<std::uint16_t>(image_->height() / 2);
    keepalive_period_ = keepalive_period(in_.idle_keepalive);
    if (keepalive_period_) next_keepalive_ = start + *keepalive_period_;

    if (in_.graceful_close.borrow_and_update()) {
      shutdown_requested_ = true;
      auto outputs = stage_->graceful_shutdown();
      if (!outputs) return fatal(std::move(outputs).error());
      pending_outputs_ = std::move(*outputs);
    }
    if (in_.close.borrow_and_update()) return user_closed();
    return std::nullopt;
  }

  // The server prepares its first update while the client waits: the pages of the fresh image and
  // of the buffer its first whole picture is packed into (a frame, or the first region) come in
  // meanwhile on another thread instead of one fault at a time in the first decode. A buffer that
  // cannot be had now is left to the first pack. When RemoteFX was offered, its decoder's workers
  // and tile store are made now too, the store's pages warmed last.
  void warm_first_frame() {
    std::vector<std::span<const std::uint8_t>> buffers{image_->data()};
    std::span<const std::uint8_t> tiles;
    if (in_.remotefx_offered) tiles = stage_->fast_path_processor().rfx_context().prepare();
    try {
      // Sized without a write: its pages are still to come, and may come as large ones.
      spare_frame_.resize(std::size_t{image_->width()} * image_->height());
      const std::span<const std::uint8_t> frame{reinterpret_cast<const std::uint8_t*>(spare_frame_.data()),
                                                spare_frame_.size() * sizeof(std::uint32_t)};
      core::advise_large_pages(frame);
      buffers.push_back(frame);
    } catch (const std::bad_alloc&) {
      spare_frame_ = {};
    }
    if (!tiles.empty()) buffers.push_back(tiles);
    if (!warmer_.start(std::move(buffers))) log().debug("Desktop image warm-up not started");
  }

  // ---- one iteration ----

  awaitable<Step> iteration() {
    Outputs outputs;
    dvc_batch_.reset();
    redraw_produced_ = false;
    bool from_server = false;

    if (pending_outputs_) {
      outputs = std::move(*pending_outputs_);
      pending_outputs_.reset();
    } else if (stashed_ && stage_->reliable_udp_dvc_tunnel_in_use()) {
      std::vector<std::uint8_t> stashed = std::move(*stashed_);
      stashed_.reset();
      if (Step end = co_await tunnel_payload(std::move(stashed), outputs); end) co_return end;
    } else {
      if (stage_->reliable_udp_dvc_tunnel_in_use() && !udp_.transport)
        co_return reconnectable(SessionErrorExt::general("reliable UDP tunnel closed"));
      const std::size_t source = co_await wait();
      // A server PDU's outputs fill the vector of the PDU before, whose storage the stage reuses.
      // The iteration holds that vector until its end, so nothing the pass awaits can refill it.
      if (source == kServerPdu) outputs = std::exchange(server_outputs_, {});
      Step end = co_await handle(source, outputs, from_server);
      if (end) co_return end;
    }

    if (dvc_batch_) {
      if (Step end = co_await route_dvc_batch(outputs); end) co_return end;
    }
    rects_ = stage_->take_updated_rects();
    if (from_server) {
      if (Step end = co_await auto_reconnect_bookkeeping(outputs); end) co_return end;
    }
    if (Step end = co_await output_pass(outputs); end) co_return end;
    if (redraw_produced_) {
      {
        RdpOutputEvent event = RdpOutputEvent{RdpOutputEvent::RedrawRequested{}};
        if (Step end = co_await send(std::move(event)); end) co_return end;
      }
    }
    if (from_server) server_outputs_ = std::move(outputs);
    if (Step end = co_await forward_rail_events(); end) co_return end;
    co_return co_await try_deferred_resize();
  }

  // ---- the wait ----

  std::optional<Instant> batch_deadline() const { return batcher_.deadline(); }

  bool pdu_buffered() const {
    if (pending_pdu_) return true;
    auto found = pdu::find_size(framed_.peek());
    return !found || (*found && framed_.buffered() >= (*found)->length);
  }

  bool ready(std::size_t source, Instant t) {
    switch (source) {
      case kClose:
        return in_.close.has_changed() || in_.close.value();
      case kGracefulClose:
        return in_.graceful_close.has_changed();
      case kServerPdu:
        return pdu_buffered();
      case kUdpTunnel:
        return tunnel_listening() && tunnel_in_.has_value();
      case kClipboardQueue: {
        auto next = in_.clipboard_input.try_recv();
        if (next) {
          clipboard_event_.emplace(std::move(*next));
          return true;
        }
        if (next.error() == QueueReceiver<RdpInputEvent>::Empty::Closed) {
          clipboard_closed_ = true;
          return true;
        }
        return false;
      }
      case kInputQueue: {
        auto next = in_.input.try_recv();
        if (next) {
          input_event_.emplace(std::move(*next));
          return true;
        }
        if (next.error() == QueueReceiver<RdpInputEvent>::Empty::Closed) {
          input_closed_ = true;
          return true;
        }
        return false;
      }
      case kClipboardTimer:
        return t >= next_clipboard_tick_;
      case kDriveTimer:
        return t >= next_drive_tick_;
      case kResizeDeadline: {
        auto deadline = resize_.deadline();
        if (deadline && t >= *deadline) return true;
        return resize_waits_for_update_ && resize_.deferred() && t >= *resize_waits_for_update_;
      }
      case kRailDeadline:
        return rail_release_at_ && t >= *rail_release_at_;
      case kBatchDeadline: {
        auto deadline = batch_deadline();
        return deadline && t >= *deadline;
      }
      case kKeepalive:
        return next_keepalive_ && t >= *next_keepalive_;
      default:
        return false;
    }
  }

  Instant next_deadline() const {
    Instant next = std::min(next_clipboard_tick_, next_drive_tick_);
    if (auto d = resize_.deadline()) next = std::min(next, *d);
    if (resize_waits_for_update_ && resize_.deferred()) next = std::min(next, *resize_waits_for_update_);
    if (rail_release_at_) next = std::min(next, *rail_release_at_);
    if (auto d = batch_deadline()) next = std::min(next, *d);
    if (next_keepalive_) next = std::min(next, *next_keepalive_);
    return next;
  }

  // The next PDU, kept by the read itself: an abandoned read leaves its bytes buffered.
  awaitable<void> read_next_pdu() {
    auto pdu = co_await framed_.read_pdu();
    if (!pdu && cancelled(co_await boost::asio::this_coro::cancellation_state)) co_return;
    pending_pdu_.emplace(std::move(pdu));
  }

  awaitable<std::size_t> wait() {
    for (;;) {
      const std::size_t start = std::uniform_int_distribution<std::size_t>(0, kSourceCount - 1)(random_);
      const Instant t = now();
      for (std::size_t i = 0; i < kSourceCount; ++i) {
        const std::size_t source = (start + i) % kSourceCount;
        if (ready(source, t)) co_return source;
      }
      auto others = (in_.close.wait_unseen() || in_.graceful_close.wait_unseen() || read_next_pdu() ||
                     in_.input.readable() || in_.clipboard_input.readable() || in_.clock.sleep_until(next_deadline()));
      if (tunnel_listening()) {
        co_await (std::move(others) || receive_tunnel());
      } else {
        co_await std::move(others);
      }
    }
  }

  // The tunnel takes part in the wait while there is a transport and nothing is stashed.
  bool tunnel_listening() const { return udp_.transport != nullptr && !stashed_; }

  // The next tunnel payload or the tunnel's end, kept like the next PDU: a payload that arrives
  // as another source wins is not lost.
  awaitable<void> receive_tunnel() {
    if (tunnel_in_) co_return;
    auto payload = co_await udp_.transport->recv();
    if (!payload && cancelled(co_await boost::asio::this_coro::cancellation_state)) co_return;
    tunnel_in_.emplace(std::move(payload));
  }

  // ---- handling one source ----

  awaitable<Step> handle(std::size_t source, Outputs& outputs, bool& from_server) {
    switch (source) {
      case kClose:
        co_return user_closed();
      case kGracefulClose:
        if (in_.graceful_close.borrow_and_update() && !shutdown_requested_) {
          shutdown_requested_ = true;
          auto shutdown = stage_->graceful_shutdown();
          if (!shutdown) co_return fatal(std::move(shutdown).error());
          outputs = std::move(*shutdown);
        }
        co_return std::nullopt;
      case kServerPdu:
        from_server = true;
        co_return co_await server_pdu(outputs);
      case kUdpTunnel: {
        std::optional<std::vector<std::uint8_t>> payload = std::move(*tunnel_in_);
        tunnel_in_.reset();
        co_return co_await tunnel_payload(std::move(payload), outputs);
      }
      case kClipboardQueue: {
        if (clipboard_closed_ || !clipboard_event_ ||
            !std::holds_alternative<RdpInputEvent::Clipboard>(clipboard_event_->value)) {
          co_return fatal(SessionErrorExt::general("clipboard event channel closed"));
        }
        RdpInputEvent event = std::move(*clipboard_event_);
        clipboard_event_.reset();
        co_return process_clipboard_message(std::move(std::get<RdpInputEvent::Clipboard>(event.value).message),
                                            outputs);
      }
      case kInputQueue: {
        if (input_closed_ || !input_event_) co_return fatal(SessionErrorExt::general("GUI is stopped"));
        last_input_ = now();
        RdpInputEvent event = std::move(*input_event_);
        input_event_.reset();
        co_return co_await input(std::move(event), outputs);
      }
      case kClipboardTimer:
        advance_tick(next_clipboard_tick_, kClipboardTick);
        co_return drive_clipboard_timeouts(outputs);
      case kDriveTimer:
        // The drive channel's deferred output.
        advance_tick(next_drive_tick_, kDriveTick);
        co_return poll_deferred_rdpdr_output(outputs);
      case kResizeDeadline:
        co_return resize_timed_out();
      case kRailDeadline:
        rail_release_at_.reset();
        co_return release_rail_queue(outputs);
      case kBatchDeadline:
        if (auto batch = batcher_.flush(now()); batch) co_return send_input(*batch, outputs);
        co_return std::nullopt;
      case kKeepalive:
        co_return keepalive(outputs);
      default:
        co_return std::nullopt;
    }
  }

  void advance_tick(Instant& next, Clock::duration period) { next += period; }

  awaitable<Step> server_pdu(Outputs& outputs) {
    // (No co_await inside a conditional expression: g++ 12 destroys its temporaries twice.)
    if (!pending_pdu_) pending_pdu_.emplace(co_await framed_.read_pdu());
    async::IoResult<async::FramedPdu> pdu = std::move(*pending_pdu_);
    pending_pdu_.reset();
    if (!pdu) co_return read_failed(std::move(pdu).error());
    const auto action = action_of(*pdu);
    log().trace("Frame received action={} frame_length={}", action_name(action), pdu->bytes.size());
    const std::uint16_t width = image_->width();
    const std::uint16_t height = image_->height();
    if (auto processed = stage_->process(*image_, action, pdu->bytes.bytes(), outputs); !processed)
      co_return fatal(std::move(processed).error());
    if (resize_.in_flight() && (image_->width() != width || image_->height() != height)) {
      log().debug("Resize completed via graphics reset width={} height={}", image_->width(), image_->height());
      resize_confirmed();
    }
    if (stage_->fast_path_processor().take_full_redraw_request()) {
      auto frames = stage_->request_full_redraw(image_->width(), image_->height(), result_.refresh_rect_support,
                                                result_.suppress_output_support);
      if (!frames) co_return fatal(std::move(frames).error());
      redraw_produced_ = !frames->empty();
      for (auto& frame : *frames) outputs.push_back(Output{Output::ResponseFrame{std::move(frame)}});
    }
    co_return std::nullopt;
  }

  // The end of a session whose next frame could not be read.
  static Step read_failed(async::IoError error) {
    const bool transport = is_transport_read_error(error);
    SessionError failed = SessionErrorExt::custom("read frame", async::as_server_close(std::move(error)));
    return transport ? reconnectable(std::move(failed)) : fatal(std::move(failed));
  }

  // ---- input ----

  awaitable<Step> input(RdpInputEvent event, Outputs& outputs) {
    using E = RdpInputEvent;
    if (auto* resize = std::get_if<E::Resize>(&event.value)) co_return resize_event(*resize, outputs);
    if (auto* fast_path = std::get_if<E::FastPath>(&event.value)) {
      // Only the count: the events carry key codes and characters.
      log().trace("Fast-path input events={}", fast_path->events.size());
      for (const auto& e : fast_path->events) {
        if (const auto* mouse = std::get_if<pdu::input::MousePdu>(&e.value)) {
          pointer_x_ = mouse->x_position;
          pointer_y_ = mouse->y_position;
        }
      }
      auto batch = batcher_.queue(std::span(fast_path->events.data(), fast_path->events.size()), now());
      if (batch) co_return send_input(*batch, outputs);
      co_return std::nullopt;
    }
    if (auto* touch = std::get_if<E::RdpeiTouch>(&event.value)) {
      log().trace("RDPEI touch event frames={}", touch->pdu.frames.size());
      auto prepared = stage_->prepare_rdpei_touch(touch->pdu);
      if (!prepared) {
        log().warn("Failed to encode RDPEI touch event error={}", error::report(prepared.error()));
      } else if (!*prepared) {
        log().warn("Dropping RDPEI touch event: channel unavailable, not ready, or suspended");
      } else {
        dvc_batch_ = std::move(**prepared);
      }
      co_return std::nullopt;
    }
    if (auto* pen = std::get_if<E::RdpeiPen>(&event.value)) {
      log().trace("RDPEI pen event frames={}", pen->pdu.frames.size());
      auto prepared = stage_->prepare_rdpei_pen(pen->pdu);
      if (!prepared) {
        log().warn("Failed to encode RDPEI pen event error={}", error::report(prepared.error()));
      } else if (!*prepared) {
        log().debug("Dropping RDPEI pen event: channel not ready, suspended, or pen disallowed");
      } else {
        dvc_batch_ = std::move(**prepared);
      }
      co_return std::nullopt;
    }
    if (auto* dismiss = std::get_if<E::RdpeiDismissHovering>(&event.value)) {
      log().trace("RDPEI dismiss hovering touch contact contact_id={}", dismiss->contact_id);
      auto prepared = stage_->prepare_rdpei_dismiss_hovering(dismiss->contact_id);
      if (!prepared) {
        log().warn("Failed to encode RDPEI dismiss hovering error={}", error::report(prepared.error()));
      } else if (*prepared) {
        dvc_batch_ = std::move(**prepared);
      }
      co_return std::nullopt;
    }
    if (std::holds_alternative<E::Shutdown>(event.value)) {
      auto shutdown = stage_->graceful_shutdown();
      if (!shutdown) co_return fatal(std::move(shutdown).error());
      outputs = std::move(*shutdown);
      co_return std::nullopt;
    }
    if (auto* clipboard = std::get_if<E::Clipboard>(&event.value))
      co_return process_clipboard_message(std::move(clipboard->message), outputs);
    if (auto* dvc = std::get_if<E::DvcMessages>(&event.value)) {
      log().trace("Send DVC messages channel_id={} messages={}", dvc->channel_id, dvc->messages.size());
      auto batch = dvc::DvcMessageBatch::try_new(dvc->channel_id, std::move(dvc->messages));
      if (!batch) co_return fatal(SessionErrorExt::pdu(std::move(batch).error()));
      dvc_batch_ = std::move(*batch);
      co_return std::nullopt;
    }
    if (auto* svc_data = std::get_if<E::SvcData>(&event.value)) {
      std::vector<svc::SvcMessage> messages;
      messages.emplace_back(core::LegacyBytes{std::move(svc_data->data)});
      auto bytes = stage_->process_svc_messages_by_name(svc_data->channel, std::move(messages));
      if (!bytes) {
        log().warn("Unable to send static channel data channel_name={} error={}", svc_data->channel.as_str(),
                   error::report(bytes.error()));
      } else {
        outputs.push_back(Output{Output::ResponseFrame{std::move(*bytes)}});
      }
      co_return std::nullopt;
    }
    if (auto* add = std::get_if<E::AddDrive>(&event.value))
      co_return process_rdpdr_drive_change(add->device_id, std::move(add->name), outputs);
    if (auto* remove = std::get_if<E::RemoveDrive>(&event.value))
      co_return process_rdpdr_drive_change(remove->device_id, std::nullopt, outputs);
    if (auto* location = std::get_if<E::Location>(&event.value)) {
      location_request(std::move(location->request));
      co_return std::nullopt;
    }
    if (auto* execute = std::get_if<E::RailExecute>(&event.value))
      co_return co_await rail_execute(std::move(execute->order), outputs);
    if (auto* rail_input = std::get_if<E::RailInput>(&event.value)) {
      rail_window_input(std::move(rail_input->input), outputs);
      co_return std::nullopt;
    }
    co_return std::nullopt;
  }

  template <class Batch>
  Step send_input(const Batch& batch, Outputs& outputs) {
    const std::vector<pdu::input::FastPathInputEvent> events(batch.begin(), batch.end());
    if (events.empty()) return std::nullopt;
    auto sent = stage_->process_fastpath_input(*image_, events);
    if (!sent) return fatal(std::move(sent).error());
    modifiers_.note(events);
    for (auto& output : *sent) outputs.push_back(std::move(output));
    return std::nullopt;
  }

  // Sends the last Synchronize event again, if one was sent, and then the presses of the held
  // modifiers, which it lets go of.
  awaitable<Step> restore_keyboard(const char* when) {
    const FastPathEvents events = modifiers_.restore();
    if (events.empty()) co_return std::nullopt;
    log().debug("Keyboard state sent again {} synchronize={} events={}", when, modifiers_.synchronized(),
                events.size());
    Outputs outputs;
    if (Step end = send_input(batcher_.queue_forced(std::span(events.data(), events.size()), now()), outputs); end)
      co_return end;
    for (Output& output : outputs)
      if (Step end = co_await one_output(output); end) co_return end;
    co_return std::nullopt;
  }

  Step keepalive(Outputs& outputs) {
    const Instant t = now();
    *next_keepalive_ += *keepalive_period_;
    if (t - last_input_ < *keepalive_period_) return std::nullopt;
    last_input_ = t;
    pdu::input::MousePdu move;
    move.flags = pdu::input::PointerFlags::MOVE;
    move.x_position = pointer_x_;
    move.y_position = pointer_y_;
    const pdu::input::FastPathInputEvent event{move};
    FastPathBatch batch = batcher_.queue_forced(std::span(&event, 1), t);
    return send_input(batch, outputs);
  }

  // ---- the clipboard ----

  // Applies one message of the clipboard back end to the clipboard channel. A refusal (the channel
  // not ready yet, a capability the server did not grant, a request that fails its checks) is
  // logged and the session goes on; the back end is not told. Only a failure to frame what the
  // channel produced ends the session.
  Step process_clipboard_message(ClipboardMessage message, Outputs& outputs) {
    auto* channel = stage_->get_svc_processor_mut<cliprdr::Cliprdr>();
    if (channel == nullptr) {
      log().warn("Clipboard event received, but Cliprdr is not available");
      return std::nullopt;
    }
    using M = ClipboardMessage;
    if (auto* failed = std::get_if<M::BackendError>(&message.value)) {
      log().error("Clipboard backend error: {}", failed->error ? failed->error->to_string() : std::string());
      return std::nullopt;
    }
    log().trace("Clipboard message {}", message.debug());
    auto produced = std::visit(
        [channel](auto& m) -> pdu::PduResult<std::vector<svc::SvcMessage>> {
          using T = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<T, M::InitiateCopy>) {
            return channel->initiate_copy(m.formats);
          } else if constexpr (std::is_same_v<T, M::FormatData>) {
            return channel->submit_format_data(std::move(m.response));
          } else if constexpr (std::is_same_v<T, M::InitiatePaste>) {
            return channel->initiate_paste(m.format);
          } else if constexpr (std::is_same_v<T, M::FileContentsRequest>) {
            return channel->request_file_contents(std::move(m.request));
          } else if constexpr (std::is_same_v<T, M::FileContentsResponse>) {
            return channel->submit_file_contents(std::move(m.response));
          } else if constexpr (std::is_same_v<T, M::InitiateFileCopy>) {
            return channel->initiate_file_copy(std::move(m.files));
          } else {
            return std::vector<svc::SvcMessage>{};  // BackendError, handled above
          }
        },
        message.value);
    if (!produced) {
      log().warn("Clipboard request rejected, the session goes on error={}", error::report(produced.error()));
      return std::nullopt;
    }
    return send_clipboard(std::move(*produced), outputs);
  }

  // A drive the host added (with its name) or removed while the session runs. The channel's refusal
  // is logged and the session goes on.
  Step process_rdpdr_drive_change(std::uint32_t device_id, std::optional<std::string> name, Outputs& outputs) {
    auto* channel = stage_->get_svc_processor_mut<rdpdr::Rdpdr>();
    if (channel == nullptr) {
      log().warn("Ignoring dynamic drive change because RDPDR is disabled device_id={}", device_id);
      return std::nullopt;
    }
    auto messages = name ? channel->add_dynamic_drive(device_id, *name) : channel->remove_drive(device_id);
    if (!messages) {
      log().warn("Unable to apply dynamic RDPDR drive change device_id={} error={}", device_id,
                 error::report(messages.error()));
      return std::nullopt;
    }
    return send_rdpdr(std::move(*messages), outputs);
  }

  // The 50-ms tick: what the drive back end produced on its own. Costs nothing when it has nothing.
  Step poll_deferred_rdpdr_output(Outputs& outputs) {
    auto* channel = stage_->get_svc_processor_mut<rdpdr::Rdpdr>();
    if (channel == nullptr) return std::nullopt;
    auto messages = channel->poll_deferred_messages();
    if (!messages) return fatal(SessionErrorExt::custom("poll deferred RDPDR messages", std::move(messages).error()));
    return send_rdpdr(std::move(*messages), outputs);
  }

  Step send_rdpdr(std::vector<svc::SvcMessage> messages, Outputs& outputs) {
    if (messages.empty()) return std::nullopt;
    auto frames = stage_->process_svc_messages_by_name(svc::ChannelName(rdpdr::kChannelName), std::move(messages));
    if (!frames) return fatal(std::move(frames).error());
    if (!frames->empty()) outputs.push_back(Output{Output::ResponseFrame{std::move(*frames)}});
    return std::nullopt;
  }

  // The 5-second tick: locks, file-contents requests and pinned file lists whose time ran out.
  Step drive_clipboard_timeouts(Outputs& outputs) {
    auto* channel = stage_->get_svc_processor_mut<cliprdr::Cliprdr>();
    if (channel == nullptr) return std::nullopt;
    auto expired = channel->drive_timeouts();
    if (!expired) {
      log().warn("Clipboard timeout cleanup failed error={}", error::report(expired.error()));
      return std::nullopt;
    }
    return send_clipboard(std::move(*expired), outputs);
  }

  Step send_clipboard(std::vector<svc::SvcMessage> messages, Outputs& outputs) {
    if (messages.empty()) return std::nullopt;
    auto frames =
        stage_->x224_processor().process_svc_processor_messages(typeid(cliprdr::Cliprdr), std::move(messages));
    if (!frames) return fatal(std::move(frames).error());
    outputs.push_back(Output{Output::ResponseFrame{std::move(*frames)}});
    return std::nullopt;
  }

  void location_request(LocationRequest request) {
    if (request.is_cancelled_or_expired(now())) return;
    auto channel = stage_->get_dvc<rdpel::LocationClient>();
    if (!channel) {
      std::move(request).complete(std::unexpected(LocationInputError::ChannelUnavailable), now());
      return;
    }
    if (!channel->first->is_ready()) {
      std::move(request).complete(std::unexpected(LocationInputError::ChannelNotReady), now());
      return;
    }
    auto prepared = channel->first->prepare_location(request.latitude(), request.longitude(), request.altitude());
    if (!prepared) {
      log().warn("Unable to encode location update error={}", error::report(prepared.error()));
      std::move(request).complete(std::unexpected(LocationInputError::EncodeFailed), now());
      return;
    }
    auto batch = dvc::DvcMessageBatch::try_new(channel->second, std::move(prepared->messages));
    if (!batch) {
      log().warn("Unable to prepare location update error={}", error::report(batch.error()));
      std::move(request).complete(std::unexpected(LocationInputError::EncodeFailed), now());
      return;
    }
    if (!request.try_commit(now())) return;
    auto committed = stage_->get_dvc<rdpel::LocationClient>();
    if (!committed) {
      std::move(request).send_response(std::unexpected(LocationInputError::ChannelUnavailable));
      return;
    }
    committed->first->commit_location(prepared->position);
    std::move(request).send_response(LocationResult{});
    dvc_batch_ = std::move(*batch);
  }

  // ---- RemoteApp ----

  RailClient* rail() { return stage_->get_svc_processor_mut<RailClient>(); }

  SessionResult<std::vector<std::uint8_t>> encode_rail(std::vector<svc::SvcMessage> messages) {
    return stage_->x224_processor().process_svc_processor_messages(typeid(RailClient), std::move(messages));
  }

  awaitable<Step> rail_execute(ExecutePdu order, Outputs& outputs) {
    RailClient* client = rail();
    auto failed = [&](RailExecuteFailure failure) {
      return RdpOutputEvent{RdpOutputEvent::RailExecuteFailed{order.executable, order.flags, failure}};
    };
    if (client == nullptr) {
      log().warn("Unable to queue RAIL Execute request because RAIL is disabled");
      {
        RdpOutputEvent event = failed(RailExecuteFailure::NoChannel);
        co_return co_await send(std::move(event));
      }
    }
    auto messages = client->queue_execute(order);
    if (!messages) {
      log().warn("Unable to queue RAIL Execute request error={}", error::report(messages.error()));
      {
        RdpOutputEvent event = failed(RailExecuteFailure::Refused);
        co_return co_await send(std::move(event));
      }
    }
    if (messages->empty()) co_return std::nullopt;
    auto bytes = encode_rail(std::move(*messages));
    if (!bytes) {
      log().warn("Unable to process RAIL Execute request error={}", error::report(bytes.error()));
      {
        RdpOutputEvent event = failed(RailExecuteFailure::EncodeFailed);
        co_return co_await send(std::move(event));
      }
    }
    outputs.push_back(Output{Output::ResponseFrame{std::move(*bytes)}});
    co_return std::nullopt;
  }

  void rail_window_input(RailWindowInput window_input, Outputs& outputs) {
    RailClient* client = rail();
    if (client == nullptr) {
      log().warn("Unable to queue RAIL input because RAIL is disabled");
      return;
    }
    auto messages = client->queue_input(std::move(window_input));
    if (!messages) {
      log().warn("Unable to queue RAIL input error={}", error::report(messages.error()));
      return;
    }
    if (messages->empty()) return;
    auto bytes = encode_rail(std::move(*messages));
    if (!bytes) {
      log().warn("Unable to process RAIL input error={}", error::report(bytes.error()));
      return;
    }
    outputs.push_back(Output{Output::ResponseFrame{std::move(*bytes)}});
  }

  Step release_rail_queue(Outputs& outputs) {
    RailClient* client = rail();
    if (client == nullptr) return std::nullopt;
    RailRelease released = client->release_queued_after_handshake();
    for (const auto& dropped : released.errors) {
      log().warn("Unable to release a queued RAIL request error={}", error::report(dropped));
    }
    if (released.messages.empty()) return std::nullopt;
    auto bytes = encode_rail(std::move(released.messages));
    if (!bytes) return fatal(SessionErrorExt::custom("RAIL", std::move(bytes).error()));
    outputs.push_back(Output{Output::ResponseFrame{std::move(*bytes)}});
    return std::nullopt;
  }

  awaitable<Step> forward_rail_events() {
    RailClient* client = rail();
    if (client == nullptr) co_return std::nullopt;
    for (RailEvent& event : client->take_events()) {
      RdpOutputEvent out = std::visit(
          [&](auto&& e) -> RdpOutputEvent {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, RailEvent::Handshake>) {
              rail_release_at_ = now() + kRailRelease;
              return RdpOutputEvent{RdpOutputEvent::RailHandshake{std::move(e)}};
            } else if constexpr (std::is_same_v<T, RailEvent::DesktopSynchronized>) {
              return RdpOutputEvent{RdpOutputEvent::RailEvent1{std::move(e)}};
            } else if constexpr (std::is_same_v<T, RailEvent::PostHandshakeQueueReleased>) {
              return RdpOutputEvent{RdpOutputEvent::RailQueueReleased{std::move(e)}};
            } else if constexpr (std::is_same_v<T, ExecuteResultPdu>) {
              return RdpOutputEvent{RdpOutputEvent::RailExecuteResult{std::move(e)}};
            } else if constexpr (std::is_same_v<T, RailEvent::ApplicationId>) {
              return RdpOutputEvent{RdpOutputEvent::RailAppId{std::move(e)}};
            } else {
              return RdpOutputEvent{RdpOutputEvent::RailServerOrder{std::move(e)}};
            }
          },
          std::move(event.value));
      if (Step end = co_await send(std::move(out)); end) co_return end;
    }
    co_return std::nullopt;
  }

  // ---- resize ----

  Step resize_event(const RdpInputEvent::Resize& event, Outputs& outputs) {
    log().trace("Resize event width={} height={}", event.width, event.height);
    const auto [adjusted_width, adjusted_height] =
        displaycontrol::MonitorLayoutEntry::adjust_display_size(event.width, event.height);
    log().debug("Adjusted display size width={} height={}", adjusted_width, adjusted_height);
    const ResizeRequest request{event.physical_size, event.scale_factor, static_cast<std::uint16_t>(adjusted_width),
                                static_cast<std::uint16_t>(adjusted_height)};
    // The server never confirms a resize to the size it already has: with nothing in flight or
    // deferred the request would only time out (and, on a direct connection, reconnect).
    if (!resize_.in_flight() && !resize_.deferred() && request.width == image_->width() &&
        request.height == image_->height()) {
      log().debug("Resize to the current desktop size dropped width={} height={}", request.width, request.height);
      return std::nullopt;
    }
    const auto readiness = stage_->display_control_ready();
    if (resize_.in_flight() || waiting_for_update() || readiness == session::DisplayControlReadiness::NotReady) {
      resize_.defer(request, now());
      return std::nullopt;
    }
    // Without a dynamic-channel host the stage refuses to encode; it is the same unavailability.
    std::optional<dvc::DvcMessageBatch> batch;
    if (readiness == session::DisplayControlReadiness::Ready) {
      auto prepared =
          stage_->prepare_resize(request.width, request.height, request.desktop_scale_factor, request.physical_size);
      if (!prepared) return fatal(std::move(prepared).error());
      batch = std::move(*prepared);
    }
    if (!batch) {
      if (in_.resize_reconnect_allowed) {
        log().debug("Reconnecting with new size");
        return new_size(request.width, request.height, ResizeTimeoutReason::DisplayControlUnavailable);
      }
      log().warn("Display Control is unavailable; keeping the current desktop size");
      return std::nullopt;
    }
    resize_.mark_in_flight(request, now());
    if (RailClient* client = rail()) {
      auto messages = client->update_desktop_size(request.width, request.height);
      if (!messages.empty()) {
        auto bytes = encode_rail(std::move(messages));
        if (!bytes) return fatal(std::move(bytes).error());
        outputs.push_back(Output{Output::ResponseFrame{std::move(*bytes)}});
      }
    }
    dvc_batch_ = std::move(*batch);
    return std::nullopt;
  }

  Step resize_timed_out() {
    auto timed_out = resize_.timed_out_request(now());
    if (!timed_out) return std::nullopt;
    const auto& [request, reason] = *timed_out;
    if (in_.resize_reconnect_allowed) return new_size(request.width, request.height, reason);
    log().warn("Resize was not confirmed; keeping the session reason={} width={} height={}",
               resize_timeout_reason_name(reason), request.width, request.height);
    // A request that waited behind the unconfirmed one is the newest size asked for: it still
    // goes out (at the end of this iteration), so that the server ends at the last size.
    const bool send_waiting = resize_.in_flight() && reason == ResizeTimeoutReason::ReactivationTimedOut;
    resize_.clear_in_flight();
    if (auto deferred = resize_.deferred(); send_waiting && deferred)
      resize_.defer(*deferred, now());
    else
      resize_.clear_deferred();
    return std::nullopt;
  }

  // The request before has been confirmed. The next one waits until the server has drawn at the
  // new size, or for a second without that: xrdp makes its desktop's shared memory anew at each
  // size change and again after the reactivation, and a layout that comes before it has taken up
  // the newest makes it attach one already gone and drop the connection.
  void resize_confirmed() {
    resize_.clear_in_flight();
    resize_waits_for_update_ = now() + kUpdateAfterResize;
    // Its own deadline is for display control that never gets ready, not for this wait.
    if (auto deferred = resize_.deferred()) resize_.defer(*deferred, now());
  }

  bool waiting_for_update() const { return resize_waits_for_update_ && now() < *resize_waits_for_update_; }

  awaitable<Step> try_deferred_resize() {
    if (resize_.in_flight()) co_return std::nullopt;
    const auto deferred = resize_.deferred();
    if (!deferred) co_return std::nullopt;
    if (resize_waits_for_update_) {
      if (waiting_for_update()) co_return std::nullopt;
      log().debug("No update at the new desktop size; sending the waiting resize width={} height={}", deferred->width,
                  deferred->height);
      resize_waits_for_update_.reset();
    }
    switch (stage_->display_control_ready()) {
      case session::DisplayControlReadiness::Unavailable:
        if (in_.resize_reconnect_allowed) {
          log().debug("Reconnecting because Display Control is unavailable");
          co_return new_size(deferred->width, deferred->height, ResizeTimeoutReason::DisplayControlUnavailable);
        }
        log().warn("Display Control is unavailable; dropping the pending resize");
        resize_.clear_deferred();
        co_return std::nullopt;
      case session::DisplayControlReadiness::NotReady:
        co_return std::nullopt;
      case session::DisplayControlReadiness::Ready:
        break;
    }
    auto prepared = stage_->prepare_resize(deferred->width, deferred->height, deferred->desktop_scale_factor,
                                           deferred->physical_size);
    if (!prepared) co_return fatal(std::move(prepared).error());
    if (!*prepared) co_return fatal(SessionErrorExt::general("Display Control became unavailable"));
    resize_.clear_deferred();
    resize_.mark_in_flight(*deferred, now());
    if (stage_->dvc_tunnel_for_channel((*prepared)->channel_id)) {
      co_return co_await send_over_tunnel((*prepared)->messages, "encode tunneled resize",
                                          "write pending resize over reliable UDP");
    }
    auto bytes = stage_->encode_dvc_messages(std::move((*prepared)->messages));
    if (!bytes) co_return fatal(std::move(bytes).error());
    co_return co_await write(*bytes, "write pending resize");
  }

  // ---- outputs ----

  awaitable<Step> route_dvc_batch(Outputs& outputs) {
    dvc::DvcMessageBatch batch = std::move(*dvc_batch_);
    dvc_batch_.reset();
    if (stage_->dvc_tunnel_for_channel(batch.channel_id)) {
      co_return co_await send_over_tunnel(batch.messages, "encode tunneled DVC message",
                                          "write reliable UDP tunnel data");
    }
    auto bytes = stage_->encode_dvc_messages(std::move(batch.messages));
    if (!bytes) co_return fatal(std::move(bytes).error());
    outputs.insert(outputs.begin(), Output{Output::ResponseFrame{std::move(*bytes)}});
    co_return std::nullopt;
  }

  // The messages of a channel that moved to the reliable UDP tunnel, each one tunnel payload.
  awaitable<Step> send_over_tunnel(const std::vector<svc::SvcMessage>& messages, const char* encode_context,
                                   const char* write_context) {
    if (!udp_.transport)
      co_return reconnectable(SessionErrorExt::general("reliable UDP tunnel is unavailable for a Soft-Sync channel"));
    for (const svc::SvcMessage& message : messages) {
      auto bytes = message.encode_unframed_pdu();
      if (!bytes) co_return fatal(SessionErrorExt::custom(encode_context, std::move(bytes).error()));
      auto sent = co_await cancelable_operation(in_.close, udp_.transport->send(std::move(*bytes)));
      if (!sent) co_return user_closed();
      if (!*sent) co_return reconnectable(SessionErrorExt::custom(write_context, std::move(*sent).error()));
    }
    co_return std::nullopt;
  }

  // A payload from the tunnel, or its end (nothing).
  awaitable<Step> tunnel_payload(std::optional<std::vector<std::uint8_t>> payload, Outputs& outputs) {
    if (!payload) {
      if (stage_->reliable_udp_dvc_tunnel_in_use())
        co_return reconnectable(SessionErrorExt::general("reliable UDP tunnel closed"));
      co_await release_udp();
      if (auto disabled = stage_->disable_reliable_udp_dvc_tunnel(); !disabled)
        co_return fatal(std::move(disabled).error());
      log().warn("Reliable UDP tunnel closed before Soft-Sync; continuing with TCP");
      co_return std::nullopt;
    }
    if (payload->empty()) {
      log().trace("Ignoring reliable UDP tunnel PDU without higher-layer data");
      co_return std::nullopt;
    }
    if (!stage_->reliable_udp_dvc_tunnel_in_use()) {
      // No channel has moved yet: the payload waits, and the tunnel is not read meanwhile.
      stashed_ = std::move(*payload);
      co_return std::nullopt;
    }
    auto batch = stage_->process_dvc_tunnel(session::kReliableUdpTunnel, *payload);
    if (!batch) co_return fatal(std::move(batch).error());
    if (!batch->messages.empty()) dvc_batch_ = std::move(*batch);
    // The graphics pipeline may have moved to the tunnel: what it drew is shown now, not once the
    // next server PDU happens to come over TCP.
    const std::uint16_t width = image_->width();
    const std::uint16_t height = image_->height();
    if (auto composed = stage_->composite_graphics_pipeline(*image_, outputs); !composed)
      co_return fatal(std::move(composed).error());
    if (resize_.in_flight() && (image_->width() != width || image_->height() != height)) {
      log().debug("Resize completed via graphics reset width={} height={}", image_->width(), image_->height());
      resize_confirmed();
    }
    co_return std::nullopt;
  }

  awaitable<Step> auto_reconnect_bookkeeping(const Outputs& outputs) {
    auto has = [&](auto predicate) { return std::any_of(outputs.begin(), outputs.end(), predicate); };
    if (has([](const Output& o) { return o.get<Output::AutoReconnectFailed>() != nullptr; })) {
      in_.auto_reconnect_cookie.reset();
      if (in_.reconnect_attempt != 0) {
        {
          RdpOutputEvent event = RdpOutputEvent{RdpOutputEvent::Connected{}};
          if (Step end = co_await send(std::move(event)); end) co_return end;
        }
        in_.reconnect_attempt = 0;
      }
    }
    if (in_.reconnect_attempt != 0 && has([](const Output& o) {
          return o.get<Output::GraphicsUpdate>() || o.get<Output::PointerDefault>() || o.get<Output::PointerHidden>() ||
                 o.get<Output::PointerPosition>() || o.get<Output::PointerBitmap>() || o.get<Output::LogonNotice>();
        })) {
      {
        RdpOutputEvent event = RdpOutputEvent{RdpOutputEvent::AutoReconnectSucceeded{}};
        if (Step end = co_await send(std::move(event)); end) co_return end;
      }
      in_.reconnect_attempt = 0;
    }
    co_return std::nullopt;
  }

  awaitable<Step> output_pass(Outputs& outputs) {
    first_update_done_ = false;
    for (Output& output : outputs) {
      Step end = co_await one_output(output);
      if (end) co_return end;
    }
    co_return flush_frame();
  }

  awaitable<Step> one_output(Output& output) {
    if (auto* frame = output.get<Output::ResponseFrame>()) co_return co_await write(frame->bytes, "write response");
    if (output.get<Output::GraphicsUpdate>()) co_return co_await graphics_update(*output.get<Output::GraphicsUpdate>());
    if (output.get<Output::PointerDefault>()) {
      RdpOutputEvent event = RdpOutputEvent{RdpOutputEvent::PointerDefault{}};
      co_return co_await send(std::move(event));
    }
    if (output.get<Output::PointerHidden>()) {
      RdpOutputEvent event = RdpOutputEvent{RdpOutputEvent::PointerHidden{}};
      co_return co_await send(std::move(event));
    }
    if (const auto* position = output.get<Output::PointerPosition>()) {
      {
        RdpOutputEvent event = RdpOutputEvent{RdpOutputEvent::PointerPosition{position->x, position->y}};
        co_return co_await send(std::move(event));
      }
    }
    if (const auto* bitmap = output.get<Output::PointerBitmap>()) {
      {
        RdpOutputEvent event = RdpOutputEvent{RdpOutputEvent::PointerBitmap{bitmap->pointer}};
        co_return co_await send(std::move(event));
      }
    }
    if (auto* layout = std::get_if<Output::MonitorLayout>(&output.value)) {
      {
        RdpOutputEvent event = RdpOutputEvent{RdpOutputEvent::MonitorLayout{std::move(layout->monitors)}};
        co_return co_await send(std::move(event));
      }
    }
    if (auto* orders = std::get_if<Output::WindowingOrders>(&output.value)) {
      {
        RdpOutputEvent event = RdpOutputEvent{RdpOutputEvent::WindowingOrders{std::move(orders->bytes)}};
        co_return co_await send(std::move(event));
      }
    }
    if (auto* terminate = std::get_if<Output::Terminate>(&output.value)) {
      if (Step end = flush_frame(); end) co_return end;
      co_return terminated(std::move(terminate->reason));
    }
    if (const auto* notice = output.get<Output::LogonNotice>()) co_return co_await logon_notice(notice->logon);
    if (output.get<Output::DeactivateAll>()) {
      if (Step end = flush_frame(); end) co_return end;
      co_return co_await reactivate();
    }
    if (const auto* request = output.get<Output::MultitransportRequest>()) {
      co_return co_await multitransport_request(request->pdu);
    }
    if (const auto* detect = output.get<Output::AutoDetect>()) {
      (void)detect;
      log().debug("Auto-detect");
      co_return std::nullopt;
    }
    if (const auto* cookie = output.get<Output::ServerAutoReconnect>()) {
      in_.auto_reconnect_cookie = pdu::ServerAutoReconnect{cookie->logon_id, cookie->random_bits};
      log().debug("Received a Server Auto-Reconnect Cookie");
      co_return std::nullopt;
    }
    co_return std::nullopt;
  }

  awaitable<Step> graphics_update(const Output::GraphicsUpdate& update) {
    // The server has drawn at the size it has now: a waiting resize may go.
    resize_waits_for_update_.reset();
    if (!first_picture_) {
      first_picture_ = true;
      // xrdp attaches the user's X session some time after the connection is finalized and reloads
      // its keyboard then, which drops lock keys set before; the session's first picture comes
      // after that. Only a session that was told the lock keys says them again.
      if (modifiers_.synchronized()) {
        if (Step end = co_await restore_keyboard("at the first picture"); end) co_return end;
      }
    }
    const std::uint16_t width = image_->width();
    const std::uint16_t height = image_->height();
    if (width == 0) co_return fatal(SessionErrorExt::general("width is zero"));
    if (height == 0) co_return fatal(SessionErrorExt::general("height is zero"));
    if (!in_.region_updates) {
      // Packed once at the end of the pass: the frame slot keeps only the newest frame anyway.
      frame_pending_ = true;
      changed_.add(update.rectangle);
      co_return std::nullopt;
    }
    if (first_update_done_) co_return std::nullopt;
    first_update_done_ = true;
    if (last_region_width_ != 0 && last_region_width_ == width && last_region_height_ == height) {
      if (rects_.empty()) rects_.push_back(update.rectangle);
      for (const auto& rect : rects_) {
        if (Step end = co_await send_region(rect, width, height); end) co_return end;
      }
      co_return std::nullopt;
    }
    last_region_width_ = width;
    last_region_height_ = height;
    co_return co_await send_region(whole_image(width, height), width, height);
  }

  // The whole of a width × height image (neither of them zero).
  static pdu::InclusiveRectangle whole_image(std::uint16_t width, std::uint16_t height) {
    return pdu::InclusiveRectangle{
        {0, 0, static_cast<std::uint16_t>(width - 1), static_cast<std::uint16_t>(height - 1)}};
  }

  awaitable<Step> send_region(const pdu::InclusiveRectangle& rect, std::uint16_t width, std::uint16_t height) {
    PixelBuffer pixels;
    // The first whole image goes out in the buffer warmed for it; what is left of the warm-up is not
    // waited for.
    if (rect == whole_image(width, height) && spare_frame_.size() == std::size_t{width} * height) {
      warmer_.stop();
      pixels = std::exchange(spare_frame_, {});
    }
    if (auto packed = pack_desktop_update_into(*image_, width, height, rect, pixels); !packed)
      co_return fatal(std::move(packed).error());
    RdpOutputEvent event{
        RdpOutputEvent::Region{std::move(pixels), rect.left, rect.top, rect.right, rect.bottom, width, height}};
    co_return co_await send(std::move(event));
  }

  Step flush_frame() {
    if (!frame_pending_) return std::nullopt;
    frame_pending_ = false;
    const std::uint16_t width = image_->width();
    const std::uint16_t height = image_->height();
    const std::uint64_t flush = ++flushes_;
    // A frame the host never took comes back at the next flush holding the picture of the flush
    // before: only what changed over those two passes is packed again.
    ChangedArea stale = changed_before_;
    stale.add(changed_);
    const bool reusable =
        spare_flush_ != 0 && spare_flush_ + 2 == flush && spare_frame_.size() == std::size_t{width} * height;
    session::SessionResult<void> packed{};
    if (reusable && !stale.whole()) {
      packed = repack_desktop_rectangles(*image_, width, height, stale.rects(), spare_frame_);
    } else {
      packed = pack_desktop_update_into(*image_, width, height, whole_image(width, height), spare_frame_);
    }
    if (!packed) return fatal(std::move(packed).error());
    changed_before_ = std::move(changed_);
    changed_.clear();
    // The frame buffer leaves the session, and packing has touched every page of it: what is left of
    // the warm-up has nothing to do for it, and is not waited for (on busy processors the warming
    // thread may wait long for a time slice).
    warmer_.stop();
    auto replaced =
        in_.output.replace_latest(LatestPayload{RdpOutputEvent::Frame{width, height, std::exchange(spare_frame_, {})}});
    // A frame the host never took lends its storage to the next one.
    spare_flush_ = 0;
    if (replaced) {
      if (auto* old = std::get_if<RdpOutputEvent::Frame>(&replaced->value)) {
        spare_frame_ = std::move(old->pixels);
        if (old->width == width && old->height == height) spare_flush_ = flush - 1;
      }
    }
    return std::nullopt;
  }

  awaitable<Step> logon_notice(bool is_logon) {
    if (!is_logon) co_return std::nullopt;
    if (!post_logon_redraw_done_) {
      post_logon_redraw_done_ = true;
      auto frames = stage_->request_full_redraw(image_->width(), image_->height(), result_.refresh_rect_support,
                                                result_.suppress_output_support);
      if (!frames) co_return fatal(std::move(frames).error());
      for (const auto& frame : *frames) {
        if (Step end = co_await write(frame, "write post-logon redraw request"); end) co_return end;
      }
      if (!frames->empty()) {
        {
          RdpOutputEvent event = RdpOutputEvent{RdpOutputEvent::PostLogonRedraw{}};
          if (Step end = co_await send(std::move(event)); end) co_return end;
        }
      }
    }
    {
      RdpOutputEvent event = RdpOutputEvent{RdpOutputEvent::LogonNotice{}};
      co_return co_await send(std::move(event));
    }
  }

  awaitable<Step> multitransport_request(const pdu::MultitransportRequestPdu& request) {
    const auto protocol = static_cast<std::uint16_t>(request.requested_protocol);
    std::unique_ptr<UdpTransport> fresh;
    if (udp_.attempted(protocol)) {
      log().warn("Rejecting duplicate multitransport request request_id={} requested_protocol={}", request.request_id,
                 protocol);
    } else {
      udp_.attempted_protocols.push_back(protocol);
      if (!result_.activation_factory.multitransport_soft_sync) {
        log().warn("Rejecting multitransport request without Soft-Sync request_id={} requested_protocol={}",
                   request.request_id, protocol);
      } else if (udp_.bootstrap) {
        auto raced = co_await cancelable_operation(
            in_.close, bootstrap_udp_transport_within(*udp_.bootstrap, request, in_.udp_phase_limits));
        if (!raced) co_return user_closed();
        if (*raced) {
          fresh = std::move(**raced);
        } else {
          log().warn("Reliable UDP bootstrap failed; continuing with TCP request_id={} requested_protocol={} error={}",
                     request.request_id, protocol, error::report(raced->error()));
        }
      }
    }
    const pdu::MultitransportResponsePdu response{
        pdu::BasicSecurityHeaderFlags::TRANSPORT_RSP, request.request_id,
        fresh ? pdu::MultitransportResponsePdu::kSOk : pdu::MultitransportResponsePdu::kEAbort};
    auto bytes = stage_->encode_multitransport_response(response);
    if (!bytes) co_return fatal(std::move(bytes).error());
    if (Step end = co_await write(*bytes, "write multitransport response"); end) co_return end;
    if (!fresh) co_return std::nullopt;
    // What the earlier transport had received goes with it.
    tunnel_in_.reset();
    co_await release_udp();
    udp_.transport = std::move(fresh);
    if (auto enabled = stage_->enable_reliable_udp_dvc_tunnel(); !enabled) co_return fatal(std::move(enabled).error());
    co_return std::nullopt;
  }

  awaitable<Step> reactivate() {
    log().debug("Executing Deactivation-Reactivation Sequence");
    connector::ConnectionActivationSequence sequence = result_.activation_factory.create();
    // A server may compress the reactivation's finalization; its bytes continue the session's
    // compression history, so they go through the stage's decompressor.
    sequence.set_share_data_decompressor(stage_->share_data_decompressor());
    core::WriteBuf buffer;
    const bool bounded = in_.resize_reconnect_allowed && resize_.in_flight().has_value();
    // Updates after the server's Demand Active are at the desktop size it announced: they are
    // drawn on the new image, made then. Updates before it went with the old image, and only they
    // make the whole desktop be asked for again (some servers repaint such a request short of its
    // right and bottom edge, and a repaint is never free).
    std::optional<session::DecodedImage> next_image;
    bool updated_meanwhile = false;
    bool drawn_on_next = false;
    bool redraw_asked = false;
    while (!sequence.state().is_terminal()) {
      buffer.clear();
      auto read = co_await read_step(sequence, buffer, bounded);
      if (!read) {
        if (read.error() == StepInterrupted::Closed) co_return user_closed();
        const auto deferred = resize_.deferred();
        const ResizeRequest request = deferred ? *deferred : *resize_.in_flight();
        co_return new_size(request.width, request.height, ResizeTimeoutReason::ReactivationTimedOut);
      }
      if (!*read) {
        const bool transport = is_transport_session_error(read->error());
        SessionError error =
            SessionErrorExt::custom("read deactivation-reactivation sequence step", std::move(*read).error());
        co_return transport ? reconnectable(std::move(error)) : fatal(std::move(error));
      }
      if (auto* frame = std::get_if<async::FramedPdu>(&**read)) {
        const auto* announced =
            sequence.activation_state().get<connector::connection_activation_state::ConnectionFinalization>();
        if (announced && !next_image) {
          auto image = session::DecodedImage::create(graphics::PixelFormat::RgbA32, announced->desktop_size.width,
                                                     announced->desktop_size.height);
          if (!image) co_return fatal(std::move(image).error());
          next_image.emplace(std::move(*image));
        }
        bool updated = false;
        bool drew = false;
        if (Step end = co_await session_frame_meanwhile(*frame, next_image ? *next_image : *image_, updated, drew,
                                                        redraw_asked);
            end)
          co_return end;
        if (next_image) {
          drawn_on_next = drawn_on_next || drew;
        } else {
          updated_meanwhile = updated_meanwhile || updated;
        }
        continue;
      }
      if (buffer.filled_len() != 0) {
        const std::vector<std::uint8_t> bytes(buffer.filled().begin(), buffer.filled().end());
        if (Step end = co_await write(bytes, "write deactivation-reactivation sequence step"); end) co_return end;
      }
    }
    const auto* finalized = sequence.activation_state().get<connector::connection_activation_state::Finalized>();
    log().debug("Deactivation-Reactivation Sequence completed desktop_size={}", finalized->desktop_size.debug());

    if (!next_image) {
      auto image = session::DecodedImage::create(graphics::PixelFormat::RgbA32, finalized->desktop_size.width,
                                                 finalized->desktop_size.height);
      if (!image) co_return fatal(std::move(image).error());
      next_image.emplace(std::move(*image));
    }
    // The old image goes: the warm-up, if still running, has nothing more to do.
    warmer_.stop();
    image_.emplace(std::move(*next_image));
    // Nothing packed so far shows the new image.
    changed_.set_whole();
    last_region_width_ = 0;
    last_region_height_ = 0;
    // Confirms the request in flight, if any; one sent now would still meet the server re-making
    // its desktop.
    resize_confirmed();
    if (!stage_->reactivate(sequence.io_channel_id(), sequence.user_channel_id(), finalized->share_id,
                            finalized->enable_server_pointer, finalized->pointer_software_rendering,
                            finalized->static_channel_chunk_size)) {
      co_return fatal(SessionErrorExt::general("invalid static channel chunk size"));
    }
    // The server has reset its key state: its lock keys are set again and the modifiers it was told
    // are down go down again, before any input that came meanwhile (still queued) and after moves
    // held for batching (older).
    if (Step end = co_await restore_keyboard("after the reactivation"); end) co_return end;
    if (auto layout = sequence.monitor_layout()) {
      {
        RdpOutputEvent event = RdpOutputEvent{RdpOutputEvent::MonitorLayout{std::move(*layout)}};
        if (Step end = co_await send(std::move(event)); end) co_return end;
      }
    }
    if (RailClient* client = rail()) {
      auto messages = client->update_desktop_size(finalized->desktop_size.width, finalized->desktop_size.height);
      if (!messages.empty()) {
        auto bytes = encode_rail(std::move(messages));
        if (!bytes) co_return fatal(std::move(bytes).error());
        if (Step end = co_await write(*bytes, "write RAIL desktop size update"); end) co_return end;
      }
    }
    if (drawn_on_next) {
      // What the server drew on the new image is shown now, not at its next update.
      if (in_.region_updates) {
        last_region_width_ = image_->width();
        last_region_height_ = image_->height();
        if (Step end =
                co_await send_region(whole_image(image_->width(), image_->height()), image_->width(), image_->height());
            end)
          co_return end;
      } else {
        frame_pending_ = true;
      }
    }
    if (updated_meanwhile || redraw_asked) {
      // What the server sent before its Demand Active went with the old image: ask for all of it again.
      auto frames = stage_->request_full_redraw(image_->width(), image_->height(), finalized->refresh_rect_support,
                                                finalized->suppress_output_support);
      if (!frames) co_return fatal(std::move(frames).error());
      for (const auto& frame : *frames) {
        if (Step end = co_await write(frame, "write redraw request after reactivation"); end) co_return end;
      }
      if (redraw_asked && !frames->empty()) redraw_produced_ = true;
    }
    co_return std::nullopt;
  }

  // A frame of the running session that came during a deactivation-reactivation. It is decoded at
  // once, in arrival order, since it may continue the bulk-compression history the sequence's own
  // PDUs share. It draws on `image` (the old one or the one being made), which is delivered whole
  // once the sequence ends; everything else it produces is handled as usual.
  // `updated` tells of any update, `drew` of drawing.
  awaitable<Step> session_frame_meanwhile(const async::FramedPdu& frame, session::DecodedImage& image, bool& updated,
                                          bool& drew, bool& redraw_asked) {
    const auto action = action_of(frame);
    log().trace("Frame received during deactivation-reactivation action={} frame_length={}", action_name(action),
                frame.bytes.size());
    // The iteration around the reactivation is still going through its own outputs.
    Outputs outputs = std::exchange(reactivation_outputs_, {});
    if (auto processed = stage_->process(image, action, frame.bytes.bytes(), outputs); !processed)
      co_return fatal(std::move(processed).error());
    if (stage_->fast_path_processor().take_full_redraw_request()) redraw_asked = true;
    if (action == session::Action::FastPath) updated = true;
    if (Step end = co_await auto_reconnect_bookkeeping(outputs); end) co_return end;
    for (Output& output : outputs) {
      if (output.get<Output::GraphicsUpdate>()) {
        updated = true;
        drew = true;
        continue;
      }
      if (Step end = co_await one_output(output); end) co_return end;
    }
    reactivation_outputs_ = std::move(outputs);
    co_return std::nullopt;
  }

  enum class StepInterrupted : std::uint8_t { Closed, TimedOut };

  // One read step of the reactivation, raced against the close signal (looked at first) and,
  // when `bounded`, against the in-flight resize's deadline.
  awaitable<std::expected<connector::ConnectorResult<async::ReactivationRead>, StepInterrupted>> read_step(
      connector::ConnectionActivationSequence& sequence, core::WriteBuf& buffer, bool bounded) {
    using Result = connector::ConnectorResult<async::ReactivationRead>;
    std::optional<Instant> deadline;
    if (bounded) deadline = resize_.deadline();
    auto step = [&]() -> awaitable<std::optional<Result>> {
      if (!deadline) co_return co_await async::reactivation_step_read(framed_, sequence, buffer);
      auto raced =
          co_await (async::reactivation_step_read(framed_, sequence, buffer) || in_.clock.sleep_until(*deadline));
      if (raced.index() == 0) co_return std::get<0>(std::move(raced));
      co_return std::nullopt;
    };
    auto result = co_await cancelable_operation(in_.close, step());
    if (!result) co_return std::unexpected(StepInterrupted::Closed);
    if (!*result) co_return std::unexpected(StepInterrupted::TimedOut);
    co_return std::move(**result);
  }

  // ---- writing and sending ----

  awaitable<Step> write(std::span<const std::uint8_t> bytes, const char* context) {
    auto written = co_await cancelable_operation(in_.close, framed_.write_all(bytes));
    if (!written) co_return user_closed();
    if (!*written) {
      SessionError error = SessionErrorExt::custom(context, async::as_server_close(std::move(*written).error()));
      if (Step end = co_await server_end_after_failed_write(); end) co_return end;
      co_return reconnectable(std::move(error));
    }
    co_return std::nullopt;
  }

  // A write fails when the connection ends under it, also when the server ended the session on
  // purpose just before. The session then ends as it would have with no write under way: by what
  // the server sent before its end (its ultimatum or error info), or else by the end as a read
  // sees it. Nothing: the connection neither ended nor said why within the bound, and the write's
  // own error stands.
  awaitable<Step> server_end_after_failed_write() {
    const Instant give_up = now() + kServerEndAfterFailedWrite;
    for (;;) {
      std::optional<async::IoResult<async::FramedPdu>> pdu = std::exchange(pending_pdu_, std::nullopt);
      if (!pdu) {
        auto raced = co_await cancelable_operation(in_.close, framed_.read_pdu() || in_.clock.sleep_until(give_up));
        if (!raced) co_return user_closed();
        if (raced->index() == 1) co_return std::nullopt;
        pdu.emplace(std::get<0>(std::move(*raced)));
      }
      if (!*pdu) co_return read_failed(std::move(*pdu).error());
      // Only what may end the session is looked at: the channels' traffic and the updates are
      // dropped, since nothing can answer them any more.
      if (!ends_the_session(**pdu)) continue;
      Outputs outputs;
      if (!stage_->process(*image_, session::Action::X224, (*pdu)->bytes.bytes(), outputs)) continue;
      for (Output& output : outputs) {
        if (auto* terminate = std::get_if<Output::Terminate>(&output.value)) {
          co_return terminated(std::move(terminate->reason));
        }
      }
    }
  }

  // A slow-path PDU that may end the session: the ultimatum, or one on the I/O channel (error info).
  bool ends_the_session(const async::FramedPdu& pdu) const {
    if (pdu.framing == pdu::PduFraming::FastPath) return false;
    auto indication = pdu::decode_send_data_indication(pdu.bytes.bytes());
    if (indication) return indication->channel_id == result_.io_channel_id;
    core::ReadCursor c(pdu.bytes.bytes());
    auto message = pdu::X224<pdu::McsMessage>::decode(c);
    return message && std::holds_alternative<pdu::DisconnectProviderUltimatum>(message->body.value);
  }

  awaitable<Step> send(RdpOutputEvent event) {
    auto sent = co_await send_active_output_event(in_.output, std::move(event), in_.close);
    if (!sent) co_return fatal(std::move(sent).error());
    if (!*sent) co_return user_closed();
    co_return std::nullopt;
  }

  ActiveSessionInputs& in_;
  connector::ConnectionResult result_;
  async::Framed framed_;
  UdpTunnel udp_;
  std::optional<session::DecodedImage> image_;
  std::optional<session::ActiveStage> stage_;
  FastPathInputBatcher batcher_;
  HeldModifiers modifiers_;
  ResizeQueue resize_;
  // Set when a resize is confirmed, until the server draws: the next request waits till then.
  std::optional<Instant> resize_waits_for_update_;
  std::mt19937 random_;

  std::optional<Outputs> pending_outputs_;
  Outputs server_outputs_;
  Outputs reactivation_outputs_;
  std::optional<async::IoResult<async::FramedPdu>> pending_pdu_;
  // A tunnel payload (or the tunnel's end) received but not handled yet, and the payload that
  // came before any channel had moved to the tunnel.
  std::optional<std::optional<std::vector<std::uint8_t>>> tunnel_in_;
  std::optional<std::vector<std::uint8_t>> stashed_;
  std::optional<RdpInputEvent> input_event_;
  std::optional<RdpInputEvent> clipboard_event_;
  bool input_closed_ = false;
  bool clipboard_closed_ = false;
  std::optional<dvc::DvcMessageBatch> dvc_batch_;
  std::vector<pdu::InclusiveRectangle> rects_;
  // Frame mode: a buffer to pack the next frame into, the flush whose picture it holds (0: none),
  // and what changed since the last flush and between the two before it.
  PixelBuffer spare_frame_;
  std::uint64_t spare_flush_ = 0;
  std::uint64_t flushes_ = 0;
  ChangedArea changed_;
  ChangedArea changed_before_;

  Instant next_clipboard_tick_;
  Instant next_drive_tick_;
  Instant last_input_;
  std::optional<std::chrono::nanoseconds> keepalive_period_;
  std::optional<Instant> next_keepalive_;
  std::optional<Instant> rail_release_at_;
  std::uint16_t pointer_x_ = 0;
  std::uint16_t pointer_y_ = 0;
  std::uint16_t last_region_width_ = 0;
  std::uint16_t last_region_height_ = 0;
  bool shutdown_requested_ = false;
  bool post_logon_redraw_done_ = false;
  bool redraw_produced_ = false;
  bool first_update_done_ = false;
  // The session has drawn its first picture.
  bool first_picture_ = false;
  bool frame_pending_ = false;
  // Last: it is joined before the image and the frame buffer it warms go.
  core::PageWarmer warmer_;
};

}  // namespace

awaitable<SessionResult<ActiveSessionIteration>> active_session(EstablishedConnection connection,
                                                                ActiveSessionInputs inputs) {
  ActiveSession session(std::move(connection), inputs);
  Ended ended = co_await session.run();
  co_await session.release_udp();
  co_return ended;
}

}  // namespace tessel::client
