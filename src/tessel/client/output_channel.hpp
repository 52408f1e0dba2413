// The output channel: events from the session to its host.
//
// Queued events keep their order in one bounded queue. Frames, the pointer appearance and the
// pointer position bypass it through three latest-value slots: a newer value replaces one not yet
// taken, so a slow host sees only the newest and the session never waits for it. Slot values
// have no order relative to queued events. The queue closes when the last sender is released;
// values still in the slots stay available to `drain_latest_or_close`.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tessel/client/batching.hpp"
#include "tessel/client/doorbell.hpp"
#include "tessel/client/queue.hpp"
#include "tessel/client/rail.hpp"
#include "tessel/client/signal.hpp"
#include "tessel/connector/connector.hpp"
#include "tessel/core/default_init_allocator.hpp"
#include "tessel/graphics/pointer.hpp"
#include "tessel/pdu/gcc/monitor_data.hpp"
#include "tessel/session/active_stage.hpp"
#include "tessel/session/error.hpp"

namespace tessel::client {

// The host's answer to an offer of automatic reconnection; only `Reconnect` reconnects.
enum class AutoReconnectDecision : std::uint8_t { Reconnect = 0, Decline = 1 };

// A one-shot reply: one value from any thread, awaited by the session.
class AutoReconnectReply {
 public:
  static std::pair<AutoReconnectReply, std::shared_ptr<AutoReconnectReply>> make();
  // The first answer counts.
  void send(AutoReconnectDecision decision);
  // The answer; nothing when the offer was released unanswered (or on cancellation).
  boost::asio::awaitable<std::optional<AutoReconnectDecision>> recv();

 private:
  struct State {
    std::mutex mutex;
    std::optional<AutoReconnectDecision> decision;
    bool answered_or_dropped = false;
    Doorbell bell;
  };
  std::shared_ptr<State> state_;
};

// Packed desktop pixels (0x00RRGGBB). Growing the buffer leaves the new pixels unset, as they are
// packed whole before anyone reads them.
using PixelBuffer = std::vector<std::uint32_t, core::DefaultInitAllocator<std::uint32_t>>;

enum class RailExecuteFailure : std::uint8_t { NoChannel = 0, Refused = 1, EncodeFailed = 2 };

struct RdpOutputEvent {
  struct Connected {};
  struct MonitorLayout {
    std::vector<pdu::Monitor> monitors;
  };
  struct LogonNotice {};
  struct Frame {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    PixelBuffer pixels;  // width × height
  };
  struct Region {
    PixelBuffer pixels;
    std::uint16_t left = 0, top = 0, right = 0, bottom = 0;  // inclusive
    std::uint16_t desktop_width = 0, desktop_height = 0;
  };
  struct ConnectionFailure {
    connector::ConnectorError error;
  };
  struct PointerDefault {};
  struct PointerHidden {};
  struct PointerPosition {
    std::uint16_t x = 0, y = 0;
  };
  struct PointerBitmap {
    std::shared_ptr<const graphics::DecodedPointer> pointer;
  };
  struct WindowingOrders {
    std::vector<std::uint8_t> orders;
  };
  struct RailHandshake {
    RailEvent::Handshake event;
  };
  struct RailEvent1 {
    RailEvent::DesktopSynchronized event;
  };
  struct RailQueueReleased {
    RailEvent::PostHandshakeQueueReleased event;
  };
  struct RailExecuteResult {
    ExecuteResultPdu result;
  };
  struct RailExecuteFailed {
    std::string program;
    std::uint16_t flags = 0;
    RailExecuteFailure failure = RailExecuteFailure::NoChannel;
  };
  struct RailAppId {
    RailEvent::ApplicationId event;
  };
  struct RailServerOrder {
    RailControl event;
  };
  struct PostLogonRedraw {};
  struct RedrawRequested {};
  struct ResizeReconnect {
    ResizeTimeoutReason reason;
  };
  struct AutoReconnectOffer {
    std::uint32_t attempt = 0;
    std::uint32_t maximum = 0;
    std::shared_ptr<AutoReconnectReply> reply;
  };
  struct AutoReconnectSucceeded {};
  struct SessionEnded {
    std::variant<session::GracefulDisconnectReason, session::SessionError> result;
  };

  using Value =
      std::variant<Connected, MonitorLayout, LogonNotice, Frame, Region, ConnectionFailure, PointerDefault,
                   PointerHidden, PointerPosition, PointerBitmap, WindowingOrders, RailHandshake, RailEvent1,
                   RailQueueReleased, RailExecuteResult, RailExecuteFailed, RailAppId, RailServerOrder, PostLogonRedraw,
                   RedrawRequested, ResizeReconnect, AutoReconnectOffer, AutoReconnectSucceeded, SessionEnded>;
  Value value;

  // 0 to 23.
  std::uint8_t tag() const { return static_cast<std::uint8_t>(value.index()); }
};

// The marker for "nothing pending" of `drain_latest_or_close`; never an event's tag.
inline constexpr std::uint8_t kNoOutputEvent = 24;

template <std::size_t I, class T>
constexpr bool output_tag_is = std::is_same_v<std::variant_alternative_t<I, RdpOutputEvent::Value>, T>;
static_assert(std::variant_size_v<RdpOutputEvent::Value> == kNoOutputEvent);
static_assert(output_tag_is<0, RdpOutputEvent::Connected>);
static_assert(output_tag_is<3, RdpOutputEvent::Frame>);
static_assert(output_tag_is<5, RdpOutputEvent::ConnectionFailure>);
static_assert(output_tag_is<6, RdpOutputEvent::PointerDefault>);
static_assert(output_tag_is<7, RdpOutputEvent::PointerHidden>);
static_assert(output_tag_is<8, RdpOutputEvent::PointerPosition>);
static_assert(output_tag_is<9, RdpOutputEvent::PointerBitmap>);
static_assert(output_tag_is<11, RdpOutputEvent::RailHandshake>);
static_assert(output_tag_is<17, RdpOutputEvent::RailServerOrder>);
static_assert(output_tag_is<20, RdpOutputEvent::ResizeReconnect>);
static_assert(output_tag_is<23, RdpOutputEvent::SessionEnded>);

// What a latest-value slot holds.
struct LatestPayload {
  struct Pointer {
    // Default, hidden, or a bitmap.
    std::variant<RdpOutputEvent::PointerDefault, RdpOutputEvent::PointerHidden, RdpOutputEvent::PointerBitmap> kind;
  };
  std::variant<RdpOutputEvent::Frame, Pointer, RdpOutputEvent::PointerPosition> value;

  RdpOutputEvent into_event() &&;
};

class LatestSlot {
 public:
  void store(LatestPayload payload);
  // Like `store`, handing back the value it replaced (one the host never took).
  std::optional<LatestPayload> replace(LatestPayload payload);
  std::optional<LatestPayload> try_take();
  // Waits for a payload and takes it; nothing on cancellation.
  boost::asio::awaitable<std::optional<LatestPayload>> recv();
  // Returns when a payload may be there, taking nothing (take it with `try_take`); a host that
  // races the slots against each other loses no payload to a cancelled loser this way.
  boost::asio::awaitable<void> ready() { co_await bell_.wait(); }

 private:
  std::mutex mutex_;
  std::optional<LatestPayload> payload_;
  Doorbell bell_;
};

// Slot 0 the frame, 1 the pointer appearance, 2 the pointer position.
using LatestSlots = std::array<LatestSlot, 3>;

class OutputEventReceiver;

class OutputEventSender {
 public:
  // A latest-slot payload for tags 3, 6, 7, 8 and 9; the event itself otherwise.
  static std::variant<LatestPayload, RdpOutputEvent> split(RdpOutputEvent event);

  // Stores the payload in its slot, replacing an older one; never waits, never fails.
  void send_latest(LatestPayload payload) const;
  // Like `send_latest`, handing back the payload it replaced, so that its storage can be reused.
  std::optional<LatestPayload> replace_latest(LatestPayload payload) const;
  // Latest kinds go to their slot (sent); others take a free queue slot at once or come back.
  SendResult<RdpOutputEvent> try_send(RdpOutputEvent event) const;
  // Waits for room in the queue; the receiver's release hands the event back (Closed).
  boost::asio::awaitable<SendResult<RdpOutputEvent>> send(RdpOutputEvent event) const;

 private:
  friend std::pair<OutputEventSender, OutputEventReceiver> output_channel(std::size_t capacity);
  OutputEventSender(QueueSender<RdpOutputEvent> queue, std::shared_ptr<LatestSlots> slots)
      : queue_(std::move(queue)), slots_(std::move(slots)) {}
  QueueSender<RdpOutputEvent> queue_;
  std::shared_ptr<LatestSlots> slots_;
};

class OutputEventReceiver {
 public:
  QueueReceiver<RdpOutputEvent>& queue() { return queue_; }
  LatestSlot& slot(std::size_t index) { return (*slots_)[index]; }

  // The event of the first non-empty slot (frame, pointer appearance, position), taken; the
  // marker `kNoOutputEvent` in `tag` form when all three are empty.
  std::variant<RdpOutputEvent, std::uint8_t> drain_latest_or_close();

  // The next event as a host takes them: a queued one without waiting, else whichever of the
  // queue and the slots is ready first. After the queue closed, the slots are drained; nothing
  // once everything is delivered.
  boost::asio::awaitable<std::optional<RdpOutputEvent>> recv();

 private:
  friend std::pair<OutputEventSender, OutputEventReceiver> output_channel(std::size_t capacity);
  OutputEventReceiver(QueueReceiver<RdpOutputEvent> queue, std::shared_ptr<LatestSlots> slots)
      : queue_(std::move(queue)), slots_(std::move(slots)) {}
  QueueReceiver<RdpOutputEvent> queue_;
  std::shared_ptr<LatestSlots> slots_;
};

// A bounded queue of `capacity` events (the core interface uses 64) and the three slots. A
// capacity of 0 aborts.
std::pair<OutputEventSender, OutputEventReceiver> output_channel(std::size_t capacity);

enum class OutputSendOutcome : std::uint8_t { Sent, Cancelled };

// Sends `event`, waiting for room raced against a change of the close signal. Latest kinds are
// sent at once. Errors: the event handed back when the host's receiver is gone.
boost::asio::awaitable<std::expected<OutputSendOutcome, RdpOutputEvent>> send_cancellable_output_event(
    const OutputEventSender& sender, RdpOutputEvent event, SignalReceiver& close);

// The active session's form: true when sent, false when cancelled; a gone receiver is a session
// error (custom, context "output_event_sender").
boost::asio::awaitable<session::SessionResult<bool>> send_active_output_event(const OutputEventSender& sender,
                                                                              RdpOutputEvent event,
                                                                              SignalReceiver& close);

}  // namespace tessel::client
