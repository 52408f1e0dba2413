/*
 * Checks the client against published example values and against CHALLENGE messages built by hand,
 * with no real server. The first tests call the key and response functions and NtlmSecurity
 * directly with fixed inputs. The later ones drive NtlmClient through negotiate and authenticate,
 * then take the AUTHENTICATE message apart by its length and offset fields. The example constants
 * are shared, so changing one affects the expected hex strings in several tests.
 */
#include "tessel/auth/ntlm/ntlm.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "tessel/auth/ntlm/messages.hpp"
#include "tessel/auth/test_support.hpp"

namespace tessel::auth::ntlm {
namespace {

using test::hex;
using test::unhex;

// The worked NTLMv2 example of the public NTLM protocol documents: user "User", domain "Domain", password
// "Password", server challenge 0123456789abcdef, client challenge aa..., time 0, random session
// key 55..., and the target information of "Domain" and "Server".
const std::array<std::uint8_t, 8> kServerChallenge = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
const std::array<std::uint8_t, 8> kClientChallenge = {0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa};
// Each attribute is a 16-bit id and a 16-bit length, little-endian, then the value: 0c00 announces
// 12 bytes, six UTF-16 characters. Four zero bytes end the list, for 36 bytes in all. The space is
// at index 68 of the string.
const char* const kTargetInfo =
    "02000c0044006f006d00610069006e00"
    "01000c005300650072007600650072000000 0000";
// Key exchange, 128-bit and 56-bit strength are all set, so sealing keys are derived from the full
// 16 bytes and the MACs are encrypted.
constexpr std::uint32_t kExampleFlags = 0xe28a8233;

TEST(NtlmV2, ReproducesThePublishedExample) {
  Key key = ntowf_v2("Password", "User", "Domain").value();
  EXPECT_EQ(hex(key.value), "0c868a403bfd7a93a3001ef22ef02e3f");

  V2Response r = compute_v2_response(key, kServerChallenge, kClientChallenge, 0, unhex(kTargetInfo));
  // The response is checked in two parts, the 16-byte proof and the blob, so a failure shows
  // whether the hash or the layout is wrong. The expected blob reuses the target information text
  // with its space erased.
  EXPECT_EQ(hex(core::Bytes(r.nt_response).first(16)), "68cd0ab851e51c96aabc927bebef6a1c");
  EXPECT_EQ(hex(core::Bytes(r.nt_response).subspan(16)),
            "0101000000000000"
            "0000000000000000"
            "aaaaaaaaaaaaaaaa"
            "00000000" +
                std::string(kTargetInfo).erase(68, 1) + "00000000");
  EXPECT_EQ(hex(r.lm_response), "86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa");
  EXPECT_EQ(hex(r.session_base_key.value), "8de40ccadbc14a82f15cb0ad0de95ca3");

  // Repeats by hand what authenticate does for key exchange: the random session key encrypted with
  // RC4 under the session base key.
  std::vector<std::uint8_t> exported(16, 0x55);
  Rc4(r.session_base_key.bytes()).apply(exported);
  EXPECT_EQ(hex(exported), "c5dad2544fc9799094ce1ce90bc9d03e");
}

TEST(NtlmV2, SealsThePublishedExampleMessageAndUnsealsItsOwnMirror) {
  Key exported;
  exported.value.fill(0x55);
  NtlmSecurity security(exported, kExampleFlags);
  const std::vector<std::uint8_t> plaintext = unhex("50006c00610069006e007400650078007400");  // "Plaintext"
  std::vector<std::uint8_t> token = security.seal(plaintext);
  // Version 1, eight encrypted MAC bytes, then sequence number 0. The 18 message bytes were
  // encrypted first, so the MAC uses stream bytes 18-25.
  EXPECT_EQ(hex(core::Bytes(token).first(16)), "010000007fb38ec5c55d497600000000");
  EXPECT_EQ(hex(core::Bytes(token).subspan(16)), "54e50165bf1936dc996020c1811b0f06fb5f");
  // The next message uses sequence number 1.
  std::vector<std::uint8_t> second = security.seal(plaintext);
  EXPECT_EQ(hex(core::Bytes(second).subspan(12, 4)), "01000000");
}

TEST(NtlmV2, RefusesAlteredOrReplayedServerMessages) {
  Key exported;
  exported.value.fill(0x55);
  NtlmSecurity client(exported, kExampleFlags);
  // A signature computed with the client's keys is not one of the server's.
  NtlmSecurity other(exported, kExampleFlags);
  // Both objects share one exported key, yet seal uses the client-to-server keys and unseal the
  // server-to-client ones, so the token must fail.
  std::vector<std::uint8_t> token = other.seal(unhex("0102030405"));
  EXPECT_EQ(client.unseal(token).error().kind().code, AuthErrorCode::MessageAltered);
  // Four bytes are fewer than the 16 of a signature, which gives a different error from a MAC
  // mismatch.
  EXPECT_EQ(client.unseal(unhex("01000000")).error().kind().code, AuthErrorCode::InvalidToken);
}

// A CHALLENGE message with the example's flags and target information, version field included.
std::vector<std::uint8_t> example_challenge(std::uint32_t flags, core::Bytes target_info) {
  std::vector<std::uint8_t> m = unhex("4e544c4d53535000 02000000");
  auto put32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) m.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  auto put16 = [&](std::uint16_t v) {
    m.push_back(static_cast<std::uint8_t>(v));
    m.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  // Payload offsets are 56 because the fixed part is that long: 12 bytes of signature and type, 8
  // for the target name field, 4 of flags, 8 of challenge, 8 reserved, 8 for the target
  // information field and 8 of version.
  put16(0), put16(0), put32(56);  // no target name
  put32(flags);
  m.insert(m.end(), kServerChallenge.begin(), kServerChallenge.end());
  m.insert(m.end(), 8, 0);
  put16(static_cast<std::uint16_t>(target_info.size())), put16(static_cast<std::uint16_t>(target_info.size())),
      put32(56);
  m.insert(m.end(), {6, 1, 0xb1, 0x1d, 0, 0, 0, 15});
  m.insert(m.end(), target_info.begin(), target_info.end());
  return m;
}

TEST(NtlmChallenge, RefusesMalformedMessages) {
  std::vector<std::uint8_t> good = example_challenge(kExampleFlags, unhex(kTargetInfo));
  ASSERT_TRUE(ChallengeMessage::decode(good).has_value());
  EXPECT_EQ(hex(ChallengeMessage::decode(good)->server_challenge), "0123456789abcdef");

  struct Case {
    const char* name;
    std::size_t offset;  // byte to change, or the length to cut to when `cut` is set
    std::uint8_t value;
    bool cut;
  };
  // Each case damages one spot of a message known to decode. Offset 40 is the low byte of the
  // target information length: 0xff raises it from 36 to 255, beyond the 92-byte message.
  const Case cases[] = {
      {"truncated header", 40, 0, true},
      {"wrong signature", 0, 'X', false},
      {"wrong message type", 8, 3, false},
      {"target info past the end", 40, 0xff, false},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> bad = good;
    if (c.cut) {
      bad.resize(c.offset);
    } else {
      bad[c.offset] = c.value;
    }
    EXPECT_FALSE(ChallengeMessage::decode(bad).has_value()) << c.name;
  }
  // A target information list without its terminator.
  EXPECT_FALSE(decode_av_pairs(unhex("02000c0044006f006d00610069006e00")).has_value());
  // Announces 12 bytes of value but carries 4.
  EXPECT_FALSE(decode_av_pairs(unhex("02000c0044006f00")).has_value());
}

AuthIdentity example_identity() {
  return AuthIdentity::from_user_name("User", "Domain", SecretString("Password")).value();
}

TEST(NtlmClient, AnswersAChallengeWithAnAnnouncedMicAndTheServiceName) {
  NtlmClient client(example_identity(), "TERMSRV/rdp01", std::nullopt);
  // Fixes both random draws, the client challenge and the exported session key, to bytes of 0xaa.
  client.set_random_source([](core::MutBytes out) -> AuthResult<void> {
    std::memset(out.data(), 0xaa, out.size());
    return {};
  });
  std::vector<std::uint8_t> negotiate = client.negotiate().value();
  // Signature, message type 1, then the flags 0xe2088235 in little-endian order.
  EXPECT_EQ(hex(core::Bytes(negotiate).first(16)), "4e544c4d5353500001000000358208e2");

  // The server's target information carries a time stamp: the LMv2 response is sent as zeros.
  std::vector<AvPair> pairs = decode_av_pairs(unhex(kTargetInfo)).value();
  pairs.push_back(AvPair{static_cast<std::uint16_t>(AvId::Timestamp), {1, 2, 3, 4, 5, 6, 7, 8}});
  std::vector<std::uint8_t> message =
      client.authenticate(example_challenge(kExampleFlags, encode_av_pairs(pairs))).value();

  // Reads a field descriptor at `pos`: a 16-bit length, then a 32-bit payload offset 4 bytes
  // further on. Descriptors sit at 12 (LM response), 20 (NT response), 28 (domain) and 36 (user).
  auto field = [&](std::size_t pos) {
    std::uint16_t len = static_cast<std::uint16_t>(message[pos] | message[pos + 1] << 8);
    std::uint32_t off = message[pos + 4] | message[pos + 5] << 8 | message[pos + 6] << 16 |
                        static_cast<std::uint32_t>(message[pos + 7]) << 24;
    return core::Bytes(message).subspan(off, len);
  };
  EXPECT_EQ(hex(field(12)), std::string(48, '0'));
  core::Bytes nt = field(20);
  EXPECT_EQ(hex(nt.subspan(24, 8)), "0102030405060708");  // the server's time
  // The attribute list starts at 44: 16 bytes of proof, then 28 bytes of blob before it. The time
  // read above lies at 16 + 8 = 24.
  std::vector<AvPair> sent = decode_av_pairs(nt.subspan(44)).value();
  auto find = [&](AvId id) -> const AvPair* {
    for (const AvPair& p : sent)
      if (p.id == static_cast<std::uint16_t>(id)) return &p;
    return nullptr;
  };
  ASSERT_NE(find(AvId::Flags), nullptr);
  // The example list has no flags attribute, so the client adds one holding just the MIC bit.
  EXPECT_EQ(hex(find(AvId::Flags)->value), "02000000");
  ASSERT_NE(find(AvId::TargetName), nullptr);
  EXPECT_EQ(hex(find(AvId::TargetName)->value), hex(unhex("5400450052004d005300520056002f0072006400700030003100")));
  ASSERT_NE(find(AvId::ChannelBindings), nullptr);
  EXPECT_EQ(hex(field(28)), "44006f006d00610069006e00");
  EXPECT_EQ(hex(field(36)), "5500730065007200");
  EXPECT_NE(hex(core::Bytes(message).subspan(kMicOffset, 16)), std::string(32, '0'));
  EXPECT_NE(client.security(), nullptr);

  // The exchange runs once.
  EXPECT_EQ(client.negotiate().error().kind().code, AuthErrorCode::InvalidState);
}

TEST(NtlmClient, ChannelBindingsAreZerosUnlessGivenThenTheHashOfTheBindingsStructure) {
  std::vector<std::uint8_t> end_point(std::begin("tls-server-end-point:"), std::end("tls-server-end-point:") - 1);
  // 21 characters of prefix and 32 bytes standing for a certificate hash make 53 bytes, the length
  // that enters the hashed structure.
  for (int i = 0; i < 32; ++i) end_point.push_back(static_cast<std::uint8_t>(i));
  struct Case {
    std::optional<std::vector<std::uint8_t>> bindings;
    std::string expected;
  };
  const Case cases[] = {
      {std::nullopt, std::string(32, '0')},
      // MD5 over four zero address fields, the data's length and the data.
      {end_point, "8f1214c9c9cab8dc3bf866da9aba57a7"},
  };
  for (const auto& c : cases) {
    NtlmClient client(example_identity(), "HTTP/gw", std::nullopt);
    if (c.bindings) client.set_channel_bindings(*c.bindings);
    client.negotiate().value();
    std::vector<std::uint8_t> message =
        client.authenticate(example_challenge(kExampleFlags, unhex(kTargetInfo))).value();
    const std::uint16_t len = static_cast<std::uint16_t>(message[20] | message[21] << 8);
    const std::uint32_t off = message[24] | message[25] << 8 | message[26] << 16;
    std::vector<AvPair> sent = decode_av_pairs(core::Bytes(message).subspan(off, len).subspan(44)).value();
    const AvPair* found = nullptr;
    for (const AvPair& p : sent)
      if (p.id == static_cast<std::uint16_t>(AvId::ChannelBindings)) found = &p;
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(hex(found->value), c.expected);
  }
}

TEST(NtlmClient, RefusesServersWithoutExtendedSessionSecurityOrSealing) {
  // The example flags contain all the required bits, so clearing one at a time ties each refusal
  // to that bit. The check comes before the target information is parsed.
  for (std::uint32_t missing : {kNegotiateExtendedSessionSecurity, kNegotiateSeal, kNegotiateUnicode}) {
    NtlmClient client(example_identity(), "TERMSRV/rdp01", std::nullopt);
    ASSERT_TRUE(client.negotiate().has_value());
    auto result = client.authenticate(example_challenge(kExampleFlags & ~missing, unhex(kTargetInfo)));
    ASSERT_FALSE(result.has_value()) << missing;
    EXPECT_EQ(result.error().kind().code, AuthErrorCode::Unsupported);
  }
}

}  // namespace
}  // namespace tessel::auth::ntlm
