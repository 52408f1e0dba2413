/*
 * Serves WebSocket connections on a background thread: each one delivers a single RDStillway
 * request, which is answered from a script or by connecting to a mapped target and relaying bytes
 * both ways. A connection passes from accept_loop, through serve_tls when a certificate is set, to
 * session, which hands it to play or connect_and_relay. All coroutines run on one io_context
 * driven by one thread, so they share the proxy's state without locking; the event log has a mutex
 * because callers read it from other threads. Setup that can fail is finished before that thread
 * starts, and the destructor joins it before the state goes away.
 */
#include "proxy.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <charconv>
#include <sstream>
#include <thread>
#include <variant>

#include "tessel/pdu/nego.hpp"
#include "tessel/pdu/x224.hpp"
#include "tessel/rdstillway/rdstillway.hpp"

namespace orvex::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using tessel::rdstillway::RDStillwayErr;
using tessel::rdstillway::RDStillwayPdu;

namespace {

// Makes each asynchronous call return its error code as the first tuple element instead of
// throwing, so a failure goes unnoticed unless the caller looks at it.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// A request is a few hundred octets; anything near this is not one.
constexpr std::size_t kMaxRequest = 64 * 1024;

// Splits at runs of spaces and tabs, so no word is empty. The results are views into the line and
// must not outlive its text.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// The whole text must be one number that fits T: for a 16-bit T, "3389" works, while "", "12x" and
// "70000" give nullopt.
template <class T>
std::optional<T> number(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Takes two digits per octet with no separators: "0a1F" gives 0x0a, 0x1f. An odd number of digits
// is refused.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  if (text.size() % 2 != 0) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    std::uint8_t b = 0;
    auto [end, ec] = std::from_chars(text.data() + i, text.data() + i + 2, b, 16);
    // The end check catches a pair such as "1g", where from_chars stops after one digit without
    // reporting an error.
    if (ec != std::errc() || end != text.data() + i + 2) return std::nullopt;
    out.push_back(b);
  }
  return out;
}

std::vector<std::uint8_t> error_pdu(RDStillwayErr error) {
  RDStillwayPdu pdu;
  pdu.error = error;
  return pdu.to_der().value();
}

std::string endpoint_text(const tcp::endpoint& ep) {
  std::ostringstream out;
  out << ep;
  return out.str();
}

}  // namespace

// Stops at the first bad line and reports its number, counting blank and comment lines too. If no
// action results, session sees an empty script and handles requests in the ordinary way.
std::expected<std::vector<ProxyAction>, std::string> parse_script(std::string_view text) {
  std::vector<ProxyAction> actions;
  std::size_t line_no = 0;
  while (!text.empty()) {
    const std::size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    // A last line without a newline gives npos, so the rest of the text is taken as the line and
    // the loop ends.
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    ++line_no;
    auto w = words(line);
    if (w.empty() || w[0].starts_with('#')) continue;
    auto bad = [&] { return std::unexpected("script line " + std::to_string(line_no) + ": " + std::string(line)); };
    if (w[0] == "send" && w.size() == 2) {
      auto bytes = from_hex(w[1]);
      if (!bytes) return bad();
      actions.push_back({ProxyAction::Kind::Send, std::move(*bytes), 0});
    } else if (w[0] == "error" && w.size() >= 2) {
      auto code = number<std::uint16_t>(w[1]);
      if (!code) return bad();
      RDStillwayErr error{*code, {}, {}, {}};
      // The remaining words are key=value pairs in any order; a repeated key overwrites the
      // earlier value, and an unknown key rejects the line.
      for (std::size_t i = 2; i < w.size(); ++i) {
        auto eq = w[i].find('=');
        if (eq == std::string_view::npos) return bad();
        auto key = w[i].substr(0, eq);
        auto value = w[i].substr(eq + 1);
        if (key == "http") {
          error.http_status_code = number<std::uint16_t>(value);
          if (!error.http_status_code) return bad();
        } else if (key == "wsa") {
          error.wsa_last_error = number<std::uint16_t>(value);
          if (!error.wsa_last_error) return bad();
        } else if (key == "tls") {
          error.tls_alert_code = number<std::uint8_t>(value);
          if (!error.tls_alert_code) return bad();
        } else {
          return bad();
        }
      }
      // Encoded while parsing, so play needs no separate case for errors and just sends the
      // octets.
      actions.push_back({ProxyAction::Kind::Send, error_pdu(error), 0});
    } else if (w[0] == "close" && w.size() == 1) {
      actions.push_back({ProxyAction::Kind::Close, {}, 0});
    } else if (w[0] == "drop" && w.size() == 1) {
      actions.push_back({ProxyAction::Kind::Drop, {}, 0});
    } else if (w[0] == "wait" && w.size() == 2) {
      auto ms = number<unsigned>(w[1]);
      if (!ms) return bad();
      actions.push_back({ProxyAction::Kind::Wait, {}, *ms});
    } else if (w[0] == "silent" && w.size() == 1) {
      actions.push_back({ProxyAction::Kind::Silent, {}, 0});
    } else {
      return bad();
    }
  }
  return actions;
}

std::expected<std::pair<std::string, tcp::endpoint>, std::string> parse_map_entry(std::string_view text) {
  const auto eq = text.find('=');
  if (eq == std::string_view::npos || eq == 0) return std::unexpected("expected DEST=HOST:PORT: " + std::string(text));
  std::string dest(text.substr(0, eq));
  // The key must carry a port because session looks destinations up by exact text. Any colon in
  // DEST counts as having one.
  if (dest.find(':') == std::string::npos) dest += ":3389";
  const std::string_view target = text.substr(eq + 1);
  // The last colon separates the port, since an IPv6 address has colons of its own: "[::1]:3390"
  // splits into "[::1]" and "3390".
  const auto colon = target.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected("expected HOST:PORT: " + std::string(target));
  std::string host(target.substr(0, colon));
  // make_address takes an IPv6 address without the URL-style brackets.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto port = number<std::uint16_t>(target.substr(colon + 1));
  error_code ec;
  // Parses literals only; a host name fails here instead of being looked up.
  auto address = asio::ip::make_address(host, ec);
  if (ec || !port) return std::unexpected("expected an address literal and a port: " + std::string(target));
  return std::pair{std::move(dest), tcp::endpoint(address, *port)};
}

// Member order matters: the acceptor is built on io, so io is declared before it and destroyed
// after it.
struct RdstillwayProxy::Impl {
  RdstillwayProxyOptions options;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::optional<ssl::context> tls_server;
  ssl::context tls_client{ssl::context::tls_client};
  std::thread thread;
  // Guards events, which coroutines append to while callers copy it from other threads.
  mutable std::mutex mutex;
  std::vector<std::string> events;
  // State of the generator that picks the cuts in to_client, shared by all connections. The fixed
  // start gives the same sequence of values in every run.
  unsigned cut_seed = 1;

  void event(std::string text) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(text));
  }

  // Each connection gets its own detached coroutine, so a slow client does not hold up the next
  // accept. The first accept error ends the loop for good.
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      socket.set_option(tcp::no_delay(true), ec);
      if (tls_server) {
        asio::co_spawn(io, serve_tls(std::move(socket)), asio::detached);
      } else {
        auto ws = std::make_shared<websocket::stream<tcp::socket>>(std::move(socket));
        asio::co_spawn(io, session(ws), asio::detached);
      }
    }
  }

  // The handshake runs here and not in accept_loop, so a client that stalls in it blocks only
  // itself.
  asio::awaitable<void> serve_tls(tcp::socket socket) {
    auto ws = std::make_shared<websocket::stream<ssl::stream<tcp::socket>>>(std::move(socket), *tls_server);
    auto [ec] = co_await ws->next_layer().async_handshake(ssl::stream_base::server, kTuple);
    if (ec) {
      event("wss handshake failed: " + ec.message());
      co_return;
    }
    co_await session(ws);
  }

  // The result of the write is dropped, so callers carry on even if the client has gone. Binary
  // mode is set because a Beast stream sends text messages by default.
  template <class Ws>
  asio::awaitable<void> send(Ws& ws, const std::vector<std::uint8_t>& bytes) {
    ws.binary(true);
    co_await ws.async_write(asio::buffer(bytes), kTuple);
  }

  // Reads messages until one whole request PDU has arrived.
  template <class Ws>
  asio::awaitable<std::optional<std::vector<std::uint8_t>>> read_request(Ws& ws) {
    std::vector<std::uint8_t> bytes;
    for (;;) {
      // A PDU may be spread over several messages, so detection runs again over everything
      // gathered so far. With a total length of 300 and 200 octets present, neither branch returns
      // and another message is read.
      auto detected = RDStillwayPdu::detect(bytes);
      if (const auto* d = std::get_if<tessel::rdstillway::DetectionResult::Detected>(&detected.value)) {
        if (d->total_length > kMaxRequest) co_return std::nullopt;
        if (bytes.size() >= d->total_length) {
          // Octets after the PDU are discarded: of 310 received for a length of 300, the last 10
          // are lost to the relay.
          bytes.resize(d->total_length);
          co_return bytes;
        }
      } else if (std::holds_alternative<tessel::rdstillway::DetectionResult::Failed>(detected.value)) {
        co_return std::nullopt;
      }
      beast::flat_buffer buffer;
      auto [ec, n] = co_await ws.async_read(buffer, kTuple);
      if (ec || bytes.size() + n > kMaxRequest) co_return std::nullopt;
      const auto* p = static_cast<const std::uint8_t*>(buffer.data().data());
      bytes.insert(bytes.end(), p, p + n);
    }
  }

  // Works for both the plain and the TLS stream type. Holding the shared pointer by value keeps
  // the stream alive across each suspension. The order of checks is decoding, script, request
  // kind, token, destination, and the first that applies settles the connection.
  template <class Ws>
  asio::awaitable<void> session(std::shared_ptr<Ws> ws) {
    auto [ec] = co_await ws->async_accept(kTuple);
    if (ec) co_return;
    auto raw = co_await read_request(*ws);
    if (!raw) {
      event("no request");
      co_return;
    }
    auto pdu = RDStillwayPdu::from_der(*raw);
    if (!pdu) {
      event("undecodable request");
      co_return;
    }
    auto message = std::move(*pdu).into_message();
    if (!message) {
      event("invalid request: " + message.error().to_string());
      co_return;
    }
    // Placed after decoding, so even a scripted run needs a valid request, but before the token
    // and destination checks, which a script bypasses.
    if (!options.script.empty()) {
      event("request (scripted)");
      co_await play(*ws);
      co_return;
    }
    auto* request = std::get_if<tessel::rdstillway::Request>(&*message);
    if (request == nullptr) {
      event("refused: not an ordinary request");
      co_await send(*ws, error_pdu({RDStillwayErr::kGeneral, 501, {}, {}}));
      co_await ws->async_close(websocket::close_code::normal, kTuple);
      co_return;
    }
    event("request destination=" + request->destination);
    // With no token configured, any token is accepted.
    if (options.token && request->proxy_auth.expose() != *options.token) {
      event("refused: wrong token");
      co_await send(*ws, error_pdu({RDStillwayErr::kGeneral, 403, {}, {}}));
      co_await ws->async_close(websocket::close_code::normal, kTuple);
      co_return;
    }
    // Exact match including the port; no default port is added on this side.
    auto target = options.destinations.find(request->destination);
    if (target == options.destinations.end()) {
      event("refused: unknown destination " + request->destination);
      co_await send(*ws, error_pdu({RDStillwayErr::kGeneral, {}, 11001, {}}));
      co_await ws->async_close(websocket::close_code::normal, kTuple);
      co_return;
    }
    // The request is passed by reference into the message held by this coroutine, which stays
    // suspended until the relay is over.
    co_await connect_and_relay(ws, *request, target->second);
  }

  // Each connection plays the script from its first action; the script itself is not changed.
  template <class Ws>
  asio::awaitable<void> play(Ws& ws) {
    for (const ProxyAction& action : options.script) {
      switch (action.kind) {
        case ProxyAction::Kind::Send:
          co_await send(ws, action.bytes);
          break;
        case ProxyAction::Kind::Close:
          co_await ws.async_close(websocket::close_code::normal, kTuple);
          co_return;
        // Closes the TCP socket without a WebSocket close handshake, so the client sees the
        // connection break off.
        case ProxyAction::Kind::Drop: {
          error_code ignored;
          beast::get_lowest_layer(ws).close(ignored);
          co_return;
        }
        case ProxyAction::Kind::Wait: {
          // An asynchronous timer, because sleeping would stop the one thread that serves all
          // connections.
          asio::steady_timer timer(io, std::chrono::milliseconds(action.milliseconds));
          co_await timer.async_wait(kTuple);
          break;
        }
        // Keeps reading and discarding, so the client's data is taken but never answered. It
        // leaves only when a read fails, for example because the client closed, so actions after
        // this one are not reached.
        case ProxyAction::Kind::Silent: {
          beast::flat_buffer buffer;
          for (;;) {
            auto [ec, n] = co_await ws.async_read(buffer, kTuple);
            if (ec) co_return;
            buffer.consume(n);
          }
        }
      }
    }
    // A script that runs out of actions ends as if its last line were "close".
    co_await ws.async_close(websocket::close_code::normal, kTuple);
  }

  // Logs the reason, sends the error PDU, then closes normally; the PDU has to go before the
  // close, as nothing can be sent after it.
  template <class Ws>
  asio::awaitable<void> refuse(Ws& ws, std::string why, RDStillwayErr error) {
    event("refused: " + why);
    co_await send(ws, error_pdu(error));
    co_await ws.async_close(websocket::close_code::normal, kTuple);
  }

  // Steps follow the order the server expects: TCP connect, X.224 request and confirm in the
  // clear, then TLS. The client gets its answer only after the TLS handshake, because the answer
  // carries the server's certificates.
  template <class Ws>
  asio::awaitable<void> connect_and_relay(std::shared_ptr<Ws> ws, const tessel::rdstillway::Request& request,
                                          tcp::endpoint target) {
    tcp::socket socket(io);
    auto [ec] = co_await socket.async_connect(target, kTuple);
    if (ec) co_return co_await refuse(*ws, "connect " + ec.message(), {RDStillwayErr::kGeneral, {}, 10061, {}});
    socket.set_option(tcp::no_delay(true), ec);
    // The client's X.224 request goes to the server octet for octet.
    auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(request.x224_connection_pdu), kTuple);
    (void)wn;
    // The confirm: a TPKT header with its length, then the rest.
    std::vector<std::uint8_t> confirm(4);
    auto [rec, rn] = co_await asio::async_read(socket, asio::buffer(confirm), kTuple);
    (void)rn;
    // The third and fourth octets hold the total length, high octet first, with the header
    // counted: 03 00 00 13 means 19 octets, so 15 more are read.
    const std::size_t length = confirm[2] << 8 | confirm[3];
    // 11 is the 4-octet TPKT header plus the 7 fixed octets of an X.224 confirm. The check also
    // keeps length - 4 below from wrapping around.
    if (wec || rec || confirm[0] != 3 || length < 11)
      co_return co_await refuse(*ws, "no confirm", {RDStillwayErr::kGeneral, {}, 10054, {}});
    // Growing the vector keeps the header in place, so it ends up holding the whole PDU, as both
    // the decoder and the answer need.
    confirm.resize(length);
    auto [rec2, rn2] = co_await asio::async_read(socket, asio::buffer(confirm.data() + 4, length - 4), kTuple);
    (void)rn2;
    if (rec2) co_return co_await refuse(*ws, "no confirm", {RDStillwayErr::kGeneral, {}, 10054, {}});

    tessel::core::ReadCursor cursor(confirm);
    auto decoded = tessel::pdu::X224<tessel::pdu::ConnectionConfirm>::decode(cursor);
    if (!decoded) co_return co_await refuse(*ws, "bad confirm", {RDStillwayErr::kGeneral, {}, {}, {}});
    // The server's failure PDU goes to the client unchanged beside the error code, so the client
    // can read the server's own reason.
    if (std::holds_alternative<tessel::pdu::ConnectionConfirm::Failure>(decoded->body.value)) {
      event("negotiation refused by the server");
      RDStillwayPdu answer;
      answer.error = RDStillwayErr{RDStillwayErr::kNegotiation, {}, {}, {}};
      answer.x224_connection_pdu = confirm;
      co_await send(*ws, answer.to_der().value());
      co_await ws->async_close(websocket::close_code::normal, kTuple);
      co_return;
    }

    // The socket moves into the TLS stream here; from now on it is reached through
    // tls.next_layer().
    ssl::stream<tcp::socket> tls(std::move(socket), tls_client);
    auto [hec] = co_await tls.async_handshake(ssl::stream_base::client, kTuple);
    if (hec)
      co_return co_await refuse(*ws, "TLS to the server " + hec.message(), {RDStillwayErr::kGeneral, {}, {}, 40});
    std::vector<std::vector<std::uint8_t>> chain;
    // On the client side this chain includes the server's own certificate. The stack belongs to
    // the TLS connection and is not freed here.
    if (STACK_OF(X509)* certs = SSL_get_peer_cert_chain(tls.native_handle())) {
      for (int i = 0; i < sk_X509_num(certs); ++i) {
        unsigned char* der = nullptr;
        // Given a null pointer, i2d_X509 allocates the buffer itself, hence the OPENSSL_free
        // below.
        const int n = i2d_X509(sk_X509_value(certs, i), &der);
        if (n > 0) chain.emplace_back(der, der + n);
        OPENSSL_free(der);
      }
    }
    RDStillwayPdu answer;
    answer.x224_connection_pdu = confirm;
    answer.server_cert_chain = std::move(chain);
    answer.server_addr = endpoint_text(target);
    // Sent before the relay starts, so the client receives the answer ahead of any server data.
    co_await send(*ws, answer.to_der().value());
    event("connected " + request.destination + " -> " + endpoint_text(target));

    // Whichever direction ends first closes both connections, which ends the other.
    auto end_both = [&] {
      error_code ignored;
      beast::get_lowest_layer(*ws).close(ignored);
      tls.next_layer().close(ignored);
    };
    using namespace asio::experimental::awaitable_operators;
    // The && operator waits for both directions. Each reports errors by returning, not throwing,
    // so one would go on waiting in its read if end_both did not close the sockets.
    co_await (to_server(*ws, tls, end_both) && to_client(*ws, tls, end_both));
    event("relay ended " + request.destination);
  }

  // Writes the content of each client message into the TLS stream; message boundaries are not
  // kept.
  template <class Ws, class End>
  asio::awaitable<void> to_server(Ws& ws, ssl::stream<tcp::socket>& tls, End end) {
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await ws.async_read(buffer, kTuple);
      if (ec) co_return end();
      auto [wec, wn] = co_await asio::async_write(tls, buffer.data(), kTuple);
      (void)wn;
      if (wec) co_return end();
      // async_read appends to the buffer, so without this the next write would send the old octets
      // again.
      buffer.consume(n);
    }
  }

  // Reads whatever the server has sent, up to 16 KiB at a time, and forwards it without waiting
  // for a full buffer.
  template <class Ws, class End>
  asio::awaitable<void> to_client(Ws& ws, ssl::stream<tcp::socket>& tls, End end) {
    std::vector<std::uint8_t> buffer(16 * 1024);
    ws.binary(true);
    for (;;) {
      auto [ec, n] = co_await tls.async_read_some(asio::buffer(buffer), kTuple);
      if (ec) co_return end();
      // Two messages per chunk, cut at a point that moves around, so that no message boundary
      // can be taken for a PDU boundary.
      std::size_t cut = n;
      if (n > 1) {
        cut_seed = cut_seed * 1103515245u + 12345u;
        // The cut lies between 1 and n - 1, so neither message is empty: for n = 10 the remainder
        // is 0 to 8 and the cut 1 to 9. The shift drops the low bits, which vary least in this
        // kind of generator. A single octet is sent as one message.
        cut = 1 + (cut_seed >> 8) % (n - 1);
      }
      auto [e1, n1] = co_await ws.async_write(asio::buffer(buffer.data(), cut), kTuple);
      (void)n1;
      if (e1) co_return end();
      if (cut < n) {
        auto [e2, n2] = co_await ws.async_write(asio::buffer(buffer.data() + cut, n - cut), kTuple);
        (void)n2;
        if (e2) co_return end();
      }
    }
  }
};

RdstillwayProxy::RdstillwayProxy(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Stopping io makes run() return without waiting for open connections. The join must come before
// the members are destroyed, as the thread uses Impl through a raw pointer.
RdstillwayProxy::~RdstillwayProxy() {
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

// Read from the bound socket, so it is the real port even when the system chose it.
std::uint16_t RdstillwayProxy::port() const { return impl_->acceptor.local_endpoint().port(); }

// Returns a copy taken under the lock, so the caller can walk it while new events arrive.
std::vector<std::string> RdstillwayProxy::events() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->events;
}

// Does all that can fail before the thread starts, so an error return just drops Impl with nothing
// running.
std::expected<std::unique_ptr<RdstillwayProxy>, std::string> RdstillwayProxy::start(RdstillwayProxyOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  const RdstillwayProxyOptions& o = impl->options;
  impl->tls_client.set_verify_mode(ssl::verify_none);
  // Test servers' self-signed certificates may be old or weak; the proxy checks nothing.
  SSL_CTX_set_security_level(impl->tls_client.native_handle(), 0);
  // Either one alone turns TLS on, so a certificate without a key, or the reverse, is reported as
  // an error instead of falling back to plain ws.
  if (!o.tls_cert_pem.empty() || !o.tls_key_pem.empty()) {
    impl->tls_server.emplace(ssl::context::tls_server);
    error_code ec;
    impl->tls_server->use_certificate_chain(asio::buffer(o.tls_cert_pem), ec);
    if (!ec) impl->tls_server->use_private_key(asio::buffer(o.tls_key_pem), ssl::context::pem, ec);
    if (ec) return std::unexpected("cannot use the TLS certificate and key: " + ec.message());
  }
  error_code ec;
  const auto address = asio::ip::make_address(o.bind_address, ec);
  if (ec) return std::unexpected("invalid bind address " + o.bind_address);
  impl->acceptor.open(address.is_v6() ? tcp::v6() : tcp::v4(), ec);
  // Lets a restarted proxy bind a port whose old connections are still in TIME_WAIT. Each step
  // runs only if the previous one succeeded, so ec keeps the first failure.
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind({address, o.port}, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return std::unexpected("cannot listen on " + o.bind_address + ":" + std::to_string(o.port) + ": " + ec.message());
  // Queued before the thread starts, because run() returns at once when there is no work.
  asio::co_spawn(impl->io, impl->accept_loop(), asio::detached);
  // Impl lives on the heap, so this pointer stays valid when its unique_ptr moves into the proxy
  // object.
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->io.run(); });
  return std::unique_ptr<RdstillwayProxy>(new RdstillwayProxy(std::move(impl)));
}

}  // namespace orvex::test
