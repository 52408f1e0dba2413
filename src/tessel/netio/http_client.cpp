/*
 * Sends one request to a KDC, directly over TCP or UDP or through an HTTP(S) proxy, and returns
 * the reply. The protocol in the request picks the exchange, which runs as a whole under one time
 * limit. Each exchange opens its own socket and drops it at the end; what lasts between requests
 * is the TLS configuration. TCP and UDP replies both come back with a four-byte big-endian length
 * in front, while an HTTP reply is the response body as received. The exchanges refer to the
 * caller's payload without copying it, so the request must stay alive until the awaitable has
 * finished.
 */
#include "tessel/netio/http_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/vector_body.hpp>
#include <charconv>
#include <optional>
#include <string_view>
#include <utility>

#include "tessel/netio/tcp.hpp"
#include "tessel/tls/tls.hpp"
#include "tessel/tls/tls_verifier.hpp"

namespace tessel::netio {

namespace http = boost::beast::http;
using asio::ip::tcp;
using asio::ip::udp;
using async::IoError;
using async::IoErrorKind;
using async::IoResult;
using connector::ConnectorErrorExt;
using Bytes = std::vector<std::uint8_t>;

// Makes each operation return its error code as the first element of a tuple instead of throwing,
// which is why the calls below unpack `[ec, n]`.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// What the first HTTP(S) request sets up and later ones reuse: the strict TLS configuration.
class HttpClient {
 public:
  // The pointer refers to the member, so it is valid as long as this client is. A failed build
  // leaves the member empty, and the next HTTPS request tries again.
  IoResult<const tls::TlsClientConfig*> tls_config() {
    if (!tls_) {
      IoResult<tls::TlsClientConfig> built = tls::tls_client_config(false, {}, nullptr);
      if (!built) return std::unexpected(std::move(built).error());
      tls_.emplace(std::move(*built));
    }
    return &*tls_;
  }

 private:
  std::optional<tls::TlsClientConfig> tls_;
};

namespace {

// The parts of "scheme://host[:port][/path]" a request needs; a URL without "://" has no host.
struct UrlParts {
  std::string host;
  std::optional<std::uint16_t> port;
  std::string target = "/";
  // False when the port is not a 16-bit decimal number, and also when the bracket of an IPv6 host
  // is not closed.
  bool valid_port = true;
};

UrlParts split_url(std::string_view url) {
  UrlParts parts;
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return parts;
  std::string_view rest = url.substr(scheme_end + 3);
  const std::size_t path_start = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, path_start);
  if (path_start != std::string_view::npos) {
    parts.target = std::string(rest.substr(path_start));
    // A query may follow the host directly, but a request target has to begin with a slash.
    if (parts.target.front() != '/') parts.target.insert(parts.target.begin(), '/');
  }
  // User info is dropped. The search runs from the right, so an "@" inside the user info goes with
  // it.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view port_text;
  // Bracketed hosts come first because an IPv6 address has colons of its own, which the search for
  // a port colon would trip over.
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      parts.valid_port = false;
      return parts;
    }
    parts.host = std::string(authority.substr(1, close - 1));
    if (close + 1 < authority.size() && authority[close + 1] == ':') port_text = authority.substr(close + 2);
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    parts.host = std::string(authority.substr(0, colon));
    port_text = authority.substr(colon + 1);
  } else {
    parts.host = std::string(authority);
  }
  // A colon with nothing after it counts as no port.
  if (!port_text.empty()) {
    std::uint16_t port = 0;
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // `from_chars` reports 70000 as out of range for 16 bits. The comparison with the end rejects
    // text such as "88x", where parsing stops early.
    if (ec != std::errc() || end != port_text.data() + port_text.size()) {
      parts.valid_port = false;
    } else {
      parts.port = port;
    }
  }
  return parts;
}

IoError timed_out(std::chrono::steady_clock::duration limit) {
  // Whole seconds are written as such: 30000 ms becomes "30 s", while 1500 ms stays "1500 ms".
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  return IoError(IoErrorKind::TimedOut, "no answer within " + (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s"
                                                                              : std::to_string(ms) + " ms"));
}

// The operation's result, or none when `limit` passed first (the operation is then abandoned,
// with its socket).
template <class T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> op, std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
  // Whichever side finishes first cancels the other, and the `||` waits until both have ended, so
  // the operation no longer uses its references when this returns. With `kTuple` the timer's wait
  // yields its error code when cancelled instead of throwing.
  auto outcome = co_await (std::move(op) || deadline.async_wait(kTuple));
  if (outcome.index() == 0) co_return std::optional<T>(std::move(std::get<0>(outcome)));
  co_return std::nullopt;
}

// Each byte is widened before its shift, because a plain `uint8_t` would be promoted to a signed
// int and a high first byte would not fit after 24 places.
std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// `async_read` reports eof when the peer closes before the buffer is full, so here it means a
// reply cut short.
IoError read_error(const boost::system::error_code& ec) {
  if (ec == asio::error::eof)
    return IoError(IoErrorKind::UnexpectedEof, "the KDC closed the connection before its whole reply");
  return IoError::from_code(ec);
}

// Writes the payload as it stands, then reads the reply in two steps, length first and body
// second. Its plain I/O errors get their context from `send_request`.
asio::awaitable<IoResult<Bytes>> tcp_exchange(KdcAddress address, const Bytes& payload) {
  IoResult<tcp::socket> socket = co_await connect_tcp(address.host, address.port);
  if (!socket) co_return std::unexpected(std::move(socket).error());
  if (auto [ec, n] = co_await asio::async_write(*socket, asio::buffer(payload), kTuple); ec)
    co_return std::unexpected(IoError::from_code(ec));

  std::uint8_t header[4];
  if (auto [ec, n] = co_await asio::async_read(*socket, asio::buffer(header), kTuple); ec)
    co_return std::unexpected(read_error(ec));
  const std::uint32_t length = be32(header);
  // Checked before the buffer is allocated, so an announced length cannot make the client reserve
  // more than the limit.
  if (length > kMaxKdcReplyLength)
    co_return async::io_fail(IoErrorKind::InvalidData, "the KDC announced a reply of " + std::to_string(length) +
                                                           " bytes, more than the " +
                                                           std::to_string(kMaxKdcReplyLength) + " accepted");
  // The length prefix stays in the result, ahead of the body. An announced length of zero
  // therefore returns just the four zero bytes.
  Bytes reply(std::size_t{length} + 4);
  std::copy(header, header + 4, reply.begin());
  if (length > 0) {
    if (auto [ec, n] = co_await asio::async_read(*socket, asio::buffer(reply.data() + 4, length), kTuple); ec)
      co_return std::unexpected(read_error(ec));
  }
  co_return reply;
}

// Sends one datagram and waits for one. Nothing is sent again, so if either is lost the wait lasts
// until the caller's time limit. Each stage attaches its own context, hence the ConnectorResult.
asio::awaitable<ConnectorResult<Bytes>> udp_exchange(KdcAddress address, const Bytes& payload) {
  auto executor = co_await asio::this_coro::executor;
  udp::resolver resolver(executor);
  auto [resolve_error, endpoints] = co_await resolver.async_resolve(address.host, std::to_string(address.port), kTuple);
  // An empty host gets the same error as a name that is not found, whatever the resolver made of
  // it.
  if (address.host.empty() || resolve_error == asio::error::host_not_found ||
      resolve_error == asio::error::host_not_found_try_again || (!resolve_error && endpoints.empty()))
    co_return std::unexpected(ConnectorErrorExt::custom("failed to send UDP request",
                                                        IoError(IoErrorKind::Other, "no addresses to send data to")));
  if (resolve_error)
    co_return std::unexpected(
        ConnectorErrorExt::custom("failed to send UDP request", IoError::from_code(resolve_error)));
  // Only the first resolved address is used.
  const udp::endpoint kdc = endpoints.begin()->endpoint();

  // Bound in the KDC's family and connected to it: the kernel then delivers only the KDC's
  // datagrams to this socket.
  udp::socket socket(executor);
  boost::system::error_code ec;
  socket.open(kdc.protocol(), ec);
  // Port 0 lets the system choose a local port. The bind is skipped after a failed open, so that
  // `ec` keeps the first error.
  if (!ec) socket.bind(udp::endpoint(kdc.protocol(), 0), ec);
  if (ec) co_return std::unexpected(ConnectorErrorExt::custom("cannot bind UDP socket", IoError::from_code(ec)));
  socket.connect(kdc, ec);
  if (ec) co_return std::unexpected(ConnectorErrorExt::custom("failed to send UDP request", IoError::from_code(ec)));
  if (auto [send_error, n] = co_await socket.async_send(asio::buffer(payload), kTuple); send_error)
    co_return std::unexpected(ConnectorErrorExt::custom("failed to send UDP request", IoError::from_code(send_error)));

  // The datagram is received behind four spare bytes, which are filled in once its size is known.
  Bytes reply(4 + kUdpReceiveBuffer);
  auto [receive_error, n] = co_await socket.async_receive(asio::buffer(reply.data() + 4, kUdpReceiveBuffer), kTuple);
  if (receive_error)
    co_return std::unexpected(
        ConnectorErrorExt::custom("failed to receive UDP request", IoError::from_code(receive_error)));
  // Cuts the buffer to what arrived and writes the size in front, so callers can read the reply
  // like a TCP one. A datagram of 300 bytes (0x012C) gets the prefix 0, 0, 1, 0x2C.
  reply.resize(4 + n);
  const auto length = static_cast<std::uint32_t>(n);
  reply[0] = static_cast<std::uint8_t>(length >> 24);
  reply[1] = static_cast<std::uint8_t>(length >> 16);
  reply[2] = static_cast<std::uint8_t>(length >> 8);
  reply[3] = static_cast<std::uint8_t>(length);
  co_return reply;
}

// Used for every failure up to and including the response header, except an HTTP error status,
// which has the context "KdcProxy".
ConnectorResult<Bytes> proxy_send_failure(IoError error) {
  return std::unexpected(ConnectorErrorExt::custom("failed to send KDC request over proxy", std::move(error)));
}

// Posts the payload and returns the body of the response. `client` is held by reference across the
// suspensions and has to outlive them.
asio::awaitable<ConnectorResult<Bytes>> http_exchange(HttpClient& client, bool https, std::string url,
                                                      const Bytes& payload) {
  const UrlParts parts = split_url(url);
  if (!parts.valid_port) co_return proxy_send_failure(IoError(IoErrorKind::InvalidInput, "invalid KDC proxy URL"));
  const std::uint16_t port = parts.port.value_or(https ? 443 : 80);

  IoResult<tcp::socket> socket = co_await connect_tcp(parts.host, port);
  if (!socket) co_return proxy_send_failure(std::move(socket).error());
  async::AnyStream stream = async::make_stream(std::move(*socket));
  if (https) {
    IoResult<const tls::TlsClientConfig*> config = client.tls_config();
    if (!config) co_return proxy_send_failure(std::move(config).error());
    // The plain stream is moved into the upgrade, so `stream` must be replaced with the result
    // before it is written to. The host is passed without brackets or port.
    IoResult<tls::TlsUpgrade> upgraded = co_await tls::upgrade(std::move(stream), parts.host, **config);
    if (!upgraded) co_return proxy_send_failure(std::move(upgraded).error());
    stream = std::move(upgraded->stream);
  }

  // Head and body leave in one write.
  std::string host_header = parts.host.find(':') != std::string::npos ? "[" + parts.host + "]" : parts.host;
  if (parts.port) host_header += ":" + std::to_string(*parts.port);
  std::string head = "POST " + parts.target + " HTTP/1.1\r\nHost: " + host_header +
                     "\r\nContent-Length: " + std::to_string(payload.size()) + "\r\n\r\n";
  Bytes request(head.begin(), head.end());
  request.insert(request.end(), payload.begin(), payload.end());
  if (auto [ec, n] = co_await asio::async_write(stream, asio::buffer(request), kTuple); ec)
    co_return proxy_send_failure(IoError::from_code(ec));
  // The stream may hold written bytes back until it is flushed, and the read below would then wait
  // for an answer to a request that never left.
  if (auto [ec] = co_await stream.async_flush(kTuple); ec) co_return proxy_send_failure(IoError::from_code(ec));

  boost::beast::flat_buffer buffer;
  http::response_parser<http::vector_body<std::uint8_t>> parser;
  // The header is read on its own so that an error status can be reported without waiting for the
  // body.
  if (auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kTuple); ec)
    co_return proxy_send_failure(IoError::from_code(ec));
  const unsigned status = parser.get().result_int();
  if (status >= 400 && status <= 599) {
    std::string text = "HTTP status " + std::to_string(status);
    // The reason phrase is added when the server sent one, as in "HTTP status 503 Service
    // Unavailable".
    if (const auto reason = parser.get().reason(); !reason.empty()) text += " " + std::string(reason);
    co_return std::unexpected(ConnectorErrorExt::custom("KdcProxy", IoError(IoErrorKind::Other, std::move(text))));
  }
  // Must go on with the same buffer and parser, because the header read may already have taken in
  // the first bytes of the body.
  if (auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple); ec)
    co_return std::unexpected(ConnectorErrorExt::custom("failed to receive KDC response", IoError::from_code(ec)));
  co_return std::move(parser.get().body());
}

}  // namespace

std::string KdcAddress::text() const { return host + ":" + std::to_string(port); }

KdcAddress kdc_address(const std::string& url) {
  const UrlParts parts = split_url(url);
  return KdcAddress{parts.host, parts.port.value_or(kDefaultKdcPort)};
}

HttpNetworkClient::HttpNetworkClient() : HttpNetworkClient(kDefaultKdcRequestTimeLimit) {}
HttpNetworkClient::HttpNetworkClient(std::chrono::steady_clock::duration request_time_limit)
    : time_limit_(request_time_limit) {}
// The moves and the destructor are defaulted here, where `HttpClient` is a complete type, because
// the `unique_ptr` that holds it needs that to delete it.
HttpNetworkClient::HttpNetworkClient(HttpNetworkClient&&) noexcept = default;
HttpNetworkClient& HttpNetworkClient::operator=(HttpNetworkClient&&) noexcept = default;
HttpNetworkClient::~HttpNetworkClient() = default;

asio::awaitable<ConnectorResult<Bytes>> HttpNetworkClient::send(const NetworkRequest& request) {
  co_return co_await send_request(request);
}

// For each protocol the outer optional is empty when the time limit passed, and the inner result
// holds the exchange's own error.
asio::awaitable<ConnectorResult<Bytes>> HttpNetworkClient::send_request(const NetworkRequest& request) {
  switch (request.protocol) {
    case NetworkProtocol::Tcp: {
      std::optional<IoResult<Bytes>> reply =
          co_await within(tcp_exchange(kdc_address(request.url), request.data), time_limit_);
      if (!reply)
        co_return std::unexpected(
            ConnectorErrorExt::custom("failed to send KDC request over TCP", timed_out(time_limit_)));
      if (!*reply)
        co_return std::unexpected(
            ConnectorErrorExt::custom("failed to send KDC request over TCP", std::move(*reply).error()));
      co_return std::move(**reply);
    }
    case NetworkProtocol::Udp: {
      std::optional<ConnectorResult<Bytes>> reply =
          co_await within(udp_exchange(kdc_address(request.url), request.data), time_limit_);
      // A UDP timeout is reported as a receive failure whichever stage was running, name lookup
      // included.
      if (!reply)
        co_return std::unexpected(ConnectorErrorExt::custom("failed to receive UDP request", timed_out(time_limit_)));
      co_return std::move(*reply);
    }
    case NetworkProtocol::Http:
    case NetworkProtocol::Https:
      co_return co_await send_http(request);
  }
  co_return std::unexpected(ConnectorErrorExt::general("unknown network protocol"));
}

asio::awaitable<ConnectorResult<Bytes>> HttpNetworkClient::send_http(const NetworkRequest& request) {
  // Made on the first HTTP or HTTPS request and kept for later ones. Living on the heap, it keeps
  // its address when this object is moved.
  if (!http_) http_ = std::make_unique<HttpClient>();
  std::optional<ConnectorResult<Bytes>> reply = co_await within(
      http_exchange(*http_, request.protocol == NetworkProtocol::Https, request.url, request.data), time_limit_);
  // A timeout at any stage, reading the body included, is reported with the context for sending.
  if (!reply) co_return proxy_send_failure(timed_out(time_limit_));
  co_return std::move(*reply);
}

}  // namespace tessel::netio
