// The WebSocket transport's reading of the gateway's frames: well-formed and malformed streams cut
// in pieces of many sizes give the same packets and the same end or error as the stream read
// whole, and a packet's payload goes from the connection straight into the packet.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstring>
#include <string>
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

}  // namespace
}  // namespace tessel::mstsgu::detail
