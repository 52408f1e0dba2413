/*
 * Checks the wording of gateway errors, the lookup of status code names and the wrapping of
 * foreign errors. The expected strings are written out in full, so any change to the printed text,
 * the number format or the cause chain shows up as a failing comparison. A small fake error with
 * an optional cause stands in for a foreign one, which lets the last test follow a chain of three
 * errors.
 */
#include "tessel/mstsgu/error.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace tessel::mstsgu {
namespace {

using K = GwErrorKind;

// One error kind with the two strings it must produce, the readable one first and the debug one
// second.
struct KindCase {
  GwErrorKind kind;
  const char* text;
  const char* debug;
};

// Covers every alternative of the kind, and several gateway codes because their readable form
// depends on the table.
TEST(GwErrorKind, PrintedAndDebugForms) {
  const KindCase cases[] = {
      {{K::InvalidGwTarget{}}, "invalid GW Target", "InvalidGwTarget"},
      {{K::InvalidCertificateValidation{}},
       "invalid certificate validation configuration",
       "InvalidCertificateValidation"},
      {{K::Connect{}}, "connection error", "Connect"},
      // A named code, in its plain and its HRESULT form.
      {{K::GatewayCode{0x800759DB}}, "gateway error 0x800759db (E_PROXY_NAP_ACCESSDENIED)", "GatewayCode(2147965403)"},
      {{K::GatewayCode{23014}}, "gateway error 0x000059e6 (E_PROXY_MAXCONNECTIONSREACHED)", "GatewayCode(23014)"},
      // This code is named only in its plain form.
      {{K::GatewayCode{0x800759E6}}, "gateway error 0x800759e6", "GatewayCode(2147965414)"},
      {{K::GatewayCode{1236}}, "gateway error 0x000004d4 (E_PROXY_CONNECTIONABORTED)", "GatewayCode(1236)"},
      {{K::GatewayCode{0}}, "gateway error 0x00000000 (ERROR_SUCCESS)", "GatewayCode(0)"},
      {{K::GatewayCode{0x8009030C}}, "gateway error 0x8009030c (SEC_E_LOGON_DENIED)", "GatewayCode(2148074252)"},
      {{K::HttpStatus{407}}, "unexpected http status 407", "HttpStatus(407)"},
      {{K::PacketEof{}}, "PacketEOF", "PacketEof"},
      {{K::UnsupportedFeature{}}, "unsupported feature", "UnsupportedFeature"},
      {{K::UnsupportedExtendedAuthentication{{ExtendedAuthMethod::NtlmSspi{}}}},
       "unsupported extended authentication method NtlmSspi",
       "UnsupportedExtendedAuthentication(NtlmSspi)"},
      {{K::UnsupportedExtendedAuthentication{{ExtendedAuthMethod::Unknown{9}}}},
       "unsupported extended authentication method Unknown(9)",
       "UnsupportedExtendedAuthentication(Unknown(9))"},
      {{K::ConsentDeclined{}}, "gateway consent declined", "ConsentDeclined"},
      {{K::Custom{}}, "custom", "Custom"},
      {{K::Encode{}}, "encode", "Encode"},
      {{K::Decode{}}, "decode", "Decode"},
  };
  for (const KindCase& c : cases) {
    // These expectations do not stop the loop, so one run reports every kind whose text is off.
    EXPECT_EQ(c.kind.to_string(), c.text);
    EXPECT_EQ(c.kind.debug(), c.debug);
  }
}

// The context comes first, in square brackets, followed by the kind's readable text. An error
// built directly, without a foreign error attached, has a null source.
TEST(GwError, DisplayIsContextThenKind) {
  GwError e(ctx::channel_create, {K::GatewayCode{0x800759DB}});
  EXPECT_EQ(e.to_string(), "[ChannelCreate] gateway error 0x800759db (E_PROXY_NAP_ACCESSDENIED)");
  EXPECT_EQ(e.source(), nullptr);
}

// Samples the table in both directions: codes that must have a name, some given in decimal (23000
// is 0x59D8), and codes that must not.
TEST(GatewayCodeLabel, NamesExactlyTheTable) {
  const std::pair<std::uint32_t, const char*> named[] = {
      {0, "ERROR_SUCCESS"},
      {5, "ERROR_ACCESS_DENIED"},
      {160, "ERROR_BAD_ARGUMENTS"},
      {1226, "ERROR_GRACEFUL_DISCONNECT"},
      {1236, "E_PROXY_CONNECTIONABORTED"},
      {23000, "E_PROXY_INTERNALERROR"},
      {0x800759D8, "E_PROXY_INTERNALERROR"},
      {23016, "E_PROXY_NOTSUPPORTED"},
      {23033, "E_PROXY_UNSUPPORTED_AUTHENTICATION_METHOD"},
      {0x800759F9, "E_PROXY_UNSUPPORTED_AUTHENTICATION_METHOD"},
      {23037, "E_PROXY_SDR_NOT_SUPPORTED_BY_TS"},
      {23040, "E_PROXY_REAUTH_NAP_FAILED"},
  };
  for (const auto& [code, name] : named) {
    auto label = gateway_code_label(code);
    // Has to be an assertion that ends the test, since the next line dereferences the label.
    ASSERT_TRUE(label.has_value()) << code;
    // Compares characters rather than addresses, because the two literals need not share storage.
    EXPECT_STREQ(*label, name);
  }
  // Neighbours of named codes, and HRESULT forms of codes named only in their plain form.
  for (std::uint32_t code : {1u, 23001u, 23038u, 23039u, 0x80090300u, 0x800759E6u, 0x800759E8u, 0x800759F6u,
                             0x800759FAu, 0x80075A00u, 0x800704D4u}) {
    EXPECT_FALSE(gateway_code_label(code).has_value()) << code;
  }
}

// A stand-in for an operating-system I/O error, with a cause of its own.
struct FakeIoError {
  std::string text;
  // Not owned: the cause must outlive this object and any error it is moved into. Null ends the
  // chain.
  const tessel::error::Source* inner = nullptr;
  void write_text(std::string& out, bool) const { out += text; }
  // Leaves the inner cause out, which is why it does not appear in the debug text expected below.
  void write_debug(std::string& out) const { out += "Os { message: \"" + text + "\" }"; }
  const tessel::error::Source* source() const { return inner; }
};

TEST(GwErrorExt, CustomWrapsTheForeignErrorAsCause) {
  // Declared before the error that points to it, so it is destroyed after that error.
  tessel::error::BoxedSource<tessel::error::MessageSource> root(tessel::error::MessageSource{"no route"});
  GwError e = GwErrorExt::custom(ctx::tcp_connect, FakeIoError{"connection refused", &root});

  EXPECT_TRUE(e.kind().is<K::Custom>());
  EXPECT_STREQ(e.context(), "tcp connect");
  EXPECT_EQ(e.to_string(), "[tcp connect] custom");
  // The report follows the sources from the wrapper through the fake error to the root, giving
  // three parts. The error's own text above stops at the wrapper.
  EXPECT_EQ(tessel::error::report(e), "[tcp connect] custom, caused by: connection refused, caused by: no route");
  EXPECT_EQ(e.debug(),
            "Error { context: \"tcp connect\", kind: Custom, source: Some(Os { message: \"connection refused\" }) }");
}

}  // namespace
}  // namespace tessel::mstsgu
