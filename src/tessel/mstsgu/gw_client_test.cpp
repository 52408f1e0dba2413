/*
 * Plays a scripted gateway over in-memory links and checks what a connected `GwClient` reads,
 * writes, logs and reports, with one table test of `GwConn::read_packet` by itself. `Harness`
 * holds the context, the links and the transport factory that hands those links to the client. A
 * test queues gateway packets on a link, runs the context until an operation or a condition is
 * done, then takes the client's packets from the same link. The tunnel task advances only during
 * such runs, so packets queued between two runs are all waiting when the next one starts.
 */
#include "tessel/mstsgu/gw_client.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "gateway/run_op.hpp"
#include "tessel/async/io_error.hpp"
#include "tessel/logging/logging.hpp"
#include "tessel/mstsgu/testing/fake_packet_io.hpp"
#include "tessel/mstsgu/testing/packet_bytes.hpp"

namespace tessel::mstsgu {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Body;
using testing::FakeLink;
using testing::packet;
using testing::packet_type;
using testing::PacketBytes;

// The tunnel task's warnings, as they are logged.
class LogCapture {
 public:
  // Adds a sink to the module's logger, so the capture must exist before the packets that cause
  // the warnings are handled.
  LogCapture() : logger_(logging::module_logger("tessel_mstsgu")) {
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    // Level and message without a time stamp, so that a test can search for text such as "warning
    // RD Gateway service message: Bye!".
    sink_->set_pattern("%l %v");
    logger_->sinks().push_back(sink_);
  }
  // Removes whichever sink is last, so captures must end in the reverse order of their creation.
  // The logger would otherwise keep a sink that writes to a destroyed stream.
  ~LogCapture() { logger_->sinks().pop_back(); }
  std::string text() const { return out_.str(); }

 private:
  // Declared before the sink, which holds a reference to it, and therefore destroyed after it.
  std::ostringstream out_;
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// Plays the gateway's side of the connect sequence on a link; returns the client's tunnel request.
asio::awaitable<PacketBytes> serve_sequence(FakeLink& link) {
  // Request and answer alternate: each answer is queued only once the client's request has been
  // taken, four times over, with answer types 2, 5, 7 and 9.
  auto handshake = co_await link.take();
  link.put(packet(2, testing::handshake_resp()));
  auto tunnel = co_await link.take();
  link.put(packet(5, testing::tunnel_resp()));
  co_await link.take();
  // The values 0x40000000 and 600 come back to the caller as `redir_flags` and `idle_timeout`.
  link.put(packet(7, testing::tunnel_auth_resp(0, 0x40000000, 600)));
  co_await link.take();
  link.put(packet(9, testing::channel_resp()));
  // If the link gave no tunnel request the result is empty, and a comparison with the expected
  // bytes then fails normally.
  co_return tunnel.value_or(PacketBytes{});
}

// A tunnel over fake links: the first for the tunnel, one more per reauthentication.
struct Harness {
  Harness() { links.push_back(std::make_shared<FakeLink>(io.get_executor())); }

  // The reference stays good when a reauthentication grows the vector, because the vector holds
  // pointers and the link itself does not move.
  FakeLink& link() { return *links.front(); }

  TransportFactory factory() {
    return [this]() -> asio::awaitable<GwResult<OpenedTransport>> {
      // The first call uses the link made by the constructor, which lets a test configure it
      // before connecting. Later calls append a link of their own.
      if (opened++ > 0) {
        links.push_back(std::make_shared<FakeLink>(io.get_executor()));
        auto fresh = links.back();
        // The gateway's side runs as its own coroutine on the same context, since the client's
        // sequence waits for its answers. The coroutine shares ownership of the link it serves.
        asio::co_spawn(io, reauth_gateway(fresh), asio::detached);
      }
      co_return OpenedTransport{testing::fake_packet_io(links.back(), io.get_executor()), false, {}};
    };
  }

  asio::awaitable<void> reauth_gateway(std::shared_ptr<FakeLink> fresh) {
    // The connection opens but gets no answer, which keeps the reauthentication pending.
    if (reauth_silent) co_return;
    // The request is recorded only after the whole sequence has been served, so an entry here also
    // means that all four answers were given.
    reauth_requests.push_back(co_await serve_sequence(*fresh));
  }

  GwConnected connect() {
    // Both ends of the sequence need the context, so the gateway's side is spawned before the run
    // that waits for the client's.
    asio::co_spawn(io, serve_sequence(link()), asio::detached);
    GwConnectTarget target;
    target.gw_endpoint = "gw.example";
    target.server = "rdp.example";
    auto connected = orvex::test_gateway::run_op(
        io, GwClient::connect_ws_with_reauth(std::move(target), "mac", 3389, {}, factory(), times));
    EXPECT_TRUE(connected) << connected.error().to_string();
    return std::move(*connected);
  }

  template <class T>
  T run(asio::awaitable<T> op) {
    return orvex::test_gateway::run_op(io, std::move(op));
  }

  // Runs the context until `done` holds, at most 10 s.
  template <class Pred>
  bool run_until(Pred done) {
    // The deadline turns a condition that never comes true into a failed expectation instead of a
    // hang.
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < give_up) {
      // A context that ran out of work stays stopped, and its run functions return at once until
      // it is restarted.
      if (io.stopped()) io.restart();
      io.run_one_for(100ms);
    }
    return done();
  }

  // Declared before the links, so it outlives the vector of links built on its executor.
  asio::io_context io;
  std::vector<std::shared_ptr<FakeLink>> links;
  int opened = 0;
  bool reauth_silent = false;
  std::vector<PacketBytes> reauth_requests;
  // An hour between keep-alives keeps them out of the packets a test takes. The 200 ms close bound
  // keeps the unanswered close short.
  TunnelTimes times{std::chrono::hours(1), 200ms};
};

// `bytes` holds the data for a read, but for a write the reported length as decimal text.
struct IoOutcome {
  boost::system::error_code ec;
  std::string bytes;
};

// The buffer lives in the coroutine frame and so stays valid while the read is pending. `as_tuple`
// delivers the error as a value, where plain `use_awaitable` would throw it.
asio::awaitable<IoOutcome> read_some(GwClient& client, std::size_t size) {
  std::string buffer(size, '\0');
  auto [ec, n] = co_await client.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
  buffer.resize(n);
  co_return IoOutcome{ec, buffer};
}

// Takes the bytes by value so that the frame owns them until the write completes.
asio::awaitable<IoOutcome> write(GwClient& client, std::string bytes) {
  auto [ec, n] = co_await client.async_write_some(asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  co_return IoOutcome{ec, std::to_string(n)};
}

PacketBytes data_of(const std::string& s) { return testing::data_packet(PacketBytes(s.begin(), s.end())); }

TEST(GwClient, ConnectsAndHandsOverTheAuthorisationFlags) {
  Harness h;
  GwConnected connected = h.connect();
  EXPECT_EQ(connected.redir_flags, 0x40000000u);
  EXPECT_EQ(connected.idle_timeout, 600u);
  EXPECT_FALSE(connected.client.task_ended());
}

TEST(GwClient, WritesGoOutAsDataPacketsOfAtMost8182Bytes) {
  Harness h;
  GwClient client = h.connect().client;
  // 20000 bytes split into 8182 + 8182 + 3636, 8182 just fills one packet, and an empty write
  // still produces a packet without data.
  for (std::size_t size : {std::size_t{20000}, std::size_t{8182}, std::size_t{0}}) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7);
    const IoOutcome written = h.run(write(client, bytes));
    ASSERT_FALSE(written.ec);
    EXPECT_EQ(written.bytes, std::to_string(size));
  }
  std::vector<std::size_t> sizes;
  std::string carried;
  // The time limit ends the loop: once the queued packets are used up, `take` yields nothing after
  // 200 ms.
  while (auto p = h.run(h.link().take(200ms))) {
    ASSERT_EQ(packet_type(*p), 10);
    sizes.push_back(p->size());
    // Skips 10 bytes, the 8-byte packet header and the 16-bit data length. That is also why 3636
    // bytes of data make a packet of 3646.
    carried.append(p->begin() + 10, p->end());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{8192, 8192, 3646, 8192, 10}));
  ASSERT_EQ(carried.size(), 28182u);
  // The pattern repeats every 256 bytes and 8182 is no multiple of 256, so exchanged or shifted
  // chunks would show.
  for (std::size_t i = 0; i < 20000; ++i) ASSERT_EQ(carried[i], static_cast<char>(i * 7)) << i;
}

TEST(GwClient, ReadsCopyPayloadsInOrderAcrossSmallBuffers) {
  Harness h;
  GwClient client = h.connect().client;
  std::string payload;
  for (int i = 0; i < 300; ++i) payload += static_cast<char>('a' + i % 26);
  h.link().put(data_of(payload));
  h.link().put(data_of("tail"));
  std::string got;
  // The 300-byte payload fills three reads exactly. The read after them returns the 4 bytes of
  // "tail" without waiting to fill its 100-byte buffer.
  for (int i = 0; i < 3; ++i) {
    const IoOutcome r = h.run(read_some(client, 100));
    ASSERT_FALSE(r.ec);
    EXPECT_EQ(r.bytes.size(), 100u);
    got += r.bytes;
  }
  EXPECT_EQ(got, payload);
  EXPECT_EQ(h.run(read_some(client, 100)).bytes, "tail");
}

TEST(GwClient, AReadAbandonedByATimeLimitEndsAndLosesNothing) {
  Harness h;
  GwClient client = h.connect().client;
  // Nothing arrives: the read waits until the race cancels it, as a connection time limit does.
  const bool timer_won = h.run([&]() -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer limit(co_await asio::this_coro::executor, 20ms);
    // The operator cancels the loser and waits for it to finish, so this line returns only if the
    // pending read reacts to cancellation. Index 1 is the timer.
    auto winner = co_await (read_some(client, 100) || limit.async_wait(asio::use_awaitable));
    co_return winner.index() == 1;
  }());
  EXPECT_TRUE(timer_won);
  h.link().put(data_of("after"));
  // The data reaches the new read, which shows that the abandoned one left nothing behind to
  // consume it.
  EXPECT_EQ(h.run(read_some(client, 100)).bytes, "after");
}

TEST(GwClient, ChannelCloseIsAnsweredAndEndsTheStreamAfterTheDataBeforeIt) {
  LogCapture log;
  Harness h;
  GwClient client = h.connect().client;
  h.link().put(data_of("before"));
  h.link().put(packet(16, Body().u32(0x800759DD).bytes));
  // The answer is taken before any read, so it must not depend on the reader emptying the queue.
  auto answer = h.run(h.link().take());
  ASSERT_TRUE(answer);
  // Type 0x11, a total length of 12, then four zero bytes as the body.
  EXPECT_EQ(*answer, (PacketBytes{0x11, 0, 0, 0, 0x0C, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(h.run(read_some(client, 100)).bytes, "before");
  const IoOutcome end = h.run(read_some(client, 100));
  EXPECT_EQ(end.ec, GwStreamErrc::tunnel_closed);
  EXPECT_EQ(end.ec.message(), "gateway tunnel closed");
  // Read as the end of the stream by whoever looks for it.
  EXPECT_EQ(async::IoError::from_code(end.ec).kind(), async::IoErrorKind::UnexpectedEof);
  EXPECT_EQ(async::IoError::from_code(end.ec).text(), "gateway tunnel closed");
  // A close by the gateway is an ordinary end of the stream and leaves no gateway error.
  EXPECT_EQ(client.failure(), nullptr);
  EXPECT_NE(log.text().find("warning RD Gateway closed the channel (E_PROXY_TS_CONNECTFAILED)"), std::string::npos);
  EXPECT_EQ(h.run(write(client, "late")).ec, GwStreamErrc::queue_closed);
}

TEST(GwClient, ATaskFailureIsReportedOnceThenTheEnd) {
  Harness h;
  GwClient client = h.connect().client;
  h.link().put(data_of("kept"));
  h.link().put(packet(10, Body().u16(50).bytes));  // a Data body shorter than it says
  // Waits for the end before reading, so that the payload and the failure are both present. The
  // first read must then report the failure ahead of the queued data.
  ASSERT_TRUE(h.run_until([&] { return client.task_ended(); }));
  EXPECT_EQ(h.run(read_some(client, 100)).ec, GwStreamErrc::tunnel_failed);
  ASSERT_NE(client.failure(), nullptr);
  EXPECT_EQ(client.failure()->to_string(), "[PktDecode] custom");
  EXPECT_EQ(h.run(read_some(client, 100)).bytes, "kept");
  EXPECT_EQ(h.run(read_some(client, 100)).ec, GwStreamErrc::tunnel_closed);
}

TEST(GwClient, WritesDrainWhileTheReaderIsNotReading) {
  Harness h;
  GwClient client = h.connect().client;
  // The gateway streams more than the incoming queue holds; nobody reads.
  for (int i = 0; i < 12; ++i) h.link().put(data_of(std::string(1000, 'x')));
  // Twelve writes still go out: the sending side does not wait for the reader.
  for (int i = 0; i < 12; ++i) ASSERT_FALSE(h.run(write(client, std::string(9000, 'y'))).ec) << i;
  // Counts data only: each 9000-byte write travels as 8182 + 818 bytes, and the 10 leading bytes
  // of both packets are subtracted.
  std::size_t carried = 0;
  while (carried < 12 * 9000) {
    auto p = h.run(h.link().take());
    ASSERT_TRUE(p);
    carried += p->size() - 10;
  }
  // And every payload then arrives, in order.
  std::size_t read = 0;
  while (read < 12 * 1000) {
    const IoOutcome r = h.run(read_some(client, 4096));
    ASSERT_FALSE(r.ec);
    read += r.bytes.size();
  }
}

TEST(GwClient, KeepAlivesAtTheInjectedInterval) {
  Harness h;
  // Must be set before connecting, because the intervals are passed by value at that point.
  h.times.keepalive = 30ms;
  // The interval counts from the task's start, which is after this.
  const auto start = std::chrono::steady_clock::now();
  GwClient client = h.connect().client;
  int keepalives = 0;
  while (keepalives < 3) {
    auto p = h.run(h.link().take());
    ASSERT_TRUE(p);
    ASSERT_EQ(*p, (PacketBytes{13, 0, 0, 0, 8, 0, 0, 0}));
    ++keepalives;
  }
  // Three ticks of 30 ms take at least 90 ms. There is no upper limit, so a slow machine does not
  // fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 90ms);
}

TEST(GwClient, ServiceMessagesAndUnexpectedPacketsAreLoggedAndTheTunnelGoesOn) {
  LogCapture log;
  Harness h;
  GwClient client = h.connect().client;
  Body message;
  // The text length in bytes: four characters of two bytes each.
  message.u16(8);
  for (char c : std::string("Bye!")) message.u16(static_cast<std::uint8_t>(c));
  h.link().put(packet(11, message.bytes));
  h.link().put(packet(5, testing::tunnel_resp()));
  h.link().put(data_of("still here"));
  // The payload was queued last and packets are handled in order, so once it is read both warnings
  // have been logged.
  EXPECT_EQ(h.run(read_some(client, 100)).bytes, "still here");
  EXPECT_NE(log.text().find("warning RD Gateway service message: Bye!"), std::string::npos);
  EXPECT_NE(log.text().find("warning Unhandled gw packet type TunnelResp"), std::string::npos);
}

TEST(GwClient, ReauthenticationRunsOnASecondConnectionWhileDataFlows) {
  LogCapture log;
  Harness h;
  GwClient client = h.connect().client;
  h.link().put(packet(12, Body().u64(0x1122).bytes));
  h.link().put(data_of("during"));
  EXPECT_EQ(h.run(read_some(client, 100)).bytes, "during");
  // The reauthentication finishes independently of the reads, so the test polls the log for its
  // completion.
  ASSERT_TRUE(h.run_until([&] { return log.text().find("reauthentication completed") != std::string::npos; }));
  ASSERT_EQ(h.reauth_requests.size(), 1u);
  // Type 4 and a total length of 24. The last eight bytes are the context 0x1122 from the
  // gateway's request, in little-endian order.
  EXPECT_EQ(h.reauth_requests[0],
            (PacketBytes{4, 0, 0, 0, 24, 0, 0, 0, 0x14, 0, 0, 0, 2, 0, 0, 0, 0x22, 0x11, 0, 0, 0, 0, 0, 0}));
  EXPECT_NE(log.text().find("warning RD Gateway requested reauthentication (context 0x0000000000001122)"),
            std::string::npos);
  // The run's connection is gone; the tunnel's carries on.
  EXPECT_TRUE(h.run_until([&] { return !h.links.at(1)->alive; }));
  ASSERT_FALSE(h.run(write(client, "after")).ec);
  auto p = h.run(h.link().take());
  ASSERT_TRUE(p);
  EXPECT_EQ(std::string(p->begin() + 10, p->end()), "after");
}

TEST(GwClient, ASecondReauthenticationWhilePendingEndsTheTunnel) {
  Harness h;
  // Without this the first reauthentication could complete before the second request is handled,
  // and the two would not overlap.
  h.reauth_silent = true;
  GwClient client = h.connect().client;
  h.link().put(packet(12, Body().u64(1).bytes));
  h.link().put(packet(12, Body().u64(2).bytes));
  const IoOutcome r = h.run(read_some(client, 100));
  EXPECT_EQ(r.ec, GwStreamErrc::tunnel_failed);
  ASSERT_NE(client.failure(), nullptr);
  EXPECT_EQ(client.failure()->to_string(), "[gateway reauthentication already pending] connection error");
  EXPECT_TRUE(h.run_until([&] { return !h.link().alive; }));
}

TEST(GwClient, ShutdownSendsQueuedWritesThenClosesWithinItsBound) {
  Harness h;
  // The gateway leaves the close unanswered, so the shutdown has to end by its 200 ms bound, and
  // that still counts as success.
  h.link().silent_close = true;
  GwClient client = h.connect().client;
  // The write completes once it is queued, possibly before it is sent, so the shutdown has to let
  // it go out first.
  ASSERT_FALSE(h.run(write(client, "last words")).ec);
  const auto [ec] = h.run(client.async_shutdown(asio::as_tuple(asio::use_awaitable)));
  EXPECT_FALSE(ec);
  auto p = h.run(h.link().take(100ms));
  ASSERT_TRUE(p);
  EXPECT_EQ(std::string(p->begin() + 10, p->end()), "last words");
  EXPECT_EQ(h.link().closes, 1);
  EXPECT_TRUE(h.run_until([&] { return !h.link().alive; }));
}

TEST(GwClient, DroppingTheStreamStopsTheTaskWithoutAClosePacket) {
  Harness h;
  {
    GwClient client = h.connect().client;
    h.link().put(data_of("unread"));
    // Runs until the task has taken the payload off the link, so the stream is dropped while it
    // holds unread data.
    h.run_until([&] { return h.link().to_client.empty(); });
  }
  EXPECT_TRUE(h.run_until([&] { return !h.link().alive; }));
  EXPECT_EQ(h.link().closes, 0);
  // Nothing at all was sent, neither a close nor an answer to the data.
  EXPECT_TRUE(h.link().to_gateway.empty());
}

}  // namespace
}  // namespace tessel::mstsgu

namespace tessel::mstsgu {
namespace {

TEST(GwConn, ReadPacketChecksWhatTheTransportDelivers) {
  struct Case {
    const char* name;
    std::optional<PacketBytes> packet;  // the end of the stream when absent
    const char* error;
  };
  // The third argument of `packet` replaces the length in the header. In the first case 16 bytes
  // of body and 8 of header arrive under a length of 20; in the second, 8 arrive under a length of
  // 12. Both mismatches give the same error.
  const std::vector<Case> cases = {
      {"header says 20, 24 arrive", packet(13, PacketBytes(16, 0), 20), "[read_packet] PacketEOF"},
      {"header says more than arrives", packet(13, {}, 12), "[read_packet] PacketEOF"},
      {"unknown type", packet(20, {}), "[PktHdr] decode"},
      {"end of stream", std::nullopt, "[Stream closed] connection error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto link = std::make_shared<FakeLink>(io.get_executor());
    if (c.packet) {
      link->put(*c.packet);
    } else {
      link->end_stream();
    }
    // No connect sequence is run; `read_packet` works directly on what the link delivers.
    GwConn conn("mac", GwConnectTarget{}, testing::fake_packet_io(link, io.get_executor()), 3389, false, {});
    auto read = orvex::test_gateway::run_op(io, conn.read_packet());
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().to_string(), c.error);
  }
}

TEST(GwClient, AbandoningTheConnectLeavesNoConnectionBehind) {
  Harness h;
  // The gateway answers the handshake and then says nothing.
  asio::co_spawn(
      h.io,
      [&]() -> asio::awaitable<void> {
        co_await h.link().take();
        h.link().put(packet(2, testing::handshake_resp()));
      },
      asio::detached);
  // The closure is a named local because the coroutine reaches its captures through it, so it must
  // live until the run ends.
  auto attempt = [&]() -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer limit(h.io, 50ms);
    GwConnectTarget target;
    target.server = "rdp.example";
    auto outcome =
        co_await (GwClient::connect_ws_with_reauth(std::move(target), "mac", 3389, {}, h.factory(), h.times) ||
                  limit.async_wait(asio::use_awaitable));
    co_return outcome.index() == 1;
  };
  EXPECT_TRUE(h.run(attempt()));
  // The cancelled connect has to release the transport it had already opened, though no client was
  // ever returned to do so.
  EXPECT_TRUE(h.run_until([&] { return !h.link().alive; }));
}

}  // namespace
}  // namespace tessel::mstsgu
