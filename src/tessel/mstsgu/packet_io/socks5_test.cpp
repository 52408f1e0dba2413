/*
 * Drives the SOCKS5 client without a socket: scripted proxy answers go in through `feed`, and the
 * bytes meant for the proxy come out of `take_output`. One helper runs this dialogue and cuts the
 * answers into pieces, so that putting split messages together is tested along with their content.
 * The tests compare the whole byte stream sent or the error text, then the state the client is
 * left in.
 */
#include "tessel/mstsgu/packet_io/socks5.hpp"

#include <gtest/gtest.h>

namespace tessel::mstsgu {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Runs the client against a proxy that answers each message with the next of `answers`, fed in
// pieces of `piece` bytes; returns what the client sent, or the error.
std::expected<Bytes, Socks5Error> exchange(Socks5Client& client, const std::vector<Bytes>& answers, std::size_t piece) {
  Bytes sent;
  for (const auto& answer : answers) {
    // Taken before the answer goes in, because the client speaks first: its greeting must be out
    // before the method choice arrives. Output caused by the last answer is not collected.
    const Bytes out = client.take_output();
    sent.insert(sent.end(), out.begin(), out.end());
    for (std::size_t at = 0; at < answer.size(); at += piece) {
      // The last piece may be shorter: a 22-byte answer in pieces of 5 is fed as 5, 5, 5, 5 and 2.
      const std::size_t n = std::min(piece, answer.size() - at);
      // The first error ends the dialogue and drops the bytes collected so far; the caller can
      // still examine `client`, which it owns.
      if (auto fed = client.feed(core::Bytes(answer).subspan(at, n)); !fed) return std::unexpected(fed.error());
    }
  }
  return sent;
}

TEST(Socks5Client, ConnectsWithoutAuthentication) {
  // Pieces of 1 split every field between feeds; 100 exceeds both answers, so each arrives whole.
  for (std::size_t piece : {std::size_t{1}, std::size_t{100}}) {
    auto client = Socks5Client::create({std::array<std::uint8_t, 4>{10, 0, 0, 1}, 443}, std::nullopt, std::nullopt);
    ASSERT_TRUE(client);
    auto sent = exchange(*client, {{5, 0}, {5, 0, 0, 1, 127, 0, 0, 1, 0x1F, 0x90}}, piece);
    ASSERT_TRUE(sent) << sent.error().message;
    // The greeting offers one method, 0; the connect request then has address type 1, the four
    // address bytes and the port high byte first: 443 is 0x01BB.
    EXPECT_EQ(*sent, (Bytes{5, 1, 0, 5, 1, 0, 1, 10, 0, 0, 1, 0x01, 0xBB}));
    EXPECT_TRUE(client->done());
    EXPECT_TRUE(client->take_leftover().empty());
  }
}

TEST(Socks5Client, AuthenticatesAndSendsNamesAndIpv6) {
  auto named = Socks5Client::create({std::string("gw.corp"), 8443}, "user", auth::SecretString("pw"));
  ASSERT_TRUE(named);
  // A reply with a domain as the bound address, then the first tunnel bytes.
  auto sent = exchange(*named, {{5, 2}, {1, 0}, {5, 0, 0, 3, 2, 'h', 'i', 0, 80, 0x16, 0x03}}, 1);
  ASSERT_TRUE(sent) << sent.error().message;
  // Credentials add method 2 to the greeting. The password message follows with a length before
  // each string, then the connect request with address type 3, the length 7 and the name; port
  // 8443 is 0x20FB.
  EXPECT_EQ(*sent, (Bytes{5, 2, 0, 2, 1,   4,   'u', 's', 'e', 'r', 2,   'p',  'w', 5,
                          1, 0, 3, 7, 'g', 'w', '.', 'c', 'o', 'r', 'p', 0x20, 0xFB}));
  EXPECT_TRUE(named->done());
  // The reply ends with its port (0, 80). The two bytes after it belong to the tunnel and must
  // come back unchanged, though they were fed after the reply was complete.
  EXPECT_EQ(named->take_leftover(), (Bytes{0x16, 0x03}));

  std::array<std::uint8_t, 16> v6{};
  v6[15] = 1;
  auto v6_client = Socks5Client::create({v6, 443}, "user", auth::SecretString("pw"));
  ASSERT_TRUE(v6_client);
  Bytes reply = {5, 0, 0, 4};
  // Header, address and port make 22 bytes, the added ones zero. In pieces of 5, the first piece
  // already carries one address byte.
  reply.resize(4 + 16 + 2);
  // The proxy may skip authentication although it was offered.
  sent = exchange(*v6_client, {{5, 0}, reply}, 5);
  ASSERT_TRUE(sent) << sent.error().message;
  // Method 0 was chosen, so the connect request follows the greeting with no password message
  // between.
  Bytes expected = {5, 2, 0, 2, 5, 1, 0, 4};
  expected.insert(expected.end(), v6.begin(), v6.end());
  expected.insert(expected.end(), {0x01, 0xBB});
  EXPECT_EQ(*sent, expected);
  EXPECT_TRUE(v6_client->done());
}

TEST(Socks5Client, ReportsRefusals) {
  struct Case {
    const char* name;
    bool credentials;
    std::vector<Bytes> answers;
    const char* message;
  };
  // Each script stops where the refusal must be known: the connect replies end after four bytes,
  // with no bound address or port.
  const std::vector<Case> cases = {
      {"not socks5", false, {{4, 0}}, "the proxy is not a SOCKS5 proxy (version 4)"},
      {"no method", false, {{5, 0xFF}}, "no acceptable authentication method"},
      {"method not offered", false, {{5, 2}}, "the proxy chose a method that was not offered (2)"},
      {"password refused", true, {{5, 2}, {1, 1}}, "the proxy refused the user name and password"},
      {"connect refused", false, {{5, 0}, {5, 5, 0, 1}}, "the proxy could not connect: connection refused (5)"},
      {"ruleset", false, {{5, 0}, {5, 2, 0, 1}}, "the proxy could not connect: connection not allowed by ruleset (2)"},
      {"bad address type", false, {{5, 0}, {5, 0, 0, 9}}, "invalid SOCKS5 reply address type 9"},
  };
  for (const auto& c : cases) {
    auto client = c.credentials ? Socks5Client::create({std::string("gw"), 443}, "u", auth::SecretString("p"))
                                : Socks5Client::create({std::string("gw"), 443}, std::nullopt, std::nullopt);
    ASSERT_TRUE(client);
    auto sent = exchange(*client, c.answers, 1);
    ASSERT_FALSE(sent) << c.name;
    EXPECT_EQ(sent.error().message, c.message) << c.name;
    EXPECT_FALSE(client->done());
    // A failed client asks for no more input, so a caller that reads by `wanted` does not wait for
    // bytes.
    EXPECT_EQ(client->wanted(), 0u) << c.name;
  }
}

TEST(Socks5Client, RefusesAnOverlongDomain) {
  // The request states a name's length in one byte, so 255 is the longest that fits; 256 must fail
  // at creation, before anything is sent.
  auto client = Socks5Client::create({std::string(256, 'a'), 443}, std::nullopt, std::nullopt);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().message, "overlong domain");
  EXPECT_TRUE(Socks5Client::create({std::string(255, 'a'), 443}, std::nullopt, std::nullopt));
}

}  // namespace
}  // namespace tessel::mstsgu
