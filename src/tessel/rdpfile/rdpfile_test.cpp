/*
 * Runs load over two fixture files and a table of short texts. The edge-case test compares the
 * whole PropertySet and the whole error list, so an extra entry or error fails as surely as a lost
 * one. The realistic file must load without errors and is then read through the cfg getters, which
 * ties the keys in the file to the typed values.
 */
#include "tessel/rdpfile/rdpfile.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tessel/cfg/cfg.hpp"

namespace tessel::rdpfile {
namespace {

using propertyset::PropertySet;
using propertyset::Value;

// Binary mode hands carriage returns and line feeds to load unchanged. A file that cannot be
// opened yields an empty string, so the comparisons in the tests fail rather than this helper.
std::string fixture(const char* name) {
  std::ifstream in(std::string(TESSEL_TESTDATA_DIR) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(RdpFile, EdgeCaseFixtureLoadsEveryGoodLineAndNumbersTheBadOnes) {
  PropertySet set;
  const auto errors = load(set, fixture("edge_cases.rdp"));

  // Keys are kept byte for byte: the byte order mark stays in the first key, a leading space stays
  // in " username", and an empty key is accepted. The last value keeps its "\r" because no line
  // feed follows it.
  PropertySet expected;
  expected.insert("\xEF\xBB\xBFscreen mode id", Value::from_int(2));
  expected.insert("desktopwidth", Value::from_int(1280));
  expected.insert(" username", Value::from_text("alice"));
  expected.insert("full address", Value::from_text("host:3389"));
  expected.insert("domain", Value::from_text("SECOND"));
  expected.insert("alternate shell", Value::from_text(""));
  expected.insert("negative", Value::from_int(INT64_MIN));
  expected.insert("", Value::from_text("empty key"));
  expected.insert("tail", Value::from_text("no final line break\r"));
  EXPECT_EQ(set, expected);

  // Line numbers start at 1 and count good lines too, hence the gaps. Type letters are
  // case-sensitive: "I" is unknown although "i" is the integer type.
  const std::vector<Error> expected_errors = {
      {InvalidValue{"desktopheight", "i"}, 3}, {MalformedLine{}, 4},  {UnknownType{"session bpp", "b"}, 5},
      {InvalidValue{"audiomode", "i"}, 6},     {MalformedLine{}, 10}, {UnknownType{"compression", "I"}, 12},
  };
  EXPECT_EQ(errors, expected_errors);
  std::vector<std::string> texts;
  for (const auto& e : errors) texts.push_back(e.to_string());
  EXPECT_EQ(texts[0], "invalid value at line 3 for key 'desktopheight' (type i)");
  EXPECT_EQ(texts[1], "malformed line at line 4");
  EXPECT_EQ(texts[2], "unknown type at line 5 for key 'session bpp' (b)");
}

TEST(RdpFile, LineBreaksAtTheEnd) {
  struct Case {
    const char* text;
    std::vector<Error> errors;
  };
  const Case cases[] = {
      {"", {}},
      {"a:s:1", {}},
      {"a:s:1\n", {}},
      {"a:s:1\r\n", {}},
      {"a:s:1\n\n", {{MalformedLine{}, 2}}},
      {"\n", {{MalformedLine{}, 1}}},
      {"a:s:1\n:\nb:\n", {{MalformedLine{}, 2}, {MalformedLine{}, 3}}},
      {"a::1\nb:si:1\n", {{UnknownType{"a", ""}, 1}, {UnknownType{"b", "si"}, 2}}},
  };
  for (const auto& c : cases) {
    PropertySet set;
    EXPECT_EQ(load(set, c.text), c.errors) << c.text;
  }
}

TEST(RdpFile, RealisticFileReadsBackThroughTheTypedGetters) {
  PropertySet set;
  EXPECT_TRUE(load(set, fixture("realistic.rdp")).empty());
  EXPECT_EQ(set.size(), 52u);

  EXPECT_EQ(cfg::full_address(set), (cfg::TargetAddr{cfg::TargetHost::name("ws-042.corp.example.com"), 3390}));
  const auto alternate = cfg::alternate_full_address(set);
  // The getter's result has two layers, and both must hold a value before the next line
  // dereferences them; ASSERT leaves the test otherwise.
  ASSERT_TRUE(alternate.has_value() && alternate->has_value());
  EXPECT_EQ((*alternate)->to_string(), "[2001:db8::42]:3389");
  EXPECT_EQ(cfg::desktop_width(set), 1920);
  EXPECT_EQ(cfg::desktop_height(set), 1080);
  EXPECT_EQ(cfg::desktop_scale_factor(set), 125u);
  EXPECT_EQ(cfg::compression(set), true);
  EXPECT_EQ(cfg::audio_mode(set), 0u);
  EXPECT_EQ(cfg::audio_capture_mode(set), 0u);
  EXPECT_EQ(cfg::redirect_clipboard(set), true);
  EXPECT_EQ(cfg::redirect_webauthn(set), true);
  EXPECT_EQ(cfg::remote_application_mode(set), false);
  EXPECT_EQ(cfg::enable_credssp_support(set), true);
  EXPECT_EQ(cfg::gateway_hostname(set), "gw.corp.example.com");
  EXPECT_EQ(cfg::gateway_usage_method(set), 1u);
  EXPECT_EQ(cfg::gateway_credentials_source(set), 4u);
  EXPECT_EQ(cfg::username(set), "CORP\\alice");
  EXPECT_EQ(cfg::domain(set), "CORP");
  // Empty text and no value are distinct results: two getters give "" here, the next two give
  // nullopt.
  EXPECT_EQ(cfg::alternate_shell(set), "");
  EXPECT_EQ(cfg::kdc_proxy_name(set), "");
  EXPECT_EQ(cfg::server_port(set), std::nullopt);
  EXPECT_EQ(cfg::gateway_password(set), std::nullopt);
}

}  // namespace
}  // namespace tessel::rdpfile
