/*
 * Pins the DER form of the CredSSP records to literal hex and checks that decoding gives the same
 * fields back. A TSRequest goes through the `core` encode and decode helpers; the credentials use
 * their own `to_der` and `decode`, with the inner record carried as plain bytes inside
 * TSCredentials. Encoding is held to one exact form, while decoding must also accept looser forms
 * from a peer and refuse broken ones.
 */
#include "tessel/auth/ts_request.hpp"

#include <gtest/gtest.h>

#include "tessel/auth/test_support.hpp"
#include "tessel/core/decode.hpp"
#include "tessel/core/encode.hpp"

namespace tessel::auth {
namespace {

using test::hex;
using test::unhex;

TEST(TsRequest, EncodesTheMinimalFormAndRoundTripsEveryField) {
  TsRequest small;
  small.nego_tokens.push_back({0x01, 0x02});
  // The outer length 0x11 is 17: 5 bytes for the version and 12 for the token field, which nests a
  // list, a sequence per token, a [0] tag and the octet string.
  EXPECT_EQ(hex(core::encode_vec(small).value()),
            "3011a003020106a10a30083006a0040402"
            "0102");

  TsRequest full;
  full.version = 5;
  // The sizes reach the longer DER length forms: 300 is written 82 01 2c and 200 as 81 c8, while
  // lengths up to 127 take a single byte.
  full.nego_tokens = {std::vector<std::uint8_t>(300, 0x11), {0x22}};
  full.auth_info = std::vector<std::uint8_t>(200, 0x33);
  // Present but empty: `operator==` tells this from an absent field, so decoding must yield an
  // empty vector and not nullopt.
  full.pub_key_auth = std::vector<std::uint8_t>{};
  full.error_code = 0xC000006D;
  full.client_nonce = std::vector<std::uint8_t>(32, 0x44);
  std::vector<std::uint8_t> der = core::encode_vec(full).value();
  EXPECT_EQ(der.size(), full.size());
  EXPECT_EQ(core::decode<TsRequest>(der).value(), full);
  // The error code is written as Windows does: a negative 32-bit integer.
  EXPECT_NE(hex(der).find("a40602"
                          "04c000006d"),
            std::string::npos);
}

TEST(TsRequest, DecodesPeerForms) {
  struct Case {
    const char* name;
    const char* der;
    std::uint32_t version;
    std::optional<std::uint32_t> error_code;
  };
  // A length of 5 may arrive as 81 05 or 82 00 05. An error code may arrive as four bytes with the
  // sign bit set or as five with a leading zero; both must end as the same 32-bit pattern.
  const Case cases[] = {
      {"non-minimal length", "308105a003020102", 2, std::nullopt},
      {"two-byte length", "30820005a003020103", 3, std::nullopt},
      {"negative error code",
       "300da003020106a40602"
       "04c000006d",
       6, 0xC000006D},
      {"unsigned error code",
       "300ea003020106a4070205"
       "00c000006d",
       6, 0xC000006D},
  };
  for (const Case& c : cases) {
    auto req = core::decode<TsRequest>(unhex(c.der));
    ASSERT_TRUE(req.has_value()) << c.name;
    EXPECT_EQ(req->version, c.version) << c.name;
    EXPECT_EQ(req->error_code, c.error_code) << c.name;
  }
}

TEST(TsRequest, RefusesMalformedInput) {
  // The truncated entry announces 5 bytes and has 4. With three length bytes the value 5 is right,
  // but the form itself is refused. The negative version is the one-byte integer ff, which is -1.
  const std::pair<const char*, const char*> cases[] = {
      {"empty", ""},
      {"not a sequence", "1603010005"},
      {"truncated content", "3005a0030201"},
      {"three length bytes", "3083000005a003020106"},
      {"indefinite length", "3080a00302010600 00"},
      {"missing version", "3004a2020400"},
      {"unknown field", "3009a003020106a6020400"},
      {"negative version", "3005a0030201ff"},
  };
  for (const auto& [name, der] : cases) EXPECT_FALSE(core::decode<TsRequest>(unhex(der)).has_value()) << name;
}

TEST(TsRequest, RefusesToEncodeMoreThan65535Bytes) {
  TsRequest req;
  // The payload alone fills the 65535-byte limit, so the tags and lengths around it push the
  // record over.
  req.auth_info = std::vector<std::uint8_t>(0xFFFF, 0);
  EXPECT_FALSE(core::encode_vec(req).has_value());
}

TEST(TsRequest, DescribesOnlyKindsAndLengths) {
  TsRequest req;
  // Eight signature bytes, message type 3 in little-endian order and eight filler bytes make the
  // 20 reported; the exact match below proves that no filler is printed.
  std::vector<std::uint8_t> authenticate = unhex("4e544c4d53535000 03000000 deadbeefdeadbeef");
  req.nego_tokens.push_back(authenticate);
  req.pub_key_auth = std::vector<std::uint8_t>(48, 0xAB);
  req.client_nonce = std::vector<std::uint8_t>(32, 0xCD);
  EXPECT_EQ(req.describe(),
            "TsRequest { version: 6, nego_tokens: [NTLM AUTHENTICATE (20 bytes)], auth_info: None, "
            "pub_key_auth: 48 bytes, error_code: None, client_nonce: 32 bytes }");
}

TEST(TsCredentials, EncodesPasswordCredentialsAndDecodesThemBack) {
  TsPasswordCreds creds{SecretBytes(unhex("4400")), SecretBytes(unhex("5500")), SecretBytes(unhex("5000"))};
  SecretBytes inner = creds.to_der();
  // Three fields of 6 bytes give 0x12. Wrapped, these 20 bytes become an octet string of length
  // 0x14, and the outer length is 5 + 24 = 0x1d.
  EXPECT_EQ(hex(inner.bytes()), "3012a00404024400a10404025500a20404025000");
  TsCredentials outer{TsCredentials::kPassword, inner};
  SecretBytes der = outer.to_der();
  EXPECT_EQ(hex(der.bytes()), "301da003020101a11604143012a00404024400a10404025500a20404025000");

  TsCredentials decoded = TsCredentials::decode(der.bytes()).value();
  EXPECT_EQ(decoded.cred_type, 1u);
  TsPasswordCreds back = TsPasswordCreds::decode(decoded.credentials.bytes()).value();
  EXPECT_EQ(hex(back.user_name.bytes()), "5500");
  EXPECT_EQ(hex(back.password.bytes()), "5000");
  // Holds the domain field alone: a record without user name and password is refused, not filled
  // in with empty ones.
  EXPECT_FALSE(TsPasswordCreds::decode(unhex("3006a00404024400")).has_value());
}

// TSSmartCardCreds as the record's ASN.1 lays it out: the PIN, then TSCspDataDetail with keySpec
// and the names present, absent ones (the card name, both hints) left out.
TEST(TsCredentials, EncodesSmartCardCredentialsAndDecodesThemBack) {
  constexpr const char* kGolden =
      "3023"
      "a006040431003200"  // pin "12"
      "a1193017"          // cspData
      "a003020101"        // keySpec AT_KEYEXCHANGE
      "a20404025200"      // readerName "R"
      "a30404024300"      // containerName "C"
      "a40404025000";     // cspName "P"
  TsSmartCardCreds creds;
  creds.pin = SecretBytes(unhex("31003200"));
  creds.csp_data.key_spec = 1;
  creds.csp_data.reader_name = unhex("5200");
  creds.csp_data.container_name = unhex("4300");
  creds.csp_data.csp_name = unhex("5000");
  EXPECT_EQ(hex(creds.to_der().bytes()), kGolden);

  TsSmartCardCreds back = TsSmartCardCreds::decode(unhex(kGolden)).value();
  EXPECT_EQ(hex(back.pin.bytes()), "31003200");
  EXPECT_EQ(back.csp_data.key_spec, 1u);
  EXPECT_FALSE(back.csp_data.card_name.has_value());
  EXPECT_EQ(back.csp_data.reader_name, unhex("5200"));
  EXPECT_EQ(back.csp_data.container_name, unhex("4300"));
  EXPECT_EQ(back.csp_data.csp_name, unhex("5000"));
  EXPECT_FALSE(back.user_hint.has_value());
  EXPECT_FALSE(back.domain_hint.has_value());

  // With every optional field, through TSCredentials of type 2.
  creds.csp_data.card_name = unhex("4b00");
  creds.user_hint = unhex("5500");
  creds.domain_hint = unhex("4400");
  SecretBytes der = TsCredentials{TsCredentials::kSmartCard, creds.to_der()}.to_der();
  TsCredentials outer = TsCredentials::decode(der.bytes()).value();
  EXPECT_EQ(outer.cred_type, 2u);
  back = TsSmartCardCreds::decode(outer.credentials.bytes()).value();
  EXPECT_EQ(back.csp_data.card_name, unhex("4b00"));
  EXPECT_EQ(back.user_hint, unhex("5500"));
  EXPECT_EQ(back.domain_hint, unhex("4400"));

  // Without TSCspDataDetail, or with a field after the hints, the record is refused.
  EXPECT_FALSE(TsSmartCardCreds::decode(unhex("3008a006040431003200")).has_value());
  // `kGolden + 4` drops the four hex digits of the old header; the new length 0x27 is the old 35
  // bytes plus the 4 appended.
  EXPECT_FALSE(TsSmartCardCreds::decode(unhex(std::string("3027") + (kGolden + 4) + "a5020500")).has_value());
}

}  // namespace
}  // namespace tessel::auth
