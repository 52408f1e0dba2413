/*
 * Runs the input and output channels, the cancellation of operations and the doorbell with real
 * threads and short real delays. Coroutines are driven to their end on an io_context by a helper
 * that blocks the test, while plain threads play the other side. Long sleeps stand for operations
 * that would not end by themselves, so a test that finishes soon shows that the cancellation
 * worked. Upper bounds such as 10 s are generous and matter only when something hangs or is lost.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <thread>

#include "tessel/client/cancel.hpp"
#include "tessel/client/input_channel.hpp"
#include "tessel/client/output_channel.hpp"

namespace tessel::client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs `op` on `io` to its end and hands back its result.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> op) {
  // Stays empty until the completion handler runs; the dereference at the end relies on the
  // context running until the coroutine is finished.
  std::optional<T> result;
  asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T value) {
    // The exception leaves through io.run() into the test, before the empty result could be read.
    if (e) std::rethrow_exception(e);
    result.emplace(std::move(value));
  });
  io.run();
  // A context that ran out of work is stopped, and a later run() would return at once. Restarting
  // lets a test call this helper again on the same context.
  io.restart();
  return std::move(*result);
}

// The timer wait can be cancelled, which lets an `||` cut short even the one-hour sleeps below.
asio::awaitable<void> sleep_for(std::chrono::nanoseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// One row of zero pixels; the width marks which frame arrived.
RdpOutputEvent frame(std::uint16_t width) { return {RdpOutputEvent::Frame{width, 1, PixelBuffer(width, 0)}}; }

TEST(InputChannel, FloodingThreadsNeitherLoseNorBlock) {
  auto [sender, receivers] = RdpInputSender::channel_with_close_signal(128);
  std::atomic<int> accepted = 0;
  std::atomic<int> refused = 0;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread owns its copy of the sender.
    threads.emplace_back([&, sender = sender] {
      for (int i = 0; i < kPerThread; ++i) {
        auto sent = sender.try_send({RdpInputEvent::RemoveDrive{static_cast<std::uint32_t>(i)}});
        if (sent) {
          ++accepted;
        } else {
          // A refused event comes back inside the error, with its payload intact, so the caller
          // could try again.
          EXPECT_TRUE(sent.error().full());
          EXPECT_EQ(std::get<RdpInputEvent::RemoveDrive>(sent.error().value.value).device_id,
                    static_cast<std::uint32_t>(i));
          ++refused;
        }
      }
    });
  }
  // Drains a little meanwhile, so that both outcomes happen.
  int received = 0;
  for (int i = 0; i < 50; ++i) {
    if (receivers.bounded.try_recv()) ++received;
  }
  // Joining first means nothing can be added after the final drain finds the queue empty.
  for (auto& t : threads) t.join();
  while (receivers.bounded.try_recv()) ++received;
  // Each of the 4 x 500 = 2000 attempts ended in exactly one of the two outcomes.
  EXPECT_EQ(accepted + refused, kThreads * kPerThread);
  EXPECT_EQ(received, accepted);
  // Certain, not a matter of timing: with 128 places and at most 50 events taken out while the
  // threads run, no more than 178 of the 2000 can be accepted.
  EXPECT_GT(refused, 0);

  // The clipboard queue is never full; a closed channel hands events back and close still works.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(sender.send_clipboard({}));
  { auto gone = std::move(receivers); }
  auto late = sender.try_send({RdpInputEvent::Shutdown{}});
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().closed());
  EXPECT_FALSE(sender.send_clipboard({}));
  sender.request_close();
  sender.request_graceful_close();
}

// GoogleTest runs suites with this name ending first, before other tests start threads, since a
// death test starts a child process.
TEST(InputChannelDeathTest, ZeroCapacityAborts) {
  EXPECT_DEATH(RdpInputSender::channel_with_close_signal(0), "");
  EXPECT_DEATH(output_channel(0), "");
}

TEST(OutputChannel, SlotsKeepOnlyTheNewest) {
  auto [sender, receiver] = output_channel(1);
  ASSERT_TRUE(sender.try_send({RdpOutputEvent::LogonNotice{}}));
  // The queue is full, but frames and pointer updates go to their slots.
  ASSERT_TRUE(sender.try_send(frame(10)));
  ASSERT_TRUE(sender.try_send(frame(20)));
  ASSERT_TRUE(sender.try_send({RdpOutputEvent::PointerBitmap{std::make_shared<graphics::DecodedPointer>()}}));
  // Replaces the bitmap: of these two shape events only one is drained below, while the position
  // has a slot of its own.
  ASSERT_TRUE(sender.try_send({RdpOutputEvent::PointerHidden{}}));
  ASSERT_TRUE(sender.try_send({RdpOutputEvent::PointerPosition{3, 4}}));
  // A redraw request has no slot, so it needs the queue, whose only place is taken.
  auto full = sender.try_send({RdpOutputEvent::RedrawRequested{}});
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().full());

  // Draining gives frame, pointer shape, then position, and passes over the logon notice, which is
  // still in the queue afterwards.
  auto first = receiver.drain_latest_or_close();
  ASSERT_EQ(std::get<RdpOutputEvent>(first).tag(), 3);
  EXPECT_EQ(std::get<RdpOutputEvent::Frame>(std::get<RdpOutputEvent>(first).value).width, 20);
  EXPECT_EQ(std::get<RdpOutputEvent>(receiver.drain_latest_or_close()).tag(), 7);
  EXPECT_EQ(std::get<RdpOutputEvent>(receiver.drain_latest_or_close()).tag(), 8);
  EXPECT_EQ(std::get<std::uint8_t>(receiver.drain_latest_or_close()), kNoOutputEvent);
  // While a sender lives an empty queue is waiting, not closed.
  ASSERT_TRUE(receiver.queue().try_recv());
  EXPECT_EQ(receiver.queue().try_recv().error(), QueueReceiver<RdpOutputEvent>::Empty::Waiting);
}

TEST(OutputChannel, HostSeesQueueThenSlotsAfterTheSenderIsGone) {
  asio::io_context io;
  auto [sender, receiver] = output_channel(64);
  {
    // Moving the sender into this block destroys it at the closing brace; the events it left must
    // still be delivered.
    auto gone = std::move(sender);
    ASSERT_TRUE(gone.try_send({RdpOutputEvent::Connected{}}));
    ASSERT_TRUE(gone.try_send(frame(5)));
    ASSERT_TRUE(gone.try_send({RdpOutputEvent::PointerPosition{1, 2}}));
  }
  std::vector<int> tags;
  for (;;) {
    // An empty result means that the sender is gone and both queue and slots are used up, which
    // ends the loop.
    auto next = run(io, receiver.recv());
    if (!next) break;
    tags.push_back(next->tag());
  }
  EXPECT_EQ(tags, (std::vector<int>{0, 3, 8}));
}

TEST(OutputChannel, WaitingSendEndsOnClose) {
  asio::io_context io;
  auto [sender, receiver] = output_channel(64);
  auto [close_tx, close_rx] = make_signal();
  // Fills every place, so the next send has to wait.
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(sender.try_send({RdpOutputEvent::LogonNotice{}}));

  // The channel ends are reference parameters, kept in the coroutine frame, rather than captures
  // living in the lambda object.
  auto outcome = run(io, [](auto& sender, auto& close_tx, auto& close_rx) -> asio::awaitable<OutputSendOutcome> {
    using namespace asio::experimental::awaitable_operators;
    auto closer = [&]() -> asio::awaitable<void> {
      co_await sleep_for(20ms);
      close_tx.set();
      // Keeps the closer from finishing first: the `||` must end through the send, whose outcome
      // is read from index 0.
      co_await sleep_for(1h);
    };
    auto result =
        co_await (send_cancellable_output_event(sender, {RdpOutputEvent::LogonNotice{}}, close_rx) || closer());
    co_return *std::get<0>(result);
  }(sender, close_tx, close_rx));
  EXPECT_EQ(outcome, OutputSendOutcome::Cancelled);
  // Still 64: the cancelled event was not slipped into the queue.
  EXPECT_EQ(receiver.queue().size(), 64u);

  // A gone receiver hands the event back; the active session makes it an error.
  { auto gone = std::move(receiver); }
  // A fresh signal that is never set, so the failure can come only from the gone receiver.
  auto [close2_tx, close2_rx] = make_signal();
  auto active = run(io, send_active_output_event(sender, {RdpOutputEvent::LogonNotice{}}, close2_rx));
  ASSERT_FALSE(active);
  EXPECT_STREQ(active.error().context(), "output_event_sender");
}

TEST(OutputChannel, WaitingSendGoesThroughWhenRoomAppears) {
  asio::io_context io;
  auto [sender, receiver] = output_channel(1);
  auto [close_tx, close_rx] = make_signal();
  ASSERT_TRUE(sender.try_send({RdpOutputEvent::LogonNotice{}}));
  // Plays the host: after 20 ms it takes the one queued event, which makes room for the waiting
  // send.
  std::thread host([&receiver] {
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(receiver.queue().try_recv());
  });
  auto outcome = run(io, send_cancellable_output_event(sender, {RdpOutputEvent::Connected{}}, close_rx));
  host.join();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, OutputSendOutcome::Sent);
  // Tag 0 is the Connected event, so the waiting event itself arrived.
  EXPECT_EQ(receiver.queue().try_recv()->tag(), 0);
}

TEST(CancelableOperation, CloseEndsALongWaitAtOnce) {
  asio::io_context io;
  auto [sender, receivers] = RdpInputSender::channel_with_close_signal(8);
  std::thread closer([sender = sender] {
    std::this_thread::sleep_for(20ms);
    sender.request_close();
  });
  const auto start = std::chrono::steady_clock::now();
  auto result = run(io, cancelable_operation(receivers.close, [&]() -> asio::awaitable<int> {
                      co_await sleep_for(1h);
                      co_return 1;
                    }()));
  closer.join();
  EXPECT_FALSE(result);
  // The operation sleeps for an hour, so ending within 10 s proves that the close cut it short;
  // the margin allows for slow machines.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  // Already closed: the operation never starts.
  bool started = false;
  // The signal is still set from the first half. An awaitable does not run its body until it is
  // awaited, so merely creating the operation leaves `started` false.
  auto again = run(io, cancelable_operation(receivers.close, [&]() -> asio::awaitable<void> {
                     started = true;
                     co_return;
                   }()));
  EXPECT_FALSE(again);
  EXPECT_FALSE(started);
}

TEST(CancelableOperation, ResultAndTies) {
  asio::io_context io;
  auto [close_tx, close_rx] = make_signal();
  auto value = run(io, cancelable_operation(close_rx, []() -> asio::awaitable<int> { co_return 7; }()));
  EXPECT_EQ(value, 7);
  // A close that comes while the operation finishes wins.
  auto tie = run(io, cancelable_operation(close_rx, [&]() -> asio::awaitable<int> {
                   // Set from inside the operation, just before it returns, so the value 8 and the
                   // close are both there when the race is decided.
                   close_tx.set();
                   co_return 8;
                 }()));
  EXPECT_FALSE(tie);
}

// Waits on `bell`; 0 for a ring, 1 when 20 ms passed first.
asio::awaitable<int> ring_or_timeout(Doorbell& bell) {
  using namespace asio::experimental::awaitable_operators;
  // The index names the side that finished first; the other side is cancelled.
  auto r = co_await (bell.wait() || sleep_for(20ms));
  co_return static_cast<int>(r.index());
}

TEST(Doorbell, AKeptRingAndCancellation) {
  asio::io_context io;
  Doorbell bell;
  bell.ring();
  bell.ring();  // several rings before a wait count as one
  EXPECT_EQ(run(io, ring_or_timeout(bell)), 0);
  // Must time out, as the first wait used up the single kept ring. The timeout also cancels a wait
  // on the bell, which sets up the check below.
  const int second = run(io, ring_or_timeout(bell));
  EXPECT_EQ(second, 1) << "the second ring was kept";
  // The cancelled wait left nothing behind: a new ring wakes the next wait.
  bell.ring();
  EXPECT_EQ(run(io, ring_or_timeout(bell)), 0) << "a ring after a cancelled wait was lost";
}

// Rings from other threads meet cancellations of the waiting side (an `||` of two bells on a
// strand of a pool): every wait completes and no ring is lost.
TEST(Doorbell, RingsFromOtherThreadsMeetCancellations) {
  constexpr int kRings = 2000;
  // Repeated because the clash of a ring with a cancellation depends on thread timing.
  for (int round = 0; round < 20; ++round) {
    asio::thread_pool pool(2);
    Doorbell wanted, other;
    std::atomic<int> sent = 0;
    std::atomic<bool> producing = true;
    std::promise<void> done;
    auto finished = done.get_future();
    // Whichever bell rings first ends the pair and cancels the wait on the other, so the noise
    // bell keeps cancelling waits on `wanted` while it is being rung.
    asio::co_spawn(
        asio::make_strand(pool),
        [](Doorbell& wanted, Doorbell& other, std::atomic<int>& sent) -> asio::awaitable<void> {
          using namespace asio::experimental::awaitable_operators;
          while (sent.load() < kRings) co_await (wanted.wait() || other.wait());
        }(wanted, other, sent),
        [&](std::exception_ptr) { done.set_value(); });
    std::thread noise([&] {
      while (producing) other.ring();
    });
    std::thread producer([&] {
      for (int i = 0; i < kRings; ++i) {
        // Counted before the ring. In the other order the waiter could wake on the last ring,
        // still read 1999 and wait again with no ring to come.
        ++sent;
        wanted.ring();
      }
    });
    producer.join();
    producing = false;
    // The noise ends before the verdict; otherwise its endless rings would keep waking the waiter
    // and hide a lost last ring.
    noise.join();
    ASSERT_EQ(finished.wait_for(10s), std::future_status::ready) << "round " << round << ": a ring was lost";
  }
}

}  // namespace
}  // namespace tessel::client
