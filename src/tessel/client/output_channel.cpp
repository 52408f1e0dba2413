/*
 * Carries session events to the host along two paths. Frames and pointer changes overwrite a
 * shared latest-value slot, while other events go through a bounded queue that can refuse them or
 * make the sender wait. The receiver looks at the queue first, then at the slots, and sleeps only
 * when it finds nothing in either. Reconnect replies and slots follow one pattern: change the
 * state under a mutex, release it, then ring a bell, and the woken side checks the state again.
 */
#include "tessel/client/output_channel.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdlib>
#include <random>

namespace tessel::client {

namespace {

using namespace boost::asio::experimental::awaitable_operators;

bool cancelled(const boost::asio::cancellation_state& state) {
  return state.cancelled() != boost::asio::cancellation_type::none;
}

// The position in the variant is the slot number: Frame 0, Pointer 1, PointerPosition 2.
// Reordering the alternatives of LatestPayload would redirect values to other slots.
std::size_t slot_index(const LatestPayload& payload) { return payload.value.index(); }

// The cause of a failed send to a host that is gone.
struct ReceiverGone {
  void write_text(std::string& out, bool = false) const { out += "sending on a closed channel"; }
  void write_debug(std::string& out) const { out += "SendError { .. }"; }
  const error::Source* source() const { return nullptr; }
};

}  // namespace

std::pair<AutoReconnectReply, std::shared_ptr<AutoReconnectReply>> AutoReconnectReply::make() {
  AutoReconnectReply receiver;
  receiver.state_ = std::make_shared<State>();
  // A host that releases the offer unanswered ends the wait at once, not at its time-out.
  std::shared_ptr<AutoReconnectReply> sender(new AutoReconnectReply(), [](AutoReconnectReply* reply) {
    // The state is taken out before the reply is deleted, so that its mutex and bell stay alive
    // for the steps below.
    const std::shared_ptr<State> state = std::move(reply->state_);
    delete reply;
    {
      std::lock_guard lock(state->mutex);
      // Only the flag is set here. A decision sent earlier stays in place, so releasing the offer
      // after answering does not erase the answer.
      state->answered_or_dropped = true;
    }
    state->bell.ring();
  });
  sender->state_ = receiver.state_;
  return {std::move(receiver), std::move(sender)};
}

void AutoReconnectReply::send(AutoReconnectDecision decision) {
  {
    std::lock_guard lock(state_->mutex);
    // A second answer stops here, leaving the first decision unchanged and the bell unrung.
    if (state_->answered_or_dropped) return;
    state_->decision = decision;
    state_->answered_or_dropped = true;
  }
  state_->bell.ring();
}

boost::asio::awaitable<std::optional<AutoReconnectDecision>> AutoReconnectReply::recv() {
  for (;;) {
    {
      std::lock_guard lock(state_->mutex);
      // Only the receiver holds the state once the sender is gone.
      if (state_->answered_or_dropped || state_.use_count() == 1) co_return state_->decision;
    }
    // Waking proves nothing by itself; the loop reads the state again before returning.
    co_await state_->bell.wait();
    if (cancelled(co_await boost::asio::this_coro::cancellation_state)) co_return std::nullopt;
  }
}

RdpOutputEvent LatestPayload::into_event() && {
  return std::visit(
      [](auto&& v) -> RdpOutputEvent {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Pointer>) {
          // Pointer kinds are nested one level deeper than the other payloads, so a second visit
          // unwraps them into the event they came from.
          return std::visit([](auto&& k) { return RdpOutputEvent{std::move(k)}; }, std::move(v.kind));
        } else {
          return RdpOutputEvent{std::move(v)};
        }
      },
      std::move(value));
}

void LatestSlot::store(LatestPayload payload) {
  // The replaced value (a whole frame's pixels, say) is freed outside the lock.
  std::optional<LatestPayload> released = replace(std::move(payload));
}

std::optional<LatestPayload> LatestSlot::replace(LatestPayload payload) {
  std::optional<LatestPayload> released;
  {
    std::lock_guard lock(mutex_);
    // The swap is one step under the lock, so a reader sees either the old value or the new one,
    // and each is handed out once.
    released = std::exchange(payload_, std::move(payload));
  }
  bell_.ring();
  return released;
}

std::optional<LatestPayload> LatestSlot::try_take() {
  std::lock_guard lock(mutex_);
  // Exchanging with an empty optional matters: moving out alone would leave the slot engaged with
  // a moved-from payload.
  return std::exchange(payload_, std::nullopt);
}

boost::asio::awaitable<std::optional<LatestPayload>> LatestSlot::recv() {
  for (;;) {
    // Looking before waiting picks up a payload stored before this call without needing another
    // ring.
    if (auto payload = try_take()) co_return payload;
    co_await bell_.wait();
    if (cancelled(co_await boost::asio::this_coro::cancellation_state)) co_return std::nullopt;
  }
}

std::variant<LatestPayload, RdpOutputEvent> OutputEventSender::split(RdpOutputEvent event) {
  using E = RdpOutputEvent;
  return std::visit(
      [&](auto&& v) -> std::variant<LatestPayload, RdpOutputEvent> {
        using T = std::decay_t<decltype(v)>;
        // These branches decide what may be overwritten unseen. A kind added here loses its order
        // relative to queued events, and its older values can be dropped.
        if constexpr (std::is_same_v<T, E::Frame> || std::is_same_v<T, E::PointerPosition>) {
          return LatestPayload{std::move(v)};
        } else if constexpr (std::is_same_v<T, E::PointerDefault> || std::is_same_v<T, E::PointerHidden> ||
                             std::is_same_v<T, E::PointerBitmap>) {
          return LatestPayload{LatestPayload::Pointer{std::move(v)}};
        } else {
          return RdpOutputEvent{std::move(v)};
        }
      },
      std::move(event.value));
}

void OutputEventSender::send_latest(LatestPayload payload) const {
  const auto index = slot_index(payload);
  (*slots_)[index].store(std::move(payload));
}

std::optional<LatestPayload> OutputEventSender::replace_latest(LatestPayload payload) const {
  const auto index = slot_index(payload);
  // The old payload goes back to the caller, who can reuse a frame's pixel buffer instead of
  // allocating another.
  return (*slots_)[index].replace(std::move(payload));
}

SendResult<RdpOutputEvent> OutputEventSender::try_send(RdpOutputEvent event) const {
  auto parts = split(std::move(event));
  // For slot kinds success means stored, not seen by the host: the value may still be replaced.
  if (auto* payload = std::get_if<LatestPayload>(&parts)) {
    send_latest(std::move(*payload));
    return {};
  }
  return queue_.try_send(std::get<RdpOutputEvent>(std::move(parts)));
}

boost::asio::awaitable<SendResult<RdpOutputEvent>> OutputEventSender::send(RdpOutputEvent event) const {
  // There is no split here, so a frame passed in would wait in the queue. Callers wanting slot
  // behaviour split first, as send_cancellable_output_event does.
  co_return co_await queue_.send(std::move(event));
}

std::pair<OutputEventSender, OutputEventReceiver> output_channel(std::size_t capacity) {
  if (capacity == 0) std::abort();
  auto [tx, rx] = make_queue<RdpOutputEvent>(capacity);
  auto slots = std::make_shared<LatestSlots>();
  // Both ends share ownership of the slots, so values left there outlive the last sender.
  return {OutputEventSender(std::move(tx), slots), OutputEventReceiver(std::move(rx), slots)};
}

std::variant<RdpOutputEvent, std::uint8_t> OutputEventReceiver::drain_latest_or_close() {
  for (auto& slot : *slots_) {
    if (auto payload = slot.try_take()) return std::move(*payload).into_event();
  }
  return kNoOutputEvent;
}

boost::asio::awaitable<std::optional<RdpOutputEvent>> OutputEventReceiver::recv() {
  for (;;) {
    auto next = queue_.try_recv();
    if (next) co_return std::move(*next);
    // After closing, each call delivers one slot value. With all three slots filled, the next
    // three calls return the frame, the pointer appearance and the position, and the fourth
    // returns nothing.
    if (next.error() == QueueReceiver<RdpOutputEvent>::Empty::Closed) {
      auto drained = drain_latest_or_close();
      if (auto* event = std::get_if<RdpOutputEvent>(&drained)) co_return std::move(*event);
      co_return std::nullopt;
    }
    for (auto& slot : *slots_) {
      if (auto payload = slot.try_take()) co_return std::move(*payload).into_event();
    }
    // The result's index tells who finished first: 0 is the queue, which only reports that it may
    // have something, and 1 to 3 are slots, which hand over the payload itself.
    auto ready = co_await (queue_.readable() || (*slots_)[0].recv() || (*slots_)[1].recv() || (*slots_)[2].recv());
    if (cancelled(co_await boost::asio::this_coro::cancellation_state)) co_return std::nullopt;
    // A slot's payload taken by the race is delivered; a queue wake-up goes round again.
    if (ready.index() != 0) {
      auto payload = std::visit(
          [](auto& v) -> std::optional<LatestPayload> {
            if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::optional<LatestPayload>>) {
              return std::move(v);
            } else {
              return std::nullopt;
            }
          },
          ready);
      // A slot that finished without a payload falls through to another round.
      if (payload) co_return std::move(*payload).into_event();
    }
  }
}

boost::asio::awaitable<std::expected<OutputSendOutcome, RdpOutputEvent>> send_cancellable_output_event(
    const OutputEventSender& sender, RdpOutputEvent event, SignalReceiver& close) {
  auto parts = OutputEventSender::split(std::move(event));
  if (auto* payload = std::get_if<LatestPayload>(&parts)) {
    sender.send_latest(std::move(*payload));
    co_return OutputSendOutcome::Sent;
  }
  auto pending = std::get<RdpOutputEvent>(std::move(parts));
  // A free slot at once needs no race; otherwise the event waits in the send, which a change of
  // the close signal abandons (releasing the event).
  auto first = sender.try_send(std::move(pending));
  if (first) co_return OutputSendOutcome::Sent;
  // A refusal has two causes. Closed is final and returns the event to the caller, while a full
  // queue goes on to wait.
  if (first.error().closed()) co_return std::unexpected(std::move(first.error().value));
  // A close change already pending ends the attempt before any wait begins.
  if (close.has_changed()) co_return OutputSendOutcome::Cancelled;
  auto result = co_await (close.changed() || sender.send(std::move(first.error().value)));
  // Index 0 is the close signal, the first operand of the race; index 1 carries the outcome of the
  // send.
  if (result.index() == 0) co_return OutputSendOutcome::Cancelled;
  auto sent = std::get<1>(std::move(result));
  if (!sent) co_return std::unexpected(std::move(sent.error().value));
  co_return OutputSendOutcome::Sent;
}

boost::asio::awaitable<session::SessionResult<bool>> send_active_output_event(const OutputEventSender& sender,
                                                                              RdpOutputEvent event,
                                                                              SignalReceiver& close) {
  auto outcome = co_await send_cancellable_output_event(sender, std::move(event), close);
  // The returned event is dropped here, so callers of this form learn only that the receiver is
  // gone.
  if (!outcome) co_return std::unexpected(session::SessionErrorExt::custom("output_event_sender", ReceiverGone{}));
  co_return *outcome == OutputSendOutcome::Sent;
}

}  // namespace tessel::client
