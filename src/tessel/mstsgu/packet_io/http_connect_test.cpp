#include "tessel/mstsgu/packet_io/http_connect.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tessel::mstsgu {
namespace {

core::Bytes bytes(std::string_view text) { return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}; }

std::string text(core::Bytes b) { return std::string(b.begin(), b.end()); }

TEST(ConnectRequest, NamesTheGatewayInRequestLineAndHost) {
  const auto v6 = parse_gateway_endpoint("[2001:db8::1]").value();
  EXPECT_EQ(text(build_connect_request(v6, std::nullopt).bytes()),
            "CONNECT [2001:db8::1]:443 HTTP/1.1\r\nHost: [2001:db8::1]:443\r\n\r\n");

  const auto gw = parse_gateway_endpoint("gw.corp:8443").value();
  ProxyCredentials credentials{"Aladdin", auth::SecretString("open sesame")};
  EXPECT_EQ(text(build_connect_request(gw, credentials).bytes()),
            "CONNECT gw.corp:8443 HTTP/1.1\r\nHost: gw.corp:8443\r\n"
            "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n");
}

TEST(ConnectResponse, ValidatesTheStatusLine) {
  struct Case {
    const char* header;
    // "" for success, else the context; `status` for an HttpStatus failure.
    const char* context;
    std::uint16_t status;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", "", 0},
      {"HTTP/1.1 200\r\n\r\n", "", 0},
      {"HTTP/1.0 200 OK\r\nProxy-Agent: x\r\n\r\n", "", 0},
      {"HTTP/1.1  +204\tNo Content\r\n\r\n", "", 0},
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", "proxy connect", 407},
      {"HTTP/1.1 301 Moved\r\n\r\n", "proxy connect", 301},
      {"HTTP/1.1 0\r\n\r\n", "proxy connect", 0},
      {"http/1.1 200 OK\r\n\r\n", "invalid proxy connect response", 0},
      {"HTTP/2 200\r\n\r\n", "invalid proxy connect response", 0},
      {"HTTP/1.1 200 OK\n\r\n\r\n", "invalid proxy connect response", 0},
      {"HTTP/1.1\r\n\r\n", "invalid proxy connect response", 0},
      {"HTTP/1.1 65536\r\n\r\n", "invalid proxy connect response", 0},
      {"HTTP/1.1 2OO\r\n\r\n", "invalid proxy connect response", 0},
      {"\r\n\r\n", "invalid proxy connect response", 0},
  };
  for (const auto& c : cases) {
    auto valid = validate_http_connect_response(bytes(c.header));
    if (*c.context == '\0') {
      EXPECT_TRUE(valid) << c.header << valid.error().to_string();
      continue;
    }
    ASSERT_FALSE(valid) << c.header;
    EXPECT_EQ(std::string(valid.error().context()), c.context) << c.header;
    if (const auto* status = valid.error().kind().get<GwErrorKind::HttpStatus>()) {
      EXPECT_EQ(status->status, c.status) << c.header;
    } else {
      EXPECT_TRUE(valid.error().kind().is<GwErrorKind::Connect>()) << c.header;
    }
  }
}

TEST(ConnectResponse, FindsTheHeaderEnd) {
  EXPECT_EQ(find_header_end(bytes("")), std::nullopt);
  EXPECT_EQ(find_header_end(bytes("\r\n\r")), std::nullopt);
  EXPECT_EQ(find_header_end(bytes("\r\n\r\n")), 4u);
  EXPECT_EQ(find_header_end(bytes("a\r\n\r\nb\r\n\r\n")), 5u);
}

// Feeds `answer` in pieces of `piece` bytes; returns the leftover on success.
GwResult<std::string> read_answer(const std::string& answer, std::size_t piece) {
  HttpConnectReader reader;
  for (std::size_t at = 0; at < answer.size(); at += piece) {
    auto progress = reader.feed(bytes(std::string_view(answer).substr(at, piece)));
    if (!progress) return std::unexpected(std::move(progress).error());
    if (*progress == HttpConnectReader::Progress::Done) {
      auto rest = reader.take_leftover();
      return std::string(rest.begin(), rest.end()) + answer.substr(std::min(answer.size(), at + piece));
    }
    EXPECT_LE(reader.buffered(), kConnectHeaderLimit + kConnectReadSize);
  }
  return std::unexpected(reader.end_of_stream());
}

TEST(ConnectReader, AssemblesPiecesAndHandsOnTheBytesAfterTheHeader) {
  const std::string answer = "HTTP/1.1 200 Connection established\r\nVia: test\r\n\r\n\x16\x03\x01tunnel";
  for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{7}, kConnectReadSize}) {
    auto leftover = read_answer(answer, piece);
    ASSERT_TRUE(leftover) << piece;
    EXPECT_EQ(*leftover, "\x16\x03\x01tunnel") << piece;
  }
}

TEST(ConnectReader, HoldsTheHeaderLimit) {
  const std::string status = "HTTP/1.1 200 OK\r\n";
  const auto header_of = [&](std::size_t size) {
    const std::string filler = "X: " + std::string(size - status.size() - 3 - 2 - 2, 'a') + "\r\n";
    return status + filler + "\r\n";
  };
  ASSERT_EQ(header_of(kConnectHeaderLimit).size(), kConnectHeaderLimit);
  EXPECT_TRUE(read_answer(header_of(kConnectHeaderLimit) + "rest", kConnectReadSize));

  auto over = read_answer(header_of(kConnectHeaderLimit + 1), kConnectReadSize);
  ASSERT_FALSE(over);
  EXPECT_EQ(std::string(over.error().context()), "proxy connect response too large");

  // Without an end, the reader gives up once it holds more than the limit.
  auto endless = read_answer(status + std::string(100000, 'a'), kConnectReadSize);
  ASSERT_FALSE(endless);
  EXPECT_EQ(std::string(endless.error().context()), "proxy connect response too large");

  auto truncated = read_answer("HTTP/1.1 200 OK\r\n", 5);
  ASSERT_FALSE(truncated);
  EXPECT_EQ(std::string(truncated.error().context()), "proxy connect response truncated");
}

}  // namespace
}  // namespace tessel::mstsgu
