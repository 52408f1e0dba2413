/*
 * Checks two behaviours of the UDP runtime: how handshake datagrams are padded, and that a
 * datagram the engine cannot use does not end a handshake. The padding test calls the function
 * directly on a table of datagrams. The handshake test opens a real stream over loopback against a
 * coroutine that plays the server, with both ends on one io_context run by the test thread, so
 * they share state without locks. What the driver did with the bad datagram is seen only through
 * its log, which a scoped capture collects.
 */
#include "tessel/rdpeudp_runtime/driver.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sstream>
#include <tuple>

#include "tessel/logging/logging.hpp"
#include "tessel/rdpeudp/testing/exchange.hpp"
#include "tessel/rdpeudp/testing/test_server.hpp"
#include "tessel/rdpeudp_runtime/transport.hpp"

namespace tessel::rdpeudp_runtime {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;
using udp = asio::ip::udp;

Bytes encoded(const rdpeudp::V1Datagram& d) {
  Bytes out(d.size());
  core::WriteCursor cursor{core::MutBytes(out)};
  EXPECT_TRUE(d.encode(cursor));
  return out;
}

TEST(PadHandshakeDatagram, PadsOnlyDatagramsWithSynData) {
  auto connection = rdpeudp::RdpeudpConnection::connect(rdpeudp::testing::client_config(), 0);
  ASSERT_TRUE(connection);
  Bytes buffer(rdpeudp::RdpeudpConnection::kMaxDatagramSize);
  auto syn = connection->poll_transmit(0, buffer);
  ASSERT_TRUE(syn);
  const Bytes syn_bytes(syn->bytes.begin(), syn->bytes.end());
  // The SYN must start out shorter than 1232 bytes, or the first case below would pass without any
  // padding.
  ASSERT_LT(syn_bytes.size(), 1232u);

  rdpeudp::V1Datagram small_mtu;
  small_mtu.flags = rdpeudp::FecFlags::kSyn;
  // The two MTUs differ so that the case shows which one counts: the datagram must grow to 1132,
  // not 1200.
  small_mtu.syn_data = rdpeudp::SynDataPayload{0, 1200, 1132};
  rdpeudp::V1Datagram ack;
  ack.flags = rdpeudp::FecFlags::kAck;
  ack.ack_vector = rdpeudp::V1AckVectorHeader{};
  // The SYN flag set, but no datagram behind it.
  const Bytes garbage = {0, 0, 0, 0, 0, 0, 0x00, 0x01, 0xFF};

  // `out` is the expected length. The last case is already longer than 1232 and must keep its 1300
  // bytes: padding never cuts.
  const struct {
    Bytes in;
    std::size_t out;
  } cases[] = {
      {syn_bytes, 1232},         {encoded(small_mtu), 1132}, {encoded(ack), encoded(ack).size()},
      {garbage, garbage.size()}, {Bytes(1300, 0), 1300},
  };
  for (const auto& c : cases) {
    const Bytes padded = pad_handshake_datagram(c.in);
    EXPECT_EQ(padded.size(), c.out);
    EXPECT_TRUE(std::equal(c.in.begin(), c.in.end(), padded.begin()));
    EXPECT_TRUE(std::all_of(padded.begin() + static_cast<std::ptrdiff_t>(c.in.size()), padded.end(),
                            [](std::uint8_t b) { return b == 0; }));
  }
}

// Captures what the runtime logs while it lives.
class LogCapture {
 public:
  LogCapture()
      : logger_(logging::module_logger("tessel_rdpeudp_runtime")),
        sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    // Level and message only, without a time stamp, so the test can search for fixed text such as
    // "debug dropping ...".
    sink_->set_pattern("%l %v");
    logger_->sinks().push_back(sink_);
    level_ = logger_->level();
    logger_->set_level(spdlog::level::debug);
  }
  // Takes off the last sink, so captures on the same logger must end in the reverse order of their
  // creation.
  ~LogCapture() {
    logger_->sinks().pop_back();
    logger_->set_level(level_);
  }
  std::string text() const { return out_.str(); }

 private:
  // Declared before `sink_`, which writes into it by reference, so it is built first and destroyed
  // last.
  std::ostringstream out_;
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  spdlog::level::level_enum level_;
};

// A server that answers the SYN with a datagram no engine can use, then with the test server's
// SYN+ACK.
asio::awaitable<void> answer_with_garbage_first(udp::socket& server) {
  Bytes datagram(2048);
  udp::endpoint client;
  std::tuple<boost::system::error_code, std::size_t> got =
      co_await server.async_receive_from(asio::buffer(datagram), client, asio::as_tuple(asio::use_awaitable));
  datagram.resize(std::get<1>(got));
  const Bytes garbage(40, 0xEE);
  co_await server.async_send_to(asio::buffer(garbage), client, asio::as_tuple(asio::use_awaitable));

  // The peer sees the SYN only after the garbage has left, so the client meets the bad datagram
  // while still waiting for its answer.
  rdpeudp::testing::RdpeudpTestServer peer(rdpeudp::testing::TestServerConfig{});
  peer.handle_datagram(datagram, 0);
  while (auto out = peer.poll_transmit(0)) {
    co_await server.async_send_to(asio::buffer(*out), client, asio::as_tuple(asio::use_awaitable));
  }
}

TEST(Driver, DropsAnUnusableDatagramAndTheHandshakeGoesOn) {
  LogCapture log;
  asio::io_context io;
  // Port 0 lets the system pick a free port; the config below reads it back from the socket.
  udp::socket server(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  UdpTransportConfig config = UdpTransportConfig::make(server.local_endpoint(), "127.0.0.1", {{7}, 1});
  config.handshake_timeout = std::chrono::seconds(20);
  std::optional<UdpTransportResult<ReliableStream>> opened;
  asio::co_spawn(io, answer_with_garbage_first(server), asio::detached);
  asio::co_spawn(io, open_reliable_stream(config), [&](std::exception_ptr, UdpTransportResult<ReliableStream> result) {
    opened.emplace(std::move(result));
  });
  // Once the handshake is through, the stream is released again (the driver stops with it).
  while (!opened && io.run_one_for(std::chrono::seconds(20)) > 0) {
  }
  ASSERT_TRUE(opened);
  EXPECT_TRUE(*opened) << tessel::error::report(opened->error());
  // Destroying the stream before running the loop again lets the driver notice the release and
  // finish within the second allowed.
  opened.reset();
  io.run_for(std::chrono::seconds(1));

  const std::string text = log.text();
  // The text stops at the colon because the port changes from run to run.
  EXPECT_NE(text.find("debug UDP socket bound, starting RDPEUDP2 handshake server=127.0.0.1:"), std::string::npos);
  EXPECT_NE(text.find("debug dropping an unusable datagram error="), std::string::npos) << text;
}

}  // namespace
}  // namespace tessel::rdpeudp_runtime
