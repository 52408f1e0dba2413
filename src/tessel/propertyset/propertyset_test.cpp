/*
 * Checks property sets and the decimal parser through their public functions. The set tests build
 * small sets with owned and constant keys and look at order, replacement, merging and masked
 * printing; the parser test runs a table of texts and then the limits of a 16-bit unsigned type.
 */
#include "tessel/propertyset/propertyset.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "tessel/propertyset/decimal.hpp"

namespace tessel::propertyset {
namespace {

std::vector<std::string> keys_of(const PropertySet& set) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : set) keys.emplace_back(key.view());
  return keys;
}

TEST(PropertySet, KeysAreExactAndIterateInByteOrder) {
  PropertySet set;
  for (const char* key : {"b",
                          "\xEF\xBB\xBF"
                          "full address",
                          "ab", "a", "GatewayPassword", "gatewaypassword"}) {
    // A const char* converts to string_view but not to Key, so this takes the overload that makes
    // an owned key.
    set.insert(key, Value::from_int(1));
  }
  // Upper case before lower case, a prefix before the longer key, bytes above 0x7F last.
  EXPECT_EQ(keys_of(set), (std::vector<std::string>{"GatewayPassword", "a", "ab", "b", "gatewaypassword",
                                                    "\xEF\xBB\xBF"
                                                    "full address"}));
  // The stored key begins with three extra bytes, EF BB BF, which are not stripped, so the plain
  // name finds nothing.
  EXPECT_EQ(set.get("full address"), nullptr);
  EXPECT_EQ(set.get("A"), nullptr);
}

TEST(PropertySet, InsertReplacesAndRemoveHandsTheValueBack) {
  PropertySet set;
  set.insert("domain", Value::from_text("first"));
  // An owned and a constant key with the same bytes name one entry, so the integer replaces the
  // text and the size stays 1.
  set.insert(Key::constant("domain"), Value::from_int(7));
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set.get("domain")->as_int(), 7);
  EXPECT_EQ(set.get("domain")->as_text(), std::nullopt);

  EXPECT_EQ(set.remove("domain"), Value::from_int(7));
  EXPECT_EQ(set.remove("domain"), std::nullopt);
  EXPECT_TRUE(set.empty());
  EXPECT_EQ(PropertySet{}, set);
}

TEST(PropertySet, MergeCopiesTheOtherSetsEntriesOverThisOne) {
  PropertySet target;
  target.insert("domain", Value::from_text("Y"));
  target.insert("username", Value::from_text("kept"));
  PropertySet other;
  other.insert("domain", Value::from_text("X"));
  other.insert(Key::constant("server port"), Value::from_int(3389));

  target.merge(other);
  EXPECT_EQ(target.get("domain")->as_text(), "X");
  EXPECT_EQ(target.get("username")->as_text(), "kept");
  EXPECT_EQ(target.get("server port")->as_int(), 3389);
  // The entry copied from the other set keeps its constant key, while "domain" was inserted from a
  // plain text and stays owned.
  for (const auto& [key, value] : target) EXPECT_EQ(key.is_constant(), key.view() == "server port");
  EXPECT_EQ(other.size(), 2u);
  EXPECT_EQ(other.get("domain")->as_text(), "X");
}

TEST(PropertySet, PrintedFormsMaskSecretValues) {
  PropertySet set;
  set.insert("ClearTextPassword", Value::from_text("hunter2"));
  // Stored and printed in capitals: the case-insensitive match affects only the masking.
  set.insert("GATEWAYPASSWORD", Value::from_text("gw-secret"));
  set.insert("tessel_rdstillwaytoken", Value::from_text("tok-secret"));
  // One character longer than a secret key, so its value is printed.
  set.insert("gatewaypassword2", Value::from_text("shown"));
  set.insert("server port", Value::from_int(3389));

  const std::string expected =
      R"({"ClearTextPassword": <redacted>, "GATEWAYPASSWORD": <redacted>, "gatewaypassword2": "shown", )"
      R"("server port": 3389, "tessel_rdstillwaytoken": <redacted>})";
  EXPECT_EQ(fmt::format("{}", set), expected);
  std::ostringstream stream;
  stream << set;
  EXPECT_EQ(stream.str(), expected);
  // A single entry goes through the same masking as the whole set.
  EXPECT_EQ(fmt::format("{}", EntryView{"ClearTextPassword", *set.get("ClearTextPassword")}),
            R"("ClearTextPassword": <redacted>)");
}

TEST(PropertySet, SecretKeysIgnoreLetterCaseOnly) {
  for (const char* key : {"gatewaypassword", "GatewayPassword", "GATEWAYPASSWORD", "ClearTextPassword",
                          "cleartextpassword", "tessel_rdstillwaytoken", "TESSEL_RDSTILLWAYTOKEN"}) {
    EXPECT_TRUE(is_secret_key(key)) << key;
  }
  // Near misses: one character more, one fewer, part of a name, the empty key and a different
  // ending.
  for (const char* key : {"gatewaypassword1", "gatewaypasswor", "password", "", "tessel_rdstillwayurl"}) {
    EXPECT_FALSE(is_secret_key(key)) << key;
  }
}

TEST(ParseDecimal, SignsDigitsAndRange) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> expected;
  };
  // Both 64-bit limits parse, and one above the maximum is refused.
  const Case cases[] = {
      {"1280", 1280},
      {"+1280", 1280},
      {"-16", -16},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"--1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_decimal<std::int64_t>(c.text), c.expected) << c.text;

  EXPECT_EQ(parse_decimal<std::uint16_t>("+65535"), 65535);
  EXPECT_EQ(parse_decimal<std::uint16_t>("65536"), std::nullopt);
  // The type is unsigned, so the minus is not accepted even in front of zero.
  EXPECT_EQ(parse_decimal<std::uint16_t>("-0"), std::nullopt);
}

}  // namespace
}  // namespace tessel::propertyset
