// The bytes the packet transports put on the wire, read back by a parser of the test's own: each
// packet one final, masked binary WebSocket frame with the shortest length field, or one chunk of
// the RDG_IN_DATA body; Beast's control frames whole between them; and a failed write reported by
// the next send.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "gateway/run_op.hpp"
#include "tessel/async/stream.hpp"
#include "tessel/mstsgu/packet_io/out_body.hpp"
#include "tessel/mstsgu/packet_io/packet_io.hpp"
#include "tessel/mstsgu/packet_io/transports.hpp"

namespace tessel::mstsgu::detail {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;
using Buf = std::vector<std::uint8_t>;

// The gateway's end of one connection: what the client wrote, and bytes the test hands over for
// it to read. A read waits until there are some (or the connection closes).
struct Wire {
  Buf written;
  std::deque<Buf> incoming;
  std::optional<async::IoHandler> parked;
  asio::any_io_executor executor;
  error_code write_failure;
  bool closed = false;

  void feed(Buf bytes) {
    incoming.push_back(std::move(bytes));
    serve();
  }
  void serve() {
    if (!parked) return;
    if (closed) {
      async::post_completion(executor, std::move(*parked), error_code(asio::error::operation_aborted), std::size_t{0});
      parked.reset();
    }
  }
};

class WireStream final : public async::AsyncReadWrite {
 public:
  explicit WireStream(std::shared_ptr<Wire> wire) : wire_(std::move(wire)) {}
  asio::any_io_executor get_executor() override { return wire_->executor; }
  void async_read_some(asio::mutable_buffer buffer, async::IoHandler handler) override {
    if (wire_->closed) {
      return async::post_completion(wire_->executor, std::move(handler), error_code(asio::error::operation_aborted),
                                    std::size_t{0});
    }
    if (wire_->incoming.empty()) {
      wire_->parked.emplace(std::move(handler));
      buffer_ = buffer;
      return;
    }
    deliver(buffer, std::move(handler));
  }
  void async_write_some(asio::const_buffer buffer, async::IoHandler handler) override {
    if (wire_->write_failure) {
      return async::post_completion(wire_->executor, std::move(handler), wire_->write_failure, std::size_t{0});
    }
    const auto* p = static_cast<const std::uint8_t*>(buffer.data());
    wire_->written.insert(wire_->written.end(), p, p + buffer.size());
    async::post_completion(wire_->executor, std::move(handler), error_code(), buffer.size());
  }
  void close() override {
    wire_->closed = true;
    wire_->serve();
  }

  // Serves a parked read once bytes have been fed (the test calls it through `pump`).
  void pump() {
    if (wire_->parked && !wire_->incoming.empty()) {
      auto handler = std::move(*wire_->parked);
      wire_->parked.reset();
      deliver(buffer_, std::move(handler));
    }
  }

 private:
  void deliver(asio::mutable_buffer buffer, async::IoHandler handler) {
    Buf& front = wire_->incoming.front();
    const std::size_t n = std::min(buffer.size(), front.size());
    std::memcpy(buffer.data(), front.data(), n);
    front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(n));
    if (front.empty()) wire_->incoming.pop_front();
    async::post_completion(wire_->executor, std::move(handler), error_code(), n);
  }

  std::shared_ptr<Wire> wire_;
  asio::mutable_buffer buffer_;
};

// A packet as the transport is given it: its first bytes and the rest.
struct Split {
  Buf head;
  Buf body;
  Buf whole() const {
    Buf out = head;
    out.insert(out.end(), body.begin(), body.end());
    return out;
  }
};

Split split(std::size_t head, std::size_t body, std::uint8_t seed) {
  Split out{Buf(head), Buf(body)};
  for (std::size_t i = 0; i < head; ++i) out.head[i] = static_cast<std::uint8_t>(seed + i);
  for (std::size_t i = 0; i < body; ++i) out.body[i] = static_cast<std::uint8_t>(seed * 7 + i * 13);
  return out;
}

// Sizes around each length field of a frame, heads of every phase of the mask, a write larger
// than many Data packets and one that ends on a packet's boundary.
std::vector<Split> packets() {
  return {split(10, 0, 1),     split(10, 115, 2), split(10, 116, 3),   split(3, 8190, 4),
          split(10, 8182, 5),  split(0, 7, 6),    split(1, 65534, 7),  split(10, 65526, 8),
          split(10, 70000, 9), split(2, 1, 10),   split(10, 8182, 11), split(10, 8182, 12)};
}

struct Frame {
  std::uint8_t first = 0;
  bool masked = false;
  std::size_t length_field = 0;
  std::uint32_t key = 0;
  Buf payload;
};

// Cuts client frames off `wire`; false at bytes that are no whole frame.
bool parse_frames(const Buf& wire, std::vector<Frame>& out) {
  std::size_t at = 0;
  while (at < wire.size()) {
    if (wire.size() - at < 2) return false;
    Frame frame;
    frame.first = wire[at];
    frame.masked = (wire[at + 1] & 0x80) != 0;
    std::uint64_t n = wire[at + 1] & 0x7f;
    at += 2;
    frame.length_field = 0;
    if (n == 126 || n == 127) {
      const std::size_t bytes = n == 126 ? 2 : 8;
      if (wire.size() - at < bytes) return false;
      n = 0;
      for (std::size_t i = 0; i < bytes; ++i) n = n << 8 | wire[at + i];
      at += bytes;
      frame.length_field = bytes;
    }
    if (frame.masked) {
      if (wire.size() - at < 4) return false;
      std::memcpy(&frame.key, wire.data() + at, 4);
      at += 4;
    }
    if (wire.size() - at < n) return false;
    frame.payload.assign(wire.begin() + static_cast<std::ptrdiff_t>(at),
                         wire.begin() + static_cast<std::ptrdiff_t>(at + n));
    if (frame.masked) {
      std::uint8_t key[4];
      std::memcpy(key, &frame.key, 4);
      for (std::size_t i = 0; i < frame.payload.size(); ++i) frame.payload[i] ^= key[i & 3];
    }
    at += n;
    out.push_back(std::move(frame));
  }
  return true;
}

std::size_t expected_length_field(std::size_t n) { return n < 126 ? 0 : n < 65536 ? 2 : 8; }

class PacketIoWire : public ::testing::Test {
 protected:
  asio::io_context io;
  std::shared_ptr<Wire> wire = std::make_shared<Wire>();
  WireStream* stream = nullptr;

  PacketIoWire() { wire->executor = io.get_executor(); }

  async::AnyStream connection(std::shared_ptr<Wire> end) {
    auto owned = std::make_unique<WireStream>(end);
    if (end == wire) stream = owned.get();
    return async::AnyStream(std::move(owned));
  }

  // Runs whatever is ready, serving parked reads as bytes arrive.
  void settle() {
    for (int i = 0; i < 100; ++i) {
      io.restart();
      io.poll();
      if (stream) stream->pump();
    }
  }

  PacketIo websocket() {
    // Held in an optional: the runner wants a result it can make empty.
    auto opened =
        orvex::test_gateway::run_op(io, [](async::AnyStream stream) -> asio::awaitable<std::optional<PacketIo>> {
          auto io = co_await websocket_packet_io(std::move(stream), "gw.example");
          if (!io) co_return std::nullopt;
          co_return std::move(*io);
        }(connection(wire)));
    EXPECT_TRUE(opened);
    return std::move(*opened);
  }

  GwResult<void> send(PacketIo& transport, const Split& p) {
    return orvex::test_gateway::run_op(io, transport.send_bytes(p.head, p.body));
  }
};

TEST_F(PacketIoWire, EachWebSocketPacketIsOneFinalMaskedBinaryFrameWithTheShortestLength) {
  PacketIo transport = websocket();
  const std::vector<Split> sent = packets();
  for (const Split& p : sent) ASSERT_TRUE(send(transport, p));
  // A packet in one piece, as the tunnel sequence sends them.
  const Buf single = split(16, 0, 40).head;
  ASSERT_TRUE(orvex::test_gateway::run_op(io, transport.send_bytes(single)));
  settle();

  std::vector<Frame> frames;
  ASSERT_TRUE(parse_frames(wire->written, frames));
  ASSERT_EQ(frames.size(), sent.size() + 1);
  std::set<std::uint32_t> keys;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const Buf expected = i < sent.size() ? sent[i].whole() : single;
    EXPECT_EQ(frames[i].first, 0x82) << i;
    EXPECT_TRUE(frames[i].masked) << i;
    EXPECT_EQ(frames[i].length_field, expected_length_field(expected.size())) << i;
    EXPECT_EQ(frames[i].payload, expected) << i;
    keys.insert(frames[i].key);
  }
  // A key per frame, not one for all.
  EXPECT_GT(keys.size(), frames.size() / 2);
}

// Beast answers a ping with a pong that goes into the same queue as the packets' frames: whole,
// between two of them, never inside one.
TEST_F(PacketIoWire, APongGoesOutWholeBetweenThePacketsFrames) {
  PacketIo transport = websocket();
  const std::vector<Split> sent = packets();
  ASSERT_TRUE(send(transport, sent[3]));
  // The gateway's ping, unmasked, "hi".
  wire->feed(Buf{0x89, 0x02, 'h', 'i'});
  settle();
  for (std::size_t i = 4; i < sent.size(); ++i) ASSERT_TRUE(send(transport, sent[i]));
  settle();

  std::vector<Frame> frames;
  ASSERT_TRUE(parse_frames(wire->written, frames));
  std::vector<Buf> data;
  int pongs = 0;
  for (const Frame& frame : frames) {
    EXPECT_TRUE(frame.masked);
    if (frame.first == 0x8A) {
      ++pongs;
      EXPECT_EQ(frame.payload, (Buf{'h', 'i'}));
    } else {
      EXPECT_EQ(frame.first, 0x82);
      data.push_back(frame.payload);
    }
  }
  EXPECT_EQ(pongs, 1);
  ASSERT_EQ(data.size(), sent.size() - 3);
  for (std::size_t i = 0; i < data.size(); ++i) EXPECT_EQ(data[i], sent[i + 3].whole()) << i;
}

// A send completes once queued; a write that then fails is the next send's error.
TEST_F(PacketIoWire, AWebSocketWriteThatFailsIsTheNextSendsError) {
  PacketIo transport = websocket();
  wire->write_failure = asio::error::connection_reset;
  ASSERT_TRUE(send(transport, split(10, 100, 1)));
  settle();
  auto next = send(transport, split(10, 100, 2));
  ASSERT_FALSE(next);
  EXPECT_EQ(std::string(next.error().context()), "websocket send");
  EXPECT_TRUE(next.error().kind().is<GwErrorKind::Custom>());
}

TEST_F(PacketIoWire, EachDualHttpPacketIsOneChunkOfTheDataRequestsBody) {
  // The OUT side: a 200 whose chunked body never comes.
  auto out_wire = std::make_shared<Wire>();
  out_wire->executor = io.get_executor();
  auto parser = std::make_unique<RdgResponseParser>();
  parser->body_limit(boost::none);
  const std::string out_head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  error_code ec;
  parser->put(asio::buffer(out_head), ec);
  ASSERT_FALSE(ec);
  ASSERT_TRUE(parser->is_header_done());
  auto out = std::make_unique<OutBody>(connection(out_wire), boost::beast::flat_buffer(), std::move(parser));

  http::request_header<> request;
  request.method_string("RDG_IN_DATA");
  request.target(kRdgPath);
  request.version(11);
  PacketIo transport = dual_http_packet_io(std::move(out), connection(wire), boost::beast::flat_buffer(), request);
  const std::vector<Split> sent = packets();
  for (const Split& p : sent) ASSERT_TRUE(send(transport, p));
  // Nothing for an empty packet: an empty chunk would end the body.
  ASSERT_TRUE(send(transport, Split{}));
  settle();

  const std::string written(wire->written.begin(), wire->written.end());
  const std::size_t body = written.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  EXPECT_TRUE(written.starts_with("RDG_IN_DATA /remoteDesktopGateway/ HTTP/1.1\r\n")) << written.substr(0, body);
  EXPECT_NE(written.substr(0, body).find("Transfer-Encoding: chunked"), std::string::npos);
  std::string expected;
  for (const Split& p : sent) {
    char line[32];
    std::snprintf(line, sizeof line, "%zx\r\n", p.head.size() + p.body.size());
    const Buf whole = p.whole();
    expected += line;
    expected.append(whole.begin(), whole.end());
    expected += "\r\n";
  }
  EXPECT_TRUE(written.substr(body + 4) == expected);
}

}  // namespace
}  // namespace tessel::mstsgu::detail
