// The Kerberos client's own steps without a KDC: where its requests go and in what framing, how it
// reads replies, and the KDC proxy records. The exchanges with a real KDC are in the integration
// tests.
#include "tessel/auth/kerberos/kerberos.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "tessel/auth/kerberos/kdc_proxy.hpp"
#include "tessel/auth/test_support.hpp"

namespace tessel::auth {
namespace {

std::vector<std::uint8_t> fixture(const char* name) {
  std::ifstream in(std::string(TESSEL_TESTDATA_DIR) + "/" + name, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The domain is given in lower case while the proxy case below expects TESSEL.TEST, so the
// upper-casing of the realm is exercised too.
AuthIdentity alice() { return AuthIdentity::from_user_name("alice", "tessel.test", SecretString("pw")).value(); }

std::unique_ptr<KerberosClient> client_for(const std::string& kdc_url) {
  return KerberosClient::create(alice(), "TERMSRV/rdp.tessel.test", kdc_url).value();
}

// The length goes in front in four bytes, most significant first: a 233-byte message starts with
// 00 00 00 e9.
std::vector<std::uint8_t> framed(core::Bytes message) {
  const auto n = static_cast<std::uint32_t>(message.size());
  std::vector<std::uint8_t> out = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                   static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  out.insert(out.end(), message.begin(), message.end());
  return out;
}

// A KDC's KRB-ERROR, as the proxy fixture carried it.
std::vector<std::uint8_t> krb_error(std::uint8_t code) {
  std::vector<std::uint8_t> message = decode_kdc_proxy_reply(fixture("kdc_proxy_reply_krb_error.bin")).value();
  // error-code [6] INTEGER: pre-authentication required in the capture.
  const std::vector<std::uint8_t> field = {0xa6, 0x03, 0x02, 0x01, 0x19};
  // Searching for the whole element, tag and lengths included, avoids a stray 0x19 elsewhere. Its
  // value is the fifth byte, hence index 4; swapping one byte leaves the enclosing DER lengths
  // correct. A code must stay below 0x80, or the INTEGER would read as negative.
  auto at = std::search(message.begin(), message.end(), field.begin(), field.end());
  EXPECT_NE(at, message.end());
  at[4] = code;
  return message;
}

TEST(KdcTarget, ReadsTheKdcUrl) {
  struct Case {
    const char* url;
    std::optional<NetworkProtocol> protocol;
    const char* request_url;
  };
  const Case cases[] = {
      {"tcp://kdc.tessel.test:88", NetworkProtocol::Tcp, "tcp://kdc.tessel.test:88"},
      {"udp://kdc.tessel.test", NetworkProtocol::Udp, "udp://kdc.tessel.test"},
      {"kdc.tessel.test:750", NetworkProtocol::Tcp, "tcp://kdc.tessel.test:750"},
      {"HTTPS://proxy.tessel.test/KdcProxy", NetworkProtocol::Https, "HTTPS://proxy.tessel.test/KdcProxy"},
      {"http://proxy.tessel.test/KdcProxy", NetworkProtocol::Http, "http://proxy.tessel.test/KdcProxy"},
      {"ldap://kdc.tessel.test", std::nullopt, ""},
      {"tcp://", std::nullopt, ""},
      {"", std::nullopt, ""},
      {"kdc.tessel.test/path", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    auto target = KdcTarget::parse(c.url);
    ASSERT_EQ(target.has_value(), c.protocol.has_value()) << c.url;
    if (!target) continue;
    EXPECT_EQ(target->protocol, *c.protocol) << c.url;
    EXPECT_EQ(target->url, c.request_url);
  }
}

TEST(KerberosClient, IsUnavailableWithoutAKdcOrRealm) {
  EXPECT_EQ(KerberosClient::create(alice(), "TERMSRV/h", std::nullopt).error().kind().code,
            AuthErrorCode::KerberosUnavailable);
  EXPECT_EQ(KerberosClient::create(alice(), "TERMSRV/h", "ldap://kdc").error().kind().code,
            AuthErrorCode::KerberosUnavailable);
  EXPECT_EQ(KerberosClient::create(alice(), "TERMSRV", "kdc:88").error().kind().code, AuthErrorCode::InvalidState);
}

TEST(KerberosClient, FramesEachRequestForItsTransport) {
  struct Case {
    const char* url;
    NetworkProtocol protocol;
  };
  for (const Case& c :
       {Case{"tcp://127.0.0.1:88", NetworkProtocol::Tcp}, Case{"udp://127.0.0.1:88", NetworkProtocol::Udp},
        Case{"https://127.0.0.1/KdcProxy", NetworkProtocol::Https}}) {
    SCOPED_TRACE(c.url);
    auto client = client_for(c.url);
    auto step = client->start();
    ASSERT_TRUE(std::holds_alternative<NetworkRequest>(step));
    const NetworkRequest& request = std::get<NetworkRequest>(step);
    EXPECT_EQ(request.protocol, c.protocol);
    EXPECT_EQ(request.url, c.url);
    core::Bytes data = request.data;
    switch (c.protocol) {
      case NetworkProtocol::Tcp:
        // The 4-byte length, then the AS-REQ ([APPLICATION 10]).
        ASSERT_GT(data.size(), 5u);
        EXPECT_EQ(data[4], 0x6a);
        // Framing the rest again must give the same bytes, which proves that the prefix counts
        // exactly what follows it.
        EXPECT_EQ(framed(data.subspan(4)), request.data);
        break;
      case NetworkProtocol::Udp:
        EXPECT_EQ(data[0], 0x6a);
        break;
      default: {
        // KDC-PROXY-MESSAGE with the TCP framing inside and the realm as target domain.
        const std::string tail = "\xa1\x0d\x1b\x0bTESSEL.TEST";
        // The tail is tag [1] with 0x0d = 13 bytes, holding a GeneralString of 0x0b = 11 bytes,
        // the length of TESSEL.TEST.
        ASSERT_GT(data.size(), tail.size());
        EXPECT_EQ(std::string(data.end() - static_cast<long>(tail.size()), data.end()), tail);
        break;
      }
    }
  }
}

TEST(KerberosClient, RefusesRepliesWhoseFramingDisagrees) {
  const std::vector<std::uint8_t> error = krb_error(0x19);
  std::vector<std::uint8_t> long_prefix = framed(error);
  // The last length byte is 0xe9 for 233 bytes, so adding one gives 0xea without a carry, and the
  // prefix promises one byte more than follows.
  long_prefix[3] += 1;
  // The first reply is shorter than a prefix. The last has none, so its leading 0x7e is read as
  // the top byte of a length above two billion.
  const std::vector<std::vector<std::uint8_t>> replies = {
      {0x00, 0x00, 0x01}, long_prefix, std::vector<std::uint8_t>(error.begin(), error.end())};
  // Each reply goes to a new client that has just yielded its first request, so one refusal cannot
  // influence the next.
  for (const auto& reply : replies) {
    auto client = client_for("tcp://127.0.0.1:88");
    ASSERT_TRUE(std::holds_alternative<NetworkRequest>(client->start()));
    auto step = client->resume(reply);
    auto* result = std::get_if<AuthResult<std::vector<std::uint8_t>>>(&step);
    ASSERT_NE(result, nullptr);
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error().kind().code, AuthErrorCode::InvalidToken);
  }
}

TEST(KerberosClient, SendsAnAnswerTooBigForUdpAgainOverTcp) {
  auto client = client_for("udp://127.0.0.1:8888");
  auto first = client->start();
  const NetworkRequest request = std::get<NetworkRequest>(first);
  // Error 52 is Kerberos's "response too big for UDP". The reply is framed although the request
  // went out by UDP, because the caller puts a length before datagram replies as well.
  auto again = client->resume(framed(krb_error(52)));
  ASSERT_TRUE(std::holds_alternative<NetworkRequest>(again));
  const NetworkRequest& retry = std::get<NetworkRequest>(again);
  EXPECT_EQ(retry.protocol, NetworkProtocol::Tcp);
  EXPECT_EQ(retry.url, "tcp://127.0.0.1:8888");
  // The retry must be the same AS-REQ byte for byte, with only the TCP length added.
  EXPECT_EQ(retry.data, framed(request.data));
}

TEST(KdcProxyMessage, WrapsAndUnwrapsKerberosMessages) {
  // The outer sequence has 0x0f = 15 bytes: [0] takes 2 + 8 and [1] takes 2 + 3. Inside [0], the
  // octet string's 6 bytes are the prefix 00000002 and the message 6a00.
  EXPECT_EQ(test::hex(encode_kdc_proxy_request(std::vector<std::uint8_t>{0x6a, 0x00}, "R")),
            "300fa008040600000002"
            "6a00"
            "a1031b0152");
  // The proxy fixture's answer: a KRB-ERROR ([APPLICATION 30]) in its TCP framing.
  std::vector<std::uint8_t> message = decode_kdc_proxy_reply(fixture("kdc_proxy_reply_krb_error.bin")).value();
  EXPECT_EQ(message.size(), 233u);
  EXPECT_EQ(message[0], 0x7e);

  struct Case {
    const char* name;
    const char* hex;
  };
  // The first three are well-formed DER, so the inner prefix must cause the refusal: it says 1
  // with nothing after it, says 1 before two bytes, or has two bytes where four are needed. The
  // last announces 10 bytes and brings 9.
  const Case bad[] = {
      {"length says more", "3008a006040400000001"},
      {"length says less", "300aa008040600000001aabb"},
      {"no length", "3006a0040402aabb"},
      {"not a sequence", "3108a006040400000000"},
      {"truncated", "300aa008040600000002aa"},
  };
  for (const Case& c : bad) EXPECT_FALSE(decode_kdc_proxy_reply(test::unhex(c.hex)).has_value()) << c.name;
  // A zero prefix with nothing after it is consistent, so it decodes to an empty message and is no
  // error.
  EXPECT_EQ(decode_kdc_proxy_reply(test::unhex("3008a006040400000000")).value().size(), 0u);
}

}  // namespace
}  // namespace tessel::auth
