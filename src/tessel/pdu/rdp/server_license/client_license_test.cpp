// The client's licensing answers and the keys behind them, against vectors computed independently
// (tools/fixtures/license/make_license_vectors.py).
#include <gtest/gtest.h>

#include <string>

#include "tessel/core/core.hpp"
#include "tessel/pdu/crypto/rc4.hpp"
#include "tessel/pdu/rdp/server_license/license_pdu.hpp"
#include "tessel/pdu/rdp/server_license/license_test_support.hpp"

namespace tessel::pdu {
namespace {

using license_test::fixture;
using license_test::hex;
using license_test::V;
using license_test::vec;

// Each value repeats one byte, so it looks the same in either byte order; the decrypted id below
// shows the order of the four values, not their endianness.
const HardwareId kHardwareId{0x11111111, 0x22222222, 0x33333333, 0x44444444};

// Decoding goes through LicensePdu, so the choice of message type is exercised along with the
// message itself. The result is returned by value because the decoded PDU is local. EXPECT is used
// since ASSERT works only in functions returning void.
template <class T>
T decode_fixture(const std::string& name) {
  auto pdu = core::decode<LicensePdu>(fixture(name));
  EXPECT_TRUE(pdu) << name << ": " << pdu.error().to_string();
  return *pdu->get<T>();
}

ServerLicenseRequest request_fixture() {
  return decode_fixture<ServerLicenseRequest>("server_license_request_proprietary.bin");
}

// Uses the same secret, client random and server random as the derivation test, so tests that need
// keys work with the ones checked there.
LicenseEncryptionData derived_keys() {
  return derive_license_keys(vec("premaster_secret"), vec("client_random"), request_fixture().server_random);
}

// Turns fixed-size arrays into the vector type of the fixtures, as the two have no common equality
// operator.
V as_vec(core::Bytes b) { return V(b.begin(), b.end()); }

// Checks each stage in turn, from master secret to key blob to final keys, so the first failing
// line tells which stage went wrong.
TEST(LicenseKeys, DerivationMatchesIndependentVectors) {
  const V& premaster = vec("premaster_secret");
  const V& client = vec("client_random");
  const V server = request_fixture().server_random;
  const auto master = compute_master_secret(premaster, client, server);
  EXPECT_EQ(as_vec(master), vec("master_secret"));
  EXPECT_EQ(as_vec(compute_session_key_blob(master, client, server)), vec("session_key_blob"));
  const LicenseEncryptionData keys = derive_license_keys(premaster, client, server);
  EXPECT_EQ(as_vec(keys.mac_salt_key), vec("mac_salt_key"));
  EXPECT_EQ(as_vec(keys.license_key), vec("license_key"));
  EXPECT_EQ(keys.premaster_secret, premaster);

  // The randoms are not interchangeable.
  EXPECT_NE(as_vec(compute_master_secret(premaster, server, client)), vec("master_secret"));
  // Derivation uses the randoms at three points: the master secret, the key blob and the final
  // hash. Swapping the arguments has to change the outcome of the whole chain, not just of its
  // first step.
  EXPECT_NE(as_vec(derive_license_keys(premaster, server, client).license_key), vec("license_key"));

  // No printed form shows the keys.
  const std::string shown = keys.debug();
  EXPECT_NE(shown.find("license_key: [REDACTED]"), std::string::npos);
  // The expected text has no digits of its own, so any digit found would have to come from key
  // bytes or their lengths.
  EXPECT_EQ(shown.find_first_of("0123456789"), std::string::npos) << shown;
}

TEST(ClientNewLicenseRequest, BuiltFromTheRequestMatchesTheVector) {
  auto built = ClientNewLicenseRequest::from_server_license_request(request_fixture(), vec("client_random"),
                                                                    vec("premaster_secret"), "tester", "ORVEX-1");
  ASSERT_TRUE(built) << built.error().to_string();
  // The RSA result of this premaster secret has a zero top byte; it is still sent at key length.
  EXPECT_EQ(built->first.encrypted_premaster_secret.size(), 72u);
  // The whole message is compared byte for byte, header included, so a wrong preamble size would
  // show up here too.
  EXPECT_EQ(*core::encode_vec(LicensePdu{built->first}), fixture("client_new_license_request.bin"));
  EXPECT_EQ(as_vec(built->second.license_key), vec("license_key"));
  EXPECT_EQ(as_vec(built->second.mac_salt_key), vec("mac_salt_key"));

  // Preamble size and encoded size grow with the names.
  auto long_names = ClientNewLicenseRequest::from_server_license_request(
      request_fixture(), vec("client_random"), vec("premaster_secret"), std::string(100, 'u'), std::string(15, 'm'));
  ASSERT_TRUE(long_names);
  // With a 72-byte encrypted secret the sum is 58 + 72 + 100 + 15 = 245. The encoded size below is
  // 30 + 32 + 72 + 100 + 15 = 249, which is 4 more because the preamble size leaves out the first
  // 4 header bytes.
  EXPECT_EQ(long_names->first.license_header.preamble_message_size, 245);
  EXPECT_EQ(long_names->first.size(), 249u);
}

// Each case breaks exactly one input and keeps the others valid, so the message shows which check
// fired. Both builders start with encrypt_premaster_secret, so they must fail with the same text.
TEST(ClientNewLicenseRequest, RefusesWhatItCannotAnswer) {
  ServerLicenseRequest no_cert = request_fixture();
  no_cert.server_certificate.reset();
  struct Case {
    // A reference, so the request has to outlive the table; both requests are named locals for
    // that reason.
    const ServerLicenseRequest& request;
    V client_random;
    V premaster;
    const char* message;
  };
  const ServerLicenseRequest with_cert = request_fixture();
  const Case cases[] = {
      {no_cert, vec("client_random"), vec("premaster_secret"),
       "attempted to retrieve the server public key from a server license request message that does not have a "
       "certificate"},
      {with_cert, V(31, 1), vec("premaster_secret"), "the client random must be 32 bytes long"},
      {with_cert, vec("client_random"), V(47, 1), "the premaster secret must be 48 bytes long"},
  };
  for (const Case& c : cases) {
    auto built =
        ClientNewLicenseRequest::from_server_license_request(c.request, c.client_random, c.premaster, "u", "m");
    ASSERT_FALSE(built) << c.message;
    EXPECT_EQ(built.error().kind(), ServerLicenseError::Kind::IOError);
    EXPECT_EQ(built.error().io()->message, c.message);
    // The one-byte license plays no part, because the builder fails before it looks at the
    // license.
    auto info =
        ClientLicenseInfo::from_server_license_request(c.request, c.client_random, c.premaster, kHardwareId, V{1});
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().io()->message, c.message);
  }
}

TEST(ClientNewLicenseRequest, NameBlobs) {
  // The preamble size is given as 0. Encoding writes the header as stored and decoding hands it
  // back unchanged, so the round trip below still compares equal.
  ClientNewLicenseRequest request{LicenseHeader::for_client(PreambleType::NewLicenseRequest, 0), V(32, 7), V{1, 2}, "",
                                  "m"};
  V bytes = *core::encode_vec(request);
  // An empty user name is a blob of length 1 holding the terminator.
  EXPECT_EQ(V(bytes.begin() + 54, bytes.begin() + 59), (V{0x0F, 0x00, 0x01, 0x00, 0x00}));
  auto decoded = core::decode<LicensePdu>(bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded->get<ClientNewLicenseRequest>(), request);

  // Trailing zeros of a name are dropped.
  request.client_username = std::string("abc\0", 4);
  bytes = *core::encode_vec(request);
  decoded = core::decode<LicensePdu>(bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->get<ClientNewLicenseRequest>()->client_username, "abc");

  // A machine name blob where the user name belongs.
  bytes[54] = 0x10;
  auto wrong = core::decode<LicensePdu>(bytes);
  ASSERT_FALSE(wrong);
  EXPECT_STREQ(wrong.error().kind().get<core::InvalidField>()->field, "blobType");
}

TEST(ClientPlatformChallengeResponse, AnswersTheChallengeVector) {
  const LicenseEncryptionData keys = derived_keys();
  const auto challenge = decode_fixture<ServerPlatformChallenge>("server_platform_challenge.bin");
  auto response = ClientPlatformChallengeResponse::from_server_platform_challenge(challenge, kHardwareId, keys);
  ASSERT_TRUE(response) << response.error().to_string();
  EXPECT_EQ(*core::encode_vec(*response), fixture("client_platform_challenge_response.bin"));

  // The hardware id decrypts to the platform id and the four values.
  EXPECT_EQ(rc4(keys.license_key, response->encrypted_hwid), hex("0000010411111111222222223333333344444444"));

  // A blob of type 0x0009 in place of 0x0000 reads the same.
  V retyped = fixture("server_platform_challenge.bin");
  // Offset 12 holds the low byte of the little-endian blob type. The comparison below also shows
  // that the decoded message does not keep which of the two types it was read with.
  retyped[12] = 0x09;
  EXPECT_EQ(decode_fixture<ServerPlatformChallenge>("server_platform_challenge.bin"),
            *core::decode<LicensePdu>(retyped)->get<ServerPlatformChallenge>());
}

TEST(ClientPlatformChallengeResponse, MacMismatchAndEmptyChallenge) {
  const LicenseEncryptionData keys = derived_keys();
  auto challenge = decode_fixture<ServerPlatformChallenge>("server_platform_challenge.bin");
  // Flipping a bit changes the byte whatever it was, so the MAC is sure to differ; assigning a
  // constant could match by chance.
  challenge.mac_data[0] ^= 1;
  auto bad = ClientPlatformChallengeResponse::from_server_platform_challenge(challenge, kHardwareId, keys);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ServerLicenseError::Kind::InvalidMacData);

  challenge.encrypted_platform_challenge.clear();
  // The MAC has to be recomputed over empty data, or the call would stop at the MAC check and
  // never reach the empty challenge.
  challenge.mac_data = *compute_mac_data(keys.mac_salt_key, {});
  auto empty = ClientPlatformChallengeResponse::from_server_platform_challenge(challenge, kHardwareId, keys);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->encrypted_challenge_response_data.size(), 8u);
  // The parts add up to 56: preamble 4, two blob headers of 4, the 8-byte response, the 20-byte
  // hardware id and the 16-byte MAC.
  EXPECT_EQ(empty->license_header.preamble_message_size, 56);
  EXPECT_EQ(rc4(keys.license_key, empty->encrypted_challenge_response_data), hex("000100ff03000000"));
}

TEST(ServerUpgradeLicense, VerifiesAndOpensTheIssuedLicense) {
  const LicenseEncryptionData keys = derived_keys();
  auto license = decode_fixture<ServerUpgradeLicense>("server_new_license.bin");
  EXPECT_EQ(license.license_header.preamble_message_type, PreambleType::NewLicense);
  ASSERT_TRUE(license.verify_server_license(keys));
  auto info = license.new_license_info(keys);
  ASSERT_TRUE(info) << info.error().to_string();
  EXPECT_EQ(*info, (LicenseInformation{0x00060000, "orvex.test", "Orvex Test", "A02", vec("license_blob")}));

  // The last byte is changed here and the first in the challenge test, so a comparison covering
  // only part of the MAC would be noticed.
  license.mac_data[15] ^= 0x80;
  auto tampered = license.verify_server_license(keys);
  ASSERT_FALSE(tampered);
  EXPECT_EQ(tampered.error().kind(), ServerLicenseError::Kind::InvalidMacData);

  // The upgrade license is the same record and keeps its type; other types are refused.
  V bytes = fixture("server_new_license.bin");
  // Byte 4 is the message type, after the first 4 bytes of the header. The issued license is
  // otherwise left as it was.
  bytes[4] = static_cast<std::uint8_t>(PreambleType::UpgradeLicense);
  auto upgrade = core::decode<LicensePdu>(bytes);
  ASSERT_TRUE(upgrade);
  EXPECT_EQ(upgrade->license_header().preamble_message_type, PreambleType::UpgradeLicense);
  core::ReadCursor src(bytes);
  auto header = *LicenseHeader::decode(src);
  // LicensePdu is bypassed: the header is read normally and then given a type this record does not
  // accept, while src already stands just past the header.
  header.preamble_message_type = PreambleType::LicenseRequest;
  auto wrong = ServerUpgradeLicense::decode(header, src);
  ASSERT_FALSE(wrong);
  EXPECT_STREQ(wrong.error().kind().get<core::InvalidField>()->field, "preambleType");
}

// The input is 31 bytes: a 4-byte version, then four fields each led by a 4-byte length. The scope
// takes one byte per character, the company and product names two, and each text includes its
// terminator, hence the lengths 2, 4 and 4.
TEST(LicenseInformation, LengthsInsideAreCheckedBeforeReading) {
  // version, scope "s", company "C", product "P", license {9}
  const V full =
      hex("01000000"
          "02000000"
          "7300"
          "04000000"
          "43000000"
          "04000000"
          "50000000"
          "01000000"
          "09");
  auto info = core::decode<LicenseInformation>(full);
  ASSERT_TRUE(info);
  EXPECT_EQ(*info, (LicenseInformation{1, "s", "C", "P", V{9}}));

  // Cut at every point past the fixed 20 bytes (which the decoder checks first) and with a
  // length that claims more than is left: each fails without reading past the end.
  for (std::size_t len = 0; len < full.size(); ++len) {
    auto cut = core::decode<LicenseInformation>(core::Bytes(full).first(len));
    ASSERT_FALSE(cut) << len;
    EXPECT_TRUE(cut.error().kind().is<core::NotEnoughBytes>()) << len;
  }
  V huge = full;
  // The product length occupies bytes 18 to 21, so setting byte 20 turns 4 into 0x00FF0004, while
  // only 9 bytes follow.
  huge[20] = 0xFF;  // cbProductId
  EXPECT_FALSE(core::decode<LicenseInformation>(huge));
}

TEST(ClientLicenseInfo, BuiltFromTheRequestMatchesTheVector) {
  auto built = ClientLicenseInfo::from_server_license_request(
      request_fixture(), vec("client_random"), vec("premaster_secret"), kHardwareId, vec("license_blob"));
  ASSERT_TRUE(built) << built.error().to_string();
  EXPECT_EQ(*core::encode_vec(LicensePdu{built->first}), fixture("client_license_info.bin"));
  EXPECT_EQ(as_vec(built->second.license_key), vec("license_key"));

  auto big = ClientLicenseInfo::from_server_license_request(request_fixture(), vec("client_random"),
                                                            vec("premaster_secret"), kHardwareId, V(2000, 1));
  ASSERT_TRUE(big);
  // With a 72-byte encrypted secret and a 2000-byte license, 92 + 72 + 2000 = 2164. The encoded
  // size is 44 + 32 + 72 + 2000 + 20 = 2168, again 4 more.
  EXPECT_EQ(big->first.license_header.preamble_message_size, 2164);
  EXPECT_EQ(big->first.size(), 2168u);
}

}  // namespace
}  // namespace tessel::pdu
