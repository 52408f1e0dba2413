// The body of the RDG_OUT_DATA response, read with one copy of its payload (internal to the packet
// transports).
//
// The gateway's packets come in a chunked body. Its payload goes from the connection (out of the
// TLS record) straight into the caller's buffer; only the framing (a chunk's size line, the CRLF
// after its data, the last chunk and its trailers), and the few payload bytes read along with it,
// pass through a small buffer of their own and are copied from there. Beast's parser still reads
// all of the framing, so a malformed body is refused with exactly the errors Beast gives: the
// payload read straight in is handed to it where it lies, and it copies nothing of it. A body with
// a Content-Length or one that lasts until the connection ends (not what gateways send) is read
// through the buffer, with one copy more.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <tuple>

#include "tessel/core/cursor.hpp"
#include "tessel/mstsgu/http_auth/rdg_request.hpp"
#include "tessel/mstsgu/packet_io/gateway_io.hpp"

namespace tessel::mstsgu::detail {

class OutBody {
 public:
  // Bytes read at once while framing comes next: a chunk's size line and a little more.
  static constexpr std::size_t kFramingRead = 64;
  // Bytes read at once from a body that is not chunked.
  static constexpr std::size_t kPlainRead = 64 * 1024;

  // `parser` has read the response's header and nothing of its body; `buffer` holds the bytes read
  // beyond the header.
  OutBody(GatewayIo io, boost::beast::flat_buffer buffer, std::unique_ptr<RdgResponseParser> parser);
  OutBody(const OutBody&) = delete;
  OutBody& operator=(const OutBody&) = delete;

  // Reads body bytes into `into` (not empty): at least one, or none once the body has ended. The
  // errors are those of `http::async_read_some` on the same bytes: the connection's, Beast's for
  // a malformed body, `partial_message` when the connection ends inside the body.
  boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> read_some(core::MutBytes into);

  // The body has ended.
  bool done() const { return parser_->is_done(); }

  GatewayIo& io() { return io_; }

 private:
  // Payload bytes that may be read straight into the caller's buffer now: those left in the
  // current chunk (none while framing comes next, or when the body is not chunked).
  std::uint64_t payload_ahead() const { return chunked_ ? chunk_left_ : 0; }
  // Gives the buffered bytes to the parser, the payload among them copied into `into`. Returns
  // the payload bytes copied; `more` is set when the parser needs more bytes than are buffered.
  std::size_t parse_buffered(core::MutBytes into, bool& more, boost::system::error_code& ec);
  // The connection ended: the parser decides whether the body is complete.
  boost::system::error_code end_of_connection();

  GatewayIo io_;
  boost::beast::flat_buffer buffer_;
  std::unique_ptr<RdgResponseParser> parser_;
  bool chunked_ = false;
  std::uint64_t chunk_left_ = 0;
  // Where the parser's payload goes: copied to `copy_to_` (room for `room_` more bytes), or, when
  // `in_place_`, already where it belongs.
  std::uint8_t* copy_to_ = nullptr;
  std::size_t room_ = 0;
  std::size_t copied_ = 0;
  bool in_place_ = false;
  // The parser's callbacks hold references to these.
  std::function<void(std::uint64_t, boost::beast::string_view, boost::system::error_code&)> header_callback_;
  std::function<std::size_t(std::uint64_t, boost::beast::string_view, boost::system::error_code&)> body_callback_;
};

}  // namespace tessel::mstsgu::detail
