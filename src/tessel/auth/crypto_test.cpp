/*
 * Checks the digests, the MAC and the RC4 stream against known results, written as hex. The inputs
 * are chosen for block boundaries, for messages given in parts and for state kept between calls.
 */
#include "tessel/auth/crypto.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "tessel/auth/test_support.hpp"

namespace tessel::auth {
namespace {

using test::bytes_of;
using test::hex;

TEST(Md4, MatchesTheReferenceVectors) {
  struct Case {
    std::string input;
    const char* digest;
  };
  // The empty input is padding alone, and the last one, of 80 bytes, fills a whole block before
  // its 16-byte tail.
  const Case cases[] = {
      {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
      {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
      {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
      {"message digest", "d9130a8164549fe818874806e1c7014b"},
      {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
      // 62 bytes: the length no longer fits the first padded block.
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "043f8582f241db351ce627e153e7f0e4"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "e33b4ddc9c38f2199c3e7b164fcc0536"},
  };
  for (const Case& c : cases) EXPECT_EQ(hex(md4(bytes_of(c.input))), c.digest) << c.input;
}

TEST(HmacMd5, MatchesTheReferenceVectors) {
  // Sixteen bytes of 0x0b, shorter than the hash block, so HMAC has to pad the key.
  std::vector<std::uint8_t> key(16, 0x0b);
  EXPECT_EQ(hex(hmac_md5(key, {bytes_of("Hi There")})), "9294727a3638bb1c13f48ef8158bfc9d");
  // Parts are hashed as one message.
  EXPECT_EQ(hex(hmac_md5(bytes_of("Jefe"), {bytes_of("what do ya "), bytes_of("want for nothing?")})),
            "750c783e6ab0b503eaa86e310a5db738");
}

TEST(Rc4, MatchesTheReferenceVectorsAndKeepsItsStateAcrossCalls) {
  struct Case {
    const char* key;
    const char* plain;
    const char* cipher;
  };
  const Case cases[] = {
      {"Key", "Plaintext", "bbf316e8d940af0ad3"},
      {"Wiki", "pedia", "1021bf0420"},
      {"Secret", "Attack at dawn", "4543cb48deea40ac797757fb1333"},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> data = bytes_of(c.plain);
    // A new object for each case, since the position in the keystream is part of the state.
    Rc4 rc4(bytes_of(c.key));
    // Two calls continue one keystream.
    rc4.apply(core::MutBytes(data).first(3));
    // A keystream restarted here would give wrong bytes from the fourth on. Each plain text is
    // longer than three bytes, so the second call has data.
    rc4.apply(core::MutBytes(data).subspan(3));
    EXPECT_EQ(hex(data), c.cipher) << c.key;
  }
}

}  // namespace
}  // namespace tessel::auth
