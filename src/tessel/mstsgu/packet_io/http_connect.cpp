#include "tessel/mstsgu/packet_io/http_connect.hpp"

#include <algorithm>
#include <string>
#include <string_view>

#include "tessel/mstsgu/http_auth/basic.hpp"
#include "tessel/pdu/utils.hpp"

namespace tessel::mstsgu {

namespace {

// A proxy's refusal of the tunnel, with its status.
constexpr const char* kProxyConnect = "proxy connect";

GwError invalid_response() { return GwError(ctx::invalid_proxy_connect_response, {GwErrorKind::Connect{}}); }

bool is_http_space(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

auth::SecretBytes build_connect_request(const GatewayEndpoint& endpoint,
                                        const std::optional<ProxyCredentials>& credentials) {
  const std::string authority = gateway_authority(endpoint);
  auth::SecretString value;
  if (credentials) value = basic_authorization(credentials->username, credentials->password.expose());
  // One allocation, so that no freed buffer is left holding the credentials.
  std::string request;
  request.reserve(2 * authority.size() + value.expose().size() + 64);
  request.append("CONNECT ").append(authority).append(" HTTP/1.1\r\nHost: ").append(authority).append("\r\n");
  if (credentials) request.append("Proxy-Authorization: ").append(value.expose()).append("\r\n");
  request.append("\r\n");
  auth::SecretBytes bytes(core::Bytes(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()));
  auth::wipe(request);
  return bytes;
}

std::optional<std::size_t> find_header_end(core::Bytes bytes) {
  static constexpr std::uint8_t kEnd[] = {'\r', '\n', '\r', '\n'};
  const auto it = std::search(bytes.begin(), bytes.end(), std::begin(kEnd), std::end(kEnd));
  if (it == bytes.end()) return std::nullopt;
  return static_cast<std::size_t>(it - bytes.begin()) + 4;
}

GwResult<void> validate_http_connect_response(core::Bytes header) {
  const auto lf = std::find(header.begin(), header.end(), std::uint8_t{'\n'});
  if (lf == header.begin() || lf == header.end() || *(lf - 1) != '\r') return std::unexpected(invalid_response());
  const core::Bytes status_line = header.first(static_cast<std::size_t>(lf - header.begin()) - 1);

  std::vector<core::Bytes> pieces;
  for (std::size_t i = 0; i < status_line.size() && pieces.size() < 2;) {
    while (i < status_line.size() && is_http_space(status_line[i])) ++i;
    const std::size_t start = i;
    while (i < status_line.size() && !is_http_space(status_line[i])) ++i;
    if (i > start) pieces.push_back(status_line.subspan(start, i - start));
  }
  if (pieces.size() < 2 || !pdu::is_valid_utf8(pieces[1])) return std::unexpected(invalid_response());

  core::Bytes code_text = pieces[1];
  if (code_text.front() == '+') code_text = code_text.subspan(1);
  if (code_text.empty()) return std::unexpected(invalid_response());
  std::uint32_t code = 0;
  for (const std::uint8_t c : code_text) {
    if (c < '0' || c > '9') return std::unexpected(invalid_response());
    code = code * 10 + (c - '0');
    if (code > 65535) return std::unexpected(invalid_response());
  }

  const std::string_view version(reinterpret_cast<const char*>(pieces[0].data()), pieces[0].size());
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return std::unexpected(invalid_response());
  if (code < 200 || code > 299) {
    return std::unexpected(GwError(kProxyConnect, {GwErrorKind::HttpStatus{static_cast<std::uint16_t>(code)}}));
  }
  return {};
}

GwResult<HttpConnectReader::Progress> HttpConnectReader::feed(core::Bytes bytes) {
  // The end can straddle the previous read: look again from three bytes before the new ones.
  const std::size_t from = buffer_.size() >= 3 ? buffer_.size() - 3 : 0;
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  if (buffer_.size() < 4) return Progress::NeedMore;
  const auto end = find_header_end(core::Bytes(buffer_).subspan(from));
  if (!end) {
    if (buffer_.size() > kConnectHeaderLimit) {
      return std::unexpected(GwError(ctx::proxy_connect_response_too_large, {GwErrorKind::Connect{}}));
    }
    return Progress::NeedMore;
  }
  header_end_ = from + *end;
  if (header_end_ > kConnectHeaderLimit) {
    return std::unexpected(GwError(ctx::proxy_connect_response_too_large, {GwErrorKind::Connect{}}));
  }
  if (auto valid = validate_http_connect_response(core::Bytes(buffer_).first(header_end_)); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  return Progress::Done;
}

GwError HttpConnectReader::end_of_stream() const {
  return GwError(ctx::proxy_connect_response_truncated, {GwErrorKind::Connect{}});
}

std::vector<std::uint8_t> HttpConnectReader::take_leftover() {
  std::vector<std::uint8_t> rest(buffer_.begin() + static_cast<std::ptrdiff_t>(header_end_), buffer_.end());
  buffer_.clear();
  header_end_ = 0;
  return rest;
}

}  // namespace tessel::mstsgu
