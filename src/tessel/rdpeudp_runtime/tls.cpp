/*
 * Performs the TLS client handshake on a reliable UDP stream and hands back the encrypted stream.
 * tls_upgrade chooses the path: without a certificate callback only the configuration is built
 * through run_blocking, and the handshake is awaited in place; with one, handshake_on_worker does
 * both inside a private io_context. Both paths meet in tls_connect_with_config, which creates the
 * session, shakes hands and flushes. Failures are passed along as IoResult values.
 */
#include "tessel/rdpeudp_runtime/tls.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <tuple>

#include "tessel/rdpeudp_runtime/blocking.hpp"
#include "tessel/tls/tls.hpp"

namespace tessel::rdpeudp_runtime {

namespace asio = boost::asio;
using async::io_fail;
using async::IoErrorKind;
using async::IoResult;
using TlsResult = IoResult<std::unique_ptr<TlsOverUdp>>;

namespace {

async::IoError handshake_error(SSL* ssl, const error_code& ec, const tls::TlsClientConfig& config) {
  // A failing stream is the transport's error, whatever the verification got to.
  if (ec.category() == stream_error_category()) return stream_io_error(ec);
  // The session itself is passed on, so this has to run while the stream that owns it is still
  // alive.
  return tls::handshake_failure(ssl, ec, config);
}

// The whole upgrade on the worker's own io_context; the result lands in `out`.
asio::awaitable<void> worker_handshake(UdpTlsConfig settings, std::string server_name, RdpeudpStream stream,
                                       std::optional<TlsResult>* out) {
  auto config =
      tls::tls_client_config(settings.dangerous_accept_any, settings.server_addr, settings.certificate_callback);
  if (!config) {
    out->emplace(std::unexpected(std::move(config).error()));
    co_return;
  }
  // g++ 12 may destroy the temporaries of a co_await expression twice: the coroutine is made
  // first, with the arguments, and awaited alone.
  asio::awaitable<TlsResult> connecting = tls_connect_with_config(*config, server_name, std::move(stream));
  // The awaited coroutine holds config and server_name by reference; this frame keeps both until
  // it is done.
  TlsResult connected = co_await std::move(connecting);
  out->emplace(std::move(connected));
}

// Blocks its thread until the handshake coroutine has ended, which is why it is called through
// run_blocking.
TlsResult handshake_on_worker(UdpTlsConfig settings, std::string server_name, RdpeudpStream stream) {
  try {
    // The handshake's handlers run here; the TLS stream itself (and its internal timers) belongs
    // to the caller's executor, which uses it afterwards.
    asio::io_context io;
    std::optional<TlsResult> out;
    asio::co_spawn(io, worker_handshake(std::move(settings), std::move(server_name), std::move(stream), &out),
                   asio::detached);
    io.run();
    // The detached token discards an exception that leaves the coroutine, so such a failure shows
    // up here as an empty slot. The catch below covers what is thrown outside the coroutine.
    if (!out) return io_fail(IoErrorKind::Other, "the TLS worker ended without a result");
    return std::move(*out);
  } catch (...) {
    return io_fail(IoErrorKind::Other, "the TLS worker failed");
  }
}

}  // namespace

// Both reference parameters must outlive the awaitable, not just this call: nothing in the body
// runs until it is awaited.
asio::awaitable<TlsResult> tls_connect_with_config(const tls::TlsClientConfig& config, const std::string& server_name,
                                                   RdpeudpStream stream) {
  IoResult<SSL*> ssl = tls::new_client_session(config, server_name);
  if (!ssl) co_return std::unexpected(std::move(ssl).error());
  // The Asio stream takes over the raw session and frees it. The keep_alive pointer travels along
  // because the configuration may be a local of the caller, gone while the stream is still in use.
  auto out = std::unique_ptr<TlsOverUdp>(new TlsOverUdp{TlsStream(std::move(stream), *ssl), config.keep_alive()});

  std::tuple<error_code> shaken =
      co_await out->stream.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (std::get<0>(shaken)) {
    co_return std::unexpected(handshake_error(out->stream.native_handle(), std::get<0>(shaken), config));
  }
  // The handshake writes its records as it goes; wait until the driver has taken them.
  std::tuple<error_code> flushed = co_await out->stream.next_layer().async_flush(asio::as_tuple(asio::use_awaitable));
  if (std::get<0>(flushed)) co_return std::unexpected(stream_io_error(std::get<0>(flushed)));
  co_return out;
}

asio::awaitable<TlsResult> tls_upgrade(RdpeudpStream stream, std::string server_name, UdpTlsConfig tls,
                                       asio::any_io_executor executor) {
  // Has to happen before the TLS stream is built around this one: Asio's SSL stream takes its
  // executor from the layer below when it is constructed.
  stream.set_executor(executor);
  if (!tls.certificate_callback) {
    const bool dangerous = tls.dangerous_accept_any;
    // The lambda captures copies, so the worker depends on nothing in this frame if the wait is
    // abandoned.
    asio::awaitable<std::optional<IoResult<tls::TlsClientConfig>>> building =
        run_blocking<IoResult<tls::TlsClientConfig>>([dangerous, host = tls.server_addr] {
          try {
            return tls::tls_client_config(dangerous, host, nullptr);
          } catch (...) {
            return IoResult<tls::TlsClientConfig>(io_fail(IoErrorKind::Other, "the TLS configuration worker failed"));
          }
        });
    std::optional<IoResult<tls::TlsClientConfig>> config = co_await std::move(building);
    // Two layers to check: the outer optional is empty when the wait was abandoned, the inner
    // result holds the configuration or its error.
    if (!config) co_return io_fail(IoErrorKind::Other, "TLS upgrade abandoned");
    if (!*config) co_return std::unexpected(std::move(*config).error());
    asio::awaitable<TlsResult> connecting = tls_connect_with_config(**config, server_name, std::move(stream));
    TlsResult connected = co_await std::move(connecting);
    co_return connected;
  }

  asio::awaitable<std::optional<TlsResult>> working = run_blocking<TlsResult>(
      [settings = std::move(tls), name = std::move(server_name), s = std::move(stream)]() mutable {
        return handshake_on_worker(std::move(settings), std::move(name), std::move(s));
      });
  std::optional<TlsResult> result = co_await std::move(working);
  if (!result) co_return io_fail(IoErrorKind::Other, "TLS upgrade abandoned");
  co_return std::move(*result);
}

}  // namespace tessel::rdpeudp_runtime
