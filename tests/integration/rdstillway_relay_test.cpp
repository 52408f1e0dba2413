// The session runner on the WebSocket transport, through the test proxy relaying to a scripted RDP
// server: what the client sends reaches the server as the same bytes, however large, and the
// session goes on.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvex/text_clipboard.hpp"
#include "proxy.hpp"
#include "rdstillway_connect.hpp"
#include "tessel/client/rdp/test_server.hpp"
#include "tessel/client/rdp_client.hpp"
#include "tessel/tls/test_pki.hpp"

namespace tessel {
namespace {

namespace asio = boost::asio;
namespace ct = connector::testing;
using tcp = asio::ip::tcp;
using V = std::vector<std::uint8_t>;
using client::RdpOutputEvent;
using client::testing::kServerIo;
using client::testing::kServerShareId;
using client::testing::kServerUser;
using client::testing::kSkipChannelJoin;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

void put_u16le(V& v, std::uint16_t x) { v.insert(v.end(), {std::uint8_t(x), std::uint8_t(x >> 8)}); }
void put_u32le(V& v, std::uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
}
std::uint16_t u16le(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t u32le(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// A clipboard message as the server sends it: header, body, in one channel chunk.
V clipboard_message(std::uint16_t type, std::uint16_t flags, const V& body = {}) {
  V message;
  put_u16le(message, type);
  put_u16le(message, flags);
  put_u32le(message, static_cast<std::uint32_t>(body.size()));
  message.insert(message.end(), body.begin(), body.end());
  V chunk;
  put_u32le(chunk, static_cast<std::uint32_t>(message.size()));
  put_u32le(chunk, 0x3);  // first and last
  chunk.insert(chunk.end(), message.begin(), message.end());
  return chunk;
}

constexpr std::uint16_t kMonitorReady = 1, kFormatList = 2, kFormatListResponse = 3, kFormatDataRequest = 4,
                        kFormatDataResponse = 5;
constexpr std::uint32_t kUnicodeText = 13, kPlainText = 1;

V format_data_request(std::uint32_t format) {
  V body;
  put_u32le(body, format);
  return clipboard_message(kFormatDataRequest, 0, body);
}

// The channel names the client asks for, read from the network block (0xC003) of its MCS Connect
// Initial.
std::vector<std::string> requested_channels(const V& connect_initial) {
  for (std::size_t i = 0; i + 8 <= connect_initial.size(); ++i) {
    if (connect_initial[i] != 0x03 || connect_initial[i + 1] != 0xC0) continue;
    const std::size_t length = u16le(&connect_initial[i + 2]);
    const std::size_t count = u32le(&connect_initial[i + 4]);
    if (length != 8 + 12 * count || i + length > connect_initial.size()) continue;
    std::vector<std::string> names;
    for (std::size_t c = 0; c < count; ++c) {
      const char* name = reinterpret_cast<const char*>(&connect_initial[i + 8 + 12 * c]);
      names.emplace_back(name, strnlen(name, 8));
    }
    return names;
  }
  return {};
}

// An RDP server for one connection, scripted as a clipboard test needs it: it runs the connection
// sequence with every static channel the client asks for (without joins), then lets the test
// exchange clipboard messages. It uses encoders and decoders of its own for the channel traffic.
class ClipboardServer {
 public:
  ClipboardServer(asio::io_context& io, tls::testing::Pki& pki)
      : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    SSL_CTX_use_certificate(tls_.native_handle(), pki.server.get());
    SSL_CTX_use_PrivateKey(tls_.native_handle(), pki.server_key.get());
  }

  tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }

  // Up to the start of the session: the clipboard channel's id is known from then on.
  asio::awaitable<bool> accept_and_connect() {
    auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
    if (ec) co_return false;
    V header(4);
    if (std::get<0>(co_await asio::async_read(socket, asio::buffer(header), kTuple))) co_return false;
    V rest((std::size_t{header[2]} << 8 | header[3]) - 4);
    if (std::get<0>(co_await asio::async_read(socket, asio::buffer(rest), kTuple))) co_return false;
    const V confirm = ct::connection_confirm(0x01, 0x01);
    if (std::get<0>(co_await asio::async_write(socket, asio::buffer(confirm), kTuple))) co_return false;
    stream_.emplace(std::move(socket), tls_);
    if (std::get<0>(co_await stream_->async_handshake(asio::ssl::stream_base::server, kTuple))) co_return false;

    auto connect_initial = co_await read_frame();
    if (!connect_initial) co_return false;
    std::vector<std::uint16_t> ids;
    for (const std::string& name : requested_channels(*connect_initial)) {
      ids.push_back(static_cast<std::uint16_t>(kServerIo + 1 + ids.size()));
      if (name == "cliprdr") cliprdr_ = ids.back();
    }
    if (!cliprdr_) {
      ADD_FAILURE() << "the client asked for no clipboard channel";
      co_return false;
    }
    std::vector<V> sequence;
    sequence.push_back(ct::connect_response(ct::server_blocks(ids, {}, {}, kSkipChannelJoin)));
    sequence.push_back(ct::attach_user_confirm(kServerUser));
    sequence.push_back(ct::license(kServerIo, ct::licensing_error(pdu::LicenseErrorCode::StatusValidClient)));
    sequence.push_back(
        ct::share_control(kServerIo, kServerShareId, pdu::ServerDemandActive{pdu::DemandActive{"RDP", {}}}));
    sequence.push_back(
        ct::share_data(kServerIo, kServerShareId, pdu::ShareDataPdu::font_map(pdu::FontPdu::default_font_map())));
    for (const V& frame : sequence)
      if (!co_await write(frame)) co_return false;
    co_return true;
  }

  // One clipboard message to the client.
  asio::awaitable<bool> send_clipboard(const V& chunk) {
    co_return co_await write(ct::indication(ct::kServerUserId, *cliprdr_, chunk));
  }

  // The next whole clipboard message from the client; other frames are read and dropped.
  asio::awaitable<std::optional<V>> next_clipboard_message() {
    for (;;) {
      auto frame = co_await read_frame();
      if (!frame) co_return std::nullopt;
      if (auto message = reassemble(*frame)) co_return std::move(*message);
    }
  }

  // Clipboard messages from the client until one of `type`.
  asio::awaitable<std::optional<V>> next_clipboard_message_of(std::uint16_t type) {
    for (;;) {
      auto message = co_await next_clipboard_message();
      if (!message || (message->size() >= 8 && u16le(message->data()) == type)) co_return message;
    }
  }

 private:
  asio::awaitable<bool> write(const V& frame) {
    auto [ec, n] = co_await asio::async_write(*stream_, asio::buffer(frame), kTuple);
    (void)n;
    co_return !ec;
  }

  // The next TPKT or fast-path frame.
  asio::awaitable<std::optional<V>> read_frame() {
    for (;;) {
      std::size_t length = 0;
      if (buffer_.size() >= 4 && buffer_[0] == 3) {
        length = std::size_t{buffer_[2]} << 8 | buffer_[3];
      } else if (buffer_.size() >= 2 && (buffer_[0] & 3) == 0) {
        length = buffer_[1] & 0x80 ? (buffer_.size() >= 3 ? (std::size_t{buffer_[1]} & 0x7F) << 8 | buffer_[2] : 0)
                                   : buffer_[1];
      }
      if (length != 0 && buffer_.size() >= length) {
        V frame(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(length));
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(length));
        co_return frame;
      }
      std::uint8_t chunk[65536];
      auto [ec, n] = co_await stream_->async_read_some(asio::buffer(chunk), kTuple);
      if (ec) co_return std::nullopt;
      buffer_.insert(buffer_.end(), chunk, chunk + n);
    }
  }

  // A Send Data Request's chunk of the clipboard channel joined to the message; the message once
  // whole.
  std::optional<V> reassemble(const V& frame) {
    // TPKT (4), X.224 data (3), then MCS: 0x64, initiator, channel, priority, PER length.
    if (frame.size() < 15 || frame[0] != 3 || frame[7] != 0x64) return std::nullopt;
    const std::uint16_t channel = static_cast<std::uint16_t>(frame[10] << 8 | frame[11]);
    if (channel != *cliprdr_) return std::nullopt;
    std::size_t at = 13;
    std::size_t length = frame[at];
    if (length & 0x80) {
      length = (length & 0x7F) << 8 | frame[at + 1];
      ++at;
    }
    ++at;
    if (at + length != frame.size() || length < 8) {
      ADD_FAILURE() << "a malformed Send Data Request";
      return std::nullopt;
    }
    const std::uint32_t total = u32le(&frame[at]);
    const std::uint32_t flags = u32le(&frame[at + 4]);
    if (flags & 0x1) partial_.clear();
    partial_.insert(partial_.end(), frame.begin() + static_cast<std::ptrdiff_t>(at + 8), frame.end());
    if (!(flags & 0x2)) return std::nullopt;
    EXPECT_EQ(partial_.size(), total) << "a channel message other than its length says";
    return std::exchange(partial_, V{});
  }

  tcp::acceptor acceptor_;
  asio::ssl::context tls_{asio::ssl::context::tls_server};
  std::optional<asio::ssl::stream<tcp::socket>> stream_;
  V buffer_;
  std::optional<std::uint16_t> cliprdr_;
  V partial_;
};

// `count` Cyrillic letters (two bytes each in UTF-8) and what the server receives for them: the
// text in UTF-16LE with its terminator.
std::pair<std::string, V> cyrillic(std::size_t count) {
  std::string text;
  V utf16;
  text.reserve(2 * count);
  utf16.reserve(2 * count + 2);
  for (std::size_t i = 0; i < count; ++i) {
    const char32_t letter = U'а' + static_cast<char32_t>(i % 32);
    text += static_cast<char>(0xC0 | letter >> 6);
    text += static_cast<char>(0x80 | (letter & 0x3F));
    utf16.push_back(static_cast<std::uint8_t>(letter));
    utf16.push_back(static_cast<std::uint8_t>(letter >> 8));
  }
  utf16.push_back(0);
  utf16.push_back(0);
  return {std::move(text), std::move(utf16)};
}

// What the server saw of the exchange.
struct Exchange {
  bool connected = false;
  std::optional<V> answer;  // the Format Data Response to the text request
  std::optional<V> later;   // the one to the request after it
  bool done = false;
};

TEST(RunnerRdstillwayRelay, LargeClipboardOverWebSocketArrivesWholeAndTheSessionGoesOn) {
  // 8 Mi letters: 16 MiB of UTF-16, more than a proxy takes in one WebSocket message.
  const auto [text, expected] = cyrillic(std::size_t{8} << 20);

  asio::io_context io;
  tls::testing::Pki pki;
  ClipboardServer server(io, pki);
  orvex::test::RdstillwayProxyOptions options;
  options.destinations.emplace("ws1:3389", server.endpoint());
  auto proxy = orvex::test::RdstillwayProxy::start(std::move(options));
  ASSERT_TRUE(proxy.has_value()) << proxy.error();
  live::RdstillwayTarget target;
  target.url = "ws://127.0.0.1:" + std::to_string((*proxy)->port()) + "/rdstillway";
  target.destination = "ws1:3389";
  target.token = "relay-ticket";
  client::Config config = live::rdstillway_config(target);
  config.clipboard = client::ClipboardMode::Enabled;

  auto [sender, receiver] = client::output_channel(64);
  client::RdpClient runner(std::move(config), std::move(sender));
  client::RdpInputSender input = runner.input_sender();
  orvex::text_clipboard::TextClipboard clipboard(
      input, /*clipboard_files=*/false, [](const orvex::ClipboardEvent&) {}, std::nullopt);
  clipboard.replace_local(text);
  runner = std::move(runner).with_cliprdr_backend_factory(clipboard.factory());

  bool runner_ended = false;
  bool events_ended = false;
  std::vector<std::string> ends;  // the session's end, as reports
  asio::co_spawn(io, std::move(runner).run(), [&](std::exception_ptr) { runner_ended = true; });
  asio::co_spawn(
      io,
      [](client::OutputEventReceiver receiver, std::vector<std::string>& ends, bool& ended) -> asio::awaitable<void> {
        while (auto event = co_await receiver.recv()) {
          if (const auto* end = std::get_if<RdpOutputEvent::SessionEnded>(&event->value)) {
            const auto* error = std::get_if<session::SessionError>(&end->result);
            ends.push_back(error ? error::report(*error) : "no error");
          }
          if (const auto* failure = std::get_if<RdpOutputEvent::ConnectionFailure>(&event->value))
            ends.push_back(error::report(failure->error));
        }
        ended = true;
      }(std::move(receiver), ends, events_ended),
      asio::detached);

  Exchange seen;
  asio::co_spawn(
      io,
      [](ClipboardServer& server, Exchange& seen) -> asio::awaitable<void> {
        if (!co_await server.accept_and_connect()) co_return;
        seen.connected = true;
        // The channel opens; the client offers its text, and the server asks for it.
        if (!co_await server.send_clipboard(clipboard_message(kMonitorReady, 0))) co_return;
        auto list = co_await server.next_clipboard_message_of(kFormatList);
        if (!list) co_return;
        if (!co_await server.send_clipboard(clipboard_message(kFormatListResponse, 0x1))) co_return;
        if (!co_await server.send_clipboard(format_data_request(kUnicodeText))) co_return;
        seen.answer = co_await server.next_clipboard_message_of(kFormatDataResponse);
        if (!seen.answer) co_return;
        // A later request, for a format the client does not offer, is still answered.
        if (!co_await server.send_clipboard(format_data_request(kPlainText))) co_return;
        seen.later = co_await server.next_clipboard_message_of(kFormatDataResponse);
        seen.done = true;
      }(server, seen),
      asio::detached);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (!seen.done && !runner_ended && std::chrono::steady_clock::now() < deadline)
    io.run_one_for(std::chrono::milliseconds(50));
  const bool ended_early = runner_ended;
  input.request_close();
  const auto closing = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!(runner_ended && events_ended) && std::chrono::steady_clock::now() < closing)
    io.run_one_for(std::chrono::milliseconds(50));

  std::string proxy_saw;
  for (const std::string& event : (*proxy)->events()) proxy_saw += "\n  " + event;
  ASSERT_TRUE(seen.connected);
  EXPECT_FALSE(ended_early) << "the session ended: " << (ends.empty() ? "" : ends.back())
                            << "\nthe proxy saw:" << proxy_saw;
  ASSERT_TRUE(seen.answer) << "no answer to the text request";
  ASSERT_GE(seen.answer->size(), 8u);
  EXPECT_EQ(u16le(seen.answer->data() + 2), 0x1) << "the answer is not a success";
  EXPECT_EQ(u32le(seen.answer->data() + 4), expected.size());
  EXPECT_TRUE(seen.answer->size() == 8 + expected.size() &&
              std::memcmp(seen.answer->data() + 8, expected.data(), expected.size()) == 0)
      << "the text arrived changed";
  ASSERT_TRUE(seen.later) << "no answer to the later request";
  ASSERT_GE(seen.later->size(), 8u);
  EXPECT_EQ(u16le(seen.later->data() + 2), 0x2) << "a format not offered is refused";
  EXPECT_TRUE(runner_ended);
  EXPECT_EQ(ends, std::vector<std::string>{"no error"});
}

}  // namespace
}  // namespace tessel
