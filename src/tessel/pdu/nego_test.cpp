// Connection request and confirm.
#include "tessel/pdu/nego.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessel/core/core.hpp"
#include "tessel/pdu/test_support.hpp"
#include "tessel/pdu/x224.hpp"

namespace tessel::pdu {
namespace {

using core::ReadCursor;
using V = std::vector<std::uint8_t>;

// Takes the request by value so that tests can pass a braced list of its four fields.
core::EncodeResult<V> encode_request(ConnectionRequest req) {
  return core::encode_vec(X224<ConnectionRequest>{std::move(req)});
}

V concat(std::initializer_list<V> parts) {
  V out;
  for (const V& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Copies bytes unchanged, so it also serves for UTF-8 text.
V ascii(std::string_view s) { return V(s.begin(), s.end()); }

TEST(ConnectionRequest, GoldenCookieRequest) {
  const V golden = testing::example("4.1.1-client-x224-connection-request.hex");
  auto got = encode_request({Cookie{"eltons"}, RequestFlags(), SecurityProtocol(), std::nullopt});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, golden);
}

TEST(ConnectionRequest, Encodings) {
  // The lengths follow from the nego line of 17 + 5 + 2 = 24 bytes and the 8-byte negotiation
  // request. The length indicator is 6 + 32 = 38 or 0x26, and the whole frame is 4 + 7 + 32 = 43
  // or 0x2B.
  const V five = concat({{0x03, 0x00, 0x00, 0x2B, 0x26, 0xE0, 0, 0, 0, 0, 0},
                         ascii("Cookie: mstshash=user1"),
                         {0x0D, 0x0A, 0x01, 0x00, 0x08, 0x00, 0x03, 0x00, 0x00, 0x00}});
  EXPECT_EQ(*encode_request({Cookie{"user1"}, {}, SecurityProtocol::SSL | SecurityProtocol::HYBRID, std::nullopt}),
            five);

  // Standard security without a nego line still carries RDP_NEG_REQ.
  EXPECT_EQ(*encode_request({}), (V{0x03, 0x00, 0x00, 0x13, 0x0E, 0xE0, 0, 0, 0, 0, 0, 0x01, 0, 0x08, 0, 0, 0, 0, 0}));

  // A Cyrillic user name is written as its UTF-8 bytes.
  const std::string cyr = "Пётр";
  // Lengths count bytes, not letters. The first 19 is a frame without a nego line, the second is
  // the 17-byte prefix with CR LF; the indicator starts from 14 because it leaves out itself and
  // the 4 TPKT bytes. The name must also pass the control character test, although its bytes lie
  // above 0x7F.
  EXPECT_EQ(*encode_request({Cookie{cyr}, {}, {}, std::nullopt}),
            concat({{0x03, 0x00, 0x00, std::uint8_t(19 + 19 + cyr.size()), std::uint8_t(14 + 19 + cyr.size()), 0xE0, 0,
                     0, 0, 0, 0},
                    ascii("Cookie: mstshash="),
                    ascii(cyr),
                    {0x0D, 0x0A, 0x01, 0, 0x08, 0, 0, 0, 0, 0}}));

  // A routing token line.
  auto token = encode_request({RoutingToken{"123.45"}, {}, SecurityProtocol::SSL, std::nullopt});
  ASSERT_TRUE(token);
  // Cutting 11 header bytes in front and the 8-byte negotiation request at the end leaves just the
  // line.
  EXPECT_EQ(V(token->begin() + 11, token->end() - 8), concat({ascii("Cookie: msts=123.45"), {0x0D, 0x0A}}));
}

TEST(ConnectionRequest, CorrelationFlagFollowsCorrelationInfo) {
  CorrelationInfo info;
  // Ids counting from 1 make the start of the id easy to find and to tell from the zero bytes
  // after it.
  for (std::uint8_t i = 0; i < 16; ++i) info.correlation_id[i] = i + 1;
  auto with = encode_request({std::nullopt, RequestFlags(), SecurityProtocol::SSL, info});
  ASSERT_TRUE(with);
  ASSERT_EQ(with->size(), 19u + 36u);
  // Byte 11 is the record type and byte 12 its flags. The caller passed no flags, so the bit was
  // set by the encoder.
  EXPECT_EQ((*with)[12], 0x08);
  // The correlation record starts at 19, after 11 header bytes and 8 of negotiation request. Its
  // length 36 is little-endian, 24 00.
  EXPECT_EQ(V(with->begin() + 19, with->begin() + 23), (V{0x06, 0x00, 0x24, 0x00}));
  EXPECT_EQ((*with)[23], 1);
  EXPECT_EQ(V(with->end() - 16, with->end()), V(16, 0));

  // The reverse case: the caller sets the flag but gives no info, and the encoder clears it.
  auto without =
      encode_request({std::nullopt, RequestFlags::CORRELATION_INFO_PRESENT, SecurityProtocol(), std::nullopt});
  ASSERT_TRUE(without);
  EXPECT_EQ((*without)[12], 0x00);
}

// Text that would break out of the nego line is never written.
TEST(ConnectionRequest, ControlCharactersInCookieOrToken) {
  // One sample for each kind: a line break that would start a second line, another character below
  // 0x20, and 0x7F, which lies above the printable range.
  for (const char* bad : {"user\r\nX-Injected: 1", "us\ter", "a\x7f"}) {
    SCOPED_TRACE(bad);
    auto cookie = encode_request({Cookie{bad}, {}, SecurityProtocol::SSL, std::nullopt});
    ASSERT_TRUE(cookie);
    // Comparing the whole frame also checks the header lengths. If the size still counted the
    // dropped cookie, they would differ.
    EXPECT_EQ(*cookie, *encode_request({std::nullopt, {}, SecurityProtocol::SSL, std::nullopt}));

    auto token = encode_request({RoutingToken{bad}, {}, SecurityProtocol::SSL, std::nullopt});
    // The same text that is dropped from a cookie makes a token fail, with the error naming the
    // token and not the request.
    ASSERT_FALSE(token);
    EXPECT_STREQ(token.error().context(), "RoutingToken");
    EXPECT_STREQ(token.error().kind().get<core::InvalidField>()->field, "value");
  }
}

TEST(ConnectionRequest, OpaqueRoutingToken) {
  auto encode = [](V token, std::optional<CorrelationInfo> info = std::nullopt) {
    return core::encode_vec(X224<ConnectionRequestWithOpaqueRoutingToken>{
        ConnectionRequestWithOpaqueRoutingToken{std::move(token), {}, SecurityProtocol::SSL, info}});
  };
  auto ok = encode(ascii("tok"));
  ASSERT_TRUE(ok);
  // The token follows the 11 header bytes directly, without the "Cookie: msts=" prefix.
  EXPECT_EQ(V(ok->begin() + 11, ok->begin() + 16), (V{'t', 'o', 'k', 0x0D, 0x0A}));

  auto longest = encode(V(238, 'a'));
  ASSERT_TRUE(longest);
  // The longest token gives an indicator of 6 + 238 + 2 + 8 = 254, the largest allowed.
  EXPECT_EQ((*longest)[4], 254);

  // Each value breaks one rule: empty, one byte too long, just above the printable range, and just
  // below it.
  for (const V& bad : {V{}, V(239, 'a'), V{'a', 0x7F}, V{0x1F}}) {
    auto e = encode(bad);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().to_string(),
              "[OpaqueRoutingToken] invalid `value`: must contain 1 to 238 printable ASCII bytes");
  }
  // With correlation info a long token no longer fits the length indicator.
  auto too_long = encode(V(204, 'a'), CorrelationInfo{});
  // 204 bytes are within the token's own limit, but 6 + 204 + 2 + 8 + 36 = 256 exceeds 254. The
  // error therefore names the length indicator and not the token.
  ASSERT_FALSE(too_long);
  EXPECT_STREQ(too_long.error().kind().get<core::InvalidField>()->field, "length indicator");
}

TEST(ConnectionConfirm, GoldenAndVariants) {
  const V golden = testing::example("4.1.2-server-x224-connection-confirm.hex");
  auto cc = core::decode<X224<ConnectionConfirm>>(golden);
  ASSERT_TRUE(cc);
  EXPECT_EQ(cc->body.value, (std::variant<ConnectionConfirm::Response, ConnectionConfirm::Failure>{
                                ConnectionConfirm::Response{ResponseFlags(), SecurityProtocol::SSL}}));

  // Length indicator 6 covers just the fixed header, so there is no negotiation record, and the
  // result is the default response with standard security.
  const V bare{0x03, 0x00, 0x00, 0x0B, 0x06, 0xD0, 0, 0, 0, 0, 0};
  auto b = core::decode<X224<ConnectionConfirm>>(bare);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->body, (ConnectionConfirm{ConnectionConfirm::Response{}}));

  // The record starts at 11 with the type, then flags, a two-byte length and, from 15, the
  // little-endian failure code.
  V failure{0x03, 0x00, 0x00, 0x13, 0x0E, 0xD0, 0, 0, 0, 0, 0, 0x03, 0x00, 0x08, 0x00, 0x05, 0, 0, 0};
  auto f = core::decode<X224<ConnectionConfirm>>(failure);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->body, (ConnectionConfirm{ConnectionConfirm::Failure{FailureCode::HYBRID_REQUIRED_BY_SERVER}}));
  // A code without a name must come through unchanged instead of failing the decode.
  failure[15] = 9;
  EXPECT_EQ(std::get<ConnectionConfirm::Failure>(core::decode<X224<ConnectionConfirm>>(failure)->body.value).code.value,
            9u);

  // Type 1 marks a request and has no place in a confirm. The offset is 12 because the type byte
  // at 11 has been read.
  failure[11] = 0x01;
  auto unknown = core::decode<X224<ConnectionConfirm>>(failure);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().to_string(), "[Server X.224 Connection Confirm] invalid message type (1) at offset 12");
}

TEST(ConnectionConfirm, ShortVariablePartStillReadsEightBytes) {
  // LI 10: a 4-byte variable part; the 8-byte negotiation record is read when present.
  const V longer{0x03, 0x00, 0x00, 0x13, 0x0A, 0xD0, 0, 0, 0, 0, 0, 0x02, 0x01, 0x08, 0x00, 0x02, 0, 0, 0};
  auto ok = core::decode<X224<ConnectionConfirm>>(longer);
  ASSERT_TRUE(ok);
  // The indicator announces 10 - 6 = 4 bytes, yet the protocol in the last four bytes is still
  // read, because the frame holds them.
  EXPECT_EQ(ok->body, (ConnectionConfirm{ConnectionConfirm::Response{ResponseFlags::EXTENDED_CLIENT_DATA_SUPPORTED,
                                                                     SecurityProtocol::HYBRID}}));
  const V cut{0x03, 0x00, 0x00, 0x0F, 0x0A, 0xD0, 0, 0, 0, 0, 0, 0x02, 0x01, 0x08, 0x00};
  auto e = core::decode<X224<ConnectionConfirm>>(cut);
  ASSERT_FALSE(e);
  // The frame ends after the 4 announced bytes. That satisfies the first room check, so the error
  // must come from the second one, which asks for 8.
  EXPECT_EQ(e.error().kind().get<core::NotEnoughBytes>()->expected, 8u);
}

TEST(Negotiation, Texts) {
  EXPECT_EQ(SecurityProtocol().to_string(), "STANDARD_RDP_SECURITY");
  EXPECT_EQ(SecurityProtocol(0x3).to_string(), "SSL | HYBRID");
  EXPECT_EQ(SecurityProtocol(0x40).to_string(), "0x40");
  // Named bits come first and the unnamed remainder last, in hex.
  EXPECT_EQ(SecurityProtocol(0x41).to_string(), "SSL | 0x40");
  EXPECT_EQ(FailureCode{2}.description(), "server only supports Standard RDP Security");
  EXPECT_EQ(FailureCode{0xAB}.description(), "unknown negotiation failure (code: 0x000000ab)");
}

}  // namespace
}  // namespace tessel::pdu
