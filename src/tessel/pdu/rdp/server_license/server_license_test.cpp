// Licensing framing, the error alert, the licensing error type and the dispatch of whole PDUs.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <array>
#include <string>

#include "tessel/core/core.hpp"
#include "tessel/pdu/rdp/server_license/license_pdu.hpp"
#include "tessel/pdu/rdp/server_license/license_test_support.hpp"

namespace tessel::pdu {
namespace {

using license_test::capture_user_data;
using license_test::fixture;
using license_test::V;

// The common stem of two capture files. The tests append ".server.bin" or ".client.bin" to choose
// the direction.
constexpr const char* kCapture = "xrdp-tls-login-bpp32";

// Null for any other kind of error. The callers read the field straight from the result, so they
// count on an InvalidField.
const core::InvalidField* invalid_field(const core::DecodeError& e) { return e.kind().get<core::InvalidField>(); }

TEST(LicenseHeader, DecodeChecksInOrderAndKeepsWhatItReads) {
  struct Case {
    std::uint16_t security_flags;
    std::uint8_t type;
    std::uint8_t flags;
    const char* failing_field;  // nullptr: decodes
    PreambleFlags preamble_flags;
    PreambleVersion version;
  };
  const PreambleFlags ext = PreambleFlags::EXTENDED_ERROR_MSG_SUPPORTED;
  // The flags byte carries the version in its low four bits and flags above them: 0x83 is the
  // extended error flag 0x80 with version 3. Versions 1 and 4 lie on either side of the accepted 2
  // and 3, and 0x93 adds the unknown flag 0x10. The last row has a wrong security flag, an unknown
  // type and an unknown preamble flag at once, which fixes the order of the checks.
  const Case cases[] = {
      {0x0080, 0xFF, 0x83, nullptr, ext, PreambleVersion::V3},
      {0x0080, 0xFF, 0x82, nullptr, ext, PreambleVersion::V2},
      {0x0080, 0x01, 0x03, nullptr, {}, PreambleVersion::V3},
      {0x0088, 0x12, 0x03, nullptr, {}, PreambleVersion::V3},  // other bits kept; LicenseInfo passes here
      {0x0080, 0x01, 0x01, "preambleVersion", {}, {}},
      {0x0080, 0x01, 0x04, "preambleVersion", {}, {}},
      {0x0080, 0x01, 0x93, "preambleFlags", {}, {}},
      {0x0080, 0x05, 0x03, "preambleType", {}, {}},
      {0x0080, 0x14, 0x03, "preambleType", {}, {}},
      {0x0040, 0x05, 0x93, "securityHeaderFlags", {}, {}},  // the first fault is the one reported
  };
  for (const Case& c : cases) {
    // Numbers go low byte first. flagsHi is set to 0x1234 so that its loss on encoding can be
    // seen, and E8 03 is the message size 1000.
    const V in{static_cast<std::uint8_t>(c.security_flags),
               static_cast<std::uint8_t>(c.security_flags >> 8),
               0x34,
               0x12,
               c.type,
               c.flags,
               0xE8,
               0x03};
    auto header = core::decode<LicenseHeader>(in);
    if (c.failing_field != nullptr) {
      ASSERT_FALSE(header) << c.failing_field;
      EXPECT_STREQ(invalid_field(header.error())->field, c.failing_field);
      EXPECT_STREQ(header.error().context(), "tessel_pdu::rdp::server_license::LicenseHeader::decode");
      continue;
    }
    ASSERT_TRUE(header) << header.error().to_string();
    EXPECT_EQ(header->security_header.flags.bits, c.security_flags);
    EXPECT_EQ(static_cast<std::uint8_t>(header->preamble_message_type), c.type);
    EXPECT_EQ(header->preamble_flags, c.preamble_flags);
    EXPECT_EQ(header->preamble_version, c.version);
    EXPECT_EQ(header->preamble_message_size, 1000);  // kept whatever the PDU's length
    // flagsHi is written as zero.
    V expected = in;
    expected[2] = expected[3] = 0;
    EXPECT_EQ(*core::encode_vec(*header), expected);
  }

  // Seven bytes, one short of the eight-byte header.
  auto short_input = core::decode<LicenseHeader>(V{0x80, 0, 0, 0, 0xFF, 0x03, 0x10});
  ASSERT_FALSE(short_input);
  EXPECT_EQ(*short_input.error().kind().get<core::NotEnoughBytes>(), (core::NotEnoughBytes{7, 8, 0}));
}

TEST(BlobHeader, LengthBeyondSixteenBitsFailsAfterTheType) {
  std::array<std::uint8_t, 4> out{};
  core::WriteCursor dst(out);
  // 70000 is over 65535, the most that the length field can hold. The type goes out before the
  // length is narrowed, so a failed encode leaves two bytes in dst, and the caller cannot take the
  // cursor as unmoved.
  auto r = BlobHeader{BlobType::Data, 70000}.encode(dst);
  ASSERT_FALSE(r);
  EXPECT_STREQ(r.error().kind().get<core::InvalidField>()->field, "len");
  EXPECT_NE(r.error().source(), nullptr);
  EXPECT_EQ(dst.pos(), 2u);
}

TEST(LicensingErrorMessage, ValidClientAlertsOfRealPeersDecode) {
  // xrdp: flagsHi 0x0010, version 2, and an empty blob of the non-standard type 0x1428.
  const V xrdp = capture_user_data(std::string(kCapture) + ".server.bin", 551, 34);
  // The test holds the cursor itself, so that it can check at the end that the alert used up its
  // input.
  core::ReadCursor src(xrdp);
  auto pdu = LicensePdu::decode(src);
  ASSERT_TRUE(pdu) << pdu.error().to_string();
  const auto* alert = pdu->get<LicensingErrorMessage>();
  ASSERT_NE(alert, nullptr);
  EXPECT_EQ(alert->error_code, LicenseErrorCode::StatusValidClient);
  EXPECT_EQ(alert->state_transition, LicensingStateTransition::NoTransition);
  EXPECT_TRUE(alert->error_info.empty());
  EXPECT_EQ(alert->license_header.preamble_version, PreambleVersion::V2);
  EXPECT_TRUE(src.is_empty());

  // The published example: the preamble and message behind a plain LICENSE_PKT header.
  const V example{0x80, 0x00, 0x00, 0x00, 0xff, 0x03, 0x10, 0x00, 0x07, 0x00,
                  0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00};
  // The size field 0x10 counts 16 bytes: four of preamble, four each for the error code and the
  // transition, and four of blob header. The security header in front is not included.
  auto decoded = core::decode<LicensePdu>(example);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->get<LicensingErrorMessage>()->error_code, LicenseErrorCode::StatusValidClient);
  // Equality holds because flagsHi is already zero in these bytes. The xrdp alert above, with
  // 0x0010 there, would come back changed.
  EXPECT_EQ(*core::encode_vec(*decoded), example);
}

TEST(LicensingErrorMessage, RefusesUnknownCodesAndDataInOtherBlobs) {
  struct Case {
    std::uint32_t code;
    std::uint32_t transition;
    std::uint16_t blob_type;
    std::uint16_t blob_len;
    const char* failing_field;
  };
  // Codes 5, 9 and 10 are unknown, and transitions 0 and 5 fall outside the accepted values. The
  // blob type matters when there is data: type 1 with four bytes is refused, while type 0 with
  // none passes in the last row. The xrdp alert with its odd blob type depends on the same
  // leniency.
  const Case cases[] = {
      {5, 2, 4, 0, "errorCode"},       {9, 2, 4, 0, "errorCode"},       {10, 2, 4, 0, "errorCode"},
      {7, 0, 4, 0, "stateTransition"}, {7, 5, 4, 0, "stateTransition"}, {7, 2, 1, 4, "blobType"},
      {8, 1, 0, 0, nullptr},
  };
  for (const Case& c : cases) {
    // The stated size, 0x14, is right for the row with four data bytes: 4 + 12 + 4 = 20. The last
    // row has 16 bytes and still decodes, so the stated size is not held against the real one.
    V in{0x80, 0, 0, 0, 0xFF, 0x03, 0x14, 0x00};
    // Exactly the fixed part: two 32-bit fields and two 16-bit ones.
    std::array<std::uint8_t, 12> fixed{};
    core::WriteCursor w(fixed);
    w.write_u32(c.code);
    w.write_u32(c.transition);
    w.write_u16(c.blob_type);
    w.write_u16(c.blob_len);
    in.insert(in.end(), fixed.begin(), fixed.end());
    in.insert(in.end(), c.blob_len, 0xAB);
    auto pdu = core::decode<LicensePdu>(in);
    if (c.failing_field == nullptr) {
      ASSERT_TRUE(pdu);
      EXPECT_TRUE(pdu->get<LicensingErrorMessage>()->error_info.empty());
      continue;
    }
    ASSERT_FALSE(pdu) << c.failing_field;
    EXPECT_STREQ(invalid_field(pdu.error())->field, c.failing_field);
  }

  // Unlike the alerts above, this one carries data. Its size is 4 + 12 + 3 = 19, and the
  // comparison after the round trip covers the header as well.
  LicensingErrorMessage message{
      LicenseHeader{{BasicSecurityHeaderFlags::LICENSE_PKT}, PreambleType::ErrorAlert, {}, PreambleVersion::V3, 19},
      LicenseErrorCode::InvalidScope, LicensingStateTransition::ResendLastMessage, V{1, 2, 3}};
  auto round = core::decode<LicensePdu>(*core::encode_vec(message));
  ASSERT_TRUE(round);
  EXPECT_EQ(*round->get<LicensingErrorMessage>(), message);
}

TEST(ServerLicenseError, TextsDebugFormsAndCauses) {
  EXPECT_EQ(ServerLicenseError::invalid_field("preamble message size").to_string(),
            "invalid `preamble message size`: out of range integral type conversion");
  EXPECT_EQ(ServerLicenseError(ServerLicenseError::Kind::InvalidMacData).to_string(),
            "MAC checksum generated over decrypted data does not match the server's checksum");
  EXPECT_EQ(ServerLicenseError::with_number(ServerLicenseError::Kind::InvalidScopeCount, 300).to_string(),
            "received invalid scope count field: 300");

  // This error prints the text of its cause and also gives it as the source, so the report shows
  // "bad key" twice.
  auto io = ServerLicenseError::io_error(IoError{IoErrorKind::InvalidData, "bad key"});
  EXPECT_EQ(io.to_string(), "IO error: bad key");
  EXPECT_EQ(tessel::error::report(io), "IO error: bad key, caused by: bad key");

  // Here the message leaves the cause out, so the report names it once. The certificate bytes stay
  // available through cert_der() and are not printed.
  auto x509 = ServerLicenseError::invalid_x509_certificate(DerError{"truncated"}, V{0x30, 0x01});
  EXPECT_EQ(tessel::error::report(x509), "invalid x509 certificate, caused by: truncated");
  EXPECT_EQ(*x509.cert_der(), (V{0x30, 0x01}));

  // 0x0090 sets two flags, 0x0010 and 0x0080, so the debug text below has to join two names, the
  // lower bit first.
  const LicensingErrorMessage message{
      LicenseHeader{{BasicSecurityHeaderFlags(0x0090)}, PreambleType::ErrorAlert, {}, PreambleVersion::V3, 16},
      LicenseErrorCode::InvalidClient, LicensingStateTransition::TotalAbort, V{1, 200}};
  EXPECT_EQ(ServerLicenseError::with_message(ServerLicenseError::Kind::UnexpectedError, message).to_string(),
            "the server returned unexpected error: LicensingErrorMessage { license_header: LicenseHeader { "
            "security_header: BasicSecurityHeader { flags: BasicSecurityHeaderFlags(RESET_SEQNO | LICENSE_PKT) }, "
            "preamble_message_type: ErrorAlert, preamble_flags: PreambleFlags(0x0), preamble_version: V3, "
            "preamble_message_size: 16 }, error_code: InvalidClient, state_transition: TotalAbort, "
            "error_info: [1, 200] }");
  // The same message is passed in, but this kind has a fixed text that does not print it.
  EXPECT_EQ(ServerLicenseError::with_message(ServerLicenseError::Kind::ValidClientStatus, message).to_string(),
            "the server has returned STATUS_VALID_CLIENT (not an error)");
  // A server message inside the error is data and not a cause, so there is no source to follow.
  EXPECT_EQ(ServerLicenseError::with_message(ServerLicenseError::Kind::UnexpectedError, message).source(), nullptr);
}

TEST(LicensePdu, EveryFixtureDecodesToItsRecordAndEncodesBack) {
  struct Case {
    const char* file;
    std::size_t variant;
  };
  // The number is the index of the alternative in the PDU's variant. Reordering the alternatives
  // breaks these rows even when decoding still works.
  const Case cases[] = {
      {"server_license_request_proprietary.bin", 3},
      {"server_platform_challenge.bin", 4},
      {"server_new_license.bin", 5},
      {"client_new_license_request.bin", 0},
      {"client_platform_challenge_response.bin", 2},
  };
  for (const Case& c : cases) {
    V in = fixture(c.file);
    in.push_back(0xEE);  // trailing bytes stay in the cursor
    core::ReadCursor src(in);
    auto pdu = LicensePdu::decode(src);
    ASSERT_TRUE(pdu) << c.file << ": " << pdu.error().to_string();
    EXPECT_EQ(pdu->value.index(), c.variant) << c.file;
    EXPECT_EQ(src.remaining(), 1u) << c.file;
    // The size covers the PDU without the extra byte pushed above.
    EXPECT_EQ(pdu->size(), in.size() - 1) << c.file;
    // Compared with a fresh copy of the fixture, because the input now ends in 0xEE.
    EXPECT_EQ(*core::encode_vec(*pdu), fixture(c.file)) << c.file;
  }
}

TEST(LicensePdu, ClientLicenseInfoIsNotDecoded) {
  const V in = fixture("client_license_info.bin");
  core::ReadCursor src(in);
  auto pdu = LicensePdu::decode(src);
  ASSERT_FALSE(pdu);
  // The header decoder accepts this message type, so the refusal comes one level higher and as an
  // unsupported value, not as an invalid field.
  const auto* value = pdu.error().kind().get<core::UnsupportedValue>();
  ASSERT_NE(value, nullptr);
  EXPECT_STREQ(value->name, "LicensePdu::LicenseInfo");
  EXPECT_EQ(value->value, "LicenseInfo is not supported");
  EXPECT_STREQ(pdu.error().context(), "tessel_pdu::rdp::server_license::LicensePdu::decode");
}

TEST(LicensePdu, XrdpLicenseRequestYieldsItsServersKey) {
  const V in = capture_user_data(std::string(kCapture) + ".server.bin", 214, 337);
  core::ReadCursor src(in);
  auto pdu = LicensePdu::decode(src);
  ASSERT_TRUE(pdu) << pdu.error().to_string();
  EXPECT_TRUE(src.is_empty());
  const auto* request = pdu->get<ServerLicenseRequest>();
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->product_info.company_name, "Microsoft Corporation");
  EXPECT_EQ(request->product_info.product_id, "236");
  ASSERT_EQ(request->scope_list.size(), 1u);
  EXPECT_EQ(request->scope_list[0].value, "microsoft.com");
  ASSERT_TRUE(request->server_certificate);

  auto key = request->server_certificate->get_public_key();
  ASSERT_TRUE(key) << key.error().to_string();
  // OpenSSL reads it as xrdp's RSA key: a 511-bit modulus (top byte 0x70) and exponent 65537.
  const unsigned char* p = key->data();
  // d2i_PublicKey moves p past the bytes it has read, so the start has to be taken from
  // key->data() again afterwards. The unique_ptr frees the key even when a failed assertion leaves
  // the test early.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(key->size())), &EVP_PKEY_free);
  ASSERT_TRUE(pkey);
  // p at the very end means that the DER key has no bytes behind it.
  EXPECT_EQ(p, key->data() + key->size());
  // The top byte 0x70 has its highest bit clear, so 64 bytes give 511 bits and not 512.
  EXPECT_EQ(EVP_PKEY_get_bits(pkey.get()), 511);
  // Null asks OpenSSL to allocate the number, which then belongs to the test and is freed below.
  BIGNUM* e = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(pkey.get(), "e", &e), 1);
  EXPECT_EQ(BN_get_word(e), 65537u);
  BN_free(e);

  // The encrypted secret is as long as the key's modulus field (64 bytes and 8 zeros).
  auto answer = ClientNewLicenseRequest::from_server_license_request(*request, V(32, 1), V(48, 2), "root", "vm");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->first.encrypted_premaster_secret.size(), 72u);
}

TEST(LicensePdu, XrdpClientNewLicenseRequestDecodes) {
  const V in = capture_user_data(std::string(kCapture) + ".client.bin", 904, 155);
  // The client's side of the same capture. Its encrypted secret has the 72 bytes that the test
  // above gets from the server's key.
  auto pdu = core::decode<LicensePdu>(in);
  ASSERT_TRUE(pdu) << pdu.error().to_string();
  const auto* request = pdu->get<ClientNewLicenseRequest>();
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->client_username, "root");
  EXPECT_EQ(request->client_machine_name, "vm");
  EXPECT_EQ(request->client_random.size(), 32u);
  // 64 bytes and eight more, the length of the key's modulus field.
  EXPECT_EQ(request->encrypted_premaster_secret.size(), 72u);
}

}  // namespace
}  // namespace tessel::pdu
