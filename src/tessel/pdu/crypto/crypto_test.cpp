// RC4 and raw RSA against vectors made with the openssl command line and Python's pow().
#include <gtest/gtest.h>
#include <openssl/err.h>

#include <string>

#include "tessel/pdu/crypto/rc4.hpp"
#include "tessel/pdu/crypto/rsa.hpp"
#include "tessel/pdu/rdp/server_license/license_test_support.hpp"

namespace tessel::pdu {
namespace {

using license_test::V;
using license_test::vec;

TEST(Rc4, MatchesIndependentVectorAndRestartsForEachUse) {
  const V& key = vec("rc4_key");
  EXPECT_EQ(rc4(key, vec("rc4_plain")), vec("rc4_cipher"));
  // Each one-shot use starts from a fresh key schedule, so decrypting is encrypting again.
  EXPECT_EQ(rc4(key, vec("rc4_cipher")), vec("rc4_plain"));

  // One cipher object carries its keystream on from one call to the next.
  V chunks = vec("rc4_plain");
  Rc4 cipher(key);
  cipher.apply(core::MutBytes(chunks).first(5));
  cipher.apply(core::MutBytes(chunks).subspan(5));
  EXPECT_EQ(chunks, vec("rc4_cipher"));
}

TEST(Rsa, MatchesIndependentVector) {
  auto out = encrypt_with_public_key(vec("rsa_plain"), vec("proprietary_public_key_der"));
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(*out, vec("rsa_cipher"));
}

TEST(Rsa, ResultIsPaddedToTheKeyLengthBeforeTheTrailingZeros) {
  // modulus 0x0100000001 (5 bytes), exponent 1: the result is the message itself.
  const V key{0x30, 0x0A, 0x02, 0x05, 0x01, 0x00, 0x00, 0x00, 0x01, 0x02, 0x01, 0x01};
  EXPECT_EQ(*encrypt_with_public_key(V{0x05, 0x00, 0x00}, key), (V{5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(*encrypt_with_public_key(V{0x00, 0x00, 0x00}, key), V(13, 0));
  EXPECT_EQ(*encrypt_with_public_key(V{}, key), V(13, 0));
}

TEST(Rsa, RefusesKeysItCannotUse) {
  struct Case {
    V der;
    std::string message_start;
  };
  const Case cases[] = {
      {{0x01}, "unable to parse public key from DER: "},
      {{0x30, 0x06, 0x02, 0x01, 0x07, 0x02, 0x01, 0x01, 0x00}, "unable to parse public key from DER: "},
      {{0x30, 0x05, 0x02, 0x01, 0x07, 0x02, 0x01}, "unable to parse public key from DER: "},
      {{0x02, 0x01, 0x05}, "unable to extract a sequence from the DER object: "},
      {{0x30, 0x03, 0x02, 0x01, 0x05}, "DER object sequence is empty"},
      {{0x30, 0x09, 0x02, 0x01, 0x07, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01}, "DER object sequence is empty"},
      {{0x30, 0x08, 0x30, 0x03, 0x02, 0x01, 0x07, 0x02, 0x01, 0x01},
       "unable to extract a slice from public key modulus sequence: "},
      {{0x30, 0x06, 0x02, 0x01, 0x00, 0x02, 0x01, 0x01}, "public key modulus is zero"},
  };
  for (const Case& c : cases) {
    auto out = encrypt_with_public_key(V{1, 2, 3}, c.der);
    ASSERT_FALSE(out) << c.message_start;
    EXPECT_EQ(out.error().kind, IoErrorKind::InvalidData);
    EXPECT_EQ(out.error().message.rfind(c.message_start, 0), 0u) << out.error().message;
    EXPECT_EQ(ERR_peek_error(), 0u) << "OpenSSL error queue left dirty";
  }
}

}  // namespace
}  // namespace tessel::pdu
