/*
 * Helpers that decide when client input, resize requests and location requests are sent, given up
 * or answered. Mouse moves gather in a batcher until a more urgent event, a full batch or the send
 * interval releases them, while a separate tracker remembers modifier keys and lock flags so they
 * can be replayed. Times come in as arguments, so a caller asks for a deadline, waits, then calls
 * again with the current time. A location request shares an atomic state and a mutex-guarded reply
 * with its other holders, and whichever side changes the state from pending first decides its
 * fate.
 */
#include "tessel/client/batching.hpp"

#include "tessel/pdu/input/mouse.hpp"

namespace tessel::client {

namespace {
// Reaching this count ends the holding, so nine moves may wait and the tenth sends them. One call
// can still bring in more, and the batch is not split.
constexpr std::size_t kMaxHeldEvents = 10;
}

// The flags must equal MOVE exactly; a button bit or wheel rotation beside it makes the event
// urgent.
bool FastPathInputBatcher::is_plain_move(const pdu::input::FastPathInputEvent& event) {
  const auto* mouse = std::get_if<pdu::input::MousePdu>(&event.value);
  return mouse && mouse->flags == pdu::input::PointerFlags::MOVE && mouse->number_of_wheel_rotation_units == 0;
}

FastPathBatch FastPathInputBatcher::take(Instant now) {
  last_flush_ = now;
  FastPathBatch batch = std::move(events_);
  // A moved-from container has an unspecified value, so it is cleared before new events are added.
  events_.clear();
  return batch;
}

// One urgent event releases the whole batch, earlier held moves included, which keeps the input in
// order. With a 10 ms interval and a last flush at 100 ms, a move at 104 ms is held and one at 110
// ms goes out with it.
std::optional<FastPathBatch> FastPathInputBatcher::queue(std::span<const pdu::input::FastPathInputEvent> events,
                                                         Instant now) {
  bool urgent = false;
  for (const auto& event : events) {
    urgent = urgent || !is_plain_move(event);
    events_.push_back(event);
  }
  if (urgent) return take(now);
  // A time before the last flush counts as zero elapsed rather than as a negative duration.
  const auto since = now > last_flush_ ? now - last_flush_ : Clock::duration::zero();
  if (min_send_interval_ != std::chrono::nanoseconds::zero() && events_.size() < kMaxHeldEvents &&
      since < min_send_interval_) {
    return std::nullopt;
  }
  return flush(now);
}

FastPathBatch FastPathInputBatcher::queue_forced(std::span<const pdu::input::FastPathInputEvent> events, Instant now) {
  for (const auto& event : events) events_.push_back(event);
  // Returning here leaves the last flush time alone, so an empty call does not delay later moves.
  if (events_.empty()) return {};
  return take(now);
}

std::optional<FastPathBatch> FastPathInputBatcher::flush(Instant now) {
  if (events_.empty()) return std::nullopt;
  return take(now);
}

std::optional<Instant> FastPathInputBatcher::deadline() const {
  if (events_.empty()) return std::nullopt;
  return last_flush_ + std::chrono::duration_cast<Clock::duration>(min_send_interval_);
}

std::optional<std::chrono::nanoseconds> keepalive_period(std::optional<std::chrono::nanoseconds> interval) {
  if (!interval) return std::nullopt;
  // Intervals below one second, zero included, are raised to one second: 200 ms becomes 1 s.
  return std::max<std::chrono::nanoseconds>(*interval, std::chrono::seconds(1));
}

namespace {

// An entry's index is its bit in the held mask, so eight entries fill the eight bits. Right Ctrl
// (0x1D, extended) is index 3, mask 0x08.
struct ModifierKey {
  std::uint8_t scancode;
  bool extended;
};
// Left and right Shift, Ctrl, Alt and Windows key.
constexpr ModifierKey kModifierKeys[] = {{0x2A, false}, {0x36, false}, {0x1D, false}, {0x1D, true},
                                         {0x38, false}, {0x38, true},  {0x5B, true},  {0x5C, true}};

}  // namespace

void HeldModifiers::note(std::span<const pdu::input::FastPathInputEvent> events) {
  using pdu::input::fast_path::KeyboardFlags;
  for (const auto& event : events) {
    if (const auto* sync = std::get_if<pdu::input::FastPathInputEvent::SyncEvent>(&event.value)) {
      locks_ = sync->flags;
      // A sync event drops the held keys, so only presses after it count.
      held_ = 0;
      continue;
    }
    const auto* key = std::get_if<pdu::input::FastPathInputEvent::KeyboardEvent>(&event.value);
    if (key == nullptr) continue;
    const bool extended = key->flags.contains(KeyboardFlags::EXTENDED);
    for (std::size_t i = 0; i < std::size(kModifierKeys); ++i) {
      if (kModifierKeys[i].scancode != key->scancode || kModifierKeys[i].extended != extended) continue;
      const auto bit = static_cast<std::uint8_t>(1u << i);
      if (key->flags.contains(KeyboardFlags::RELEASE)) {
        held_ = static_cast<std::uint8_t>(held_ & ~bit);
      } else {
        held_ = static_cast<std::uint8_t>(held_ | bit);
      }
    }
  }
}

FastPathEvents HeldModifiers::presses() const {
  using pdu::input::fast_path::KeyboardFlags;
  FastPathEvents events;
  for (std::size_t i = 0; i < std::size(kModifierKeys); ++i) {
    if ((held_ & (1u << i)) == 0) continue;
    pdu::input::FastPathInputEvent::KeyboardEvent key;
    key.flags = kModifierKeys[i].extended ? KeyboardFlags::EXTENDED : KeyboardFlags{};
    key.scancode = kModifierKeys[i].scancode;
    events.push_back(pdu::input::FastPathInputEvent{key});
  }
  return events;
}

// The sync event must come before the presses, because a sync resets held keys, as in note().
FastPathEvents HeldModifiers::restore() const {
  FastPathEvents events;
  if (locks_) events.push_back(pdu::input::FastPathInputEvent{pdu::input::FastPathInputEvent::SyncEvent{*locks_}});
  for (const auto& press : presses()) events.push_back(press);
  return events;
}

std::string_view resize_timeout_reason_name(ResizeTimeoutReason reason) {
  switch (reason) {
    case ResizeTimeoutReason::DisplayControlUnavailable:
      return "DisplayControlUnavailable";
    case ResizeTimeoutReason::CapabilitiesTimedOut:
      return "CapabilitiesTimedOut";
    case ResizeTimeoutReason::ReactivationTimedOut:
      return "ReactivationTimedOut";
  }
  return "?";
}

std::optional<ResizeRequest> ResizeQueue::in_flight() const {
  return in_flight_ ? std::optional(in_flight_->request) : std::nullopt;
}

std::optional<ResizeRequest> ResizeQueue::deferred() const {
  return deferred_ ? std::optional(deferred_->request) : std::nullopt;
}

std::optional<Instant> ResizeQueue::deadline() const {
  if (in_flight_ && deferred_) return std::min(in_flight_->deadline, deferred_->deadline);
  if (in_flight_) return in_flight_->deadline;
  if (deferred_) return deferred_->deadline;
  return std::nullopt;
}

// Reports without removing anything, so the same request comes back until the queue changes. An
// in-flight timeout is checked first and names the deferred request if there is one, since that
// one would otherwise be lost behind it.
std::optional<std::pair<ResizeRequest, ResizeTimeoutReason>> ResizeQueue::timed_out_request(Instant now) const {
  if (in_flight_ && now >= in_flight_->deadline) {
    return std::pair{deferred_ ? deferred_->request : in_flight_->request, ResizeTimeoutReason::ReactivationTimedOut};
  }
  if (deferred_ && now >= deferred_->deadline) {
    return std::pair{deferred_->request, ResizeTimeoutReason::CapabilitiesTimedOut};
  }
  return std::nullopt;
}

// The predicate also covers a reply that arrived before the wait began. An empty result means
// either a timeout or a sender that went away without answering.
std::optional<LocationResult> LocationReplyReceiver::wait_for(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(state_->mutex);
  state_->ready.wait_for(lock, timeout, [&] { return state_->result.has_value() || state_->sender_gone; });
  return state_->result;
}

LocationRequest::Parts LocationRequest::make(double latitude, double longitude, std::int32_t altitude,
                                             Instant expires_at) {
  LocationRequest request;
  request.latitude_ = latitude;
  request.longitude_ = longitude;
  request.altitude_ = altitude;
  request.expires_at_ = expires_at;
  request.state_ = std::make_shared<std::atomic<std::uint8_t>>(Pending);
  request.reply_ = std::make_shared<detail::LocationReplyState>();
  LocationReplyReceiver reply;
  reply.state_ = request.reply_;
  auto state = request.state_;
  return Parts{std::move(request), std::move(reply), std::move(state)};
}

// Setting the flag under the mutex keeps a waiter from missing it between its check and its sleep.
// A request without a reply state, such as a moved-from one, has nobody to wake.
LocationRequest::~LocationRequest() {
  if (!reply_) return;
  {
    std::lock_guard lock(reply_->mutex);
    reply_->sender_gone = true;
  }
  reply_->ready.notify_all();
}

void LocationRequest::expire_if_due(Instant now) const {
  if (now >= expires_at_) {
    std::uint8_t expected = Pending;
    // The exchange succeeds only from Pending, so a committed request never expires afterwards.
    state_->compare_exchange_strong(expected, CancelledOrExpired);
  }
}

bool LocationRequest::is_cancelled_or_expired(Instant now) const {
  expire_if_due(now);
  return state_->load() == CancelledOrExpired;
}

// Returns true at most once per request; a request at or past its expiry time is refused.
bool LocationRequest::try_commit(Instant now) const {
  expire_if_due(now);
  std::uint8_t expected = Pending;
  return state_->compare_exchange_strong(expected, Committed);
}

void LocationRequest::send_response(LocationResult result) && {
  {
    std::lock_guard lock(reply_->mutex);
    if (!reply_->result) reply_->result = result;
  }
  reply_->ready.notify_all();
  // The local takes over the request and its destructor marks the sender as gone, after the result
  // is stored.
  LocationRequest released(std::move(*this));
}

void LocationRequest::complete(LocationResult result, Instant now) && {
  if (try_commit(now)) {
    std::move(*this).send_response(result);
    return;
  }
  // The commit failed, so the result is dropped and the waiter wakes without one instead of
  // sitting out its timeout.
  LocationRequest released(std::move(*this));
}

}  // namespace tessel::client
