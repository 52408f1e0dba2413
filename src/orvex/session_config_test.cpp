/*
 * Table-driven checks of the record reader and of the helpers that work on its result. Each table
 * row is run under a trace of its input or name, so a failure shows which row broke. Records are
 * checked both ways: those that read are compared field by field, and those refused by a fragment
 * of the description. The later tests call the UTF-8 and argument helpers directly, without going
 * through JSON.
 */
#include "orvex/session_config.hpp"

#include <gtest/gtest.h>

namespace orvex {
namespace {

// The second row repeats "args" inside an unknown key's value, which must neither count as a
// duplicate nor replace the outer "args"; its nulls must read as absent options.
TEST(SessionConfig, RecordsThatRead) {
  struct Case {
    const char* json;
    std::vector<std::string> args;
    std::optional<std::string> drives;
    bool desktop_updates;
  } cases[] = {
      {R"({"args":[]})", {}, std::nullopt, false},
      {R"({"args":["-u","a"],"unknown":{"args":1,"args":2},"drives":null,"log_file":null})",
       {"-u", "a"},
       std::nullopt,
       false},
      {R"( {"drives":"Home=/tmp","args":["x"],"desktop_updates":true,"clipboard_files":false} )",
       {"x"},
       "Home=/tmp",
       true},
      // Invalid UTF-8 is read as U+FFFD.
      {"{\"args\":[\"a\xff"
       "b\"]}",
       {"a\xEF\xBF\xBD"
        "b"},
       std::nullopt,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto config = SessionConfig::parse(c.json);
    // Stops the test on a refused record, since the lines below dereference `config`.
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->args, c.args);
    EXPECT_EQ(config->drives, c.drives);
    EXPECT_EQ(config->desktop_updates, c.desktop_updates);
  }
}

// Missing, repeated and mistyped keys must be named in the description. The "parse error" rows
// also rely on the library's tag being cut without losing the words after it. Null is refused for
// a boolean, though it is accepted for the optional strings.
TEST(SessionConfig, RecordsThatAreRefused) {
  struct Case {
    const char* json;
    const char* names;  // part of the description
  } cases[] = {
      {"", "parse error"},
      {"{}", "missing key \"args\""},
      {R"({"args":[],"args":["x"]})", "duplicate key \"args\""},
      {R"({"args":[],"log_file":"a","log_file":"b"})", "duplicate key \"log_file\""},
      {R"({"args":"x"})", "\"args\""},
      {R"({"args":[1]})", "\"args\""},
      {R"({"args":[],"desktop_updates":1})", "\"desktop_updates\""},
      {R"({"args":[],"clipboard_files":null})", "\"clipboard_files\""},
      {R"({"args":[],"drives":7})", "\"drives\""},
      {R"({"args":[]} x)", "parse error"},
      {R"([])", "object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto config = SessionConfig::parse(c.json);
    ASSERT_FALSE(config);
    // Only a fragment is compared, because the rest of a parse error is the JSON library's own
    // wording.
    EXPECT_NE(config.error().find(c.names), std::string::npos) << config.error();
  }
}

// The three inputs break at different places: the text ends inside a string, a bare word stands
// where a value belongs, and a control character sits inside a string. In each, the reader has
// already taken in part of the token when it fails.
TEST(SessionConfig, FaultDescriptionsQuoteNoInput) {
  // The arguments may hold a proxy token: a fault in the middle of one must not echo it.
  for (const char* json : {R"({"args":["--rdstillway-token","tok-secret)",
                           R"({"args":["--rdstillway-token",tok-secret]})", "{\"args\":[\"tok-secret\x01\"]}"}) {
    auto config = SessionConfig::parse(json);
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().find("tok-secret"), std::string::npos) << config.error();
  }
}

// In the surrogate row ED allows a second byte only up to 9F, so A0 ends the sequence after one
// byte; A0 and 80 then cannot start a sequence and are replaced one by one. In E2 82 z the first
// two bytes are a valid beginning, so they share one replacement and the z survives.
TEST(SessionConfig, Utf8Lossy) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"\xD0\x9F\xD1\x80\xD0\xB8", "\xD0\x9F\xD1\x80\xD0\xB8"},
      {"a\x80z", "a\xEF\xBF\xBDz"},
      // A truncated sequence is one replacement; a surrogate half three.
      {"a\xE2\x82z", "a\xEF\xBF\xBDz"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"end\xF0\x9F", "end\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out);
}

// An empty password still gets its element, and one that starts with a dash stays a separate,
// unchanged element after its option.
TEST(ArgumentVector, PasswordAlwaysLast) {
  EXPECT_EQ(argument_vector({}, ""), (std::vector<std::string>{"orvex-core", "--password", ""}));
  const std::vector<std::string> args{"host", "-u", "a"};
  EXPECT_EQ(argument_vector(args, "-pw"),
            (std::vector<std::string>{"orvex-core", "host", "-u", "a", "--password", "-pw"}));
}

// `clipboard_off` serves twice in each row: as the expected result of the switch, and as the input
// to the drive decision. `spec` tells no specification (`nullopt`) from the empty one.
TEST(ArgumentVector, ClipboardAndDrives) {
  using Args = std::vector<std::string>;
  struct Case {
    const char* name;
    Args args;
    std::optional<std::string> drives;
    bool clipboard_files;
    bool clipboard_off;
    std::optional<std::string> spec;
  } cases[] = {
      {"nothing asked", {}, std::nullopt, false, false, std::nullopt},
      {"file copy: no drives, device redirection", {}, std::nullopt, true, false, ""},
      {"file copy with the clipboard off", {"--clipboard-type", "disable"}, std::nullopt, true, true, std::nullopt},
      {"joined by = is not recognised", {"--clipboard-type=disable"}, std::nullopt, true, false, ""},
      {"value first is not the option", {"disable", "--clipboard-type"}, std::nullopt, true, false, ""},
      {"drives win", {"--clipboard-type", "disable"}, "A=/tmp", true, true, "A=/tmp"},
      {"stub is not off", {"--clipboard-type", "stub"}, std::nullopt, true, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionConfig config;
    config.args = c.args;
    config.drives = c.drives;
    config.clipboard_files = c.clipboard_files;
    EXPECT_EQ(clipboard_turned_off(config.args), c.clipboard_off);
    EXPECT_EQ(drive_specification(config, c.clipboard_off), c.spec);
  }
}

}  // namespace
}  // namespace orvex
