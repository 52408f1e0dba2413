// A scripted RDP server on loopback TCP for the connect-path and runner tests: it answers the
// X.224 request, upgrades to TLS, writes a script of server frames and then ends the connection
// the way a test asks.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <functional>
#include <type_traits>
#include <vector>

#include "tessel/connector/test_server.hpp"

namespace tessel::client::testing {

namespace asio = boost::asio;
using V = std::vector<std::uint8_t>;

inline constexpr std::uint16_t kServerIo = 1003;
inline constexpr std::uint16_t kServerUser = 1007;
inline constexpr std::uint16_t kServerMessage = 1008;
inline constexpr std::uint32_t kServerShareId = 0x000103EA;
inline constexpr std::uint32_t kServerSoftSync = 0x200;
inline constexpr std::uint32_t kSkipChannelJoin = 0x8;
inline const V kFirstSessionPdu = {0x00, 0x05, 0xaa, 0xbb, 0xcc};

// The server's side of a sequence without static channels, from the MCS Connect Response on, and
// the session's first PDU.
inline std::vector<V> sequence_after_confirm(std::vector<V> before_capabilities = {}, bool message_channel = false) {
  namespace ct = connector::testing;
  std::vector<V> s;
  s.push_back(ct::connect_response(message_channel
                                       ? ct::server_blocks({}, kServerMessage, kServerSoftSync | 0x1, kSkipChannelJoin)
                                       : ct::server_blocks({}, {}, {}, kSkipChannelJoin)));
  s.push_back(ct::attach_user_confirm(kServerUser));
  s.push_back(ct::license(kServerIo, ct::licensing_error(pdu::LicenseErrorCode::StatusValidClient)));
  for (V& frame : before_capabilities) s.push_back(std::move(frame));
  s.push_back(ct::share_control(kServerIo, kServerShareId, pdu::ServerDemandActive{pdu::DemandActive{"RDP", {}}}));
  s.push_back(ct::share_data(kServerIo, kServerShareId, pdu::ShareDataPdu::font_map(pdu::FontPdu::default_font_map())));
  s.push_back(kFirstSessionPdu);
  return s;
}

// An RDP server on 127.0.0.1 for one connection: it reads the X.224 request, answers with a
// confirmation selecting `selected` followed in the same write by `carried` (bytes the client
// reads ahead of its upgrade), upgrades to TLS unless standard security was selected and writes
// the script. With `until`, it then records what the client sends until that holds and writes
// `then`. With a `hold`, it then waits for it and writes `after_hold`, so that a test can keep
// the client where the script left it (in a reactivation, say) for as long as it likes. Then it
// records what the client sends until `end_when` holds for it (or until the client closes, without
// `end_when`), writes `tail` and ends the connection as `ending` says.
class LoopbackRdpServer {
  using tcp = asio::ip::tcp;

 public:
  enum class Ending {
    // Sends TLS's closing message, then closes.
    CloseTls,
    // Closes the connection without TLS's closing message, as a server that died does.
    Close,
    // Closes the socket with a zero linger time: the client sees a reset.
    Reset,
  };
  struct Settings {
    std::uint32_t selected = 0x01;  // SSL
    V carried;
    std::vector<V> script;
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    std::function<bool(const V& received)> end_when;
    V tail;
    Ending ending = Ending::Close;
    std::function<asio::awaitable<void>()> hold = {};
    std::vector<V> after_hold = {};
    std::function<bool(const V& received)> until = {};
    std::vector<V> then = {};
  };

  LoopbackRdpServer(asio::io_context& io, Settings settings)
      : settings_(std::move(settings)), acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    if (settings_.cert != nullptr) {
      SSL_CTX_use_certificate(tls_.native_handle(), settings_.cert);
      SSL_CTX_use_PrivateKey(tls_.native_handle(), settings_.key);
    }
    asio::co_spawn(io, serve(), asio::detached);
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  const V& received() const { return received_; }
  bool upgraded() const { return upgraded_; }

 private:
  static constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

  asio::awaitable<void> serve() {
    auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
    if (ec) co_return;
    V header(4);
    if (std::get<0>(co_await asio::async_read(socket, asio::buffer(header), kTuple))) co_return;
    V rest((std::size_t{header[2]} << 8 | header[3]) - 4);
    if (std::get<0>(co_await asio::async_read(socket, asio::buffer(rest), kTuple))) co_return;
    V confirm = connector::testing::connection_confirm(0x01, settings_.selected);
    confirm.insert(confirm.end(), settings_.carried.begin(), settings_.carried.end());
    if (std::get<0>(co_await asio::async_write(socket, asio::buffer(confirm), kTuple))) co_return;
    if (settings_.selected == 0) co_return co_await exchange(socket, socket);
    asio::ssl::stream<tcp::socket> stream(std::move(socket), tls_);
    if (std::get<0>(co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple))) co_return;
    upgraded_ = true;
    co_await exchange(stream, stream.next_layer());
  }

  template <class Stream>
  asio::awaitable<void> exchange(Stream& stream, tcp::socket& socket) {
    for (const V& frame : settings_.script)
      if (std::get<0>(co_await asio::async_write(stream, asio::buffer(frame), kTuple))) co_return;
    if (settings_.until) {
      if (!co_await record(stream, settings_.until)) co_return;
      for (const V& frame : settings_.then)
        if (std::get<0>(co_await asio::async_write(stream, asio::buffer(frame), kTuple))) co_return;
    }
    if (settings_.hold) co_await settings_.hold();
    for (const V& frame : settings_.after_hold)
      if (std::get<0>(co_await asio::async_write(stream, asio::buffer(frame), kTuple))) co_return;
    if (!co_await record(stream, settings_.end_when)) co_return;
    if (!settings_.tail.empty() &&
        std::get<0>(co_await asio::async_write(stream, asio::buffer(settings_.tail), kTuple)))
      co_return;
    boost::system::error_code ignored;
    switch (settings_.ending) {
      case Ending::CloseTls:
        if constexpr (!std::is_same_v<Stream, tcp::socket>) {
          // Completes once the client has answered or closed.
          (void)co_await stream.async_shutdown(kTuple);
        }
        break;
      case Ending::Close:
        // Only the sending half: closing with unread bytes would reset the connection.
        socket.shutdown(tcp::socket::shutdown_send, ignored);
        (void)co_await record(stream, nullptr);
        break;
      case Ending::Reset:
        socket.set_option(tcp::socket::linger(true, 0), ignored);
        break;
    }
    socket.close(ignored);
  }

  // Records what the client sends until `until` holds, or until the client closes without it;
  // true when it holds.
  template <class Stream>
  asio::awaitable<bool> record(Stream& stream, const std::function<bool(const V&)>& until) {
    for (;;) {
      if (until && until(received_)) co_return true;
      std::uint8_t chunk[4096];
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), kTuple);
      if (ec) co_return false;
      received_.insert(received_.end(), chunk, chunk + n);
    }
  }

  Settings settings_;
  tcp::acceptor acceptor_;
  asio::ssl::context tls_{asio::ssl::context::tls_server};
  V received_;
  bool upgraded_ = false;
};

}  // namespace tessel::client::testing
