// The WebSocket transport: Beast's WebSocket client over the upgraded gateway connection.
//
// Beast cannot take up a connection whose upgrade already happened (the upgrade was the
// authenticated RDG_OUT_DATA request). Its client handshake is therefore played against the layer
// under it alone: the request Beast writes is kept from the wire, and the 101 it reads is made
// from that request's key. Only then does the layer pass bytes to and from the connection.
//
// Beast reads the messages and answers control frames; the packets' own frames are made here.
// Everything bound for the gateway, those frames and Beast's control frames alike, goes into one
// queue in the layer, in the order it was handed over, and one writer coroutine takes the whole
// queue at a time: the frames queued while a write was under way leave together, as one write to
// the TLS session (full records, few system calls) rather than one each. Only a pong waits apart,
// the newest in place of any older one, until the writer takes the queue.
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <spdlog/spdlog.h>

#include <array>
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <array>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <utility>

#include "tessel/async/handler_memory.hpp"
#include "tessel/async/io_error.hpp"
#include "tessel/core/default_init_allocator.hpp"
#include "tessel/mstsgu/packet_io/mailbox.hpp"
#include "tessel/mstsgu/packet_io/packet_io_impl.hpp"
#include "tessel/mstsgu/packet_io/transports.hpp"

namespace tessel::mstsgu::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using async::error_code;
using async::IoError;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Masking keys drawn from the random generator at a time.
constexpr std::size_t kMaskKeys = 256;

std::string sec_websocket_accept(std::string_view key) {
  std::string input(key);
  input += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  std::string out(4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, SHA_DIGEST_LENGTH);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string header_value(std::string_view request, std::string_view name) {
  std::size_t at = 0;
  while ((at = request.find("\r\n", at)) != std::string_view::npos) {
    at += 2;
    std::string_view line = request.substr(at, request.find("\r\n", at) - at);
    if (line.size() > name.size() && line[name.size()] == ':' &&
        std::equal(name.begin(), name.end(), line.begin(),
                   [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == std::tolower(b); })) {
      std::string_view value = line.substr(name.size() + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      return std::string(value);
    }
  }
  return {};
}

// Copies `n` bytes from `src` to `dst` masked with `key` (its four bytes in wire order, the first
// for the byte at `dst`), a word at a time. Returns the key for the byte after the last.
std::uint32_t mask_copy(std::uint8_t* dst, const std::uint8_t* src, std::size_t n, std::uint32_t key) {
  // `key` in memory order is the mask's byte order, so eight bytes take it twice.
  const std::uint64_t wide = static_cast<std::uint64_t>(key) << 32 | key;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, src + i, 8);
    word ^= wide;
    std::memcpy(dst + i, &word, 8);
  }
  std::uint8_t bytes[4];
  std::memcpy(bytes, &key, 4);
  for (std::size_t k = 0; i < n; ++i, ++k) dst[i] = static_cast<std::uint8_t>(src[i] ^ bytes[k & 3]);
  // Rotate the key by what the tail used, so that the next byte takes the next key byte.
  const std::size_t used = n & 3;
  std::uint8_t next[4];
  for (std::size_t k = 0; k < 4; ++k) next[k] = bytes[(k + used) & 3];
  std::uint32_t out;
  std::memcpy(&out, next, 4);
  return out;
}

}  // namespace

// Follows the gateway's frames as their bytes pass up to the WebSocket layer, to size its reads.
// That layer reads a frame's header into a small buffer of its own and copies from there whatever
// payload came along with it; only while that buffer is empty does it read payload straight into
// the message. So when a header comes next, a read takes that header and no more: its usual length
// first, then what it turns out to lack. The WebSocket layer still parses and checks every byte;
// the scanner only decides how much each read may take, and tells when the WebSocket layer holds
// nothing read ahead (see `at_message_end`).
class FrameScanner {
 public:
  // Everything passed up so far ends exactly with the last frame of a data message: once the
  // WebSocket layer has handed that message over, it holds no byte of the connection's.
  bool at_message_end() const { return seen_ == 0 && payload_left_ == 0 && last_ended_message_; }

  // A read with room for `room` bytes takes at most this many.
  std::size_t read_limit(std::size_t room) const {
    if (payload_left_ > 0) {
      // More room than the payload left: the WebSocket layer's own buffer, for a short payload.
      // The next header's likely length comes along, but no more of the next payload.
      if (room <= payload_left_) return room;
      return static_cast<std::size_t>(std::min<std::uint64_t>(room, payload_left_ + kCommonHeader));
    }
    return std::min(room, header_missing());
  }

  // The bytes a read delivered, in order.
  void scan(const std::uint8_t* data, std::size_t n) {
    while (n > 0) {
      if (payload_left_ > 0) {
        const auto skip = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, n));
        payload_left_ -= skip;
        data += skip;
        n -= skip;
        if (payload_left_ == 0) last_ended_message_ = ends_message_;
        continue;
      }
      header_[seen_++] = *data++;
      --n;
      if (seen_ < 2 || seen_ < header_size()) continue;
      payload_left_ = payload_length();
      seen_ = 0;
      // A final frame of a data message (not a control frame).
      ends_message_ = (header_[0] & 0x80) != 0 && (header_[0] & 0x0f) <= 2;
      last_ended_message_ = payload_left_ == 0 && ends_message_;
    }
  }

 private:
  // A frame of 126 to 65535 payload bytes from a server: two bytes and a 16-bit length.
  static constexpr std::size_t kCommonHeader = 4;

  std::size_t header_size() const {
    const std::uint8_t length = header_[1] & 0x7f;
    const std::size_t extended = length == 126 ? 2 : length == 127 ? 8 : 0;
    const std::size_t mask = (header_[1] & 0x80) != 0 ? 4 : 0;
    return 2 + extended + mask;
  }
  std::size_t header_missing() const { return seen_ < 2 ? kCommonHeader - seen_ : header_size() - seen_; }
  std::uint64_t payload_length() const {
    const std::uint8_t length = header_[1] & 0x7f;
    if (length < 126) return length;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < (length == 126 ? 2u : 8u); ++i) value = value << 8 | header_[2 + i];
    return value;
  }

  std::array<std::uint8_t, 14> header_{};
  std::size_t seen_ = 0;
  std::uint64_t payload_left_ = 0;
  bool ends_message_ = false;
  // Nothing passed up yet counts as the end of a message.
  bool last_ended_message_ = true;
};

// A read's handler that shows the scanner the bytes read first; the handler's executor, allocator
// and cancellation slot are its own.
template <class Handler>
struct Scanned {
  Handler handler;
  FrameScanner* frames;
  const std::uint8_t* data;

  using executor_type = asio::associated_executor_t<Handler>;
  executor_type get_executor() const noexcept { return asio::get_associated_executor(handler); }
  using allocator_type = asio::associated_allocator_t<Handler>;
  allocator_type get_allocator() const noexcept { return asio::get_associated_allocator(handler); }
  using cancellation_slot_type = asio::associated_cancellation_slot_t<Handler>;
  cancellation_slot_type get_cancellation_slot() const noexcept {
    return asio::get_associated_cancellation_slot(handler);
  }

  void operator()(error_code ec, std::size_t n) {
    frames->scan(data, n);
    std::move(handler)(ec, n);
  }
};

// The layer under the client's WebSocket stream (see the file comment).
class UpgradedLayer {
 public:
  using executor_type = asio::any_io_executor;

  explicit UpgradedLayer(GatewayIo io) : io_(std::move(io)) {}

  executor_type get_executor() { return io_.get_executor(); }
  GatewayIo& io() { return io_; }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    if (!replaying_) {
      asio::mutable_buffer first;
      for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
        first = *it;
        if (first.size() != 0) break;
      }
      return asio::async_initiate<Token, void(error_code, std::size_t)>(
          [this](auto handler, asio::mutable_buffer into) { start_read(into, std::move(handler)); }, token, first);
    }
    std::size_t n = asio::buffer_copy(buffers, asio::buffer(response_));
    response_.erase(0, n);
    if (response_.empty() && answered_) replaying_ = false;
    return complete(error_code(), n, std::forward<Token>(token));
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    if (replaying_) {
      const std::size_t n = asio::buffer_size(buffers);
      request_ += beast::buffers_to_string(buffers);
      if (!answered_ && request_.find("\r\n\r\n") != std::string::npos) {
        answered_ = true;
        response_ =
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: " +
            sec_websocket_accept(header_value(request_, "Sec-WebSocket-Key")) + "\r\n\r\n";
      }
      return complete(error_code(), n, std::forward<Token>(token));
    }
    // Beast's control frames (a pong, the close), each whole in one write. Beast takes the next
    // frame as soon as this write completes, so a gateway that pings and reads nothing would grow
    // the queue by a pong a ping: only the newest pong waits (answering the last ping is enough),
    // and it joins the queue when the writer takes it. Anything else (the close) is queued behind
    // the frames and the pong before it.
    if (write_error_) return complete(write_error_, 0, std::forward<Token>(token));
    const std::size_t n = asio::buffer_size(buffers);
    if (n <= pong_.size()) {
      std::array<std::uint8_t, kMaxControlFrame> frame;
      asio::buffer_copy(asio::buffer(frame), buffers);
      if (is_pong(frame.data(), n)) {
        std::memcpy(pong_.data(), frame.data(), n);
        pong_size_ = n;
        ready_.notify();
        return complete(error_code(), n, std::forward<Token>(token));
      }
    }
    queue_pong();
    const std::size_t at = queued_.size();
    queued_.resize(at + n);
    asio::buffer_copy(asio::buffer(queued_.data() + at, n), buffers);
    ready_.notify();
    return complete(error_code(), n, std::forward<Token>(token));
  }

  // The transport's reader reads a frame of its own from the connection: a read of the WebSocket
  // layer's (the close handshake's) waits until `give_back`.
  void take_connection() { direct_ = true; }
  // The reader is done with the connection. The WebSocket layer's reads get `bytes` first (a frame
  // the reader left to it, as far as it was read), then `ec` when set (the error that ended the
  // reader's read), and only then read the connection again.
  void give_back(core::Bytes bytes = {}, error_code ec = {}) {
    direct_ = false;
    handed_.assign(bytes.begin(), bytes.end());
    handed_at_ = 0;
    handed_error_ = ec;
    if (parked_) {
      Parked parked = std::move(*parked_);
      parked_.reset();
      start_read(parked.into, std::move(parked.handler));
    }
  }
  // The WebSocket layer holds no byte read ahead of the next message, and nothing handed to it
  // waits: the next message may be read without it.
  bool at_message_end() const {
    return frames_.at_message_end() && handed_at_ == handed_.size() && !handed_error_ && !parked_;
  }

  // Queues one binary message, final and masked, holding `head` then `body`.
  void queue_message(core::Bytes head, core::Bytes body) {
    const std::size_t n = head.size() + body.size();
    std::uint8_t frame[14];
    std::size_t size = 2;
    frame[0] = 0x82;
    if (n < 126) {
      frame[1] = static_cast<std::uint8_t>(0x80 | n);
    } else if (n < 65536) {
      frame[1] = 0x80 | 126;
      frame[2] = static_cast<std::uint8_t>(n >> 8);
      frame[3] = static_cast<std::uint8_t>(n);
      size = 4;
    } else {
      frame[1] = 0x80 | 127;
      for (int i = 0; i < 8; ++i)
        frame[2 + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(n) >> (56 - 8 * i));
      size = 10;
    }
    const std::uint32_t key = mask_key();
    std::memcpy(frame + size, &key, 4);
    size += 4;
    const std::size_t at = queued_.size();
    queued_.resize(at + size + n);
    std::uint8_t* out = queued_.data() + at;
    std::memcpy(out, frame, size);
    const std::uint32_t rest = mask_copy(out + size, head.data(), head.size(), key);
    mask_copy(out + size + head.size(), body.data(), body.size(), rest);
    ready_.notify();
  }

  // Bytes queued and not yet taken by the writer.
  std::size_t queued() const { return queued_.size() + pong_size_; }
  // The writer's failure: nothing more reaches the connection.
  const error_code& write_error() const { return write_error_; }
  Event& room() { return room_; }

  // The writer: the whole queue at a time, until the layer stops or a write fails.
  // `owner` keeps the layer alive while the loop runs.
  static asio::awaitable<void> write_loop([[maybe_unused]] std::shared_ptr<void> owner, UpgradedLayer& layer) {
    while (true) {
      while (layer.queued() == 0 && !layer.stopped_) co_await layer.ready_.wait();
      if (layer.stopped_) co_return;
      layer.queue_pong();
      std::swap(layer.writing_, layer.queued_);
      layer.queued_.clear();
      layer.room_.notify();
      auto [ec, n] = co_await asio::async_write(layer.io_, asio::buffer(layer.writing_), async::recycled(kTuple));
      if (ec) {
        layer.write_error_ = ec;
        layer.queued_.clear();
        layer.pong_size_ = 0;
        layer.room_.notify();
        co_return;
      }
    }
  }

  // The connection is going: the writer ends, and so does a send waiting for room.
  void stop() {
    stopped_ = true;
    if (!write_error_) write_error_ = asio::error::operation_aborted;
    ready_.notify();
    room_.notify();
  }

 private:
  // The largest control frame: two bytes, a masking key and 125 bytes of payload.
  static constexpr std::size_t kMaxControlFrame = 2 + 4 + 125;

  // `frame` is exactly one whole, final pong.
  static bool is_pong(const std::uint8_t* frame, std::size_t n) {
    if (n < 2 || frame[0] != 0x8a || (frame[1] & 0x7f) > 125) return false;
    return n == 2 + ((frame[1] & 0x80) != 0 ? 4u : 0u) + (frame[1] & 0x7f);
  }

  // The waiting pong joins the queue.
  void queue_pong() {
    queued_.insert(queued_.end(), pong_.begin(), pong_.begin() + pong_size_);
    pong_size_ = 0;
  }

  template <class Handler>
  void start_read(asio::mutable_buffer into, Handler handler) {
    if (direct_) {
      parked_.emplace(Parked{into, async::IoHandler(std::move(handler))});
      return;
    }
    if (handed_at_ < handed_.size()) {
      const std::size_t n = std::min(into.size(), handed_.size() - handed_at_);
      std::memcpy(into.data(), handed_.data() + handed_at_, n);
      frames_.scan(handed_.data() + handed_at_, n);
      handed_at_ += n;
      async::post_completion(io_.get_executor(), std::move(handler), error_code(), n);
      return;
    }
    if (handed_error_) {
      async::post_completion(io_.get_executor(), std::move(handler), std::exchange(handed_error_, {}), std::size_t{0});
      return;
    }
    into = asio::buffer(into, frames_.read_limit(into.size()));
    io_.async_read_some(into, Scanned<Handler>{std::move(handler), &frames_, static_cast<std::uint8_t*>(into.data())});
  }

  template <class Token>
  auto complete(error_code ec, std::size_t n, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, error_code e, std::size_t count) {
          async::post_completion(io_.get_executor(), std::move(handler), e, count);
        },
        token, ec, n);
  }

  std::uint32_t mask_key() {
    if (next_key_ == keys_.size()) {
      // RFC 6455 asks for keys nobody can predict; OpenSSL's generator gives them, many at a time.
      if (RAND_bytes(reinterpret_cast<unsigned char*>(keys_.data()), static_cast<int>(sizeof keys_)) != 1) {
        for (std::uint32_t& key : keys_) key = static_cast<std::uint32_t>(std::random_device{}());
      }
      next_key_ = 0;
    }
    return keys_[next_key_++];
  }

  GatewayIo io_;
  FrameScanner frames_;
  // The reader has the connection; a read of the WebSocket layer's waits in `parked_`.
  bool direct_ = false;
  struct Parked {
    asio::mutable_buffer into;
    async::IoHandler handler;
  };
  std::optional<Parked> parked_;
  // Bytes the reader handed back, served from `handed_at_`, and the error after them.
  std::vector<std::uint8_t> handed_;
  std::size_t handed_at_ = 0;
  error_code handed_error_;
  bool replaying_ = true;
  bool answered_ = false;
  std::string request_;
  std::string response_;
  // Frames for the gateway, and those being written (grown without zeroing what is then written).
  std::vector<std::uint8_t, core::DefaultInitAllocator<std::uint8_t>> queued_;
  std::vector<std::uint8_t, core::DefaultInitAllocator<std::uint8_t>> writing_;
  // The newest pong not yet taken by the writer, if `pong_size_` is not 0.
  std::array<std::uint8_t, kMaxControlFrame> pong_{};
  std::size_t pong_size_ = 0;
  Event ready_{io_.get_executor()};
  Event room_{io_.get_executor()};
  bool stopped_ = false;
  error_code write_error_;
  std::array<std::uint32_t, kMaskKeys> keys_{};
  std::size_t next_key_ = kMaskKeys;
};

// Beast's end of a WebSocket connection: the gateway connection is closed (the gateway has
// answered the Close message, or the connection is given up).
void teardown(beast::role_type, UpgradedLayer& layer, error_code& ec) {
  layer.io().close();
  ec = {};
}

template <class Handler>
void async_teardown(beast::role_type, UpgradedLayer& layer, Handler&& handler) {
  layer.io().close();
  async::post_completion(layer.get_executor(), std::forward<Handler>(handler), error_code());
}

// Beast closes the connection this way when it gives the stream up.
void beast_close_socket(UpgradedLayer& layer) { layer.io().close(); }

namespace {

bool is_end_of_stream(const error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

class WebSocketTransport final : public PacketIo::Impl {
 public:
  // A message's first read has room for a Data packet of the usual size; later ones for what the
  // frame still holds, up to a step.
  static constexpr std::size_t kFirstRead = 16 * 1024;
  static constexpr std::size_t kMaxRead = 64 * 1024;
  // A frame header of two bytes and a 16-bit length, the usual for a Data packet.
  static constexpr std::size_t kCommonHeader = 4;

  struct Shared {
    explicit Shared(GatewayIo io) : ws(std::move(io)), mailbox(ws.get_executor()) {}
    websocket::stream<UpgradedLayer> ws;
    PacketMailbox mailbox;
    // `close` began: the WebSocket layer reads everything from now on.
    bool closing = false;
  };

  explicit WebSocketTransport(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  ~WebSocketTransport() override {
    // Released without `close`: the connection goes at once, and the reader with it.
    shared_->mailbox.close();
    shared_->ws.next_layer().stop();
    shared_->ws.next_layer().io().close();
  }

  // Reads the next message without the WebSocket layer when it is the gateway's usual one: a single
  // binary frame (final, unmasked, no reserved bit) whose length, in its shortest form, is within
  // the cap. Its header, then its payload straight into `message`, come from the connection, and
  // bytes the connection already holds are taken without a wait: the frames of a TLS record are
  // parsed one after another, with no round through the executor for each read. Any other frame,
  // and a read that fails, go back to the WebSocket layer with every byte read of the frame and the
  // error, so that it meets exactly the bytes it would have read itself and answers, checks and
  // fails as it always does. True when `message` holds the packet.
  static asio::awaitable<bool> read_plain_message(Shared& s, std::vector<std::uint8_t>& message) {
    UpgradedLayer& layer = s.ws.next_layer();
    GatewayIo& io = layer.io();
    layer.take_connection();
    std::array<std::uint8_t, 16> header{};
    std::size_t got = 0;
    std::size_t header_size = 0;
    std::uint64_t length = 0;
    error_code ec;
    bool plain = false;
    while (true) {
      if (got >= 1 && header[0] != 0x82) break;
      if (got >= 2) {
        const std::uint8_t short_length = header[1];
        // Masked (0x80 set), or empty: the WebSocket layer's.
        if (short_length == 0 || short_length > 127) break;
        header_size = short_length < 126 ? 2 : short_length == 126 ? 4 : 10;
        if (got >= header_size) {
          if (short_length < 126) {
            length = short_length;
          } else {
            for (std::size_t i = 2; i < header_size; ++i) length = length << 8 | header[i];
          }
          const std::uint64_t shortest = short_length < 126 ? 1 : short_length == 126 ? 126 : 65536;
          // Bytes read beyond a short payload belong to the next frame: the WebSocket layer's too.
          plain = length >= shortest && length <= kMaxPacketSize && got - header_size <= length;
          break;
        }
      }
      // The usual header (two bytes and a 16-bit length) first, then what it turns out to lack.
      const std::size_t want = got < 2 ? kCommonHeader - got : header_size - got;
      auto [read_ec, n] = co_await read_held_first(io, asio::buffer(header.data() + got, want));
      got += n;
      if (read_ec) {
        ec = read_ec;
        break;
      }
    }
    if (!plain) {
      layer.give_back(core::Bytes(header.data(), got), ec);
      co_return false;
    }
    // The packet grows as its bytes arrive: a declared length alone allocates little.
    const auto total = static_cast<std::size_t>(length);
    std::size_t used = got - header_size;
    message.resize(std::min(total, std::max(used, kFirstRead)));
    std::memcpy(message.data(), header.data() + header_size, used);
    while (used < total) {
      if (message.size() == used) message.resize(std::min(total, used + kMaxRead));
      auto [read_ec, n] = co_await read_held_first(io, asio::buffer(message.data() + used, message.size() - used));
      used += n;
      if (read_ec) {
        std::vector<std::uint8_t> taken(header.data(), header.data() + header_size);
        taken.insert(taken.end(), message.data(), message.data() + used);
        layer.give_back(taken, read_ec);
        co_return false;
      }
    }
    layer.give_back();
    co_return true;
  }

  static asio::awaitable<void> read_loop(std::shared_ptr<Shared> s) {
    UpgradedLayer& layer = s->ws.next_layer();
    while (true) {
      co_await s->mailbox.wait_for_room();
      if (s->mailbox.closed()) co_return;
      std::vector<std::uint8_t> message = s->mailbox.spare();
      if (!s->closing && layer.at_message_end()) {
        if (co_await read_plain_message(*s, message)) {
          s->mailbox.push(std::move(message));
          continue;
        }
        message.clear();
      }
      // The message's frames read straight into the packet, which grows as their bytes arrive (a
      // declared length alone allocates nothing; the WebSocket layer refuses one above the cap).
      std::size_t used = 0;
      error_code ec;
      do {
        const std::size_t step = std::min(s->ws.read_size_hint(kFirstRead), kMaxRead);
        if (message.size() < used + step) message.resize(used + step);
        auto [read_ec, n] = co_await s->ws.async_read_some(asio::buffer(message.data() + used, message.size() - used),
                                                           async::recycled(kTuple));
        used += n;
        ec = read_ec;
      } while (!ec && !s->ws.is_message_done());
      message.resize(used);
      if (is_end_of_stream(ec)) {
        s->mailbox.finish({});
        co_return;
      }
      if (ec) {
        s->mailbox.finish(std::unexpected(GwErrorExt::custom(ctx::websocket_read, IoError::from_code(ec))));
        co_return;
      }
      // Pings and pongs never reach here (Beast answers them); an empty message is no packet.
      if (message.empty()) {
        s->mailbox.recycle(std::move(message));
        continue;
      }
      s->mailbox.push(std::move(message));
    }
  }

  PacketIo::Kind kind() const override { return PacketIo::Kind::WebSocket; }
  asio::any_io_executor executor() const override { return shared_->ws.get_executor(); }

  asio::awaitable<GwResult<void>> send_bytes(core::Bytes head, core::Bytes body) override {
    std::shared_ptr<Shared> s = shared_;
    UpgradedLayer& layer = s->ws.next_layer();
    while (!layer.write_error() && layer.queued() >= kInBodyQueueBytes) {
      // Abandoned while waiting for room: nothing was queued.
      const bool woken = co_await layer.room().wait();
      if (!woken) co_return std::unexpected(GwError(kCancelled, {GwErrorKind::Connect{}}));
    }
    if (const error_code& ec = layer.write_error())
      co_return std::unexpected(GwErrorExt::custom(ctx::websocket_send, IoError::from_code(ec)));
    layer.queue_message(head, body);
    co_return GwResult<void>{};
  }

  asio::awaitable<GwResult<std::optional<std::vector<std::uint8_t>>>> read_packet_buf() override {
    std::shared_ptr<Shared> s = shared_;
    co_return co_await s->mailbox.take();
  }

  void recycle(std::vector<std::uint8_t> buffer) override { shared_->mailbox.recycle(std::move(buffer)); }
  bool packet_at_hand() const override { return shared_->mailbox.has_packet(); }

  GwResult<void> check_in_response() override { return {}; }

  asio::awaitable<GwResult<void>> close() override {
    std::shared_ptr<Shared> s = shared_;
    s->closing = true;
    auto [ec] = co_await s->ws.async_close(websocket::close_reason{}, kTuple);
    if (ec) co_return std::unexpected(GwErrorExt::custom(ctx::websocket_close, IoError::from_code(ec)));
    co_return GwResult<void>{};
  }

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace

asio::awaitable<GwResult<PacketIo>> websocket_packet_io(GatewayIo upgraded, std::string host) {
  auto shared = std::make_shared<WebSocketTransport::Shared>(std::move(upgraded));
  websocket::stream<UpgradedLayer>& ws = shared->ws;
  ws.binary(true);
  // One packet, one frame.
  ws.auto_fragment(false);
  ws.read_message_max(kMaxPacketSize);
  // Client frames are masked through this buffer: a Data packet and its frame header fit in one.
  ws.write_buffer_bytes(16 * 1024);
  auto [ec] = co_await ws.async_handshake(host, kRdgPath, kTuple);
  if (ec) {
    co_return std::unexpected(
        GwError(ctx::websocket_upgrade_connection_lost, {GwErrorKind::Connect{}}).with_source(IoError::from_code(ec)));
  }
  asio::co_spawn(ws.get_executor(), WebSocketTransport::read_loop(shared), asio::detached);
  asio::co_spawn(ws.get_executor(), UpgradedLayer::write_loop(shared, ws.next_layer()), asio::detached);
  co_return PacketIo(std::make_unique<WebSocketTransport>(std::move(shared)));
}

}  // namespace tessel::mstsgu::detail
