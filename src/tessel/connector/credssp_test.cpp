/*
 * Exercises the CredSSP client sequence without a network or a real server. Helpers turn
 * hexadecimal text and fixture files into bytes, start a sequence with password credentials, and
 * fabricate the results that an authentication provider would otherwise produce. The tests feed
 * these to the sequence and check the state it reaches, the size hint it offers for the next
 * server message, and the full text of its error chains. Credential checks and the reading of
 * names from smart-card certificates are tested apart from the exchange.
 */
#include "tessel/connector/credssp.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "tessel/core/decode.hpp"

namespace tessel::connector {
namespace {

// Spaces are skipped before a byte, so "3082 01" gives 30 82 01. A single digit left at the end is
// dropped by the loop condition.
std::vector<std::uint8_t> unhex(std::string_view text) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    while (i < text.size() && text[i] == ' ') ++i;
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// A file that cannot be opened yields an empty vector, not an error, so a missing fixture shows up
// later as a certificate or key that does not parse.
std::vector<std::uint8_t> fixture(const char* name) {
  std::ifstream in(std::string(TESSEL_TESTDATA_DIR) + "/" + name, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::string chain(const ConnectorError& error) { return tessel::error::report(error); }

Credentials password(std::string user) { return Credentials{UsernamePassword{std::move(user), "pw"}}; }

// Without Kerberos settings the provider runs NTLM. The first TSRequest that init returns is
// dropped, because these tests hand the sequence fabricated results and never run the provider's
// generator.
CredsspSequence sequence(pdu::SecurityProtocol selected) {
  return CredsspSequence::init(password("alice"), std::nullopt, selected, sanitize_server_name("rdp01:3389"),
                               std::vector<std::uint8_t>(270, 0x30), std::nullopt)
      .value()
      .first;
}

// The three token bytes have no meaning to the sequence; they let a test recognise the request
// again after it has been encoded.
auth::ProcessResult result(auth::ClientState state) {
  auth::TsRequest req;
  req.nego_tokens.push_back({1, 2, 3});
  return auth::ProcessResult{state, req};
}

TEST(CredsspTsRequestHint, SizesTheMessageFromItsHeader) {
  struct Case {
    const char* header;
    std::optional<std::size_t> size;  // none: not enough bytes yet
  };
  // The size is header plus content. In 307f the length fits in the second byte: 2 + 127 = 129. 81
  // announces one length byte, so 308180 gives 3 + 128 = 131; 82 announces two, so 30820100 gives
  // 4 + 256 = 260.
  const Case cases[] = {
      {"307f", 129},
      {"308180", 131},
      {"30820100", 260},
      {"3082fffb", 65535},
      // A non-minimal length form: the header really is three bytes long.
      {"308105", 8},
      {"", std::nullopt},
      {"30", std::nullopt},
      {"3082 01", std::nullopt},
      {"3081", std::nullopt},
  };
  CredsspTsRequestHint hint;
  for (const Case& c : cases) {
    auto found = hint.find_size(unhex(c.header));
    ASSERT_TRUE(found.has_value()) << c.header;
    // Too few bytes is a success holding no match, which tells the driver to read more, and is
    // distinct from the errors below.
    if (!c.size) {
      EXPECT_FALSE(found->has_value()) << c.header;
      continue;
    }
    ASSERT_TRUE(found->has_value()) << c.header;
    EXPECT_TRUE((*found)->matched);
    EXPECT_EQ((*found)->length, *c.size) << c.header;
  }
  // 3082fffc would need 4 + 65532 = 65536 bytes, one more than the largest size accepted above. A
  // wrong tag such as 16 is refused from its first byte, without waiting for a length, and the
  // other entries carry length forms that the hint rejects.
  for (const char* invalid : {"3082fffc", "16", "1603", "3083", "3080", "30ff"}) {
    auto found = hint.find_size(unhex(invalid));
    ASSERT_FALSE(found.has_value()) << invalid;
    EXPECT_STREQ(found.error().context(), "CredsspTsRequestHint");
    EXPECT_NE(found.error().source(), nullptr);
  }
  // The size is fixed, so the hint answers even before a byte has arrived.
  EXPECT_EQ(CredsspEarlyUserAuthResultHint().find_size({}).value(), (pdu::HintMatch{true, 4}));
}

TEST(CredsspSequence, FinalMessageEndsTheExchangeOrAwaitsTheEarlyResult) {
  core::WriteBuf out;
  CredsspSequence hybrid = sequence(pdu::SecurityProtocol::HYBRID);
  // ReplyNeeded writes the request but leaves the state alone, since another server message must
  // follow.
  EXPECT_TRUE(hybrid.handle_process_result(result(auth::ClientState::ReplyNeeded), out).value().size().has_value());
  EXPECT_EQ(hybrid.state(), CredsspState::ExchangeTsRequests);
  EXPECT_EQ(hybrid.next_pdu_hint()->debug(), "CredsspTsRequestHint");
  // Emptying the buffer makes its filled length equal to what the next call alone writes.
  out.clear();
  auto written = hybrid.handle_process_result(result(auth::ClientState::FinalMessage), out).value();
  EXPECT_EQ(written.size(), out.filled_len());
  EXPECT_EQ(core::decode<auth::TsRequest>(out.filled()).value().nego_tokens.at(0),
            (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(hybrid.state(), CredsspState::Finished);
  // A null hint is how the driver learns that there is nothing more to read.
  EXPECT_EQ(hybrid.next_pdu_hint(), nullptr);
  EXPECT_EQ(chain(hybrid.handle_process_result(result(auth::ClientState::ReplyNeeded), out).error()),
            "[CredSSP sequence is already done] general error");
  EXPECT_EQ(chain(hybrid.decode_server_message(unhex("00000000")).error()),
            "[attempted to feed server request to CredSSP sequence in an unexpected state] general error");

  // The selected protocol is a set of flags. With HYBRID_EX among them the final message does not
  // finish the sequence, because the server still has to send its authorization result.
  CredsspSequence hybrid_ex = sequence(pdu::SecurityProtocol::HYBRID | pdu::SecurityProtocol::HYBRID_EX);
  hybrid_ex.handle_process_result(result(auth::ClientState::FinalMessage), out).value();
  EXPECT_EQ(hybrid_ex.state(), CredsspState::WaitEarlyUserAuthResult);
  EXPECT_EQ(hybrid_ex.next_pdu_hint()->debug(), "CredsspEarlyUserAuthResultHint");
}

TEST(CredsspSequence, ReadsTheEarlyUserAuthorizationResult) {
  struct Case {
    const char* bytes;
    const char* error;  // nullptr: success
  };
  // The result is a little-endian 32-bit number: 05000000 is 5, access denied, while 00000005 is
  // 0x05000000 and is reported in hexadecimal as 5000000. Bytes after the fourth are ignored, and
  // three bytes are too few.
  const Case cases[] = {
      {"00000000", nullptr},
      {"0000000000", nullptr},
      {"05000000", "[CredSSP] access denied"},
      {"01000000", "[EarlyUserAuthResult] custom error, caused by: got invalid Early User Authorization Result: 1"},
      {"00000005",
       "[EarlyUserAuthResult] custom error, caused by: got invalid Early User Authorization Result: 5000000"},
      {"000000", "[EarlyUserAuthResult] custom error, caused by: failed to fill whole buffer"},
  };
  for (const Case& c : cases) {
    CredsspSequence seq = sequence(pdu::SecurityProtocol::HYBRID | pdu::SecurityProtocol::HYBRID_EX);
    core::WriteBuf out;
    seq.handle_process_result(result(auth::ClientState::FinalMessage), out).value();
    auto decoded = seq.decode_server_message(unhex(c.bytes));
    if (c.error == nullptr) {
      ASSERT_TRUE(decoded.has_value()) << c.bytes;
      EXPECT_FALSE(decoded->has_value());
      EXPECT_EQ(seq.state(), CredsspState::Finished);
    } else {
      ASSERT_FALSE(decoded.has_value()) << c.bytes;
      EXPECT_EQ(chain(decoded.error()), c.error);
      // A refused or malformed result does not advance the state, so a failure cannot be mistaken
      // for a finished logon.
      EXPECT_EQ(seq.state(), CredsspState::WaitEarlyUserAuthResult);
    }
  }
  // Before the final message the same method decodes a TSRequest instead. Here the SEQUENCE holds
  // a bare INTEGER where a context-tagged field is expected.
  CredsspSequence seq = sequence(pdu::SecurityProtocol::HYBRID);
  EXPECT_STREQ(seq.decode_server_message(unhex("3003020106")).error().context(), "TsRequest");
}

TEST(CredsspSequence, InitChecksTheCredentialsFirst) {
  auto init = [](Credentials credentials, std::optional<std::string> domain = std::nullopt,
                 std::optional<KerberosConfig> kerberos = std::nullopt) {
    return CredsspSequence::init(std::move(credentials), std::move(domain), pdu::SecurityProtocol::HYBRID,
                                 sanitize_server_name("rdp01"), std::vector<std::uint8_t>(270, 0x30),
                                 std::move(kerberos));
  };
  auto first = init(password("alice"));
  ASSERT_TRUE(first.has_value());
  // The first request carries no tokens yet; it is the input from which the provider produces the
  // opening message.
  EXPECT_EQ(first->second.version, 6u);
  EXPECT_TRUE(first->second.nego_tokens.empty());

  // A domain inside the user name conflicts with one given separately.
  EXPECT_STREQ(init(password("OTHER\\alice"), "EXAMPLE").error().context(), "invalid username");
  EXPECT_TRUE(init(password(""), std::nullopt).error().kind().is<ConnectorErrorKind::Custom>());

  EXPECT_EQ(chain(init(Credentials{SmartCard{"1234", std::nullopt}}).error()),
            "[smart card configuration missing] general error");
  // 30 00 is an empty SEQUENCE: valid DER, but neither a certificate nor a key. The next case
  // pairs it with a good certificate to get past the first parse and reach the key.
  SmartCardIdentity broken{{0x30, 0x00}, "reader", "container", "csp", {0x30, 0x00}};
  EXPECT_EQ(chain(init(Credentials{SmartCard{"1234", broken}}).error()), "[can't parse certificate] general error");
  SmartCardIdentity bad_key{fixture("smartcard_upn.der"), "reader", "container", "csp", {0x30, 0x00}};
  EXPECT_EQ(chain(init(Credentials{SmartCard{"1234", bad_key}}).error()), "[can't parse private key] general error");
  // A well-formed card needs Kerberos: without a KDC it is refused before anything is sent.
  SmartCardIdentity card{fixture("smartcard_upn.der"), "reader", "container", "csp", fixture("smartcard_key.der")};
  // Absent Kerberos settings and settings without a KDC address must fail alike.
  for (const std::optional<KerberosConfig>& no_kdc :
       {std::optional<KerberosConfig>(), std::optional<KerberosConfig>(KerberosConfig{"ws01", std::nullopt})}) {
    EXPECT_EQ(chain(init(Credentials{SmartCard{"1234", card}}, std::nullopt, no_kdc).error()),
              "[smart card logon needs Kerberos, and no KDC is configured (NTLM cannot carry a smart card)] general "
              "error");
  }
  // With one the exchange starts, also for a card that names nobody (the KDC will judge it).
  for (const char* certificate : {"smartcard_upn.der", "smartcard_none.der"}) {
    card.certificate = fixture(certificate);
    EXPECT_TRUE(init(Credentials{SmartCard{"1234", card}}, std::nullopt, KerberosConfig{"ws01", "127.0.0.1:88"}))
        << certificate;
  }

  // With Kerberos settings the provider runs Negotiate.
  EXPECT_TRUE(init(password("alice"), std::nullopt, KerberosConfig{"ws01", std::nullopt}).has_value());
}

TEST(SmartCardUserName, PrefersTheUserPrincipalNameOverTheCommonName) {
  EXPECT_EQ(smart_card_user_name(fixture("smartcard_upn.der")), "alice@example.com");
  EXPECT_EQ(smart_card_user_name(fixture("smartcard_cn.der")), "Alice Card");
  // An empty name means the certificate parsed but names nobody; none means it did not parse at
  // all.
  EXPECT_EQ(smart_card_user_name(fixture("smartcard_none.der")), "");
  EXPECT_EQ(smart_card_user_name(std::vector<std::uint8_t>{0x30, 0x00}), std::nullopt);
}

}  // namespace
}  // namespace tessel::connector
