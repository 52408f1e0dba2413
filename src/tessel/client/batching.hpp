// Bookkeeping the active session keeps for one connection: fast-path input batching, the resize
// requests awaiting confirmation, and location requests with their one reply. None of them locks
// or does I/O; the caller passes the current instant.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "tessel/core/small_vector.hpp"
#include "tessel/pdu/input/fast_path.hpp"

namespace tessel::client {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// The events of one input operation: up to two travel without an allocation.
using FastPathEvents = core::SmallVector<pdu::input::FastPathInputEvent, 2>;
// A batch the batcher hands out: up to ten held inline.
using FastPathBatch = core::SmallVector<pdu::input::FastPathInputEvent, 10>;

// Holds plain pointer moves so that bursts leave at most once per minimum send interval (or ten
// at a time); any other event flushes the whole batch at once, earlier moves first.
class FastPathInputBatcher {
 public:
  FastPathInputBatcher(std::optional<std::chrono::nanoseconds> min_send_interval, Instant now)
      : min_send_interval_(min_send_interval.value_or(std::chrono::nanoseconds::zero())), last_flush_(now) {}

  // Appends `events`; returns the whole batch when one of them is urgent, when the interval is
  // zero or has passed since the last flush, or when ten are held.
  std::optional<FastPathBatch> queue(std::span<const pdu::input::FastPathInputEvent> events, Instant now);
  // Appends `events` and flushes unconditionally; the batch may be empty.
  FastPathBatch queue_forced(std::span<const pdu::input::FastPathInputEvent> events, Instant now);
  // The held events, if any (last flush = now); nothing, and no change, when none are held.
  std::optional<FastPathBatch> flush(Instant now);
  // When the held events are due: last flush + interval; nothing when none are held.
  std::optional<Instant> deadline() const;

  // A plain move: a mouse event with exactly the MOVE flag and no wheel rotation.
  static bool is_plain_move(const pdu::input::FastPathInputEvent& event);

 private:
  FastPathBatch take(Instant now);

  FastPathBatch events_;
  std::chrono::nanoseconds min_send_interval_;
  Instant last_flush_;
};

// The server's keyboard as the events sent have left it: the modifier keys (both Shifts, Ctrls,
// Alts and Windows keys) it has been told are down, and the lock keys of the last Synchronize
// event. A server resets its key state at a reactivation, and a Synchronize event lets go of every
// key: the session puts both back with `restore`. Other keys are not followed: a second press of a
// letter types it twice.
class HeldModifiers {
 public:
  void note(std::span<const pdu::input::FastPathInputEvent> events);
  // A press of each held modifier key, in a fixed order; empty when none is held.
  FastPathEvents presses() const;
  // The last Synchronize event sent, if any, then the presses: what gives a server that reset its
  // keyboard the state it had.
  FastPathEvents restore() const;
  bool synchronized() const { return locks_.has_value(); }

 private:
  std::uint8_t held_ = 0;  // one bit per key of the table in the source
  std::optional<pdu::input::fast_path::SynchronizeFlags> locks_;
};

// The period of the session-lock prevention tick: the duration when longer than a second, else
// one second; no duration, no tick.
std::optional<std::chrono::nanoseconds> keepalive_period(std::optional<std::chrono::nanoseconds> interval);

// Why a resize was not confirmed. The names are those the session logs.
enum class ResizeTimeoutReason : std::uint8_t {
  DisplayControlUnavailable = 0,
  CapabilitiesTimedOut = 1,
  ReactivationTimedOut = 2,
};
std::string_view resize_timeout_reason_name(ResizeTimeoutReason reason);

struct ResizeRequest {
  std::optional<std::pair<std::uint32_t, std::uint32_t>> physical_size;  // millimetres
  std::uint32_t desktop_scale_factor = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  bool operator==(const ResizeRequest&) const = default;
};

// The resize awaiting the server's confirmation and the newest one that cannot be sent yet, each
// due three seconds after it was stored. The owner clears the slots itself.
class ResizeQueue {
 public:
  static constexpr auto kTimeout = std::chrono::seconds(3);

  void mark_in_flight(ResizeRequest request, Instant now) { in_flight_ = Entry{now + kTimeout, request}; }
  void defer(ResizeRequest request, Instant now) { deferred_ = Entry{now + kTimeout, request}; }
  void clear_in_flight() { in_flight_.reset(); }
  void clear_deferred() { deferred_.reset(); }
  std::optional<ResizeRequest> in_flight() const;
  std::optional<ResizeRequest> deferred() const;

  // The earlier deadline present; nothing when both slots are empty.
  std::optional<Instant> deadline() const;
  // An expired in-flight request gives the deferred request if any (else itself) with
  // ReactivationTimedOut; else an expired deferred request gives itself with CapabilitiesTimedOut.
  // Changes nothing.
  std::optional<std::pair<ResizeRequest, ResizeTimeoutReason>> timed_out_request(Instant now) const;

 private:
  struct Entry {
    Instant deadline;
    ResizeRequest request;
  };
  std::optional<Entry> in_flight_;
  std::optional<Entry> deferred_;
};

enum class LocationInputError : std::uint8_t {
  ChannelUnavailable = 0,  // the location channel is not open
  ChannelNotReady = 1,     // open, but the server has not said it is ready
  EncodeFailed = 2,
};
// Success, or why the location was not sent. On the wire of the reply it is one byte, 3 for
// success.
using LocationResult = std::expected<void, LocationInputError>;

namespace detail {
struct LocationReplyState {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<LocationResult> result;
  bool sender_gone = false;
};
}  // namespace detail

// The requester's end of a location reply: waits on a plain thread.
class LocationReplyReceiver {
 public:
  // The reply, or nothing when the request went away unanswered (or the time ran out).
  std::optional<LocationResult> wait_for(std::chrono::nanoseconds timeout);

 private:
  friend class LocationRequest;
  std::shared_ptr<detail::LocationReplyState> state_;
};

// One request to send a position over the location channel, answered at most once and never
// after it was cancelled or expired. The state is shared with the requester, who may cancel from
// any thread; every transition out of pending is a compare-and-swap, so exactly one of
// cancellation, expiry and commitment wins.
class LocationRequest {
 public:
  enum State : std::uint8_t { Pending = 0, Committed = 1, CancelledOrExpired = 2 };

  struct Parts;
  // A request with its reply end and its shared state (store CancelledOrExpired to cancel).
  static Parts make(double latitude, double longitude, std::int32_t altitude, Instant expires_at);

  LocationRequest(LocationRequest&&) noexcept = default;
  LocationRequest& operator=(LocationRequest&&) noexcept = default;
  ~LocationRequest();

  double latitude() const { return latitude_; }
  double longitude() const { return longitude_; }
  std::int32_t altitude() const { return altitude_; }

  bool is_cancelled_or_expired(Instant now) const;
  bool try_commit(Instant now) const;
  // Sends the reply (only after a successful `try_commit`); a gone requester is ignored.
  void send_response(LocationResult result) &&;
  // Answers unless cancelled, expired or already committed; releases the request either way.
  void complete(LocationResult result, Instant now) &&;

 private:
  LocationRequest() = default;
  void expire_if_due(Instant now) const;

  double latitude_ = 0;
  double longitude_ = 0;
  std::int32_t altitude_ = 0;
  Instant expires_at_;
  std::shared_ptr<std::atomic<std::uint8_t>> state_;
  std::shared_ptr<detail::LocationReplyState> reply_;
};

struct LocationRequest::Parts {
  LocationRequest request;
  LocationReplyReceiver reply;
  std::shared_ptr<std::atomic<std::uint8_t>> state;
};

}  // namespace tessel::client
