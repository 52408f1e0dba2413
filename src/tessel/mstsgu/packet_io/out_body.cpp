#include "tessel/mstsgu/packet_io/out_body.hpp"

#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <cstring>

namespace tessel::mstsgu::detail {

namespace asio = boost::asio;
using boost::system::error_code;

OutBody::OutBody(GatewayIo io, boost::beast::flat_buffer buffer, std::unique_ptr<RdgResponseParser> parser)
    : io_(std::move(io)), buffer_(std::move(buffer)), parser_(std::move(parser)), chunked_(parser_->chunked()) {
  header_callback_ = [this](std::uint64_t size, boost::beast::string_view, error_code& ec) {
    chunk_left_ = size;
    ec = {};
  };
  body_callback_ = [this](std::uint64_t remain, boost::beast::string_view body, error_code& ec) -> std::size_t {
    ec = {};
    if (in_place_) {
      chunk_left_ = remain - body.size();
      return body.size();
    }
    const std::size_t n = std::min(room_, body.size());
    if (n > 0) std::memcpy(copy_to_ + copied_, body.data(), n);
    copied_ += n;
    room_ -= n;
    chunk_left_ = remain - n;
    if (n < body.size()) ec = http::error::need_buffer;
    return n;
  };
  parser_->on_chunk_header(header_callback_);
  parser_->on_chunk_body(body_callback_);
}

std::size_t OutBody::parse_buffered(core::MutBytes into, bool& more, error_code& ec) {
  copy_to_ = into.data();
  room_ = into.size();
  copied_ = 0;
  // A body that is not chunked goes through the parser's own body: the caller's buffer.
  auto& body = parser_->get().body();
  body.data = into.data();
  body.size = into.size();
  buffer_.consume(parser_->put(buffer_.data(), ec));
  const std::size_t got = chunked_ ? copied_ : into.size() - body.size;
  body.data = nullptr;
  body.size = 0;
  copy_to_ = nullptr;
  room_ = 0;
  more = false;
  if (ec == http::error::need_buffer) {
    ec = {};
  } else if (ec == http::error::need_more) {
    ec = {};
    more = true;
  }
  return got;
}

error_code OutBody::end_of_connection() {
  error_code ec;
  parser_->put_eof(ec);
  return ec;
}

asio::awaitable<std::tuple<error_code, std::size_t>> OutBody::read_some(core::MutBytes into) {
  while (true) {
    if (parser_->is_done() || into.empty()) co_return std::tuple<error_code, std::size_t>{};
    // Bytes already read go first: framing, and the payload that came with it (copied).
    if (buffer_.size() > 0) {
      bool more = false;
      error_code ec;
      const std::size_t got = parse_buffered(into, more, ec);
      if (ec || got > 0) co_return std::tuple{ec, got};
      if (!more) continue;
    }
    if (const std::uint64_t ahead = payload_ahead(); ahead > 0 && buffer_.size() == 0) {
      // Inside a chunk's data: straight into the caller's buffer, then past the parser where it
      // lies (it counts the bytes and copies none).
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(ahead, into.size()));
      auto [ec, n] = co_await read_held_first(io_, asio::buffer(into.data(), want));
      if (n > 0) {
        in_place_ = true;
        error_code parsed;
        parser_->put(asio::const_buffer(into.data(), n), parsed);
        in_place_ = false;
        if (parsed && parsed != http::error::need_buffer) co_return std::tuple{parsed, std::size_t{0}};
      }
      if (ec == asio::error::eof) ec = end_of_connection();
      co_return std::tuple{ec, n};
    }
    // Framing comes next: a short read, so that little of the payload behind it is copied.
    const std::size_t step = chunked_ ? kFramingRead : kPlainRead;
    auto [ec, n] = co_await read_held_first(io_, buffer_.prepare(step));
    buffer_.commit(n);
    if (ec == asio::error::eof) {
      // Ends the body when it may end here (it then has nothing more to give), else partial_message.
      if (auto ended = end_of_connection(); ended) co_return std::tuple{ended, std::size_t{0}};
      continue;
    }
    if (ec) co_return std::tuple{ec, std::size_t{0}};
  }
}

}  // namespace tessel::mstsgu::detail
