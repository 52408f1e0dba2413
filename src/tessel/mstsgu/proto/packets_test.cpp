/*
 * Checks the gateway packet codecs against bytes written out by hand. Encoders run from one table:
 * each packet goes into a buffer with room to spare and then into one that is a byte too small.
 * Separate tests probe the largest lengths the fields can hold. Decoders get whole bodies, bodies
 * with optional fields left out and bodies cut short, and the errors are compared by kind, byte
 * counts and offset. The header has its own test, since the body decoders start after its eight
 * bytes.
 */
#include "tessel/mstsgu/proto/packets.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/core/decode.hpp"
#include "tessel/core/encode.hpp"

namespace tessel::mstsgu {
namespace {

using core::Bytes;
using core::DecodeError;
using core::EncodeError;
using core::InvalidField;
using core::NotEnoughBytes;
using core::ReadCursor;
using core::WriteCursor;
using Buf = std::vector<std::uint8_t>;

// Characters that are not hex digits are skipped, so spaces and `|` can mark field borders: "3D 0D
// | 01" gives three bytes. `high` holds the first digit of a pair, or -1 when none is waiting; a
// last digit without a partner is dropped.
Buf hex(std::string_view text) {
  Buf out;
  int high = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else {
      continue;
    }
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

// The value of a result that must hold one; a failure is reported with the error's text.
template <class T, class E>
T must(std::expected<T, E> result) {
  // ADD_FAILURE marks the test failed but does not stop it, so a default `T` is returned for the
  // caller to go on with. `T` must therefore be default constructible.
  if (!result) {
    ADD_FAILURE() << result.error().to_string();
    return T{};
  }
  return std::move(*result);
}

Buf cat(Buf a, const Buf& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// ---- Header

TEST(PktHdr, AcceptsExactlyThePacketTypes) {
  // The range takes in both edges and the gap: 0, 14, 15 and 18 to 20 must be refused.
  for (std::uint16_t ty = 0; ty <= 20; ++ty) {
    Buf bytes = cat({static_cast<std::uint8_t>(ty), 0}, hex("AB CD 0C 00 00 00"));
    ReadCursor cursor(bytes);
    auto hdr = PktHdr::decode(cursor);
    const bool known = (ty >= 1 && ty <= 13) || ty == 16 || ty == 17;
    ASSERT_EQ(hdr.has_value(), known) << ty;
    if (known) {
      // The second field is carried through, not checked: AB CD reads as 0xCDAB and is written
      // back the same.
      EXPECT_EQ(*hdr, (PktHdr{static_cast<PktTy>(ty), 0xCDAB, 12}));
      EXPECT_EQ(cursor.pos(), 8u);
      EXPECT_EQ(must(core::encode_vec(*hdr)), bytes);
    } else {
      EXPECT_STREQ(hdr.error().context(), "PktHdr::ty");
      EXPECT_TRUE(hdr.error().kind().is<core::UnsupportedValue>());
      // The offset is 2 because the two type bytes have been read by the time the value is judged.
      EXPECT_THAT(hdr.error().to_string(), testing::EndsWith("at offset 2"));
    }
  }
  Buf twenty = hex("14 00 00 00 08 00 00 00");
  EXPECT_EQ(core::decode<PktHdr>(twenty).error().to_string(), "[PktHdr::ty] unsupported ty (0x14) at offset 2");
  // Seven bytes against eight at offset 0: the room for the whole header is checked before the
  // type is read.
  EXPECT_EQ(core::decode<PktHdr>(hex("01 00 00 00 08 00 00")).error().kind(),
            (core::DecodeErrorKind{NotEnoughBytes{7, 8, 0}}));
  EXPECT_STREQ(pkt_ty_name(PktTy::ChannelCloseResponse), "ChannelCloseResponse");
}

// ---- Encoders: golden bytes, sizes, and the room checked before anything is written

struct EncodeCase {
  const char* what;
  // Takes the cursor from outside so that one case can be run against buffers of different sizes.
  std::function<core::EncodeResult<void>(WriteCursor&)> encode;
  std::size_t size;
  Buf bytes;
};

// The lambdas capture the packets by value because they run after this function has returned and
// its locals are gone.
std::vector<EncodeCase> encode_cases() {
  const HandshakeReqPkt handshake{0, extended_auth::ntlm_sspi, 1, 0};
  const TunnelReqPkt tunnel{0x14, 0, std::nullopt};
  // A stray bit 0x2 without a context is cleared; other bits stay.
  const TunnelReqPkt tunnel_bits{0x14, 0x0003, std::nullopt};
  // The caller passes 0 for the bits; the encoder sets 0x2 itself because a context is given. The
  // eight context bytes raise the length from 0x10 to 0x18.
  const TunnelReqPkt reauth{0x14, 0, 0x1122334455667788};
  // Names go out as UTF-16 with a NUL that the length counts: "ab" is three units, so the field
  // says 6 and the packet is 8 + 2 + 2 + 6 = 18 bytes (0x12).
  const TunnelAuthPkt auth_ab{0, "ab"};
  const TunnelAuthPkt auth_e{0, "\xC3\xA9"};              // é
  const TunnelAuthPkt auth_emoji{0, "\xF0\x9F\x98\x80"};  // U+1F600, a surrogate pair
  const ChannelPkt channel{{"srv"}, 3389, 3};
  // Each name has its own length and NUL. Fourteen bytes come before the names and each name takes
  // 2 + 4, which makes 26 (0x1A).
  const ChannelPkt two{{"a", "b"}, 1, 3};
  static const Buf blob = hex("4E 54 4C 4D");
  const ExtendedAuthPkt ext{0, blob};
  // `DataPkt` is a view and a copy of it still points here, so the bytes are static to outlive the
  // function.
  static const Buf data = hex("DE AD BE");
  const DataPkt data_pkt{data};
  // The close body is the same for two packet types, so the type is given at encoding: 0x11 for
  // the response and 0x10 for the close itself.
  const ChannelClosePkt close{0};
  const ChannelClosePkt close_code{0x800759DB};
  return {
      {"handshake", [=](WriteCursor& c) { return handshake.encode(c); }, handshake.size(),
       hex("01 00 00 00 0E 00 00 00 01 00 00 00 04 00")},
      {"tunnel", [=](WriteCursor& c) { return tunnel.encode(c); }, tunnel.size(),
       hex("04 00 00 00 10 00 00 00 14 00 00 00 00 00 00 00")},
      {"tunnel other bits", [=](WriteCursor& c) { return tunnel_bits.encode(c); }, tunnel_bits.size(),
       hex("04 00 00 00 10 00 00 00 14 00 00 00 01 00 00 00")},
      {"tunnel reauth", [=](WriteCursor& c) { return reauth.encode(c); }, reauth.size(),
       hex("04 00 00 00 18 00 00 00 14 00 00 00 02 00 00 00 88 77 66 55 44 33 22 11")},
      {"tunnel auth ab", [=](WriteCursor& c) { return auth_ab.encode(c); }, auth_ab.size(),
       hex("06 00 00 00 12 00 00 00 00 00 06 00 61 00 62 00 00 00")},
      {"tunnel auth e-acute", [=](WriteCursor& c) { return auth_e.encode(c); }, auth_e.size(),
       hex("06 00 00 00 10 00 00 00 00 00 04 00 E9 00 00 00")},
      {"tunnel auth surrogate pair", [=](WriteCursor& c) { return auth_emoji.encode(c); }, auth_emoji.size(),
       hex("06 00 00 00 12 00 00 00 00 00 06 00 3D D8 00 DE 00 00")},
      {"channel", [=](WriteCursor& c) { return channel.encode(c); }, channel.size(),
       hex("08 00 00 00 18 00 00 00 01 00 3D 0D 03 00 08 00 73 00 72 00 76 00 00 00")},
      {"channel two resources", [=](WriteCursor& c) { return two.encode(c); }, two.size(),
       hex("08 00 00 00 1A 00 00 00 02 00 01 00 03 00 04 00 61 00 00 00 04 00 62 00 00 00")},
      {"extended auth", [=](WriteCursor& c) { return ext.encode(c); }, ext.size(),
       hex("03 00 00 00 12 00 00 00 00 00 00 00 04 00 4E 54 4C 4D")},
      {"data", [=](WriteCursor& c) { return data_pkt.encode(c); }, data_pkt.size(),
       hex("0A 00 00 00 0D 00 00 00 03 00 DE AD BE")},
      {"keepalive", [](WriteCursor& c) { return KeepalivePkt{}.encode(c); }, KeepalivePkt{}.size(),
       hex("0D 00 00 00 08 00 00 00")},
      {"close response", [=](WriteCursor& c) { return close.encode_as(PktTy::ChannelCloseResponse, c); }, close.size(),
       hex("11 00 00 00 0C 00 00 00 00 00 00 00")},
      {"close", [=](WriteCursor& c) { return close_code.encode_as(PktTy::ChannelClose, c); }, close_code.size(),
       hex("10 00 00 00 0C 00 00 00 DB 59 07 80")},
  };
}

TEST(GatewayPacketEncode, GoldenBytes) {
  for (const EncodeCase& c : encode_cases()) {
    SCOPED_TRACE(c.what);
    // The packet's length field is the encoded size.
    ASSERT_EQ(c.size, c.bytes.size());
    // Only the low two bytes of the length are put together, which is enough for packets this
    // small.
    EXPECT_EQ(c.bytes[4] | c.bytes[5] << 8, static_cast<int>(c.size));

    // The three spare bytes show through the cursor's position that an encoder stops at its own
    // size and does not fill the buffer.
    Buf out(c.size + 3, 0xEE);
    WriteCursor cursor(out);
    ASSERT_TRUE(c.encode(cursor).has_value());
    EXPECT_EQ(cursor.pos(), c.size);
    EXPECT_EQ(Buf(out.begin(), out.begin() + c.size), c.bytes);

    // With one byte too few the encoder must fail before its first write: the position stays 0 and
    // the 0xEE filling is untouched. For the handshake the error reads 13 received, 14 expected.
    Buf short_buf(c.size - 1, 0xEE);
    WriteCursor short_cursor(short_buf);
    auto err = c.encode(short_cursor);
    ASSERT_FALSE(err.has_value());
    EXPECT_EQ(err.error().kind(), (core::EncodeErrorKind{NotEnoughBytes{c.size - 1, c.size, 0}}));
    EXPECT_EQ(short_cursor.pos(), 0u);
    EXPECT_EQ(short_buf, Buf(c.size - 1, 0xEE));
  }
}

// An empty `offset` means that the error must carry no position. The ASSERT checks leave only this
// helper, so the calling test goes on with its next packet.
void expect_out_of_range(const core::EncodeResult<Buf>& result, const char* field, std::optional<std::size_t> offset) {
  ASSERT_FALSE(result.has_value()) << field;
  const auto* invalid = result.error().kind().get<InvalidField>();
  ASSERT_NE(invalid, nullptr) << field;
  EXPECT_STREQ(invalid->field, field);
  EXPECT_STREQ(invalid->reason, "out of range integral type conversion");
  EXPECT_EQ(invalid->offset, offset) << field;
  // The failed conversion is the cause.
  EXPECT_NE(result.error().source(), nullptr) << field;
}

TEST(GatewayPacketEncode, LengthsThatDoNotFitTheirFields) {
  // 65535 bytes of data is the most a packet carries.
  Buf payload(65536, 0x5A);
  // A view of `payload`, which has to stay alive until the encoding is done.
  DataPkt largest{Bytes(payload).first(65535)};
  auto bytes = core::encode_vec(largest);
  ASSERT_TRUE(bytes.has_value());
  // Ten bytes precede the data, so the size is 65545, or 0x00010009: the packet length needs its
  // third byte here, while the data length is at its limit, FF FF.
  ASSERT_EQ(bytes->size(), 65545u);
  EXPECT_EQ(Buf(bytes->begin(), bytes->begin() + 10), hex("0A 00 00 00 09 00 01 00 FF FF"));
  EXPECT_EQ(bytes->back(), 0x5A);

  // One more fails after the header: the length field is 16 bits.
  expect_out_of_range(core::encode_vec(DataPkt{payload}), "data payload length", 8);

  Buf big_blob(65536, 1);
  // Offset 12 is the header's eight bytes plus the four of the error code, where the blob length
  // would go.
  expect_out_of_range(core::encode_vec(ExtendedAuthPkt{0, big_blob}), "auth blob length", 12);

  // 32767 UTF-16 units and the NUL make 65536 bytes.
  const std::string long_name(32767, 'x');
  // With the NUL this makes 65534 bytes, the largest even count that a 16-bit length can hold.
  const std::string fits(32766, 'x');
  expect_out_of_range(core::encode_vec(TunnelAuthPkt{0, long_name}), "client name length", 0);
  EXPECT_TRUE(core::encode_vec(TunnelAuthPkt{0, fits}).has_value());
  // The first name fits and the second does not, so the check has to reach every resource and not
  // just the first.
  expect_out_of_range(core::encode_vec(ChannelPkt{{"a", long_name}, 3389, 3}), "resource name UTF-16 length",
                      std::nullopt);
  EXPECT_TRUE(core::encode_vec(ChannelPkt{{fits}, 3389, 3}).has_value());

  // The count is a single byte, so 255 names are the most. A count that is too large has its own
  // reason text, not the conversion error of the lengths.
  auto too_many = core::encode_vec(ChannelPkt{std::vector<std::string>(256, "h"), 3389, 3});
  ASSERT_FALSE(too_many.has_value());
  EXPECT_EQ(too_many.error().kind(), (core::EncodeErrorKind{InvalidField{"resources count", "too many elements", 0}}));
  EXPECT_TRUE(core::encode_vec(ChannelPkt{std::vector<std::string>(255, "h"), 3389, 3}).has_value());
}

// ---- Decoders

template <class T>
core::DecodeResult<T> decode_all(const Buf& body) {
  // Bytes left after the record are not reported here. A result that is a view points into `body`,
  // so it may be used only while the argument lives.
  ReadCursor cursor(body);
  return T::decode(cursor);
}

TEST(GatewayPacketDecode, GoldenBodies) {
  // Neighbouring fields hold different values, so two fields read in the wrong order would show.
  auto handshake = decode_all<HandshakeRespPkt>(hex("00 00 00 00 01 00 02 00 04 00"));
  EXPECT_EQ(must(std::move(handshake)), (HandshakeRespPkt{0, 1, 0, 2, extended_auth::ntlm_sspi}));

  // The blob length is 2, so CC lies behind the record and must not end up in the blob.
  auto ext = decode_all<ExtendedAuthPkt>(hex("05 00 07 80 02 00 AA BB CC"));
  EXPECT_EQ(must(std::move(ext)), (ExtendedAuthPkt{0x80070005, {0xAA, 0xBB}}));

  // Mask 0x17 has four bits set, so all four optional groups follow the ten fixed bytes. The nonce
  // and the certificate length sit together: 34 12 is 0x1234, then 02 00 announces C0 DE.
  auto tunnel = decode_all<TunnelRespPkt>(
      hex("05 00 00 00 00 00 17 00 00 00 | 07 00 00 00 | 3F 00 00 00 | 34 12 02 00 C0 DE | 04 00 48 00 69 00"));
  TunnelRespPkt full{5, 0, 0x17, 0, 7, 0x3F, 0x1234, {0xC0, 0xDE}, {0x48, 0, 0x69, 0}};
  EXPECT_EQ(must(std::move(tunnel)), full);

  // Mask 7 brings in all three optional parts: 0xFF, then 2C 01 00 00 as 300, then a block of one
  // byte.
  auto auth = decode_all<TunnelAuthRespPkt>(hex("00 00 00 00 07 00 00 00 | FF 00 00 00 | 2C 01 00 00 | 01 00 7E"));
  EXPECT_EQ(must(std::move(auth)), (TunnelAuthRespPkt{0, 7, 0, 0xFF, 300, Buf{0x7E}}));

  auto channel = decode_all<ChannelResp>(hex("00 00 00 00 07 00 00 00 | 01 00 00 00 | 3D 0D | 01 00 99"));
  EXPECT_EQ(must(std::move(channel)), (ChannelResp{0, 7, 0, 1, 3389, {0x99}}));

  auto reauth = decode_all<ReauthMessagePkt>(hex("88 77 66 55 44 33 22 11"));
  EXPECT_EQ(must(std::move(reauth)).reauth_tunnel_context, 0x1122334455667788u);

  auto close = decode_all<ChannelClosePkt>(hex("DB 59 07 80"));
  EXPECT_EQ(must(std::move(close)).status, 0x800759DBu);
}

TEST(GatewayPacketDecode, OptionalFieldsFollowTheirBits) {
  // Consent message alone: nothing before it is read.
  auto consent = decode_all<TunnelRespPkt>(hex("05 00 00 00 00 00 10 00 00 00 04 00 48 00 69 00"));
  ASSERT_TRUE(consent.has_value());
  EXPECT_FALSE(consent->tunnel_id || consent->caps_flags || consent->nonce);
  EXPECT_TRUE(consent->server_cert.empty());
  EXPECT_EQ(consent->consent_message, hex("48 00 69 00"));

  // A bit this client does not know reads nothing.
  auto unknown_bit = decode_all<TunnelRespPkt>(hex("05 00 00 00 00 00 08 00 00 00 FF FF FF FF"));
  ASSERT_TRUE(unknown_bit.has_value());
  EXPECT_EQ(must(std::move(unknown_bit)), (TunnelRespPkt{5, 0, 0x08, 0, {}, {}, {}, {}, {}}));

  // The statement-of-health response is present and empty with bit 0x4, absent without.
  auto empty_soh = decode_all<TunnelAuthRespPkt>(hex("00 00 00 00 04 00 00 00 00 00"));
  ASSERT_TRUE(empty_soh.has_value());
  ASSERT_TRUE(empty_soh->soh_response.has_value());
  EXPECT_TRUE(empty_soh->soh_response->empty());
  // As long as the body before it and different only in the mask, so the missing value comes from
  // the bit and not from a lack of bytes.
  auto no_soh = decode_all<TunnelAuthRespPkt>(hex("00 00 00 00 00 00 00 00 00 00"));
  ASSERT_TRUE(no_soh.has_value());
  EXPECT_FALSE(no_soh->soh_response.has_value());

  // Eight bytes are enough when the mask is zero. A nonzero error code is plain data to the
  // decoder, which still returns a record.
  auto no_channel_fields = decode_all<ChannelResp>(hex("DD 59 07 80 00 00 00 00"));
  EXPECT_EQ(must(std::move(no_channel_fields)), (ChannelResp{0x800759DD, 0, 0, {}, 0, {}}));
}

struct TruncationCase {
  std::size_t keep;  // bytes of the body given to the decoder
  // Bytes left at the read that failed, not the length of the whole body.
  std::size_t received;
  std::size_t expected;
};

TEST(GatewayPacketDecode, TunnelResponseTruncatedAtEachField) {
  const Buf body =
      hex("05 00 00 00 00 00 17 00 00 00 | 07 00 00 00 | 3F 00 00 00 | 34 12 02 00 C0 DE | 04 00 48 00 69 00");
  // The cut points follow from the layout: ten fixed bytes, then the tunnel id at 10 to 13.
  // Keeping 13 bytes leaves three of its four, hence received 3 and expected 4. Variable parts are
  // counted from behind their length: the certificate starts at 22, so keeping 23 leaves one byte
  // of two.
  const TruncationCase cases[] = {
      {9, 9, 10},  // fixed part
      {13, 3, 4},  // tunnel id
      {17, 3, 4},  // capability flags
      {20, 2, 4},  // nonce and certificate length
      {23, 1, 2},  // certificate, counted after its length
      {25, 1, 2},  // consent message length
      {29, 3, 4},  // consent message, counted after its length
  };
  for (const TruncationCase& c : cases) {
    auto result = decode_all<TunnelRespPkt>(Buf(body.begin(), body.begin() + c.keep));
    ASSERT_FALSE(result.has_value()) << c.keep;
    const auto* short_by = result.error().kind().get<NotEnoughBytes>();
    ASSERT_NE(short_by, nullptr) << c.keep;
    EXPECT_EQ(short_by->received, c.received) << c.keep;
    EXPECT_EQ(short_by->expected, c.expected) << c.keep;
    EXPECT_STREQ(result.error().context(), "TunnelRespPkt::decode");
  }
}

// Every body cut short fails with NotEnoughBytes, never with a wrong record or a read past the end.
TEST(GatewayPacketDecode, EveryShorterBodyIsRefused) {
  struct Body {
    const char* what;
    // True means that the decoder failed with NotEnoughBytes, so true is the result the test
    // wants.
    std::function<bool(ReadCursor&)> decodes;
    Buf bytes;
  };
  // Generic because each decoder returns a result of its own type; `template` is needed before
  // `is` as that type is a dependent one.
  const auto fails_short = [](auto result) {
    return !result.has_value() && result.error().kind().template is<NotEnoughBytes>();
  };
  const Body bodies[] = {
      {"handshake", [&](ReadCursor& c) { return fails_short(HandshakeRespPkt::decode(c)); },
       hex("00 00 00 00 01 00 02 00 04 00")},
      {"extended auth", [&](ReadCursor& c) { return fails_short(ExtendedAuthPkt::decode(c)); },
       hex("00 00 00 00 02 00 AA BB")},
      {"tunnel auth", [&](ReadCursor& c) { return fails_short(TunnelAuthRespPkt::decode(c)); },
       hex("00 00 00 00 07 00 00 00 FF 00 00 00 2C 01 00 00 01 00 7E")},
      {"channel", [&](ReadCursor& c) { return fails_short(ChannelResp::decode(c)); },
       hex("00 00 00 00 07 00 00 00 01 00 00 00 3D 0D 01 00 99")},
      {"data", [&](ReadCursor& c) { return fails_short(DataPkt::decode(c)); }, hex("02 00 AA BB")},
      {"service message", [&](ReadCursor& c) { return fails_short(ServiceMessagePkt::decode(c)); }, hex("02 00 48 00")},
      {"reauth", [&](ReadCursor& c) { return fails_short(ReauthMessagePkt::decode(c)); },
       hex("01 02 03 04 05 06 07 08")},
      {"close", [&](ReadCursor& c) { return fails_short(ChannelClosePkt::decode(c)); }, hex("00 00 00 00")},
  };
  for (const Body& body : bodies) {
    // Starts with the empty body and stops before the full length, at which decoding would
    // succeed.
    for (std::size_t keep = 0; keep < body.bytes.size(); ++keep) {
      // A copy of exactly `keep` bytes, so that a read past the cut leaves the buffer and does not
      // quietly find the rest of the body.
      Buf cut(body.bytes.begin(), body.bytes.begin() + keep);
      ReadCursor cursor(cut);
      EXPECT_TRUE(body.decodes(cursor)) << body.what << " cut to " << keep;
    }
  }
}

TEST(GatewayPacketDecode, DataIsAViewOfTheReceivedBytes) {
  const Buf body = hex("03 00 DE AD BE EF");
  ReadCursor cursor(body);
  auto pkt = DataPkt::decode(cursor);
  ASSERT_TRUE(pkt.has_value());
  // Equal addresses prove that nothing was copied; the 2 steps over the length field.
  EXPECT_EQ(pkt->data.data(), body.data() + 2);
  EXPECT_EQ(pkt->data.size(), 3u);
  // The length is 3, so the cursor stops at 5 and leaves EF unread.
  EXPECT_EQ(cursor.pos(), 5u);

  auto too_long = decode_all<DataPkt>(hex("05 00 DE AD"));
  // Two bytes were left, five were announced, and the error's offset is just behind the length
  // field.
  EXPECT_EQ(too_long.error().kind(), (core::DecodeErrorKind{NotEnoughBytes{2, 5, 2}}));
}

TEST(GatewayPacketDecode, ServiceMessageText) {
  struct Case {
    const char* what;
    Buf body;
    std::string text;
  };
  // The text expected for the lone surrogate is split into two literals because an `A` right after
  // \xBD would be read as one more hex digit. The inner NUL case gives its length, as a string
  // built from the bare literal would end at the NUL.
  const Case cases[] = {
      {"trailing NULs removed", hex("08 00 48 00 69 00 00 00 00 00"), "Hi"},
      {"odd last byte dropped", hex("05 00 48 00 69 00 21"), "Hi"},
      {"lone surrogate", hex("04 00 00 D8 41 00"),
       "\xEF\xBF\xBD"
       "A"},
      {"surrogate pair", hex("04 00 3D D8 00 DE"), "\xF0\x9F\x98\x80"},
      {"inner NUL kept", hex("06 00 41 00 00 00 42 00"), std::string("A\0B", 3)},
  };
  for (const Case& c : cases) {
    ReadCursor cursor(c.body);
    auto pkt = ServiceMessagePkt::decode(cursor);
    ASSERT_TRUE(pkt.has_value()) << c.what;
    EXPECT_EQ(pkt->message, c.text) << c.what;
    // The cursor moves over the whole message, odd byte included.
    EXPECT_EQ(cursor.pos(), c.body.size()) << c.what;
  }
}

TEST(GatewayPacketDecode, ExtendedAuthRoundTrips) {
  const ExtendedAuthPkt pkt{0, {1, 2, 3}};
  auto bytes = must(core::encode_vec(pkt));
  ReadCursor cursor(bytes);
  // The header decoder leaves the cursor at the body, where the next decoder takes over. The
  // length of 17 is 8 + 4 + 2 and three blob bytes.
  auto hdr = must(PktHdr::decode(cursor));
  EXPECT_EQ(hdr, (PktHdr{PktTy::ExtendedAuth, 0, 17}));
  EXPECT_EQ(must(ExtendedAuthPkt::decode(cursor)), pkt);
}

}  // namespace
}  // namespace tessel::mstsgu
