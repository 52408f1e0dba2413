// The network client that carries the authentication provider's KDC traffic.
//
// One request, one attempt: TCP (the KDC's length-prefixed record), UDP (one datagram each way,
// on a socket connected to the KDC, so nothing from another sender is taken) or HTTP(S) to a KDC
// proxy (a POST whose response body is the reply; HTTPS verifies the proxy's certificate against
// the system roots, host name included). TCP and UDP replies come back in the same shape: a 4-byte
// big-endian length and that many bytes. Every request runs under its own time limit, so a silent
// KDC fails the request instead of holding the connection attempt.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tessel/async/credssp.hpp"
#include "tessel/connector/connector.hpp"

namespace tessel::netio {

namespace asio = boost::asio;
using async::NetworkProtocol;
using async::NetworkRequest;
using connector::ConnectorResult;

// The port of a KDC URL that names none.
inline constexpr std::uint16_t kDefaultKdcPort = 88;
// The longest TCP reply accepted: a ticket exchange needs a few kilobytes.
inline constexpr std::uint32_t kMaxKdcReplyLength = 1024 * 1024;
// The largest UDP reply read; a longer datagram is cut.
inline constexpr std::size_t kUdpReceiveBuffer = 48000;
inline constexpr std::chrono::steady_clock::duration kDefaultKdcRequestTimeLimit = std::chrono::seconds(10);

// Where a TCP or UDP request goes: "host:port" from the URL, port 88 when it gives none, an empty
// host when it has none (which then fails to resolve).
struct KdcAddress {
  std::string host;
  std::uint16_t port = kDefaultKdcPort;
  std::string text() const;
};
KdcAddress kdc_address(const std::string& url);

class HttpClient;

class HttpNetworkClient final : public async::NetworkClient {
 public:
  HttpNetworkClient();
  explicit HttpNetworkClient(std::chrono::steady_clock::duration request_time_limit);
  HttpNetworkClient(HttpNetworkClient&&) noexcept;
  HttpNetworkClient& operator=(HttpNetworkClient&&) noexcept;
  ~HttpNetworkClient() override;

  // Sends `request` and returns the raw reply. Errors, all of kind Custom with the cause below:
  // - TCP: "failed to send KDC request over TCP" (resolve, connect, write, read, a reply longer
  //   than kMaxKdcReplyLength, refused before anything is allocated, or the time limit);
  // - UDP: "cannot bind UDP socket", "failed to send UDP request" (resolve, connect, send),
  //   "failed to receive UDP request" (receive, or the time limit);
  // - HTTP(S): "failed to send KDC request over proxy" (bad URL, connect, TLS, write, no
  //   response, or the time limit), "KdcProxy" (status 400 to 599), "failed to receive KDC
  //   response" (the body).
  asio::awaitable<ConnectorResult<std::vector<std::uint8_t>>> send_request(const NetworkRequest& request);

  asio::awaitable<ConnectorResult<std::vector<std::uint8_t>>> send(const NetworkRequest& request) override;

  std::chrono::steady_clock::duration request_time_limit() const { return time_limit_; }
  // Whether an HTTP(S) request has made the HTTP client (made once, then reused).
  bool has_http_client() const { return http_ != nullptr; }

 private:
  asio::awaitable<ConnectorResult<std::vector<std::uint8_t>>> send_http(const NetworkRequest& request);

  std::unique_ptr<HttpClient> http_;
  std::chrono::steady_clock::duration time_limit_;
};

}  // namespace tessel::netio
