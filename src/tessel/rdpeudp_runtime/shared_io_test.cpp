/*
 * Tests RdpeudpStream from both sides of its SharedIo. The asynchronous reads, writes and flushes
 * play the application, while direct calls to deliver, take_written, close and fail play the
 * driver. Handlers run only while a test polls or runs the fixture's io_context, so a test can
 * check what has completed at one step and what still waits. The last test runs the context to its
 * end instead and delivers from a second thread.
 */
#include "tessel/rdpeudp_runtime/shared_io.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <thread>
#include <tuple>
#include <vector>

namespace tessel::rdpeudp_runtime {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

// The stream is declared last and so destroyed first, before the io_context whose executor it was
// given.
struct StreamFixture : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<SharedIo> shared = SharedIo::make();
  RdpeudpStream stream{shared, io.get_executor()};

  void run_for_a_moment() {
    // A context that has run out of work is stopped and would run nothing more; restart() clears
    // that. poll() never blocks, so an operation that cannot complete yet simply stays pending.
    io.restart();
    io.poll();
  }
};

TEST_F(StreamFixture, WritesWholeUntilTheLimitThenWaitsForTheDriver) {
  std::vector<std::size_t> written;
  std::vector<error_code> flushed;
  // Exactly the limit: this write goes in whole and leaves no room, so even ten more bytes must
  // wait.
  const Bytes big(SharedIo::kBufferLimit, 0xAB);
  const Bytes small(10, 0xCD);
  stream.async_write_some(asio::buffer(big), [&](error_code ec, std::size_t n) {
    EXPECT_FALSE(ec);
    written.push_back(n);
  });
  run_for_a_moment();
  ASSERT_EQ(written, std::vector<std::size_t>{big.size()});

  stream.async_write_some(asio::buffer(small), [&](error_code ec, std::size_t n) {
    EXPECT_FALSE(ec);
    written.push_back(n);
  });
  stream.async_flush([&](error_code ec) { flushed.push_back(ec); });
  run_for_a_moment();
  EXPECT_EQ(written.size(), 1u) << "a full write_buf makes the writer wait";
  EXPECT_TRUE(flushed.empty()) << "a flush waits until the driver has taken everything";

  Bytes taken;
  // Emptying the buffer releases both waiters: the parked ten-byte write goes in, and the flush
  // ends although those ten bytes have only now been written.
  EXPECT_FALSE(shared->take_written(taken));
  EXPECT_EQ(taken.size(), big.size());
  run_for_a_moment();
  ASSERT_EQ(written, (std::vector<std::size_t>{big.size(), small.size()}));
  // The flush covered what had been written when it began.
  ASSERT_EQ(flushed.size(), 1u);
  EXPECT_FALSE(flushed[0]);
  taken.clear();
  shared->take_written(taken);
  EXPECT_EQ(taken, small);
}

TEST_F(StreamFixture, ReadsWhatWasDeliveredThenTheEndOrTheRecordedError) {
  const Bytes hello = {1, 2, 3, 4, 5};
  shared->deliver(hello);
  shared->close();
  // Five delivered bytes come out of a three-byte buffer as 3, then 2, and only then the end:
  // closing does not discard what was delivered before it.
  Bytes into(3);
  std::vector<std::tuple<error_code, std::size_t>> reads;
  auto read = [&] {
    stream.async_read_some(asio::buffer(into), [&](error_code ec, std::size_t n) { reads.emplace_back(ec, n); });
    run_for_a_moment();
  };
  read();
  read();
  read();
  ASSERT_EQ(reads.size(), 3u);
  EXPECT_EQ(std::get<1>(reads[0]), 3u);
  EXPECT_EQ(std::get<1>(reads[1]), 2u);
  EXPECT_EQ(std::get<0>(reads[2]), asio::error::eof);

  // A write after the close is refused as a broken pipe.
  error_code write_error;
  stream.async_write_some(asio::buffer(hello), [&](error_code ec, std::size_t) { write_error = ec; });
  run_for_a_moment();
  EXPECT_EQ(stream_io_error(write_error).kind(), async::IoErrorKind::BrokenPipe);
  EXPECT_EQ(stream_io_error(write_error).text(), "connection closed");
}

TEST_F(StreamFixture, PendingOperationsFailWithTheKindOfTheTransportError) {
  std::vector<error_code> results;
  Bytes into(8);
  stream.async_read_some(asio::buffer(into), [&](error_code ec, std::size_t) { results.push_back(ec); });
  const Bytes some(4, 1);
  stream.async_write_some(asio::buffer(some), [&](error_code ec, std::size_t) { results.push_back(ec); });
  stream.async_flush([&](error_code ec) { results.push_back(ec); });
  run_for_a_moment();
  ASSERT_EQ(results.size(), 1u) << "the write went in; the read and the flush wait";

  shared->fail(async::IoErrorKind::ConnectionAborted);
  shared->fail(async::IoErrorKind::InvalidData);  // the first error recorded stays
  run_for_a_moment();
  ASSERT_EQ(results.size(), 3u);
  // Entry 0 is the write that succeeded before the failure, so the check starts at 1 with the two
  // operations that were waiting.
  for (std::size_t i = 1; i < results.size(); ++i) {
    const async::IoError e = stream_io_error(results[i]);
    EXPECT_EQ(e.kind(), async::IoErrorKind::ConnectionAborted);
    EXPECT_EQ(e.text(), "RDPEUDP2 transport error");
  }
}

TEST_F(StreamFixture, AWaitingReadCanBeCancelledAndWokenFromAnotherThread) {
  using namespace asio::experimental::awaitable_operators;
  std::optional<std::size_t> winner;
  Bytes into(8);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(io, std::chrono::milliseconds(1));
        // The operator cancels the loser and still waits for it to complete, so a read that
        // ignored cancellation would keep io.run() from returning. Index 0 is the read, 1 the
        // timer.
        auto first = co_await (stream.async_read_some(asio::buffer(into), asio::as_tuple(asio::use_awaitable)) ||
                               timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        winner = first.index();
      },
      asio::detached);
  io.run();
  EXPECT_EQ(winner, 1u) << "the timer wins and the cancelled read lets the race end";

  // Nothing is left parked: a read started now is the one that the delivery wakes.
  std::optional<std::size_t> got;
  stream.async_read_some(asio::buffer(into), [&](error_code ec, std::size_t n) {
    EXPECT_FALSE(ec);
    got = n;
  });
  std::thread other([&] { shared->deliver(Bytes{9, 9}); });
  // The first run() left the context stopped; without this the second would return at once and the
  // read would never complete.
  io.restart();
  io.run();
  other.join();
  EXPECT_EQ(got, 2u);
}

}  // namespace
}  // namespace tessel::rdpeudp_runtime
