// The test gateway's transports on a connection of either kind (TLS, or plain TCP behind a relay);
// included by the gateway's HTTP core only.
#pragma once

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "gateway/tunnel.hpp"

namespace orvex::test_gateway {

namespace tunnel_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
inline constexpr std::size_t kMaxPacket = 16 * 1024 * 1024;

inline std::string websocket_accept(std::string_view key) {
  std::string input(key);
  input += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  std::string out(32, '\0');
  out.resize(static_cast<std::size_t>(
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, SHA_DIGEST_LENGTH)));
  return out;
}

// The header of a server's binary frame (unmasked, final) of `n` bytes, into `out`; its size.
inline std::size_t binary_frame_header(std::uint8_t* out, std::uint64_t n) {
  out[0] = 0x82;
  if (n < 126) {
    out[1] = static_cast<std::uint8_t>(n);
    return 2;
  }
  if (n < 65536) {
    out[1] = 126;
    out[2] = static_cast<std::uint8_t>(n >> 8);
    out[3] = static_cast<std::uint8_t>(n);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<std::uint8_t>(n >> (56 - 8 * i));
  return 10;
}

inline std::string binary_frame(const std::vector<std::uint8_t>& payload) {
  std::uint8_t header[10];
  const std::size_t h = binary_frame_header(header, payload.size());
  std::string out(reinterpret_cast<const char*>(header), h);
  out.append(payload.begin(), payload.end());
  return out;
}

// A client's frame when it is the usual one: a single binary frame (final, masked, no reserved bit,
// not empty) whose length, in its shortest form, is within the cap. Anything else is Beast's to
// read, check and answer.
struct ClientFrame {
  enum class Kind { Usual, Other, Partial } kind;
  std::size_t header = 0;
  std::size_t length = 0;
};
inline ClientFrame client_frame(std::span<const std::uint8_t> bytes) {
  using Kind = ClientFrame::Kind;
  if (bytes.size() < 2) return {bytes.empty() || bytes[0] == 0x82 ? Kind::Partial : Kind::Other};
  const std::uint8_t length7 = bytes[1] & 0x7f;
  if (bytes[0] != 0x82 || (bytes[1] & 0x80) == 0 || length7 == 0) return {Kind::Other};
  const std::size_t header = length7 < 126 ? 6 : length7 == 126 ? 8 : 14;
  if (bytes.size() < header) return {Kind::Partial};
  std::uint64_t length = length7;
  std::uint64_t shortest = 1;
  if (length7 >= 126) {
    length = 0;
    for (std::size_t i = 2; i < header - 4; ++i) length = length << 8 | bytes[i];
    shortest = length7 == 126 ? 126 : 65536;
  }
  if (length < shortest || length > kMaxPacket) return {Kind::Other};
  const auto n = static_cast<std::size_t>(length);
  return {bytes.size() - header < n ? Kind::Partial : Kind::Usual, header, n};
}

// Unmasks `n` bytes in place with the four-byte `key` (in wire order), a word at a time.
inline void unmask(std::uint8_t* bytes, std::size_t n, const std::uint8_t* key) {
  std::uint32_t key32;
  std::memcpy(&key32, key, 4);
  const std::uint64_t wide = static_cast<std::uint64_t>(key32) << 32 | key32;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes + i, 8);
    word ^= wide;
    std::memcpy(bytes + i, &word, 8);
  }
  for (; i < n; ++i) bytes[i] ^= key[i & 3];
}

inline asio::awaitable<void> wait(PacketSender::Link& link) { co_await link.ready.async_wait(kTuple); }

// Takes the next piece's release when the fault holds pieces, waiting for it; false when the
// transport went meanwhile.
inline asio::awaitable<bool> piece_released(PacketSender::Link& link, const TransportFaults& faults) {
  if (!faults.pieces_on_release) co_return true;
  while (link.released == 0 && !link.gone) co_await wait(link);
  if (link.gone) co_return false;
  --link.released;
  co_return true;
}

// The server's WebSocket layer between Beast and the connection. Beast's own 101 is kept from the
// wire (the gateway wrote its own).
//
// Writes: one at a time, each written whole. Beast's (Pong, Close, and messages when a fault wants
// them cut or pinged) and the transport's own frames queue behind one another, so that frames never
// interleave on the connection; a frame's header and payload leave in one write.
//
// Reads: the transport's reader takes the connection's bytes into the layer's buffer and decodes
// the usual frames itself (`fill`, `held`, `consume`); anything else goes to Beast, whose reads are
// then served from the same buffer one frame at a time, so that Beast never takes bytes of a frame
// after the message it was asked for. A read of Beast's own (the Close handshake's) takes the
// connection over for good: it waits for the reader's read under way, and the reader gives way.
template <class Stream>
class ServerLayer {
 public:
  using executor_type = typename Stream::executor_type;
  explicit ServerLayer(Stream& stream) : stream_(stream), turn_(stream.get_executor()) {
    turn_.expires_at(asio::steady_timer::time_point::max());
  }
  executor_type get_executor() { return stream_.get_executor(); }
  Stream& stream() { return stream_; }

  // --- The reader's side.

  // Bytes read and not yet consumed.
  std::span<std::uint8_t> held() { return {in_.data() + in_at_, in_end_ - in_at_}; }
  void consume(std::size_t n) { in_at_ += n; }
  // Reads what the connection gives at a time behind the bytes held, with room for at least `want`
  // bytes held in all.
  asio::awaitable<boost::system::error_code> fill(std::size_t want) {
    if (in_at_ > 0) {
      std::memmove(in_.data(), in_.data() + in_at_, in_end_ - in_at_);
      in_end_ -= in_at_;
      in_at_ = 0;
    }
    const std::size_t size = std::max(want, in_end_ + kReadSize);
    if (in_.size() < size) in_.resize(size);
    reading_ = true;
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(in_.data() + in_end_, in_.size() - in_end_), kTuple);
    reading_ = false;
    in_end_ += n;
    co_return ec;
  }
  // Whether the reader decodes frames itself; while it does, a read of Beast's is its own.
  void reader_decodes(bool on) { decoding_ = on; }
  // Beast reads on its own: the reader leaves the connection to it from now on.
  bool taken_over() const { return taken_over_ || beast_reading_; }
  // The reader has finished with the connection: a read of Beast's waiting for it goes on.
  void give_way() {
    given_way_ = true;
    turn_.cancel();
  }
  // Beast is at a message boundary: nothing of a frame has gone to it without the rest.
  bool between_frames() const { return frame_left_ == 0; }

  // --- Beast's side.

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(BeastRead<Buffers>{this, buffers},
                                                                                   token, stream_);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    const std::size_t n = asio::buffer_size(buffers);
    if (swallowing_) {
      held_ += beast::buffers_to_string(buffers);
      if (held_.find("\r\n\r\n") != std::string::npos) swallowing_ = false;
      return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
          [this](auto handler, std::size_t count) {
            asio::post(stream_.get_executor(), [h = std::move(handler), count]() mutable { std::move(h)({}, count); });
          },
          token, n);
    }
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& from, std::size_t count) {
          // Beast's buffers stay valid until its write completes; several are gathered into one.
          std::vector<std::uint8_t> copy;
          asio::const_buffer bytes;
          if (writing_ || multiple(from)) {
            copy.resize(count);
            asio::buffer_copy(asio::buffer(copy), from);
            bytes = asio::buffer(copy);
          } else {
            for (auto it = asio::buffer_sequence_begin(from); it != asio::buffer_sequence_end(from); ++it)
              if (asio::const_buffer(*it).size() != 0) bytes = *it;
          }
          write_in_turn(bytes, std::move(copy), WriteHandler(std::move(handler)), count);
        },
        token, buffers, n);
  }

  // --- The transport's own writes: `bytes` (whole frames) stay valid until it completes.
  template <class Token>
  auto async_write_frames(asio::const_buffer bytes, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, asio::const_buffer b) {
          write_in_turn(b, {}, WriteHandler(std::move(handler)), b.size());
        },
        token, bytes);
  }

 private:
  using WriteHandler = asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
  struct WaitingWrite {
    asio::const_buffer bytes;
    std::vector<std::uint8_t> copy;
    WriteHandler handler;
    std::size_t count;
  };

  // Writes `bytes` whole once the write under way has completed; `copy` holds them when they are
  // the layer's own. The handler gets `count`.
  void write_in_turn(asio::const_buffer bytes, std::vector<std::uint8_t> copy, WriteHandler handler, std::size_t count) {
    if (writing_) {
      if (!copy.empty()) bytes = asio::buffer(copy);
      waiting_.push_back({bytes, std::move(copy), std::move(handler), count});
      return;
    }
    writing_ = true;
    asio::async_write(stream_, bytes,
                      [this, h = std::move(handler), count, keep = std::move(copy)](boost::system::error_code ec,
                                                                                    std::size_t) mutable {
                        writing_ = false;
                        if (!waiting_.empty()) {
                          WaitingWrite next = std::move(waiting_.front());
                          waiting_.pop_front();
                          write_in_turn(next.bytes, std::move(next.copy), std::move(next.handler), next.count);
                        }
                        std::move(h)(ec, ec ? 0 : count);
                      });
  }

  template <class Buffers>
  static bool multiple(const Buffers& buffers) {
    std::size_t count = 0;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it)
      if (asio::const_buffer(*it).size() != 0) ++count;
    return count > 1;
  }

  // The bytes held that Beast may have now: no further than the end of the frame it is in. 0 when
  // more must be read first (nothing held, or a frame's header not yet whole).
  std::size_t allowance() {
    const std::size_t held = in_end_ - in_at_;
    if (held == 0) return 0;
    if (frame_left_ == 0) {
      const std::uint8_t* h = in_.data() + in_at_;
      if (held < 2) return 0;
      const std::size_t length7 = h[1] & 0x7f;
      const std::size_t extended = length7 == 126 ? 2 : length7 == 127 ? 8 : 0;
      const std::size_t header = 2 + extended + ((h[1] & 0x80) != 0 ? 4 : 0);
      if (held < header) return 0;
      std::uint64_t length = length7;
      if (extended != 0) {
        length = 0;
        for (std::size_t i = 0; i < extended; ++i) length = length << 8 | h[2 + i];
      }
      // Beast refuses a length this large once it has the header; until then it is only a bound.
      const std::uint64_t most = std::numeric_limits<std::size_t>::max() - header;
      frame_left_ = header + static_cast<std::size_t>(std::min(length, most));
    }
    return std::min(held, frame_left_);
  }

  // A read of Beast's: what the current frame allows of the bytes held, read from the connection
  // when there is none. It waits while the reader's read is under way.
  template <class Buffers>
  struct BeastRead {
    ServerLayer* layer;
    Buffers into;
    enum class Step { Start, Waiting, Reading, Posted } step = Step::Start;
    std::size_t given = 0;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      ServerLayer& l = *layer;
      switch (step) {
        case Step::Start:
          if (l.decoding_ && !l.given_way_) l.taken_over_ = true;
          break;
        case Step::Waiting:
          if (self.cancelled() != asio::cancellation_type::none) return self.complete(asio::error::operation_aborted, 0);
          break;
        case Step::Reading:
          l.beast_reading_ = false;
          l.in_end_ += n;
          if (ec) return self.complete(ec, 0);
          break;
        case Step::Posted:
          return self.complete({}, given);
      }
      if (l.reading_ || (l.taken_over_ && !l.given_way_)) {
        step = Step::Waiting;
        l.turn_.async_wait(std::move(self));
        return;
      }
      if (const std::size_t allowed = l.allowance(); allowed > 0) {
        given = asio::buffer_copy(into, asio::buffer(l.in_.data() + l.in_at_, allowed));
        l.in_at_ += given;
        l.frame_left_ -= given;
        if (step != Step::Start) return self.complete({}, given);
        step = Step::Posted;
        asio::post(l.stream_.get_executor(), std::move(self));
        return;
      }
      if (l.in_at_ > 0) {
        std::memmove(l.in_.data(), l.in_.data() + l.in_at_, l.in_end_ - l.in_at_);
        l.in_end_ -= l.in_at_;
        l.in_at_ = 0;
      }
      if (l.in_.size() < l.in_end_ + kReadSize) l.in_.resize(l.in_end_ + kReadSize);
      step = Step::Reading;
      l.beast_reading_ = true;
      l.stream_.async_read_some(asio::buffer(l.in_.data() + l.in_end_, l.in_.size() - l.in_end_), std::move(self));
    }
  };

  static constexpr std::size_t kReadSize = 64 * 1024;

  Stream& stream_;
  std::vector<std::uint8_t> in_;
  std::size_t in_at_ = 0;
  std::size_t in_end_ = 0;
  // Bytes of the frame Beast is in that it has not had yet.
  std::size_t frame_left_ = 0;
  // The reader's read of the connection is under way.
  bool reading_ = false;
  bool beast_reading_ = false;
  bool decoding_ = false;
  bool taken_over_ = false;
  bool given_way_ = false;
  // Rung when the reader gives way.
  asio::steady_timer turn_;
  bool swallowing_ = true;
  std::string held_;
  bool writing_ = false;
  std::deque<WaitingWrite> waiting_;
};

template <class Stream>
void close_lowest(Stream& stream) {
  boost::system::error_code ignored;
  beast::get_lowest_layer(stream).close(ignored);
}

template <class Stream>
void teardown(beast::role_type, ServerLayer<Stream>& layer, boost::system::error_code& ec) {
  close_lowest(layer.stream());
  ec = {};
}
template <class Stream, class Handler>
void async_teardown(beast::role_type, ServerLayer<Stream>& layer, Handler&& handler) {
  close_lowest(layer.stream());
  asio::post(layer.get_executor(), [h = std::forward<Handler>(handler)]() mutable { std::move(h)({}); });
}
template <class Stream>
void beast_close_socket(ServerLayer<Stream>& layer) {
  close_lowest(layer.stream());
}

// Cuts the client's packets out of RDG_IN_DATA body bytes by their header's length.
struct InFramer {
  std::vector<std::uint8_t> pending;
  // False for a length no packet can have.
  bool feed(const std::uint8_t* data, std::size_t n, PacketHandler& handler) {
    // Whole packets are cut straight out of `data` when nothing is held from before.
    const bool direct = pending.empty();
    if (!direct) pending.insert(pending.end(), data, data + n);
    const std::uint8_t* bytes = direct ? data : pending.data();
    const std::size_t size = direct ? n : pending.size();
    std::size_t at = 0;
    while (size - at >= 8) {
      const std::uint32_t length =
          bytes[at + 4] | bytes[at + 5] << 8 | bytes[at + 6] << 16 | static_cast<std::uint32_t>(bytes[at + 7]) << 24;
      if (length < 8 || length > kMaxPacket) return false;
      if (size - at < length) break;
      handler.on_packet_bytes(std::span<const std::uint8_t>(bytes + at, length));
      at += length;
    }
    if (direct) {
      pending.assign(data + at, data + n);
    } else {
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
    }
    return true;
  }
};

}  // namespace tunnel_detail

// The WebSocket transport after an authenticated RDG_OUT_DATA asking for the upgrade.
template <class Stream, class Request>
boost::asio::awaitable<void> serve_websocket(Stream& stream, const Request& request, PacketSender::Link& link,
                                             PacketHandler& handler, const TransportFaults& faults) {
  using namespace tunnel_detail;
  using namespace boost::asio::experimental::awaitable_operators;
  std::string out =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
      websocket_accept(request[http::field::sec_websocket_key]) + "\r\n\r\n";
  if (faults.packets_behind_101) {
    for (const auto& packet : link.queue) {
      out += binary_frame(packet);
      link.written(packet.size());
    }
    link.queue.clear();
  }
  auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(out), kTuple);
  if (wec) co_return;

  // Beast takes up only a GET; the gateway's upgrade came with RDG_OUT_DATA.
  http::request<http::empty_body> upgrade(http::verb::get, "/", 11);
  for (auto field : {http::field::host, http::field::connection, http::field::upgrade, http::field::sec_websocket_key,
                     http::field::sec_websocket_version})
    upgrade.set(field, request[field]);
  websocket::stream<ServerLayer<Stream>> ws(stream);
  ws.binary(true);
  ws.auto_fragment(false);
  ws.read_message_max(kMaxPacket);
  // Beast takes the connection up; its 101 goes nowhere.
  auto [aec] = co_await ws.async_accept(upgrade, kTuple);
  if (aec) co_return;

  // The usual frames are decoded where they were read and handed to the handler together, all
  // those of one read of the connection: the relay behind the handler then passes on all their data
  // in one write rather than one a message. Any other frame goes to Beast for one message (a Ping
  // it answers, a Close, a message in fragments, a fault it refuses); a read of Beast's own (the
  // Close handshake the writer began) takes the connection over for good.
  ServerLayer<Stream>& layer = ws.next_layer();
  auto reader = [&]() -> asio::awaitable<void> {
    beast::flat_buffer message;
    while (true) {
      layer.reader_decodes(true);
      bool to_beast = false;
      while (!to_beast) {
        const auto held = layer.held();
        const ClientFrame frame = client_frame(held);
        switch (frame.kind) {
          case ClientFrame::Kind::Usual: {
            std::uint8_t* payload = held.data() + frame.header;
            unmask(payload, frame.length, payload - 4);
            layer.consume(frame.header + frame.length);
            handler.on_packet_bytes(std::span<const std::uint8_t>(payload, frame.length));
            continue;
          }
          case ClientFrame::Kind::Other:
            to_beast = true;
            continue;
          case ClientFrame::Kind::Partial:
            break;
        }
        if (layer.taken_over()) break;
        const auto ec = co_await layer.fill(frame.header + frame.length);
        if (ec) {
          layer.give_way();
          co_return;
        }
      }
      layer.reader_decodes(false);
      if (layer.taken_over()) layer.give_way();
      auto [ec, n] = co_await ws.async_read(message, kTuple);
      if (ec) {
        layer.give_way();
        co_return;
      }
      const auto data = message.data();
      handler.on_packet_bytes(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data.data()), data.size()));
      message.consume(message.size());
      // Beast keeps the connection once it has read on its own, or when it holds part of a frame.
      if (layer.taken_over() || !layer.between_frames()) {
        while (true) {
          auto [bec, bn] = co_await ws.async_read(message, kTuple);
          if (bec) co_return;
          const auto more = message.data();
          handler.on_packet_bytes(
              std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(more.data()), more.size()));
          message.consume(message.size());
        }
      }
    }
  };
  auto writer = [&]() -> asio::awaitable<void> {
    // With no fault asked for, the queued packets are framed here, back to back in one buffer, up
    // to a limit, and leave in one write; Beast's own frames (Pong, Close) go before or after, whole.
    constexpr std::size_t kGather = 64 * 1024;
    const bool plain = faults.max_piece == 0 && !faults.ping_between_packets;
    std::vector<std::uint8_t> frames;
    while (true) {
      while (plain && !link.queue.empty()) {
        frames.clear();
        std::size_t taken = 0;
        while (!link.queue.empty() && frames.size() < kGather) {
          const std::vector<std::uint8_t>& packet = link.queue.front();
          std::uint8_t header[10];
          const std::size_t h = binary_frame_header(header, packet.size());
          frames.insert(frames.end(), header, header + h);
          frames.insert(frames.end(), packet.begin(), packet.end());
          taken += packet.size();
          link.queue.pop_front();
        }
        // Beast has had the client's Close: no message may follow its answer.
        if (!ws.is_open()) co_return;
        auto [ec, n] = co_await layer.async_write_frames(asio::buffer(frames), kTuple);
        if (ec) co_return;
        link.written(taken);
      }
      while (!link.queue.empty()) {
        std::vector<std::uint8_t> packet = std::move(link.queue.front());
        link.queue.pop_front();
        if (faults.ping_between_packets) {
          auto [pec] = co_await ws.async_ping({}, kTuple);
          if (pec) co_return;
        }
        if (faults.max_piece == 0 || packet.size() <= faults.max_piece) {
          if (faults.max_piece != 0 && !co_await piece_released(link, faults)) co_return;
          auto [ec, n] = co_await ws.async_write(asio::buffer(packet), kTuple);
          if (ec) co_return;
          link.written(packet.size());
          continue;
        }
        for (std::size_t at = 0; at < packet.size(); at += faults.max_piece) {
          const std::size_t n = std::min(faults.max_piece, packet.size() - at);
          if (!co_await piece_released(link, faults)) co_return;
          auto [ec, written] =
              co_await ws.async_write_some(at + n == packet.size(), asio::buffer(packet.data() + at, n), kTuple);
          if (ec) co_return;
        }
        link.written(packet.size());
      }
      if (link.gone) co_return;
      if (link.ended) {
        co_await ws.async_close(websocket::close_code::normal, kTuple);
        // The reader sees the client's answer and ends the transport.
        while (!link.gone) co_await wait(link);
        co_return;
      }
      co_await wait(link);
    }
  };
  co_await (reader() || writer());
}

// The OUT channel of dual HTTP: 200, then the seed and the gateway's packets in a chunked body.
// Ends when the handler ends it, the transport is dropped, or the client goes.
template <class Stream>
boost::asio::awaitable<void> serve_out_body(Stream& stream, PacketSender::Link& link, const TransportFaults& faults) {
  using namespace tunnel_detail;
  using namespace boost::asio::experimental::awaitable_operators;
  static const std::string kHead =
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
  auto [hec, hn] = co_await asio::async_write(stream, asio::buffer(kHead), kTuple);
  if (hec) co_return;

  auto writer = [&]() -> asio::awaitable<void> {
    // The seed, then every send; `sizes` keeps where one send ends and the next begins.
    std::vector<std::uint8_t> pending = {'R', 'D', 'G', '-', 'S', 'E', 'E', 'D', '0', '1'};
    // Bytes of `pending` already written.
    std::size_t head = 0;
    std::deque<std::size_t> sizes = {pending.size()};
    std::size_t seed_left = pending.size();
    std::size_t plan = 0;
    // Writes the next bytes of `pending` as chunks of the given sizes, gathered into one buffer:
    // one write of the connection, in TLS records as full as they can be.
    std::vector<std::uint8_t> gathered;
    auto write_chunks = [&](std::vector<std::size_t> ns) -> asio::awaitable<bool> {
      gathered.clear();
      std::size_t total = 0;
      for (std::size_t i = 0; i < ns.size(); ++i) {
        std::array<char, 24> size_line;
        const int h = std::snprintf(size_line.data(), size_line.size(), "%zx\r\n", ns[i]);
        gathered.insert(gathered.end(), size_line.data(), size_line.data() + h);
        gathered.insert(gathered.end(), pending.data() + head + total, pending.data() + head + total + ns[i]);
        gathered.push_back('\r');
        gathered.push_back('\n');
        total += ns[i];
      }
      auto [ec, written] = co_await asio::async_write(stream, asio::buffer(gathered), kTuple);
      head += total;
      if (head == pending.size()) {
        pending.clear();
        head = 0;
      } else if (head >= 64 * 1024) {
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(head));
        head = 0;
      }
      link.written(total);
      seed_left -= std::min(seed_left, total);
      for (std::size_t left = total; left > 0;) {
        const std::size_t take = std::min(left, sizes.front());
        sizes.front() -= take;
        left -= take;
        if (sizes.front() == 0) sizes.pop_front();
      }
      co_return !ec;
    };
    auto write_front = [&](std::size_t n) { return write_chunks({n}); };
    // With no fault asked for and nothing left over, the queued sends are framed as chunks straight
    // from the queue, up to a limit, into one write.
    constexpr std::size_t kGather = 64 * 1024;
    const bool plain = faults.max_piece == 0;
    while (true) {
      if (link.gone) co_return;
      if (plain && plan == faults.first_chunks.size() && pending.size() == head && !link.queue.empty()) {
        gathered.clear();
        std::size_t total = 0;
        while (!link.queue.empty() && gathered.size() < kGather) {
          const std::vector<std::uint8_t>& send = link.queue.front();
          if (!send.empty()) {
            std::array<char, 24> size_line;
            const int h = std::snprintf(size_line.data(), size_line.size(), "%zx\r\n", send.size());
            gathered.insert(gathered.end(), size_line.data(), size_line.data() + h);
            gathered.insert(gathered.end(), send.begin(), send.end());
            gathered.push_back('\r');
            gathered.push_back('\n');
            total += send.size();
          }
          link.queue.pop_front();
        }
        auto [ec, written] = co_await asio::async_write(stream, asio::buffer(gathered), kTuple);
        link.written(total);
        if (ec) co_return;
        continue;
      }
      while (!link.queue.empty()) {
        pending.insert(pending.end(), link.queue.front().begin(), link.queue.front().end());
        sizes.push_back(link.queue.front().size());
        link.queue.pop_front();
      }
      if (link.gone) co_return;
      if (plan < faults.first_chunks.size()) {
        if (pending.size() - head >= faults.first_chunks[plan]) {
          if (!co_await write_front(faults.first_chunks[plan++])) co_return;
          continue;
        }
        if (!link.ended) {
          co_await wait(link);
          continue;
        }
        plan = faults.first_chunks.size();
      }
      if (pending.size() > head) {
        while (!sizes.empty() && sizes.front() == 0) sizes.pop_front();
        if (faults.max_piece == 0 && !sizes.empty()) {
          // A chunk a send, those queued meanwhile in the same write.
          std::vector<std::size_t> ns;
          for (std::size_t i = 0; i < sizes.size() && ns.size() < 16; ++i)
            if (sizes[i] != 0) ns.push_back(sizes[i]);
          if (!co_await write_chunks(ns)) co_return;
          continue;
        }
        std::size_t n = sizes.empty() ? pending.size() - head : sizes.front();
        if (faults.max_piece != 0) n = std::min(n, faults.max_piece);
        if (seed_left == 0 && !co_await piece_released(link, faults)) co_return;
        if (!co_await write_front(n)) co_return;
        continue;
      }
      if (link.ended) {
        static const std::string kLast = "0\r\n\r\n";
        co_await asio::async_write(stream, asio::buffer(kLast), kTuple);
        // Stays open until the client goes.
        while (!link.gone) co_await wait(link);
        co_return;
      }
      co_await wait(link);
    }
  };
  // Nothing more comes on this connection: a read ends when the client goes.
  auto watch = [&]() -> asio::awaitable<void> {
    std::array<char, 256> scratch;
    while (true) {
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch), kTuple);
      if (ec) co_return;
    }
  };
  co_await (writer() || watch());
}

// The IN channel of dual HTTP: the RDG_IN_DATA data request's chunked body, cut into packets.
// Answers 200 once the body has ended; returns false when the connection failed first.
//
// The connection is read as much at a time as it gives, and everything read is parsed before the
// next read: the packets of all the chunks that came in one read reach the handler together, so
// that the relay behind it passes them on in one write rather than one a chunk.
template <class Stream, class Parser>
boost::asio::awaitable<bool> serve_in_body(Stream& stream, boost::beast::flat_buffer& buffer, Parser& parser,
                                           PacketHandler& handler) {
  using namespace tunnel_detail;
  InFramer framer;
  std::vector<std::uint8_t> scratch(64 * 1024);
  while (!parser.is_done()) {
    // The body of every whole chunk read so far, back to back in `scratch`.
    auto& body = parser.get().body();
    body.data = scratch.data();
    body.size = scratch.size();
    boost::system::error_code ec;
    while (!parser.is_done() && buffer.size() > 0 && body.size > 0) {
      const std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (ec == http::error::need_buffer) ec = {};
      if (ec || used == 0) break;
    }
    if (ec == http::error::need_more) ec = {};
    const std::size_t got = scratch.size() - body.size;
    if (!framer.feed(scratch.data(), got, handler)) co_return false;
    if (ec) co_return false;
    if (parser.is_done() || got > 0) continue;
    auto [rec, n] = co_await stream.async_read_some(buffer.prepare(64 * 1024), kTuple);
    buffer.commit(n);
    if (rec) co_return false;
  }
  static const std::string kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(kAnswer), kTuple);
  co_return !ec;
}

}  // namespace orvex::test_gateway
