// The HTTP CONNECT exchange with a proxy, without I/O: the request, and a reader that takes the
// proxy's answer in whatever pieces the stream delivers and ends with the tunnel's first bytes.
//
// The answer's header may be at most 16384 bytes (through its empty line); the reader holds no
// more than that plus one read, and sizes nothing from a header value. The header fields are not
// examined and the body of a refusal is never read. Bytes after the empty line belong to the
// tunnel: the reader hands them on, in order, as its leftover.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "tessel/auth/secret.hpp"
#include "tessel/core/cursor.hpp"
#include "tessel/mstsgu/error.hpp"
#include "tessel/mstsgu/packet_io/endpoint.hpp"

namespace tessel::mstsgu {

inline constexpr std::size_t kConnectReadSize = 1024;
inline constexpr std::size_t kConnectHeaderLimit = 16384;

// "CONNECT <authority> HTTP/1.1", "Host: <authority>", and "Proxy-Authorization: Basic ..." when
// `credentials` are given; one buffer. Secret when it carries credentials.
auth::SecretBytes build_connect_request(const GatewayEndpoint& endpoint,
                                        const std::optional<ProxyCredentials>& credentials);

// The index just past the first CR LF CR LF of `bytes`, or nothing.
std::optional<std::size_t> find_header_end(core::Bytes bytes);

// Checks the status line of an answer's header (through its CR LF CR LF). Errors: "proxy connect"
// (HttpStatus) for a status outside 200-299; "invalid proxy connect response" (Connect) for a
// status line not ended by CR LF, a version other than "HTTP/1.1" and "HTTP/1.0", or a status that
// is missing or not a number up to 65535.
GwResult<void> validate_http_connect_response(core::Bytes header);

class HttpConnectReader {
 public:
  enum class Progress { NeedMore, Done };

  // Bytes read from the proxy (at most `kConnectReadSize` at a time). Done once the header is
  // complete and says 2xx. Errors: those of `validate_http_connect_response`, and "proxy connect
  // response too large" (Connect) for a header over the limit.
  GwResult<Progress> feed(core::Bytes bytes);
  // The stream ended. Error: "proxy connect response truncated" (Connect).
  GwError end_of_stream() const;
  // After Done: the bytes that followed the header.
  std::vector<std::uint8_t> take_leftover();
  // Bytes held so far.
  std::size_t buffered() const { return buffer_.size(); }

 private:
  std::vector<std::uint8_t> buffer_;
  std::size_t header_end_ = 0;
};

}  // namespace tessel::mstsgu
