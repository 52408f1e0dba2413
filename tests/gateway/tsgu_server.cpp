/*
 * Plays the gateway's end of a tunnel from a script: client packets are decoded, noted in the
 * shared record and answered through `send_`. A channel request leads through `on_channel` to
 * `dial`, which connects to a loopback port and starts two relays. One writes the client's queued
 * data to the target, the other cuts what the target sends into Data packets. Handlers and relays
 * share the queue, the socket and `ended_` without a lock, so they must not run at the same time.
 */
#include "gateway/tsgu_server.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace orvex::test_gateway {

namespace asio = boost::asio;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::uint32_t kConnectFailed = 0x800759DD;

// Builds one packet: an 8-byte header (type, a zero field, total length), then the fields,
// little-endian. `done` fills in the length and moves the bytes out, so it is the last call on a
// builder.
struct Out {
  Packet bytes;
  explicit Out(std::uint16_t type) {
    u16(type);
    u16(0);
    u32(0);  // the length, set by `done`
  }
  Out& u8(std::uint8_t v) {
    bytes.push_back(v);
    return *this;
  }
  Out& u16(std::uint16_t v) { return u8(static_cast<std::uint8_t>(v)).u8(static_cast<std::uint8_t>(v >> 8)); }
  Out& u32(std::uint32_t v) { return u16(static_cast<std::uint16_t>(v)).u16(static_cast<std::uint16_t>(v >> 16)); }
  Out& u64(std::uint64_t v) { return u32(static_cast<std::uint32_t>(v)).u32(static_cast<std::uint32_t>(v >> 32)); }
  Out& raw(const std::uint8_t* p, std::size_t n) {
    bytes.insert(bytes.end(), p, p + n);
    return *this;
  }
  Packet done() {
    const auto n = static_cast<std::uint32_t>(bytes.size());
    // The length counts the header too: a handshake response is 8 + 10 = 18 bytes, so bytes 4 to 7
    // become 12 00 00 00 in hex.
    for (int i = 0; i < 4; ++i) bytes[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
    return std::move(bytes);
  }
};

// Reads little-endian fields; every read past the end sets `bad` and yields zeros.
struct In {
  std::span<const std::uint8_t> p;
  std::size_t at = 0;
  bool bad = false;
  std::uint64_t read(int n) {
    if (at + static_cast<std::size_t>(n) > p.size()) {
      // `at` stays where it was, so a shorter read may still succeed afterwards, but `bad` stays
      // set.
      bad = true;
      return 0;
    }
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(p[at + i]) << (8 * i);
    at += static_cast<std::size_t>(n);
    return v;
  }
  std::uint16_t u16() { return static_cast<std::uint16_t>(read(2)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(read(4)); }
  // UTF-16LE of `bytes` bytes, as ASCII where it is; NULs at the end dropped.
  std::string utf16(std::size_t bytes) {
    std::string out;
    if (at + bytes > p.size()) {
      bad = true;
      return out;
    }
    for (std::size_t i = 0; i + 1 < bytes; i += 2) {
      const std::uint16_t unit = static_cast<std::uint16_t>(p[at + i] | p[at + i + 1] << 8);
      out += unit < 0x80 ? static_cast<char>(unit) : '?';
    }
    at += bytes;
    while (!out.empty() && out.back() == '\0') out.pop_back();
    return out;
  }
};

}  // namespace

Packet TsguServer::handshake_response(std::uint32_t error, std::uint16_t extended_auth) {
  return Out(2).u32(error).u8(1).u8(0).u16(0).u16(extended_auth).done();
}

Packet TsguServer::tunnel_response(std::uint32_t status, const Packet& consent) {
  Out out(5);
  // Bit 0x1 announces the tunnel id and 0x10 the consent message. Without consent the packet is 22
  // bytes; 10 bytes of consent set the fields to 0x11 and add 2 + 10, making 34.
  out.u16(1).u32(status).u16(static_cast<std::uint16_t>(0x1 | (consent.empty() ? 0 : 0x10))).u16(0);
  out.u32(1);  // tunnel id
  if (!consent.empty()) out.u16(static_cast<std::uint16_t>(consent.size())).raw(consent.data(), consent.size());
  return out.done();
}

Packet TsguServer::tunnel_auth_response(std::optional<std::uint32_t> redir, std::optional<std::uint32_t> idle) {
  Out out(7);
  out.u32(0).u16(static_cast<std::uint16_t>((redir ? 0x1 : 0) | (idle ? 0x2 : 0))).u16(0);
  if (redir) out.u32(*redir);
  if (idle) out.u32(*idle);
  return out.done();
}

Packet TsguServer::channel_response(std::uint32_t error) {
  Out out(9);
  out.u32(error).u16(error == 0 ? 0x1 : 0).u16(0);
  if (error == 0) out.u32(1);
  return out.done();
}

Packet TsguServer::data(const std::uint8_t* bytes, std::size_t n) {
  // The length field is 16 bits wide, so `n`, and with it a script's `max_data`, must not exceed
  // 65535.
  return Out(10).u16(static_cast<std::uint16_t>(n)).raw(bytes, n).done();
}

Packet TsguServer::service_message_packet(const std::string& text) {
  Out out(11);
  out.u16(static_cast<std::uint16_t>(2 * text.size()));
  // Going through an unsigned byte stops sign extension: where `char` is signed, 0xE9 would
  // otherwise become 0xFFE9 instead of 0x00E9.
  for (char c : text) out.u16(static_cast<std::uint8_t>(c));
  return out.done();
}

Packet TsguServer::reauth_packet(std::uint64_t context) { return Out(12).u64(context).done(); }

Packet TsguServer::channel_close_packet(std::uint32_t status) { return Out(16).u32(status).done(); }

TsguServer::TsguServer(asio::any_io_executor ex, TsguScript script, std::shared_ptr<TsguRecord> record,
                       std::function<void(Packet)> send, std::function<void()> end)
    : ex_(std::move(ex)),
      script_(std::move(script)),
      record_(std::move(record)),
      send_(std::move(send)),
      end_(std::move(end)),
      to_target_bell_(std::make_shared<asio::steady_timer>(ex_)) {}

TsguServer::~TsguServer() {
  if (socket_) {
    boost::system::error_code ignored;
    socket_->close(ignored);
  }
}

void TsguServer::on_packet_bytes(std::span<const std::uint8_t> packet) {
  In in{packet};
  const std::uint16_t type = in.u16();
  in.u16();
  const std::uint32_t length = in.u32();
  // The stated length must match the bytes handed in exactly; a packet cut short or with bytes
  // behind it is counted and gets no answer.
  if (in.bad || length != packet.size()) {
    ++record_->malformed;
    return;
  }
  switch (type) {
    case 1:  // handshake request
      send_(handshake_response(script_.handshake_error, script_.extended_auth));
      break;
    case 4: {  // tunnel request
      in.u32();
      const std::uint16_t fields = in.u16();
      in.u16();
      std::optional<std::uint64_t> context;
      if (fields & 0x2) context = in.read(8);
      record_->tunnel_contexts.push_back(context);
      record_->tunnel_request_sizes.push_back(packet.size());
      if (!script_.withhold_tunnel_response) send_(tunnel_response(0, script_.consent));
      break;
    }
    case 6: {  // tunnel authorisation
      in.u16();
      const std::uint16_t name_bytes = in.u16();
      record_->client_names.push_back(in.utf16(name_bytes));
      send_(tunnel_auth_response(script_.redir_flags, script_.idle_timeout));
      break;
    }
    case 8: {  // channel request
      const std::uint64_t resources = in.read(1);
      in.read(1);
      const std::uint16_t port = in.u16();
      in.u16();
      std::vector<std::string> names;
      // Each name is a byte count and its text. All are parsed, as a cut-off one makes the whole
      // request malformed, though only the first is recorded and dialled.
      for (std::uint64_t i = 0; i < resources && !in.bad; ++i) names.push_back(in.utf16(in.u16()));
      if (in.bad || names.empty()) {
        ++record_->malformed;
        send_(channel_response(kConnectFailed));
        break;
      }
      record_->channel_requests.push_back(names.front() + ":" + std::to_string(port));
      on_channel(names, port);
      break;
    }
    case 10: {  // data
      const std::uint16_t n = in.u16();
      // `at` is 10 here, past the header and the length: a 15-byte packet may claim up to 5 bytes
      // of payload, and 6 is malformed.
      if (in.bad || in.at + n > packet.size()) {
        ++record_->malformed;
        break;
      }
      record_->data_bytes_from_client += n;
      ++record_->data_packets_from_client;
      if (socket_) {
        const auto payload = packet.subspan(in.at, n);
        to_target_.insert(to_target_.end(), payload.begin(), payload.end());
        // Wakes `relay_to_target` if it waits. If it is writing there is no wait to cancel, but it
        // looks at the queue again before it next waits.
        to_target_bell_->cancel();
      }
      break;
    }
    case 13:
      ++record_->keepalives;
      break;
    case 17:
      ++record_->close_responses;
      break;
    default:
      ++record_->malformed;
      break;
  }
}

void TsguServer::on_end() {
  // Set before the socket closes, so that the relays find it when their waits end, and
  // `relay_from_target` does not call `end_`.
  ended_ = true;
  if (socket_) {
    boost::system::error_code ignored;
    socket_->close(ignored);
  }
  to_target_bell_->cancel();
}

void TsguServer::service_message(const std::string& text) { send_(service_message_packet(text)); }
void TsguServer::reauth(std::uint64_t context) { send_(reauth_packet(context)); }
void TsguServer::channel_close(std::uint32_t status) { send_(channel_close_packet(status)); }

void TsguServer::on_channel(const std::vector<std::string>& resources, std::uint16_t port) {
  if (script_.channel_error != 0) {
    send_(channel_response(script_.channel_error));
    return;
  }
  const std::string& name = resources.front();
  if (auto mapped = script_.names.find(name); mapped != script_.names.end()) {
    port = mapped->second;
  } else if (name != "127.0.0.1") {
    send_(channel_response(kConnectFailed));
    return;
  }
  asio::co_spawn(ex_, dial(port), asio::detached);
}

asio::awaitable<void> TsguServer::dial(std::uint16_t port) {
  auto self = shared_from_this();
  auto socket = std::make_shared<asio::ip::tcp::socket>(ex_);
  auto [ec] = co_await socket->async_connect({asio::ip::address_v4::loopback(), port}, kTuple);
  // The client may have left during the connect, when `socket_` was not yet there for `on_end` to
  // close.
  if (ec || ended_) {
    send_(channel_response(kConnectFailed));
    co_return;
  }
  // The relay passes each Data packet on as it comes: with Nagle, a packet's small remainder would
  // wait for the target's delayed acknowledgement.
  boost::system::error_code ignored;
  socket->set_option(asio::ip::tcp::no_delay(true), ignored);
  // Set before the success answer, so that Data sent in reply to it is queued; the answer in turn
  // goes before the relays start, so no relayed Data precedes it.
  socket_ = socket;
  send_(channel_response(0));
  asio::co_spawn(ex_, relay_from_target(), asio::detached);
  asio::co_spawn(ex_, relay_to_target(), asio::detached);
}

asio::awaitable<void> TsguServer::relay_from_target() {
  auto self = shared_from_this();
  auto socket = socket_;
  // One read takes what several packets carry (one system call rather than one a packet); it is
  // cut into packets of at most `max_data` bytes, sent together.
  const std::size_t piece = std::max<std::size_t>(script_.max_data, 1);
  // A whole number of pieces, so a full read leaves no short packet: 65536 / 8000 * 8000 = 64000,
  // eight packets. `piece` is at least 1 even for a `max_data` of 0, which keeps this division
  // valid and the loop below advancing.
  std::vector<std::uint8_t> buffer(std::max<std::size_t>(piece, kRelayRead / piece * piece));
  while (true) {
    auto [ec, n] = co_await socket->async_read_some(asio::buffer(buffer), kTuple);
    if (ec) break;
    if (!ended_) {
      for (std::size_t at = 0; at < n; at += piece) {
        ++record_->data_packets_to_client;
        send_(data(buffer.data() + at, std::min(piece, n - at)));
      }
      if (room_) co_await room_();
    }
  }
  // The target went: the gateway ends the tunnel.
  if (!ended_) end_();
}

asio::awaitable<void> TsguServer::relay_to_target() {
  auto self = shared_from_this();
  auto socket = socket_;
  auto bell = to_target_bell_;
  std::vector<std::uint8_t> writing;
  while (!ended_) {
    if (to_target_.empty()) {
      bell->expires_at(asio::steady_timer::time_point::max());
      co_await bell->async_wait(kTuple);
      continue;
    }
    // What has queued meanwhile leaves in one write: one system call rather than one a packet.
    std::swap(writing, to_target_);
    // After the swap this holds the bytes of the previous write. Clearing drops them but keeps the
    // memory, and packets that arrive during the write go here, leaving `writing` untouched.
    to_target_.clear();
    auto [ec, n] = co_await asio::async_write(*socket, asio::buffer(writing), kTuple);
    if (ec) break;
  }
}

}  // namespace orvex::test_gateway
