/*
 * Feeds the batcher, the modifier record, the resize queue and the location requests hand-made
 * instants, so expiry and send intervals are checked without sleeping. Each case starts at t0 and
 * passes t0 plus an offset to the calls, which makes a deadline an exact sum to compare. Small
 * builders make the mouse and key events. Only the location reply involves a second thread, which
 * answers while the test blocks for it.
 */
#include "tessel/client/batching.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "tessel/pdu/input/mouse.hpp"

namespace tessel::client {
namespace {

using namespace std::chrono_literals;
using pdu::input::FastPathInputEvent;
using pdu::input::MousePdu;
using pdu::input::PointerFlags;

FastPathInputEvent mouse(PointerFlags flags, std::int16_t wheel = 0, std::uint16_t x = 0) {
  MousePdu pdu;
  pdu.flags = flags;
  pdu.number_of_wheel_rotation_units = wheel;
  pdu.x_position = x;
  return FastPathInputEvent{pdu};
}
// The x position serves as a label, so that moves in one batch can be told apart.
FastPathInputEvent move(std::uint16_t x) { return mouse(PointerFlags::MOVE, 0, x); }
// No flags means a press. It is urgent for the batcher, yet not a modifier, so the reset test
// below expects it to be left out of what is restored.
FastPathInputEvent key() { return FastPathInputEvent{FastPathInputEvent::KeyboardEvent{{}, 0x1E}}; }

// Gives 0 for no batch and for an empty one alike; cases where that difference matters check the
// optional itself.
std::size_t size_of(const std::optional<FastPathBatch>& batch) { return batch ? batch->size() : 0; }

TEST(FastPathInputBatcher, UrgencyOfEvents) {
  EXPECT_TRUE(FastPathInputBatcher::is_plain_move(move(1)));
  // The flags are exactly MOVE here, so the wheel count alone makes the event urgent.
  EXPECT_FALSE(FastPathInputBatcher::is_plain_move(mouse(PointerFlags::MOVE, 1)));
  EXPECT_FALSE(FastPathInputBatcher::is_plain_move(mouse(PointerFlags::MOVE | PointerFlags::LEFT_BUTTON)));
  EXPECT_FALSE(FastPathInputBatcher::is_plain_move(mouse(PointerFlags::VERTICAL_WHEEL)));
  EXPECT_FALSE(FastPathInputBatcher::is_plain_move(key()));
}

TEST(FastPathInputBatcher, HoldsMovesWithinTheInterval) {
  const Instant t0{};
  // No interval counts as zero: the move leaves even at the instant the batcher was built.
  FastPathInputBatcher zero(std::nullopt, t0);
  const FastPathInputEvent one[] = {move(1)};
  EXPECT_EQ(size_of(zero.queue(one, t0)), 1u);

  FastPathInputBatcher b(50ms, t0);
  EXPECT_EQ(b.deadline(), std::nullopt);
  EXPECT_EQ(size_of(b.queue(one, t0 + 1s)), 1u);  // first move after a quiet spell leaves at once
  EXPECT_FALSE(b.queue(one, t0 + 1s + 10ms));
  // The deadline runs from the last flush at 1 s, not from the move held at 1 s + 10 ms, so it is
  // not 1 s + 60 ms.
  EXPECT_EQ(b.deadline(), t0 + 1s + 50ms);
  const FastPathInputEvent press[] = {key()};
  auto batch = b.queue(press, t0 + 1s + 20ms);
  ASSERT_EQ(size_of(batch), 2u);
  EXPECT_TRUE(FastPathInputBatcher::is_plain_move((*batch)[0]));  // the held move first
  EXPECT_EQ(b.flush(t0 + 2s), std::nullopt);
  EXPECT_EQ(b.deadline(), std::nullopt);

  // Ten held moves leave at once, whatever the interval.
  FastPathInputBatcher slow(1h, t0);
  // Only 1 ms of the hour has passed, so nine moves stay held and the tenth releases them by count
  // alone.
  for (int i = 0; i < 9; ++i) EXPECT_FALSE(slow.queue(one, t0 + 1ms)) << i;
  auto ten = slow.queue(one, t0 + 1ms);
  ASSERT_EQ(size_of(ten), 10u);
  EXPECT_EQ((*ten)[9], move(1));
  // Also proves that the ten were taken out: a forced flush straight after finds nothing and still
  // returns a batch.
  EXPECT_TRUE(slow.queue_forced({}, t0).empty());
  const FastPathInputEvent many[] = {move(1), move(2), move(3), move(4),  move(5),  move(6),
                                     move(7), move(8), move(9), move(10), move(11), move(12)};
  // A forced batch is not split at ten; all twelve come back in one, beyond the inline capacity.
  EXPECT_EQ(slow.queue_forced(many, t0 + 2ms).size(), 12u);
}

// What a server that reset its keyboard is sent: the last Synchronize event (none when the host
// never said its lock keys), then the modifiers down since it, since the event let go of those
// before it.
TEST(HeldModifiers, LockKeysFollowTheUserThroughAReset) {
  using pdu::input::fast_path::KeyboardFlags;
  using pdu::input::fast_path::SynchronizeFlags;
  const auto sync = [](std::uint8_t flags) {
    return FastPathInputEvent{FastPathInputEvent::SyncEvent{SynchronizeFlags{flags}}};
  };
  const auto shift = [](bool down) {
    return FastPathInputEvent{FastPathInputEvent::KeyboardEvent{down ? KeyboardFlags{} : KeyboardFlags::RELEASE, 0x2A}};
  };
  const auto right_ctrl = FastPathInputEvent{FastPathInputEvent::KeyboardEvent{KeyboardFlags::EXTENDED, 0x1D}};
  struct Case {
    const char* name;
    std::vector<FastPathInputEvent> sent;
    std::vector<FastPathInputEvent> restored;
  };
  // In the fourth row the second Synchronize event drops the first right Ctrl. Ctrl is then
  // pressed before Shift, yet Shift is restored first because the order is fixed by key. The last
  // row shows that an event with all locks off is still restored, unlike having had no event at
  // all.
  const Case cases[] = {
      {"no Synchronize event", {shift(true), key()}, {shift(true)}},
      {"locks, then Shift down", {sync(0x06), shift(true)}, {sync(0x06), shift(true)}},
      {"Shift down, then locks", {shift(true), right_ctrl, sync(0x02)}, {sync(0x02)}},
      {"the last locks count",
       {sync(0x06), right_ctrl, sync(0x0F), right_ctrl, shift(true)},
       {sync(0x0F), shift(true), right_ctrl}},
      {"locks all off", {sync(0x02), sync(0x00)}, {sync(0x00)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeldModifiers held;
    held.note(c.sent);
    const FastPathEvents restored = held.restore();
    EXPECT_EQ(std::vector<FastPathInputEvent>(restored.begin(), restored.end()), c.restored);
  }
}

TEST(KeepalivePeriod, AtLeastOneSecond) {
  EXPECT_EQ(keepalive_period(200ms), std::chrono::nanoseconds(1s));
  EXPECT_EQ(keepalive_period(5s), std::chrono::nanoseconds(5s));
  EXPECT_EQ(keepalive_period(std::nullopt), std::nullopt);
}

TEST(ResizeQueue, TimeoutsAndDeadlines) {
  const Instant t0{};
  const ResizeRequest a{std::nullopt, 100, 800, 600};
  const ResizeRequest b{std::pair{300u, 200u}, 150, 1024, 768};
  ResizeQueue q;
  EXPECT_EQ(q.deadline(), std::nullopt);
  q.mark_in_flight(a, t0);
  q.defer(b, t0 + 1s);
  // The deadlines are 3 s for a and 4 s for b; the earlier one counts.
  EXPECT_EQ(q.deadline(), t0 + 3s);
  EXPECT_EQ(q.timed_out_request(t0 + 2s), std::nullopt);
  // A request is expired at its deadline itself. The answer is b, although b's own deadline is 4
  // s, because the deferred size is the newer wish.
  auto expired = q.timed_out_request(t0 + 3s);
  ASSERT_TRUE(expired);
  EXPECT_EQ(expired->first, b);
  EXPECT_EQ(expired->second, ResizeTimeoutReason::ReactivationTimedOut);
  EXPECT_TRUE(q.in_flight() && q.deferred());  // nothing cleared

  ResizeQueue d;
  d.defer(a, t0);
  d.defer(b, t0 + 2s);  // replaces and restarts the deadline
  // The first deadline, 3 s, would have passed by now; the replacement moved it to 2 s + 3 s = 5
  // s.
  EXPECT_EQ(d.timed_out_request(t0 + 4s), std::nullopt);
  auto caps = d.timed_out_request(t0 + 5s);
  ASSERT_TRUE(caps);
  EXPECT_EQ(caps->first, b);
  EXPECT_EQ(caps->second, ResizeTimeoutReason::CapabilitiesTimedOut);
  EXPECT_EQ(resize_timeout_reason_name(caps->second), "CapabilitiesTimedOut");
}

TEST(LocationRequest, AnsweredAtMostOnceAndNeverLate) {
  const Instant t0{};
  {
    auto parts = LocationRequest::make(1, 2, 3, t0 + 1s);
    // Completing uses up the request, so the zero wait below finds its final state.
    std::move(parts.request).complete(std::unexpected(LocationInputError::ChannelUnavailable), t0 + 2s);
    EXPECT_EQ(parts.reply.wait_for(0s), std::nullopt);  // expired: no reply
  }
  {
    auto parts = LocationRequest::make(1, 2, 3, t0 + 1s);
    // Cancels as a requester would, through the shared state; t0 is before the expiry, so only the
    // cancellation can refuse the commit.
    parts.state->store(LocationRequest::CancelledOrExpired);
    EXPECT_TRUE(parts.request.is_cancelled_or_expired(t0));
    EXPECT_FALSE(parts.request.try_commit(t0));
  }
  {
    auto parts = LocationRequest::make(1, 2, 3, t0 + 1s);
    ASSERT_TRUE(parts.request.try_commit(t0));
    // Cancellation after the commit loses; the reply goes out once.
    std::uint8_t pending = LocationRequest::Pending;
    EXPECT_FALSE(parts.state->compare_exchange_strong(pending, LocationRequest::CancelledOrExpired));
    // Sending needs an rvalue, so the thread owns the request and the lambda is mutable to move it
    // out again.
    std::thread answer([r = std::move(parts.request)]() mutable { std::move(r).send_response({}); });
    auto reply = parts.reply.wait_for(10s);
    answer.join();
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->has_value());
  }
}

}  // namespace
}  // namespace tessel::client
