// The WebSocket transport's reading of the gateway's frames: well-formed and malformed streams cut
// in pieces of many sizes give the same packets and the same end or error as the stream read
// whole, and a packet's payload goes from the connection straight into the packet.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tessel/error/error.hpp"
#include "tessel/mstsgu/packet_io/transports.hpp"

namespace tessel::mstsgu::detail {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using Buf = std::vector<std::uint8_t>;

// A connection that replays fixed bytes in pieces of at most `piece`, then ends (eof), and takes
// every write. It counts the bytes it delivered in reads with more room than the WebSocket layer's
// own buffer has (1536 bytes): reads straight into a packet. With `at_hand`, a piece behaves as a
// TLS record does: once a read has begun it, the rest of it is at hand (`read_buffered`).
class ScriptedStream final : public async::AsyncReadWrite {
 public:
  ScriptedStream(asio::any_io_executor executor, std::string bytes, std::size_t piece, bool at_hand,
                 std::size_t* large_reads)
      : executor_(std::move(executor)),
        bytes_(std::move(bytes)),
        piece_(piece),
        at_hand_(at_hand),
        large_reads_(large_reads) {}
  asio::any_io_executor get_executor() override { return executor_; }
  void async_read_some(asio::mutable_buffer buffer, async::IoHandler handler) override {
    if (closed_ || at_ == bytes_.size()) {
      return async::post_completion(executor_, std::move(handler), error_code(asio::error::eof), std::size_t{0});
    }
    // A read waits only for a piece of its own: what is left of one begun is taken at hand.
    if (at_hand_) piece_left_ = std::min(piece_, bytes_.size() - at_);
    const std::size_t n = take(buffer, std::min(piece_, bytes_.size() - at_));
    async::post_completion(executor_, std::move(handler), error_code(), n);
  }
  std::size_t read_buffered(asio::mutable_buffer buffer) override {
    if (closed_ || piece_left_ == 0) return 0;
    return take(buffer, piece_left_);
  }
  void async_write_some(asio::const_buffer buffer, async::IoHandler handler) override {
    async::post_completion(executor_, std::move(handler), error_code(), buffer.size());
  }
  void close() override { closed_ = true; }

 private:
  std::size_t take(asio::mutable_buffer buffer, std::size_t most) {
    const std::size_t n = std::min(buffer.size(), most);
    std::memcpy(buffer.data(), bytes_.data() + at_, n);
    at_ += n;
    if (at_hand_) piece_left_ -= n;
    if (buffer.size() > 1536) *large_reads_ += n;
    return n;
  }

  asio::any_io_executor executor_;
  std::string bytes_;
  std::size_t piece_;
  bool at_hand_;
  std::size_t* large_reads_;
  std::size_t at_ = 0;
  std::size_t piece_left_ = 0;
  bool closed_ = false;
};

// A server's frame: unmasked unless a key is given.
std::string frame(std::uint8_t first, const Buf& payload, const char* mask = nullptr) {
  std::string out(1, static_cast<char>(first));
  const std::uint64_t n = payload.size();
  const char masked = mask ? static_cast<char>(0x80) : 0;
  if (n < 126) {
    out += static_cast<char>(masked | static_cast<char>(n));
  } else if (n < 65536) {
    out += static_cast<char>(masked | 126);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xff);
  } else {
    out += static_cast<char>(masked | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
  }
  if (mask) out.append(mask, 4);
  for (std::size_t i = 0; i < payload.size(); ++i)
    out += static_cast<char>(payload[i] ^ (mask ? static_cast<std::uint8_t>(mask[i % 4]) : 0));
  return out;
}

Buf bytes(std::size_t size, std::uint8_t seed) {
  Buf out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7);
  return out;
}

std::string binary(const Buf& payload) { return frame(0x82, payload); }

// What the transport gave: its packets, then "end" or the error's text.
struct Transcript {
  std::vector<Buf> packets;
  std::string end;
  bool operator==(const Transcript&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Transcript& t) {
  out << t.packets.size() << " packets (";
  for (const Buf& p : t.packets) out << p.size() << ' ';
  return out << ") then " << t.end;
}

asio::awaitable<Transcript> read_all(GatewayIo io) {
  Transcript out;
  auto opened = co_await websocket_packet_io(std::move(io), "gateway.example");
  if (!opened) {
    out.end = "open: " + tessel::error::report(opened.error());
    co_return out;
  }
  while (true) {
    auto packet = co_await opened->read_packet_buf();
    if (!packet) {
      out.end = tessel::error::report(packet.error());
      co_return out;
    }
    if (!*packet) {
      out.end = "end";
      co_return out;
    }
    out.packets.push_back(std::move(**packet));
  }
}

Transcript read_in_pieces(const std::string& stream, std::size_t piece, bool at_hand = false,
                          std::size_t* large_reads = nullptr) {
  std::size_t ignored = 0;
  asio::io_context io;
  std::optional<Transcript> out;
  GatewayIo connection(std::make_unique<ScriptedStream>(io.get_executor(), stream, piece, at_hand,
                                                        large_reads ? large_reads : &ignored));
  asio::co_spawn(io, read_all(std::move(connection)), [&](std::exception_ptr e, Transcript t) {
    if (e) std::rethrow_exception(e);
    out = std::move(t);
  });
  io.run();
  return out.value_or(Transcript{{}, "did not complete"});
}

const Buf kData = bytes(8008, 1);
const Buf kSmall = bytes(100, 2);
const Buf kLarge = bytes(70000, 3);
const char kKey[] = {0x11, 0x22, 0x33, 0x44};

struct Case {
  const char* name;
  std::string stream;
  std::vector<Buf> packets;
  // "end", a piece of the error's text, or nothing to check beyond the agreement of every cut.
  std::string end;
};

std::vector<Case> cases() {
  const Buf first_half(kData.begin(), kData.begin() + 3000);
  const Buf second_half(kData.begin() + 3000, kData.end());
  const std::string close = frame(0x88, {0x03, 0xe8});
  return {
      {"three sizes of length then close", binary(kData) + binary(kSmall) + binary(kLarge) + close,
       {kData, kSmall, kLarge}, "end"},
      {"fragments with a ping between them", frame(0x02, first_half) + frame(0x89, bytes(5, 9)) +
                                                  frame(0x80, second_half) + binary(kSmall) + close,
       {kData, kSmall}, "end"},
      {"empty messages, a pong and tiny frames", binary({}) + frame(0x8a, {}) + binary(bytes(1, 4)) +
                                                     binary(bytes(2, 5)) + binary(bytes(125, 6)) +
                                                     binary(bytes(126, 7)) + close,
       {bytes(1, 4), bytes(2, 5), bytes(125, 6), bytes(126, 7)}, "end"},
      {"the connection ends between messages", binary(kData) + binary(kSmall), {kData, kSmall}, "end"},
      {"the connection ends inside a payload", binary(kData) + binary(kLarge).substr(0, 5000), {kData}, ""},
      {"the connection ends inside a header", binary(kData) + binary(kLarge).substr(0, 6), {kData}, ""},
      {"a masked frame from the server", binary(kSmall) + frame(0x82, kData, kKey), {kSmall}, "websocket read"},
      {"a reserved bit", binary(kSmall) + frame(0xc2, kData), {kSmall}, "websocket read"},
      {"an unknown opcode", binary(kSmall) + frame(0x83, kData), {kSmall}, "websocket read"},
      {"a ping longer than 125 bytes", binary(kSmall) + frame(0x89, bytes(126, 1)), {kSmall}, "websocket read"},
      {"a fragmented ping", binary(kSmall) + frame(0x09, bytes(4, 1)), {kSmall}, "websocket read"},
      {"a continuation with no message", binary(kSmall) + frame(0x80, kData), {kSmall}, "websocket read"},
      {"a length above the packet cap",
       binary(kSmall) + std::string("\x82\x7f\x00\x00\x00\x00\x01\x00\x00\x01", 10) + std::string(64, 'x'),
       {kSmall},
       "websocket read"},
      {"a length with its top bit set",
       binary(kSmall) + std::string("\x82\x7f\x80\x00\x00\x00\x00\x00\x00\x01", 10) + std::string(64, 'x'),
       {kSmall},
       "websocket read"},
      {"a 16-bit length below 126", binary(kSmall) + std::string("\x82\x7e\x00\x05", 4) + "hello", {kSmall},
       "websocket read"},
      {"a 64-bit length below 65536",
       binary(kSmall) + std::string("\x82\x7f\x00\x00\x00\x00\x00\x00\x01\x00", 10) + std::string(256, 'x'),
       {kSmall},
       "websocket read"},
      {"a text message between binary ones", binary(kData) + frame(0x81, {'h', 'i'}) + binary(kSmall) + close,
       {kData, {'h', 'i'}, kSmall}, "end"},
      {"a close right behind a one-byte message", binary(kData) + binary(bytes(1, 8)) + close + binary(kSmall),
       {kData, bytes(1, 8)}, "end"},
      {"a ping after a message, then more", binary(kData) + frame(0x89, {}) + binary(kLarge) + binary(kData) + close,
       {kData, kLarge, kData}, "end"},
  };
}

TEST(WebSocketFrames, EveryCutGivesThePacketsAndTheEndOfTheWholeStream) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const Transcript whole = read_in_pieces(c.stream, c.stream.size());
    EXPECT_EQ(whole.packets, c.packets);
    if (c.end == "end") {
      EXPECT_EQ(whole.end, "end");
    } else if (!c.end.empty()) {
      EXPECT_NE(whole.end.find(c.end), std::string::npos) << whole.end;
    }
    for (std::size_t piece : {1, 2, 3, 4, 5, 7, 13, 1000, 4099, 9000}) {
      SCOPED_TRACE(piece);
      EXPECT_EQ(read_in_pieces(c.stream, piece), whole);
      EXPECT_EQ(read_in_pieces(c.stream, piece, true), whole) << "with the rest of each piece at hand";
    }
  }
}

TEST(WebSocketFrames, APacketsPayloadIsReadStraightIntoThePacket) {
  // Headers come in the WebSocket layer's small buffer; no payload byte of a message larger than
  // that buffer passes through it.
  const std::string stream = binary(kData) + binary(kLarge) + binary(kData);
  std::size_t straight = 0;
  const Transcript t = read_in_pieces(stream, stream.size(), false, &straight);
  ASSERT_EQ(t.packets, (std::vector<Buf>{kData, kLarge, kData}));
  EXPECT_EQ(straight, 2 * kData.size() + kLarge.size());
}

// A gateway's end of the connection that the test drives: reads serve what was fed and then wait
// for more; while writes are held, the first write waits (the gateway reads nothing) and what it
// and later writes carry is kept once they are let through.
class HeldGateway final : public async::AsyncReadWrite {
 public:
  explicit HeldGateway(asio::any_io_executor executor) : executor_(std::move(executor)) {}
  asio::any_io_executor get_executor() override { return executor_; }
  void async_read_some(asio::mutable_buffer buffer, async::IoHandler handler) override {
    parked_read_.emplace(buffer, std::move(handler));
    serve();
  }
  void async_write_some(asio::const_buffer buffer, async::IoHandler handler) override {
    if (held_) {
      parked_write_.emplace(buffer, std::move(handler));
      return;
    }
    written_.append(static_cast<const char*>(buffer.data()), buffer.size());
    async::post_completion(executor_, std::move(handler), error_code(), buffer.size());
  }
  void close() override {
    closed_ = true;
    serve();
    if (parked_write_) {
      async::post_completion(executor_, std::move(parked_write_->second), error_code(asio::error::operation_aborted),
                             std::size_t{0});
      parked_write_.reset();
    }
  }

  void feed(const std::string& bytes) {
    incoming_ += bytes;
    serve();
  }
  void hold_writes() { held_ = true; }
  void let_writes_through() {
    held_ = false;
    if (!parked_write_) return;
    auto [buffer, handler] = std::move(*parked_write_);
    parked_write_.reset();
    async_write_some(buffer, std::move(handler));
  }
  const std::string& written() const { return written_; }

 private:
  void serve() {
    if (!parked_read_ || (!closed_ && incoming_.empty())) return;
    auto [buffer, handler] = std::move(*parked_read_);
    parked_read_.reset();
    if (closed_) {
      async::post_completion(executor_, std::move(handler), error_code(asio::error::operation_aborted), std::size_t{0});
      return;
    }
    const std::size_t n = std::min(buffer.size(), incoming_.size());
    std::memcpy(buffer.data(), incoming_.data(), n);
    incoming_.erase(0, n);
    async::post_completion(executor_, std::move(handler), error_code(), n);
  }

  asio::any_io_executor executor_;
  std::string incoming_;
  std::string written_;
  bool held_ = false;
  bool closed_ = false;
  std::optional<std::pair<asio::mutable_buffer, async::IoHandler>> parked_read_;
  std::optional<std::pair<asio::const_buffer, async::IoHandler>> parked_write_;
};

// The client's frames (masked), by first byte and unmasked payload; a last one of -1 where they
// stop parsing.
std::vector<std::pair<int, Buf>> client_frames(const std::string& bytes) {
  std::vector<std::pair<int, Buf>> out;
  std::size_t at = 0;
  const auto bad = [&] {
    out.push_back({-1, {}});
    return out;
  };
  while (at < bytes.size()) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[at + i]); };
    if (bytes.size() - at < 2 || (byte(1) & 0x80) == 0) return bad();
    std::uint64_t n = byte(1) & 0x7f;
    std::size_t header = 2;
    if (n >= 126) {
      const std::size_t width = n == 126 ? 2 : 8;
      if (bytes.size() - at < 2 + width) return bad();
      n = 0;
      for (std::size_t i = 0; i < width; ++i) n = n << 8 | byte(2 + i);
      header += width;
    }
    if (bytes.size() - at < header + 4 + n) return bad();
    Buf payload(n);
    for (std::size_t i = 0; i < n; ++i) payload[i] = byte(header + 4 + i) ^ byte(header + i % 4);
    out.push_back({byte(0), std::move(payload)});
    at += header + 4 + n;
  }
  return out;
}

// Runs what is ready until nothing is (every wait here is on the test's own steps).
void settle(asio::io_context& io) {
  io.restart();
  while (io.poll() > 0) {
  }
}

// A gateway that sends ping after ping and reads nothing: the client keeps one answer waiting, to
// the newest ping, beside the write under way, however many pings come. Meanwhile the tunnel goes
// on both ways (a packet between the pings arrives, a send is taken), and once the gateway reads
// again the pong, the packet and then the close go out and its answer ends the transport.
TEST(WebSocketPongs, AGatewayThatPingsAndReadsNothingLeavesOnlyTheNewestPongWaiting) {
  constexpr std::uint32_t kPings = 10000;
  // Pings of varying length, each numbered.
  const auto ping_payload = [](std::uint32_t i) {
    Buf out{static_cast<std::uint8_t>(i >> 24), static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 8),
            static_cast<std::uint8_t>(i)};
    out.resize(4 + i % 9, 0x5a);
    return out;
  };
  std::string pings;
  for (std::uint32_t i = 0; i < kPings / 2; ++i) pings += frame(0x89, ping_payload(i));
  std::string more_pings;
  for (std::uint32_t i = kPings / 2; i < kPings; ++i) more_pings += frame(0x89, ping_payload(i));

  asio::io_context io;
  auto owned = std::make_unique<HeldGateway>(io.get_executor());
  HeldGateway& gateway = *owned;
  gateway.hold_writes();
  gateway.feed(pings + binary(kSmall) + more_pings + binary(kData));

  std::optional<PacketIo> transport;
  std::vector<Buf> received;
  bool sent = false;
  // The coroutines' lambdas outlive them.
  const auto open_read_send = [&](GatewayIo connection) -> asio::awaitable<void> {
    auto opened = co_await websocket_packet_io(std::move(connection), "gateway.example");
    if (!opened) co_return;
    transport.emplace(std::move(*opened));
    for (int i = 0; i < 2; ++i) {
      auto packet = co_await transport->read_packet_buf();
      if (!packet || !*packet) co_return;
      received.push_back(std::move(**packet));
    }
    sent = (co_await transport->send_bytes(kLarge)).has_value();
  };
  asio::co_spawn(io, open_read_send(GatewayIo(std::move(owned))), asio::detached);
  settle(io);
  ASSERT_TRUE(transport);
  // Every ping before the second packet has been answered by now, and nothing has been written.
  EXPECT_EQ(received, (std::vector<Buf>{kSmall, kData}));
  EXPECT_TRUE(sent);
  EXPECT_EQ(gateway.written(), "");

  gateway.let_writes_through();
  settle(io);
  // The pong held up in the first write (to one of the first pings), the message, and one pong:
  // the newest ping's.
  const auto frames = client_frames(gateway.written());
  ASSERT_EQ(frames.size(), 3u) << gateway.written().size() << " bytes written";
  EXPECT_EQ(frames[0].first, 0x8a);
  EXPECT_EQ(frames[1], std::make_pair(0x82, kLarge));
  EXPECT_EQ(frames[2], std::make_pair(0x8a, ping_payload(kPings - 1)));
  EXPECT_LT(gateway.written().size(), kLarge.size() + 64);

  // The gateway stops reading again and pings twice: one pong is being written, the other waits,
  // and the close goes out behind it.
  const std::size_t before = gateway.written().size();
  gateway.hold_writes();
  for (std::uint32_t i : {kPings, kPings + 1}) {
    gateway.feed(frame(0x89, ping_payload(i)));
    settle(io);
  }
  std::optional<GwResult<void>> closed;
  const auto close = [&]() -> asio::awaitable<void> { closed.emplace(co_await transport->close()); };
  asio::co_spawn(io, close(), asio::detached);
  settle(io);
  gateway.let_writes_through();
  settle(io);
  const std::vector<std::pair<int, Buf>> last{
      {0x8a, ping_payload(kPings)}, {0x8a, ping_payload(kPings + 1)}, {0x88, {}}};
  EXPECT_EQ(client_frames(gateway.written().substr(before)), last);
  EXPECT_FALSE(closed);
  gateway.feed(frame(0x88, {}));
  settle(io);
  ASSERT_TRUE(closed);
  EXPECT_TRUE(*closed) << tessel::error::report(closed->error());
  transport.reset();
  settle(io);
}

}  // namespace
}  // namespace tessel::mstsgu::detail
