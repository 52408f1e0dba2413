// The OUT body reader against Beast's own reading of the same bytes: the same payload and the same
// end (orderly, or the same error) for well-formed and malformed bodies cut in pieces of every
// size, and a chunk's payload read straight into the caller's buffer.
#include "tessel/mstsgu/packet_io/out_body.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>
#include <cstring>
#include <string>
#include <vector>

namespace tessel::mstsgu::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A connection that replays fixed bytes in pieces of at most `piece`, then ends (eof). It notes
// how many bytes it delivered into `watched`.
class ScriptedStream final : public async::AsyncReadWrite {
 public:
  ScriptedStream(asio::any_io_executor executor, std::string bytes, std::size_t piece)
      : executor_(std::move(executor)), bytes_(std::move(bytes)), piece_(piece) {}
  asio::any_io_executor get_executor() override { return executor_; }
  void async_read_some(asio::mutable_buffer buffer, async::IoHandler handler) override {
    if (at_ == bytes_.size()) {
      return async::post_completion(executor_, std::move(handler), error_code(asio::error::eof), std::size_t{0});
    }
    const std::size_t n = std::min({buffer.size(), piece_, bytes_.size() - at_});
    std::memcpy(buffer.data(), bytes_.data() + at_, n);
    at_ += n;
    const auto* p = static_cast<const std::uint8_t*>(buffer.data());
    if (p >= watched.data() && p < watched.data() + watched.size()) straight_in += n;
    async::post_completion(executor_, std::move(handler), error_code(), n);
  }
  void async_write_some(asio::const_buffer buffer, async::IoHandler handler) override {
    async::post_completion(executor_, std::move(handler), error_code(), buffer.size());
  }
  void close() override {}

  core::MutBytes watched;
  std::size_t straight_in = 0;

 private:
  asio::any_io_executor executor_;
  std::string bytes_;
  std::size_t piece_;
  std::size_t at_ = 0;
};

struct Outcome {
  std::string payload;
  error_code error;  // the first error, none for the orderly end
  bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& o, std::ostream* os) { *os << "{" << o.payload.size() << " bytes, " << o.error << "}"; }

constexpr std::string_view kChunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

template <class Body>
Outcome run(const std::string& response, std::size_t piece, std::size_t read_size, Body body) {
  asio::io_context io;
  Outcome out;
  auto stream = std::make_unique<ScriptedStream>(io.get_executor(), response, piece);
  ScriptedStream* raw = stream.get();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        GatewayIo gateway(std::move(stream));
        beast::flat_buffer buffer;
        auto parser = std::make_unique<RdgResponseParser>();
        parser->body_limit(boost::none);
        auto [ec, n] = co_await http::async_read_header(gateway, buffer, *parser, kTuple);
        if (ec) {
          out.error = ec;
          co_return;
        }
        co_await body(std::move(gateway), std::move(buffer), std::move(parser), read_size, *raw, out);
      },
      asio::detached);
  io.run();
  return out;
}

// How the body was read before: Beast's parser copying out of its buffer.
asio::awaitable<void> beast_reads(GatewayIo io, beast::flat_buffer buffer, std::unique_ptr<RdgResponseParser> parser,
                                  std::size_t read_size, ScriptedStream&, Outcome& out) {
  std::vector<char> room(read_size);
  while (!parser->is_done()) {
    auto& body = parser->get().body();
    body.data = room.data();
    body.size = room.size();
    auto [ec, n] = co_await http::async_read_some(io, buffer, *parser, kTuple);
    if (ec == http::error::need_buffer) ec = {};
    out.payload.append(room.data(), room.size() - body.size);
    body.data = nullptr;
    if (ec) {
      out.error = ec;
      co_return;
    }
  }
}

asio::awaitable<void> out_body_reads(GatewayIo io, beast::flat_buffer buffer, std::unique_ptr<RdgResponseParser> parser,
                                     std::size_t read_size, ScriptedStream& stream, Outcome& out) {
  OutBody body(std::move(io), std::move(buffer), std::move(parser));
  std::vector<std::uint8_t> room(read_size);
  stream.watched = core::MutBytes(room.data(), room.size());
  while (!body.done()) {
    auto [ec, n] = co_await body.read_some(core::MutBytes(room.data(), room.size()));
    out.payload.append(reinterpret_cast<const char*>(room.data()), n);
    if (ec) {
      out.error = ec;
      co_return;
    }
  }
}

// Every body starts with a data chunk, as the OUT body does (its seed): Beast's debug assertions
// stop a body whose first chunk is the last one when that chunk comes in pieces of fewer than 5
// bytes.
TEST(OutBody, GivesWhatBeastGivesForEveryBodyHoweverItIsCut) {
  const std::string big(5000, 'x');
  const std::vector<std::pair<std::string_view, std::string>> cases = {
      {"chunks, an empty trailer", "3\r\nabc\r\n1\r\nd\r\n0\r\n\r\n"},
      {"upper-case size, extensions", "A;name=value;q=\"s p\"\r\n0123456789\r\n0;last\r\n\r\n"},
      {"trailers", "2\r\nhi\r\n0\r\nX-One: 1\r\nX-Two: 2\r\n\r\n"},
      {"a large chunk", "1388\r\n" + big + "\r\n0\r\n\r\n"},
      {"ends inside a chunk's data", "5\r\nab"},
      {"ends inside a size line", "5\r\nabcde\r\n1"},
      {"ends between chunks", "5\r\nabcde\r\n"},
      {"ends inside the trailers", "1\r\na\r\n0\r\nX-One: 1\r\n"},
      {"size not hexadecimal", "zz\r\nab\r\n0\r\n\r\n"},
      {"no CRLF after the data", "2\r\nabXY1\r\nc\r\n0\r\n\r\n"},
      {"bad extension", "2;=\r\nab\r\n0\r\n\r\n"},
      {"bad extension on the last chunk", "1\r\na\r\n0;\x01\r\n\r\n"},
      {"size overflows", "10000000000000000\r\n"},
      {"bad trailer", "1\r\na\r\n0\r\nbad field\r\n\r\n"},
  };
  for (const auto& [name, body] : cases) {
    const std::string response = std::string(kChunkedHead) + body;
    for (std::size_t piece : {1, 2, 7, 64, 100000}) {
      for (std::size_t read_size : {1, 9, 4096}) {
        SCOPED_TRACE(::testing::Message() << name << ", pieces of " << piece << ", reads of " << read_size);
        const Outcome expected = run(response, piece, read_size, beast_reads);
        EXPECT_EQ(run(response, piece, read_size, out_body_reads), expected);
      }
    }
  }
}

TEST(OutBody, BodiesThatAreNotChunkedAreReadAsBeastReadsThem) {
  const std::vector<std::string> responses = {
      "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world and more",
      "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello",
      "HTTP/1.1 200 OK\r\n\r\nuntil the connection ends",
  };
  for (const auto& response : responses) {
    for (std::size_t piece : {1, 64}) {
      SCOPED_TRACE(::testing::Message() << response << ", pieces of " << piece);
      EXPECT_EQ(run(response, piece, 4, out_body_reads), run(response, piece, 4, beast_reads));
    }
  }
}

TEST(OutBody, AChunksPayloadIsReadStraightIntoTheCallersBuffer) {
  const std::string data(20000, 'p');
  const std::string response = std::string(kChunkedHead) + "4e20\r\n" + data + "\r\n0\r\n\r\n";
  asio::io_context io;
  auto stream = std::make_unique<ScriptedStream>(io.get_executor(), response, 100000);
  ScriptedStream& raw = *stream;
  std::size_t straight = 0;
  std::string payload;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        GatewayIo gateway(std::move(stream));
        beast::flat_buffer buffer;
        auto parser = std::make_unique<RdgResponseParser>();
        auto [ec, n] = co_await http::async_read_header(gateway, buffer, *parser, kTuple);
        EXPECT_FALSE(ec);
        OutBody body(std::move(gateway), std::move(buffer), std::move(parser));
        std::vector<std::uint8_t> room(data.size());
        raw.watched = core::MutBytes(room.data(), room.size());
        while (!body.done()) {
          auto [read_ec, got] = co_await body.read_some(core::MutBytes(room.data(), room.size()));
          EXPECT_FALSE(read_ec);
          payload.append(reinterpret_cast<const char*>(room.data()), got);
          if (read_ec) break;
        }
        straight = raw.straight_in;
      },
      asio::detached);
  io.run();
  EXPECT_EQ(payload, data);
  // Beast's header read takes its first 512 bytes; the payload among them is copied, the rest
  // goes in straight.
  EXPECT_GE(straight, data.size() - 512);
}

}  // namespace
}  // namespace tessel::mstsgu::detail
