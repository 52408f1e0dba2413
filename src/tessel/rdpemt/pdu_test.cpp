// The tunnel records: golden bytes decoded and encoded again, each decode rule with its text in the
// order the records check them, and the size limits of encoding.
#include "tessel/rdpemt/pdu.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/core/decode.hpp"
#include "tessel/core/encode.hpp"

namespace tessel::rdpemt {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Drops every space and then reads two digits at a time, so the spaces may group the fields in any
// way: "0401 abcd" gives 04 01 ab cd. A single digit left at the end is ignored, so a literal
// needs an even number of digits.
Bytes hex(std::string_view text) {
  Bytes out;
  std::string digits;
  for (char c : text)
    if (c != ' ') digits += c;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// An error's text without the byte offset, which the tables below do not pin.
template <class E>
std::string text(const E& error) {
  // Cuts out only the offset phrase: "invalid `Flags` at offset 0: flags must be zero" becomes
  // "invalid `Flags`: flags must be zero".
  return std::regex_replace(error.to_string(), std::regex(" at offset [0-9]+"), "");
}

// No two bytes are equal, so a cookie read in the wrong order or from the wrong place cannot
// compare equal. The same bytes end kRequestHex; change both together.
const SecurityCookie kCookie = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
// Action 0, PayloadLength 0x0018 = 24, HeaderLength 4, RequestID 0x12345678 with its low byte
// first, four reserved zero bytes and the 16 cookie bytes: 4 + 24 = 28 bytes.
const char* const kRequestHex = "00 1800 04 78563412 00000000 00112233445566778899aabbccddeeff";

// Checks both directions against fixed bytes. In the last case HeaderLength 0x0b is 4 + 4 + 3: a
// sub-header of length 4 (type 1, two data bytes) and one of length 3 (type 0, one data byte).
// PayloadLength 1 counts only the final 42, since sub-headers belong to the header.
TEST(TunnelPdu, GoldenRecordsRoundTrip) {
  struct Case {
    const char* name;
    Bytes wire;
    TunnelPdu pdu;
  };
  const Case cases[] = {
      {"create request", hex(kRequestHex), {TunnelCreateRequest{0x12345678, kCookie}}},
      {"create response, accepted", hex("01 0400 04 00000000"), {TunnelCreateResponse{0}}},
      {"create response, refused", hex("01 0400 04 05000780"), {TunnelCreateResponse{0x80070005}}},
      {"data", hex("02 0300 04 aabbcc"), {TunnelData{{}, {0xaa, 0xbb, 0xcc}}}},
      {"data, empty", hex("02 0000 04"), {TunnelData{}}},
      // HeaderLength 6: one sub-header of length 2 (an auto-detect request without data).
      {"data, empty sub-header", hex("02 0100 06 0200 ee"), {TunnelData{{TunnelSubHeader{0, {}}}, {0xee}}}},
      {"data, two sub-headers",
       hex("02 0100 0b 0401 abcd 0300 ef 42"),
       {TunnelData{{TunnelSubHeader{1, {0xab, 0xcd}}, TunnelSubHeader{0, {0xef}}}, {0x42}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = core::decode<TunnelPdu>(c.wire);
    ASSERT_TRUE(decoded) << text(decoded.error());
    // Variants with different alternatives are unequal, so this also proves that the action
    // selected the right record.
    EXPECT_EQ(*decoded, c.pdu);
    // Encodes the expected record, not the decoded one, so a decoding mistake cannot cancel out a
    // matching encoding mistake.
    auto encoded = core::encode_vec(c.pdu);
    ASSERT_TRUE(encoded) << text(encoded.error());
    EXPECT_EQ(*encoded, c.wire);
  }
  // The fixed records are a 4-byte header plus 24 or 4 payload bytes, whatever their fields hold.
  EXPECT_EQ(TunnelPdu{TunnelCreateRequest{}}.size(), 28u);
  EXPECT_EQ(TunnelPdu{TunnelCreateResponse{}}.size(), 8u);
  // The sign of the HRESULT decides: 0x80070005 has its top bit set and is negative as a signed
  // value, while 1 is positive.
  EXPECT_TRUE(TunnelCreateResponse{0x00000001}.accepted());
  EXPECT_FALSE(TunnelCreateResponse{0x80070005}.accepted());
}

TEST(TunnelPdu, DataTakesOnlyItsPayload) {
  const Bytes wire = hex("02 0200 04 0102 0304");
  // Decodes through a cursor of its own to see where reading stops: of the 8 bytes, 4 are the
  // header and 2 the payload.
  core::ReadCursor cursor(wire);
  auto data = TunnelData::decode(cursor);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->payload, (Bytes{1, 2}));
  EXPECT_EQ(cursor.remaining(), 2u) << "later bytes stay for the caller";
}

// Each input is picked for the first rule it breaks, and the record named in brackets shows which
// decoder noticed it.
TEST(TunnelPdu, DecodeRulesInOrder) {
  struct Case {
    const char* name;
    Bytes wire;
    std::string text;
  };
  // Inputs that break two rules pin the order: f2 0000 00 has both flags and a HeaderLength of 0,
  // and the flags win. Action 3 is reported by TunnelPdu because no record is selected for it.
  // With 02 0000 06 0300 00 the sub-header may use only the 2 bytes HeaderLength grants, so its
  // missing data byte is not borrowed from the byte after the header.
  const Case cases[] = {
      {"empty", {}, "[TunnelPdu] not enough bytes provided to decode: received 0 bytes, expected 1 bytes"},
      {"header cut short", hex("02 00"),
       "[RDP_TUNNEL_HEADER] not enough bytes provided to decode: received 2 bytes, expected 4 bytes"},
      // Flags 1 with action 2: the flags are checked before anything else.
      {"flags", hex("12 0000 04"), "[RDP_TUNNEL_HEADER] invalid `Flags`: flags must be zero"},
      {"flags before a short header length", hex("f2 0000 00"),
       "[RDP_TUNNEL_HEADER] invalid `Flags`: flags must be zero"},
      {"action 3", hex("03 0000 04"), "[TunnelPdu] invalid message type (3)"},
      {"header length 3", hex("02 0000 03"),
       "[RDP_TUNNEL_HEADER] invalid `HeaderLength`: header length must be at least 4"},
      // HeaderLength 5 leaves one byte for a sub-header that says it has two.
      {"sub-header past the header", hex("02 0000 05 0200"),
       "[RDP_TUNNEL_SUBHEADER] not enough bytes provided to decode: received 1 bytes, expected 2 bytes"},
      {"sub-headers cut short", hex("02 0000 08 02"),
       "[RDP_TUNNEL_HEADER] not enough bytes provided to decode: received 1 bytes, expected 4 bytes"},
      {"sub-header length 1", hex("02 0000 06 0100"),
       "[RDP_TUNNEL_SUBHEADER] invalid `SubHeaderLength`: sub-header length must be at least 2"},
      {"sub-header type 2", hex("02 0000 06 0202"), "[RDP_TUNNEL_SUBHEADER] invalid message type (2)"},
      {"sub-header data past the header", hex("02 0000 06 0300 00"),
       "[RDP_TUNNEL_SUBHEADER] not enough bytes provided to decode: received 0 bytes, expected 1 bytes"},
      // PayloadLength 20 with the 24 bytes of a request present still fails.
      {"request payload length 20", hex("00 1400 04 78563412 00000000 00112233445566778899aabbccddeeff"),
       "[RDP_TUNNEL_CREATEREQUEST] invalid `PayloadLength`: must be 24 for CreateRequest"},
      {"request header length 6", hex("00 1800 06 0200 78563412 00000000 00112233445566778899aabbccddeeff"),
       "[RDP_TUNNEL_CREATEREQUEST] invalid `HeaderLength`: must be 4 for CreateRequest"},
      {"request cut short", hex("00 1800 04 78563412"),
       "[RDP_TUNNEL_CREATEREQUEST] not enough bytes provided to decode: received 4 bytes, expected 24 bytes"},
      {"response header length 6", hex("01 0400 06 0200 00000000"),
       "[RDP_TUNNEL_CREATERESPONSE] invalid `HeaderLength`: must be 4 for CreateResponse"},
      {"response payload length 8", hex("01 0800 04 00000000 00000000"),
       "[RDP_TUNNEL_CREATERESPONSE] invalid `PayloadLength`: must be 4 for CreateResponse"},
      {"response cut short", hex("01 0400 04 0000"),
       "[RDP_TUNNEL_CREATERESPONSE] not enough bytes provided to decode: received 2 bytes, expected 4 bytes"},
      {"data cut short", hex("02 0500 04 0102"),
       "[RDP_TUNNEL_DATA] not enough bytes provided to decode: received 2 bytes, expected 5 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = core::decode<TunnelPdu>(c.wire);
    ASSERT_FALSE(decoded);
    // Compares the whole message, so a changed wording, record name or byte count fails here too.
    EXPECT_EQ(text(decoded.error()), c.text);
  }

  // Each record refuses another record's action on its own.
  auto request_as_data = core::decode<TunnelData>(hex(kRequestHex));
  ASSERT_FALSE(request_as_data);
  EXPECT_EQ(text(request_as_data.error()), "[RDP_TUNNEL_DATA] invalid message type (0)");
  // Only the header is present, without the 24 bytes it announces; the error is still the action,
  // which is therefore checked before the body's size.
  auto data_as_request = core::decode<TunnelCreateRequest>(hex("02 1800 04"));
  ASSERT_FALSE(data_as_request);
  EXPECT_EQ(text(data_as_request.error()), "[RDP_TUNNEL_CREATEREQUEST] invalid message type (2)");
  auto request_as_response = core::decode<TunnelCreateResponse>(hex(kRequestHex));
  ASSERT_FALSE(request_as_response);
  EXPECT_EQ(text(request_as_response.error()), "[RDP_TUNNEL_CREATERESPONSE] invalid message type (0)");
}

TEST(TunnelPdu, EncodeLimits) {
  TunnelData data;
  // 65535 is the largest value the 16-bit PayloadLength can hold; the header then reads ff ff in
  // that field.
  data.payload.assign(65535, 0x5a);
  auto largest = core::encode_vec(data);
  ASSERT_TRUE(largest) << text(largest.error());
  EXPECT_EQ(largest->size(), 4u + 65535u);
  EXPECT_EQ(Bytes(largest->begin(), largest->begin() + 4), hex("02 ffff 04"));

  // One byte more makes 65536, which would wrap to 0 in 16 bits, so encoding must refuse it.
  data.payload.push_back(0x5a);
  auto too_large = core::encode_vec(data);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(text(too_large.error()), "[RDP_TUNNEL_DATA] invalid `PayloadLength`: payload exceeds 65535 bytes");

  // The reusable form writes the same bytes and refuses the same size.
  Bytes out;
  ASSERT_TRUE(encode_tunnel_data(Bytes(65535, 0x5a), out));
  EXPECT_EQ(out, *largest);
  // `out` still holds the 65539 bytes of the call before, so finding it empty afterwards shows
  // that a refusal also discards old content.
  auto refused = encode_tunnel_data(data.payload, out);
  ASSERT_FALSE(refused);
  EXPECT_EQ(text(refused.error()), text(too_large.error()));
  EXPECT_TRUE(out.empty());

  // Sub-headers: 253 data bytes is the largest one; the header must stay below 256 bytes.
  TunnelSubHeader largest_sub{1, Bytes(253, 0)};
  EXPECT_TRUE(core::encode_vec(largest_sub));
  auto sub_too_large = core::encode_vec(TunnelSubHeader{1, Bytes(254, 0)});
  ASSERT_FALSE(sub_too_large);
  EXPECT_EQ(text(sub_too_large.error()),
            "[RDP_TUNNEL_SUBHEADER] invalid `SubHeaderLength`: sub-header exceeds 255 bytes");
  // Both sub-headers are valid alone, but the header would be 4 + 255 + 2 = 261 bytes. The first
  // one by itself already gives 259, so a sub-header that encodes alone may still not fit in a
  // header.
  TunnelData many{{largest_sub, TunnelSubHeader{0, {}}}, {}};
  auto header_too_large = core::encode_vec(many);
  ASSERT_FALSE(header_too_large);
  EXPECT_EQ(text(header_too_large.error()),
            "[RDP_TUNNEL_DATA] invalid `HeaderLength`: sub-headers exceed one byte of length");
  // The header_length of 4 given here has no effect, because encoding works the length out from
  // the sub-headers. The same rule now names the header, where the Data PDU above named itself.
  auto bare_header = core::encode_vec(TunnelHeader{many.sub_headers, 0, kActionData, 4});
  ASSERT_FALSE(bare_header);
  EXPECT_EQ(text(bare_header.error()),
            "[RDP_TUNNEL_HEADER] invalid `HeaderLength`: sub-headers exceed one byte of length");

  // The room is checked before the rules.
  Bytes small(3);
  // Encodes into a fixed 3-byte buffer, far short of the 28 bytes needed, to reach an error that a
  // buffer sized for the record cannot give.
  core::WriteCursor cursor(small);
  auto no_room = TunnelCreateRequest{}.encode(cursor);
  ASSERT_FALSE(no_room);
  EXPECT_TRUE(no_room.error().kind().is<core::NotEnoughBytes>());
}

}  // namespace
}  // namespace tessel::rdpemt
