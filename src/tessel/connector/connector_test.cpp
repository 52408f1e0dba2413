/*
 * Checks the values and texts callers of the connector see: written lengths, error reports,
 * printed configurations and server names. Errors are built through the connector's own helpers
 * and flattened by report into one line, with the context in brackets, then the kind's text, then
 * its causes. The expected strings are compared in full almost throughout, so a change of wording
 * breaks these tests. Secrets are checked the other way round, by searching the printed form for
 * text that must be absent.
 */
#include "tessel/connector/connector.hpp"

#include <gtest/gtest.h>

#include "tessel/connector/server_name.hpp"
#include "tessel/connector/test_server.hpp"
#include "tessel/pdu/crypto/rsa.hpp"

namespace tessel::connector {
namespace {

using testing::report;

TEST(Written, ZeroIsAnErrorAndAnyOtherCountIsASize) {
  // A zero count is refused rather than stored, so "nothing written" has a single form,
  // Written::nothing(), whose size is empty instead of 0.
  auto zero = Written::from_size(0);
  ASSERT_FALSE(zero);
  EXPECT_TRUE(zero.error().kind().is<ConnectorErrorKind::General>());
  EXPECT_STREQ(zero.error().context(), "invalid written length (can't be zero)");
  EXPECT_EQ(Written::from_size(1)->size(), 1u);
  EXPECT_EQ(Written::nothing().size(), std::nullopt);
}

TEST(NegotiationFailure, TextsAndTheReportShowTheFailureTwice) {
  // Codes 1 to 6 have their own texts. 0 and 7 sit just outside that range and, like 0xC0FFEE,
  // fall back to the code in lowercase hex padded to eight digits.
  const std::pair<std::uint32_t, const char*> cases[] = {
      {1, "server requires Enhanced RDP Security with TLS or CredSSP"},
      {2, "server only supports Standard RDP Security"},
      {3, "server lacks valid authentication certificate"},
      {4, "inconsistent security protocol flags"},
      {5, "server requires Enhanced RDP Security with CredSSP"},
      {6, "server requires Enhanced RDP Security with TLS and client certificate"},
      {0, "unknown negotiation failure (code: 0x00000000)"},
      {7, "unknown negotiation failure (code: 0x00000007)"},
      {0xC0FFEE, "unknown negotiation failure (code: 0x00c0ffee)"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(NegotiationFailure{code}.to_string(), text) << code;

  // The text appears once as the error's own message, after its prefix, and again as its cause.
  EXPECT_EQ(report(negotiation_error(5)),
            "[negotiation failure] negotiation failure: server requires Enhanced RDP Security with CredSSP, caused by: "
            "server requires Enhanced RDP Security with CredSSP");
  EXPECT_EQ(negotiation_error(5).debug().find("Negotiation(NegotiationFailure(5))") != std::string::npos, true);
}

TEST(ConnectorError, KindsPrintTheirTextsAndCauses) {
  EXPECT_EQ(report(ConnectorErrorExt::general("all channels are already joined")),
            "[all channels are already joined] general error");
  EXPECT_EQ(report(reason_error("Initiation", "standard RDP security is not supported")),
            "[Initiation] reason: standard RDP security is not supported");
  // A custom error reports its source, and nothing without one.
  EXPECT_EQ(
      report(ConnectorErrorExt::custom("read frame by hint", core::NotEnoughBytesError{0, 4})),
      "[read frame by hint] custom error, caused by: not enough bytes for operation: received 0 bytes, expected 4 "
      "bytes");
  // With no source set, the report ends after the kind's text, without a "caused by" part.
  EXPECT_EQ(report(ConnectorError("x", {ConnectorErrorKind::Custom{}})), "[x] custom error");
  EXPECT_EQ(report(ConnectorErrorExt::custom("write all", pdu::IoError{pdu::IoErrorKind::Other, "broken pipe"})),
            "[write all] custom error, caused by: broken pipe");
  auto decode = decode_error(core::not_enough_bytes_err<core::DecodeError>("TpktHeader", 2, 4, std::nullopt));
  // rfind with position 0 matches only at the start, so this pins the prefix and leaves the rest
  // of the decode text free.
  EXPECT_EQ(report(decode).rfind("[decode error] decode error, caused by: [TpktHeader] ", 0), 0u) << report(decode);
  EXPECT_EQ(report(ConnectorError("AccessCheck", {ConnectorErrorKind::AccessDenied{}})), "[AccessCheck] access denied");
}

Config secret_config() {
  Config config;
  config.credentials.value = UsernamePassword{"alice", "hunter2-password"};
  config.domain = "CORP";
  return config;
}

TEST(Config, PrintedFormsNeverShowSecrets) {
  Config config = secret_config();
  std::string text = config.debug();
  EXPECT_EQ(text.find("hunter2-password"), std::string::npos) << text;
  // The user name must still be printed, which shows that the password was left out and not the
  // whole credentials.
  EXPECT_NE(text.find("\"alice\""), std::string::npos) << text;

  SmartCardIdentity identity{{1, 2}, "Reader 0", "container", "csp", {0x5E, 0xC2, 0xE7}};
  config.credentials.value = SmartCard{"4711-pin", identity};
  text = config.debug();
  EXPECT_EQ(text.find("4711-pin"), std::string::npos) << text;
  // The last field starts with byte 0x5E, which a hex dump would show as "5e".
  EXPECT_EQ(text.find("5e"), std::string::npos) << text;
  EXPECT_NE(text.find("Reader 0"), std::string::npos) << text;
  // The credentials are also printed on their own, since they can be logged without the Config
  // around them.
  EXPECT_EQ(config.credentials.debug().find("4711"), std::string::npos);
}

TEST(ServerName, PortsAreDroppedAndAddressesMadeCanonical) {
  // The bracketed IPv6 address with a port comes out compressed, while the same address bare comes
  // back as written.
  const std::pair<const char*, const char*> cases[] = {
      {"example.test", "example.test"},     {"example.test:3389", "example.test"},
      {"example.test:abc", "example.test"}, {"192.0.2.1:3389", "192.0.2.1"},
      {"192.0.2.1", "192.0.2.1"},           {"[2001:db8:0:0:0:0:0:1]:3389", "2001:db8::1"},
      {"2001:db8::1", "2001:db8::1"},       {"2001:db8:0:0:0:0:0:1", "2001:db8:0:0:0:0:0:1"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_server_name(in).as_str(), out) << in;
}

}  // namespace
}  // namespace tessel::connector
