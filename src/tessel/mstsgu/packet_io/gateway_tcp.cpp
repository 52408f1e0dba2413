#include "tessel/mstsgu/packet_io/gateway_tcp.hpp"

#include <spdlog/spdlog.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "tessel/async/io_error.hpp"
#include "tessel/mstsgu/packet_io/http_connect.hpp"
#include "tessel/mstsgu/packet_io/socks5.hpp"
#include "tessel/tls/tls.hpp"

namespace tessel::mstsgu {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using async::IoError;
using async::IoErrorKind;
using async::IoResult;
using Duration = std::chrono::steady_clock::duration;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

spdlog::logger& log() { return *spdlog::default_logger_raw(); }

// The gateway's TCP connection behind the stream interface. The handlers that reach it are
// type-erased, and finding an erased handler's executor converts executors, which allocates
// several times for every read and write. The connection's executor is the executor of its
// operations (see `AsyncReadWrite`): bound to the handler, it is found at once.
class GatewaySocket final : public async::AsyncReadWrite {
 public:
  explicit GatewaySocket(tcp::socket socket) : socket_(std::move(socket)) {}

  asio::any_io_executor get_executor() override { return socket_.get_executor(); }
  void async_read_some(asio::mutable_buffer buffer, async::IoHandler handler) override {
    socket_.async_read_some(buffer, asio::bind_executor(socket_.get_executor(), std::move(handler)));
  }
  void async_write_some(asio::const_buffer buffer, async::IoHandler handler) override {
    socket_.async_write_some(buffer, asio::bind_executor(socket_.get_executor(), std::move(handler)));
  }
  void close() override {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

 private:
  tcp::socket socket_;
};

GatewayIo gateway_socket(tcp::socket socket) { return GatewayIo(std::make_unique<GatewaySocket>(std::move(socket))); }

IoError timed_out(const char* what, Duration limit) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  return IoError(IoErrorKind::TimedOut, std::string(what) + " timed out after " + std::to_string(ms) + " ms");
}

// The operation's result, or nothing when `limit` passed first; the operation is then cancelled
// and its stream is given up by the caller.
template <class T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> op, Duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
  auto outcome = co_await (std::move(op) || deadline.async_wait(kTuple));
  if (outcome.index() == 0) co_return std::optional<T>(std::move(std::get<0>(outcome)));
  co_return std::nullopt;
}

bool is_end_of_stream(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

// Resolves `host` and tries its addresses in the resolver's order; the connected socket has Nagle off.
asio::awaitable<IoResult<tcp::socket>> connect_plain(std::string host, std::uint16_t port) {
  const auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto [ec, results] = co_await resolver.async_resolve(host, std::to_string(port), kTuple);
  if (ec) co_return std::unexpected(IoError::from_code(ec));
  if (results.empty()) co_return async::io_fail(IoErrorKind::InvalidInput, "could not resolve to any address");
  boost::system::error_code last;
  for (const auto& entry : results) {
    tcp::socket socket(executor);
    auto [connect_ec] = co_await socket.async_connect(entry.endpoint(), kTuple);
    if (!connect_ec) {
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      co_return socket;
    }
    last = connect_ec;
  }
  co_return std::unexpected(IoError::from_code(last));
}

asio::awaitable<GwResult<GatewayIo>> http_connect_exchange(GatewayIo stream, auth::SecretBytes request) {
  auto [ec, written] = co_await asio::async_write(stream, asio::buffer(request.bytes().data(), request.size()), kTuple);
  if (!ec && written != request.size()) {
    co_return std::unexpected(GwErrorExt::custom(ctx::proxy_connect_request,
                                                 IoError(IoErrorKind::WriteZero, "failed to write whole buffer")));
  }
  if (!ec) std::tie(ec) = co_await stream.async_flush(kTuple);
  if (ec) co_return std::unexpected(GwErrorExt::custom(ctx::proxy_connect_request, IoError::from_code(ec)));
  co_return co_await read_http_connect_response(std::move(stream));
}

asio::awaitable<std::expected<GatewayIo, std::variant<IoError, Socks5Error>>> socks5_exchange(GatewayIo stream,
                                                                                              Socks5Client client) {
  using Failure = std::variant<IoError, Socks5Error>;
  std::array<std::uint8_t, 512> chunk{};
  while (!client.done()) {
    std::vector<std::uint8_t> output = client.take_output();
    if (!output.empty()) {
      auto [ec, written] = co_await asio::async_write(stream, asio::buffer(output), kTuple);
      // The output may have carried the password.
      auth::wipe(output);
      if (ec) co_return std::unexpected(Failure(IoError::from_code(ec)));
      log().trace("Sent SOCKS5 message bytes={}", written);
    }
    const std::size_t want = std::min(client.wanted(), chunk.size());
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk.data(), want), kTuple);
    if (is_end_of_stream(ec)) {
      co_return std::unexpected(Failure(IoError(IoErrorKind::UnexpectedEof, "the proxy closed the connection")));
    }
    if (ec) co_return std::unexpected(Failure(IoError::from_code(ec)));
    if (auto fed = client.feed(core::Bytes(chunk.data(), n)); !fed) co_return std::unexpected(Failure(fed.error()));
  }
  co_return buffered_gateway_stream(client.take_leftover(), std::move(stream));
}

GwError socks_error(std::variant<IoError, Socks5Error> failure) {
  if (auto* io = std::get_if<IoError>(&failure)) return GwErrorExt::custom(ctx::socks_proxy_connect, std::move(*io));
  return GwErrorExt::custom(ctx::socks_proxy_connect, std::get<Socks5Error>(std::move(failure)));
}

}  // namespace

asio::awaitable<GwResult<GatewayTcp>> open_gateway_tcp(GatewayEndpoint endpoint, std::optional<ProxyConfig> proxy,
                                                       GatewayConnectLimits limits) {
  if (proxy) co_return co_await open_proxy_tunnel(std::move(endpoint), std::move(*proxy), limits);
  auto socket = co_await connect_plain(endpoint.host, endpoint.port);
  if (!socket) co_return std::unexpected(GwErrorExt::custom(ctx::tcp_connect, std::move(socket).error()));
  boost::system::error_code ec;
  const tcp::endpoint local = socket->local_endpoint(ec);
  if (ec) co_return std::unexpected(GwErrorExt::custom(ctx::get_socket_local_address, IoError::from_code(ec)));
  log().debug("Connected to the gateway authority={}", endpoint.authority);
  co_return GatewayTcp{gateway_socket(std::move(*socket)), local};
}

asio::awaitable<GwResult<GatewayTcp>> open_proxy_tunnel(GatewayEndpoint endpoint, ProxyConfig proxy,
                                                        GatewayConnectLimits limits) {
  auto socket = co_await connect_plain(proxy.host, proxy.port);
  if (!socket) co_return std::unexpected(GwErrorExt::custom(ctx::proxy_tcp_connect, std::move(socket).error()));
  boost::system::error_code ec;
  const tcp::endpoint local = socket->local_endpoint(ec);
  if (ec) co_return std::unexpected(GwErrorExt::custom(ctx::get_socket_local_address, IoError::from_code(ec)));
  GatewayIo stream = gateway_socket(std::move(*socket));
  log().debug("Connected to the proxy scheme={} host={} port={}", proxy_scheme_name(proxy.scheme), proxy.host,
              proxy.port);

  GwResult<GatewayIo> tunnel = std::unexpected(GwError(ctx::proxy_tcp_connect, {GwErrorKind::Connect{}}));
  switch (proxy.scheme) {
    case ProxyScheme::Http:
      if (proxy.credentials) {
        log().warn("The proxy password travels unencrypted to an http:// proxy host={} port={}", proxy.host,
                   proxy.port);
      }
      tunnel = co_await connect_http_proxy(std::move(stream), endpoint, proxy, limits);
      break;
    case ProxyScheme::Https: {
      // The proxy's certificate must verify for its name before a credential goes to it.
      auto tls = co_await within(tls::upgrade_with_certificate_validation(std::move(stream), proxy.host, false),
                                 limits.tls_handshake);
      if (!tls) {
        co_return std::unexpected(GwErrorExt::custom(ctx::proxy_tls_connect,
                                                     timed_out("TLS handshake with the proxy", limits.tls_handshake)));
      }
      if (!*tls) co_return std::unexpected(GwErrorExt::custom(ctx::proxy_tls_connect, std::move(*tls).error()));
      tunnel = co_await connect_http_proxy(std::move((*tls)->stream), endpoint, proxy, limits);
      break;
    }
    case ProxyScheme::Socks5:
    case ProxyScheme::Socks5h:
      tunnel = co_await connect_socks_proxy(std::move(stream), endpoint, proxy, limits);
      break;
  }
  if (!tunnel) co_return std::unexpected(std::move(tunnel).error());
  co_return GatewayTcp{std::move(*tunnel), local};
}

asio::awaitable<GwResult<GatewayIo>> connect_http_proxy(GatewayIo stream, const GatewayEndpoint& endpoint,
                                                        const ProxyConfig& proxy, GatewayConnectLimits limits) {
  auth::SecretBytes request = build_connect_request(endpoint, proxy.credentials);
  log().trace("Sending CONNECT request bytes={} with_credentials={}", request.size(), proxy.credentials.has_value());
  auto result = co_await within(http_connect_exchange(std::move(stream), std::move(request)), limits.proxy_exchange);
  if (!result) {
    co_return std::unexpected(GwErrorExt::custom(ctx::proxy_connect_response,
                                                 timed_out("CONNECT exchange with the proxy", limits.proxy_exchange)));
  }
  co_return std::move(*result);
}

asio::awaitable<GwResult<GatewayIo>> read_http_connect_response(GatewayIo stream) {
  HttpConnectReader reader;
  std::array<std::uint8_t, kConnectReadSize> chunk{};
  while (true) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), kTuple);
    if (is_end_of_stream(ec) || (!ec && n == 0)) co_return std::unexpected(reader.end_of_stream());
    if (ec) co_return std::unexpected(GwErrorExt::custom(ctx::proxy_connect_response, IoError::from_code(ec)));
    auto progress = reader.feed(core::Bytes(chunk.data(), n));
    if (!progress) co_return std::unexpected(std::move(progress).error());
    if (*progress == HttpConnectReader::Progress::Done) break;
  }
  std::vector<std::uint8_t> leftover = reader.take_leftover();
  log().trace("Proxy opened the tunnel leftover_bytes={}", leftover.size());
  co_return buffered_gateway_stream(std::move(leftover), std::move(stream));
}

asio::awaitable<GwResult<tcp::endpoint>> resolve_socks_target(const GatewayEndpoint& endpoint) {
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] = co_await resolver.async_resolve(endpoint.host, std::to_string(endpoint.port), kTuple);
  if (ec) co_return std::unexpected(GwErrorExt::custom(ctx::resolve_gateway_for_socks_proxy, IoError::from_code(ec)));
  if (results.empty())
    co_return std::unexpected(GwError(ctx::resolve_gateway_for_socks_proxy, {GwErrorKind::Connect{}}));
  co_return results.begin()->endpoint();
}

asio::awaitable<GwResult<GatewayIo>> connect_socks_proxy(GatewayIo stream, const GatewayEndpoint& endpoint,
                                                         const ProxyConfig& proxy, GatewayConnectLimits limits) {
  std::optional<asio::ip::address> address;
  if (proxy.scheme == ProxyScheme::Socks5) {
    auto resolved = co_await resolve_socks_target(endpoint);
    if (!resolved) co_return std::unexpected(std::move(resolved).error());
    address = resolved->address();
  } else {
    boost::system::error_code ec;
    const auto literal = asio::ip::make_address(endpoint.host, ec);
    if (!ec) address = literal;
  }
  Socks5Target target;
  target.port = endpoint.port;
  if (!address) {
    target.host = endpoint.host;
  } else if (address->is_v4()) {
    target.host = address->to_v4().to_bytes();
  } else {
    target.host = address->to_v6().to_bytes();
  }

  std::optional<std::string> username;
  std::optional<auth::SecretString> password;
  if (proxy.credentials) {
    username = proxy.credentials->username;
    password = proxy.credentials->password;
  }
  auto client = Socks5Client::create(std::move(target), std::move(username), std::move(password));
  if (!client) co_return std::unexpected(GwErrorExt::custom(ctx::socks_proxy_connect, std::move(client).error()));

  auto result = co_await within(socks5_exchange(std::move(stream), std::move(*client)), limits.proxy_exchange);
  if (!result) {
    co_return std::unexpected(GwErrorExt::custom(ctx::socks_proxy_connect,
                                                 timed_out("SOCKS5 exchange with the proxy", limits.proxy_exchange)));
  }
  if (!*result) co_return std::unexpected(socks_error(std::move(*result).error()));
  co_return std::move(**result);
}

asio::awaitable<GwResult<tls::TlsUpgrade>> upgrade_gateway_tls_with_certificate(
    GatewayIo stream, std::string server_name, std::string configured_address, bool accept_any,
    tls::SharedCertificateValidationCallback callback, GatewayConnectLimits limits) {
  auto config = callback ? tls::tls_client_config(false, configured_address, std::move(callback))
                         : tls::tls_client_config(accept_any, server_name, nullptr);
  if (!config) co_return std::unexpected(GwErrorExt::custom(ctx::tls_connect, std::move(config).error()));
  auto upgraded = co_await within(tls::upgrade(std::move(stream), server_name, *config), limits.tls_handshake);
  if (!upgraded) {
    co_return std::unexpected(
        GwErrorExt::custom(ctx::tls_connect, timed_out("TLS handshake with the gateway", limits.tls_handshake)));
  }
  if (!*upgraded) co_return std::unexpected(GwErrorExt::custom(ctx::tls_connect, std::move(*upgraded).error()));
  co_return std::move(**upgraded);
}

asio::awaitable<GwResult<GatewayIo>> upgrade_gateway_tls(GatewayIo stream, std::string server_name,
                                                         std::string configured_address, bool accept_any,
                                                         tls::SharedCertificateValidationCallback callback,
                                                         GatewayConnectLimits limits) {
  auto upgraded = co_await upgrade_gateway_tls_with_certificate(std::move(stream), std::move(server_name),
                                                                std::move(configured_address), accept_any,
                                                                std::move(callback), limits);
  if (!upgraded) co_return std::unexpected(std::move(upgraded).error());
  co_return std::move(upgraded->stream);
}

}  // namespace tessel::mstsgu
