// The test gateway's transports on a connection of either kind (TLS, or plain TCP behind a relay);
// included by the gateway's HTTP core only.
#pragma once

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <functional>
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

// A server's binary frame: unmasked, final.
inline std::string binary_frame(const std::vector<std::uint8_t>& payload) {
  std::string out(1, static_cast<char>(0x82));
  const std::uint64_t n = payload.size();
  if (n < 126) {
    out += static_cast<char>(n);
  } else if (n < 65536) {
    out += static_cast<char>(126);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xff);
  } else {
    out += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
  }
  out.append(payload.begin(), payload.end());
  return out;
}

inline asio::awaitable<void> wait(PacketSender::Link& link) { co_await link.ready.async_wait(kTuple); }

// The server's WebSocket layer: Beast's own 101 is kept from the wire, the gateway wrote its own.
template <class Stream>
class ServerLayer {
 public:
  using executor_type = typename Stream::executor_type;
  explicit ServerLayer(Stream& stream) : stream_(stream) {}
  executor_type get_executor() { return stream_.get_executor(); }
  Stream& stream() { return stream_; }

  // Reads take what the connection gives at a time into a buffer of the layer's own, and the
  // WebSocket layer's reads are served from there. `on_drained` runs before each read of the
  // connection: everything read before has been handed up by then.
  void on_drained(std::function<void()> hook) { on_drained_ = std::move(hook); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    if (in_at_ < in_end_) {
      const std::size_t n = asio::buffer_copy(buffers, asio::buffer(in_.data() + in_at_, in_end_ - in_at_));
      in_at_ += n;
      return done(n, std::forward<Token>(token));
    }
    if (on_drained_) on_drained_();
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& into) {
          in_.resize(kReadSize);
          stream_.async_read_some(asio::buffer(in_),
                                  Filled<Buffers, std::decay_t<decltype(handler)>>{this, into, std::move(handler)});
        },
        token, buffers);
  }
  // The next write is gathered rather than written (a message with more queued behind it); the
  // first write not held takes everything gathered along with its own bytes, so that several
  // messages leave in one write of the connection and a frame's header never goes out alone.
  // Only the next write is held: a Close or a Pong written after it takes it along, in order.
  void hold_next(bool on) { hold_next_ = on; }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    const std::size_t n = asio::buffer_size(buffers);
    const bool hold = std::exchange(hold_next_, false);
    if (!swallowing_ && (hold || !gathered_.empty() || multiple(buffers))) {
      const std::size_t at = gathered_.size();
      gathered_.resize(at + n);
      asio::buffer_copy(asio::buffer(gathered_.data() + at, n), buffers);
      if (hold) return done(n, std::forward<Token>(token));
      return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
          [this](auto handler, std::size_t count) {
            asio::async_write(stream_, asio::buffer(gathered_),
                              [this, h = std::move(handler), count](boost::system::error_code ec, std::size_t) mutable {
                                gathered_.clear();
                                std::move(h)(ec, ec ? 0 : count);
                              });
          },
          token, n);
    }
    if (!swallowing_) return stream_.async_write_some(buffers, std::forward<Token>(token));
    held_ += beast::buffers_to_string(buffers);
    if (held_.find("\r\n\r\n") != std::string::npos) swallowing_ = false;
    return done(n, std::forward<Token>(token));
  }

 private:
  template <class Buffers>
  static bool multiple(const Buffers& buffers) {
    std::size_t count = 0;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it)
      if (asio::const_buffer(*it).size() != 0) ++count;
    return count > 1;
  }
  template <class Token>
  auto done(std::size_t n, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, std::size_t count) {
          asio::post(stream_.get_executor(), [h = std::move(handler), count]() mutable { std::move(h)({}, count); });
        },
        token, n);
  }

  static constexpr std::size_t kReadSize = 64 * 1024;

  // The completion of a read of the connection: the WebSocket layer's buffers get what fits, the
  // rest waits in the layer. The handler's executor and cancellation slot are its own.
  template <class Buffers, class Handler>
  struct Filled {
    ServerLayer* layer;
    Buffers into;
    Handler handler;
    using executor_type = asio::associated_executor_t<Handler, typename Stream::executor_type>;
    executor_type get_executor() const noexcept {
      return asio::get_associated_executor(handler, layer->stream_.get_executor());
    }
    using cancellation_slot_type = asio::associated_cancellation_slot_t<Handler>;
    cancellation_slot_type get_cancellation_slot() const noexcept {
      return asio::get_associated_cancellation_slot(handler);
    }
    void operator()(boost::system::error_code ec, std::size_t n) {
      const std::size_t given = asio::buffer_copy(into, asio::buffer(layer->in_.data(), n));
      layer->in_at_ = given;
      layer->in_end_ = n;
      std::move(handler)(ec, given);
    }
  };

  Stream& stream_;
  std::function<void()> on_drained_;
  std::vector<std::uint8_t> in_;
  std::size_t in_at_ = 0;
  std::size_t in_end_ = 0;
  bool swallowing_ = true;
  bool hold_next_ = false;
  std::string held_;
  std::vector<std::uint8_t> gathered_;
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

  // The messages read are handed to the handler together once the WebSocket layer has taken all
  // the connection gave in one read: the relay behind the handler then passes on all their data in
  // one write rather than one a message.
  std::vector<std::uint8_t> batch;
  std::vector<std::size_t> ends;
  auto hand_over = [&] {
    std::size_t at = 0;
    for (const std::size_t end : ends) {
      handler.on_packet_bytes(std::span<const std::uint8_t>(batch.data() + at, end - at));
      at = end;
    }
    batch.clear();
    ends.clear();
  };
  ws.next_layer().on_drained(hand_over);
  auto reader = [&]() -> asio::awaitable<void> {
    beast::flat_buffer message;
    while (true) {
      auto [ec, n] = co_await ws.async_read(message, kTuple);
      if (ec) {
        hand_over();
        co_return;
      }
      const auto data = message.data();
      const auto* bytes = static_cast<const std::uint8_t*>(data.data());
      batch.insert(batch.end(), bytes, bytes + data.size());
      ends.push_back(batch.size());
      message.consume(message.size());
    }
  };
  auto writer = [&]() -> asio::awaitable<void> {
    constexpr std::size_t kGather = 64 * 1024;
    std::size_t held = 0;
    while (true) {
      while (!link.queue.empty()) {
        std::vector<std::uint8_t> packet = std::move(link.queue.front());
        link.queue.pop_front();
        if (faults.ping_between_packets) {
          auto [pec] = co_await ws.async_ping({}, kTuple);
          if (pec) co_return;
        }
        if (faults.max_piece == 0 || packet.size() <= faults.max_piece) {
          // Messages queued behind this one go in the same write, up to a limit.
          const bool hold = !link.queue.empty() && faults.max_piece == 0 && !faults.ping_between_packets &&
                            held + packet.size() < kGather;
          held += packet.size();
          ws.next_layer().hold_next(hold);
          auto [ec, n] = co_await ws.async_write(asio::buffer(packet), kTuple);
          ws.next_layer().hold_next(false);
          if (ec) co_return;
          if (hold) continue;
          link.written(held);
          held = 0;
          continue;
        }
        for (std::size_t at = 0; at < packet.size(); at += faults.max_piece) {
          const std::size_t n = std::min(faults.max_piece, packet.size() - at);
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
  ws.next_layer().on_drained(nullptr);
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
      for (std::size_t left = total; left > 0;) {
        const std::size_t take = std::min(left, sizes.front());
        sizes.front() -= take;
        left -= take;
        if (sizes.front() == 0) sizes.pop_front();
      }
      co_return !ec;
    };
    auto write_front = [&](std::size_t n) { return write_chunks({n}); };
    while (true) {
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
