/*
 * Accepts TLS connections on loopback and, after each handshake, either echoes the bytes or relays
 * them to a backend. The constructor starts `accept_loop`, which spawns one `serve` per
 * connection, so connections run side by side and share the handshake count and the received
 * bytes. These coroutines use the listener's members, so the listener must outlive them.
 */
#include "tls_listener.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>

namespace orvex::test_gateway {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
using TlsStream = asio::ssl::stream<tcp::socket>;

// Copies `from` to `to` until either side ends, then closes both.
template <class From, class To>
asio::awaitable<void> pump(From& from, To& to) {
  std::array<char, 4096> buffer{};
  while (true) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buffer), kTuple);
    if (ec) break;
    auto [wec, written] = co_await asio::async_write(to, asio::buffer(buffer.data(), n), kTuple);
    if (wec) break;
  }
  boost::system::error_code ignored;
  // Closing both ends makes the opposite pump's pending read fail, so both pumps finish; an end of
  // stream in one direction therefore ends the other too.
  from.lowest_layer().close(ignored);
  to.lowest_layer().close(ignored);
}

}  // namespace

TlsListener::TlsListener(asio::io_context& io, const IssuedCertificate& certificate)
    : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  SSL_CTX_use_certificate(ctx_.native_handle(), certificate.cert.get());
  SSL_CTX_use_PrivateKey(ctx_.native_handle(), certificate.key.get());
  asio::co_spawn(io, accept_loop(), asio::detached);
}

TlsListener::TlsListener(asio::io_context& io, const IssuedCertificate& certificate, std::uint16_t backend_port)
    : TlsListener(io, certificate) {
  // The delegated constructor has already spawned the accept loop; `serve` reads the port only
  // after an accept and a handshake, so with one thread running the context it is set in time.
  backend_port_ = backend_port;
}

asio::awaitable<void> TlsListener::accept_loop() {
  while (true) {
    auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
    if (ec) co_return;
    asio::co_spawn(acceptor_.get_executor(), serve(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> TlsListener::serve(tcp::socket socket) {
  TlsStream tls(std::move(socket), ctx_);
  auto [hs] = co_await tls.async_handshake(asio::ssl::stream_base::server, kTuple);
  if (hs) co_return;
  ++handshakes_;
  if (backend_port_) {
    tcp::socket backend(acceptor_.get_executor());
    auto [cec] =
        co_await backend.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), *backend_port_), kTuple);
    if (cec) co_return;
    using namespace asio::experimental::awaitable_operators;
    co_await (pump(tls, backend) && pump(backend, tls));
    co_return;
  }
  std::array<char, 4096> buffer{};
  while (true) {
    auto [ec, n] = co_await tls.async_read_some(asio::buffer(buffer), kTuple);
    if (ec) co_return;
    // Recorded before the echo, so a test that has read its bytes back finds them in `received()`.
    received_.append(buffer.data(), n);
    auto [wec, written] = co_await asio::async_write(tls, asio::buffer(buffer.data(), n), kTuple);
    if (wec) co_return;
  }
}

}  // namespace orvex::test_gateway
