/*
 * Runs the frame reader over a connected pair of local sockets: `client` is moved into the reader
 * and `server` plays the remote peer. One scenario delivers a PDU in pieces while reads on it are
 * abandoned, then checks that the PDUs arrive whole and in order, followed by a normal end. The
 * other checks that writes reach the peer and that dropping the consumer closes the socket.
 */
#include "tessel/async/frame_reader.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>

#include "tessel/async/framed.hpp"
#include "tessel/async/recorder.hpp"
#include "tessel/async/test_support.hpp"

namespace tessel::async {
namespace {

using namespace asio::experimental::awaitable_operators;
using testing::run;
using Vec = std::vector<std::uint8_t>;
using Socket = asio::local::stream_protocol::socket;

const Vec kX224 = {0x03, 0x00, 0x00, 0x0b, 0x06, 0xd0, 0x00, 0x00, 0x12, 0x34, 0x00};
const Vec kFastPath = {0x00, 0x05, 0xaa, 0xbb, 0xcc};

struct FrameReaderTest : ::testing::Test {
  asio::io_context io;
  Socket client{io}, server{io};
  void SetUp() override { asio::local::connect_pair(client, server); }

  // Takes the bytes by value so that they live in the coroutine frame while the write is
  // suspended. A write error is dropped here and shows up as missing data in the test.
  asio::awaitable<void> send(Vec bytes) {
    co_await asio::async_write(server, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  }
  asio::awaitable<void> pause() {
    asio::steady_timer t(io, std::chrono::milliseconds(20));
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }
};

// Also through a recording stream on top, which must pass the abandonment down.
class AbandonedReads : public FrameReaderTest, public ::testing::WithParamInterface<bool> {};

TEST_P(AbandonedReads, LoseNothing) {
  AnyStream stream = start_frame_reader(make_stream(std::move(client)));
  const std::string path = (std::filesystem::temp_directory_path() / "orvex-frame-reader-test.rec").string();
  if (GetParam()) stream = record(std::move(stream), *Recorder::create(path));
  Framed framed(std::move(stream));
  auto scenario = [&]() -> asio::awaitable<std::vector<Vec>> {
    std::vector<Vec> got;
    // A read that waits for a frame is given up three times, while the frame arrives in pieces.
    co_await send(Vec(kX224.begin(), kX224.begin() + 3));
    // The first 3 of the 11 bytes are already sent; the round with `cut` 3 adds bytes 3 to 6 and
    // the round with 7 adds bytes 7 to 10, so the PDU is still incomplete during both races.
    for (std::size_t cut : {std::size_t{3}, std::size_t{7}}) {
      // `||` cancels the operand that loses. Index 1 is `pause`, which shows that the read was
      // still waiting when it was given up.
      auto raced = co_await (framed.read_pdu() || pause());
      EXPECT_EQ(raced.index(), 1u);
      co_await send(Vec(kX224.begin() + static_cast<std::ptrdiff_t>(cut),
                        kX224.begin() + static_cast<std::ptrdiff_t>(cut == 3 ? 7 : kX224.size())));
    }
    co_await send(kFastPath);
    for (int i = 0; i < 2; ++i) {
      auto pdu = co_await framed.read_pdu();
      EXPECT_TRUE(pdu);
      if (pdu) got.push_back(pdu->bytes.to_vec());
    }
    server.close();
    auto end = co_await framed.read();
    EXPECT_TRUE(end && *end == 0);
    co_return got;
  };
  const std::vector<Vec> got = run(io, scenario());
  EXPECT_EQ(got, (std::vector<Vec>{kX224, kFastPath}));
  // Without the recorder there may be no such file; `remove` then returns false and does not
  // throw.
  std::filesystem::remove(path);
}

INSTANTIATE_TEST_SUITE_P(FrameReader, AbandonedReads, ::testing::Bool());

TEST_F(FrameReaderTest, WritesPassThroughAndClosingEndsTheReader) {
  auto stream = std::make_unique<AnyStream>(start_frame_reader(make_stream(std::move(client))));
  auto scenario = [&]() -> asio::awaitable<Vec> {
    Framed framed(std::move(*stream));
    EXPECT_TRUE(co_await framed.write_all(kX224));
    Vec got(kX224.size());
    co_await asio::async_read(server, asio::buffer(got), asio::as_tuple(asio::use_awaitable));
    co_return got;
    // Dropping the framed stream closes the transport; the reader's read ends and it lets go.
  };
  EXPECT_EQ(run(io, scenario()), kX224);
  // The peer's socket is read directly, outside any coroutine: eof here means that the other end
  // was really closed, not just that the scenario finished.
  char byte;
  boost::system::error_code ec;
  server.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

}  // namespace
}  // namespace tessel::async
