// The option parser: the option set against argument vectors, the environment fallbacks, the
// monitor list and the reading of .rdp files.
#include "tessel/viewer/cli.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "tessel/rdpfile/rdpfile.hpp"

namespace tessel::viewer {
namespace {

using Argv = std::vector<std::string>;

// Clears the three fallbacks for the test and restores them afterwards.
class CleanEnv {
 public:
  // Saves all three values in the order of `kNames`, then leaves the variables unset, so a
  // developer's own environment cannot supply a destination or password to a test.
  CleanEnv() {
    for (const char* name : kNames) {
      const char* v = std::getenv(name);
      // The value is copied before the variable is removed, because the pointer from `getenv` need
      // not survive that. No value is kept apart from an empty one.
      saved_.emplace_back(v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(name);
    }
  }
  // Runs also when a failed assertion leaves the test early. A variable that was unset before is
  // unset again, not set to an empty text, so changes made by the test do not leak into the next
  // one.
  ~CleanEnv() {
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
      if (saved_[i]) {
        ::setenv(kNames[i], saved_[i]->c_str(), 1);
      } else {
        ::unsetenv(kNames[i]);
      }
    }
  }

 private:
  static constexpr const char* kNames[] = {"RDP_HOSTNAME", "RDP_USERNAME", "RDP_PASSWORD"};
  // Entry i belongs to `kNames[i]`.
  std::vector<std::optional<std::string>> saved_;
};

// The parser skips the first element as the program name, so one is put in front; its text need
// not match the name shown in the usage line.
ViewerResult<Args> parse(Argv rest) {
  rest.insert(rest.begin(), "orvex-core");
  return Args::parse(rest);
}

// Every case goes through `Args::parse` alone, without a builder, so the checks see the raw option
// values. The environment must be clean, or the empty vector would pick up a destination.
TEST(Args, AcceptedVectors) {
  CleanEnv env;
  struct Case {
    Argv argv;
    std::function<void(const Args&)> check;
  } cases[] = {
      {{},
       [](const Args& a) {
         // With no arguments the optionals stay empty, while options with a default already hold
         // it.
         EXPECT_FALSE(a.destination);
         EXPECT_EQ(a.keyboard_type, 4u);
         EXPECT_EQ(a.keyboard_functional_keys_count, 12u);
         EXPECT_EQ(a.clipboard_type, ClipboardType::Enable);
         EXPECT_TRUE(a.codecs.empty());
       }},
      // What a session start hands over: the password may start with "-".
      {{"rdp.example:3390", "-u", "alice", "-d", "EXAMPLE", "--desktop-width", "1", "--desktop-height", "8192",
        "--scale-desktop", "500", "--clipboard-type", "disable", "--no-credssp", "--password", "-p"},
       [](const Args& a) {
         EXPECT_EQ(a.destination, (client::Destination{"rdp.example", 3390}));
         EXPECT_EQ(a.username, "alice");
         EXPECT_EQ(a.domain, "EXAMPLE");
         // The smallest and the largest size are both accepted; the refused vectors below hold 0
         // and 8193.
         EXPECT_EQ(a.desktop_width, 1);
         EXPECT_EQ(a.desktop_height, 8192);
         EXPECT_EQ(a.scale_desktop, 500u);
         EXPECT_EQ(a.clipboard_type, ClipboardType::Disable);
         EXPECT_TRUE(a.no_credssp);
         // An assertion inside one of these lambdas leaves only the lambda. It is here to guard
         // the dereference that follows.
         ASSERT_TRUE(a.password);
         // "-p" is itself an option name, yet after `--password` it is taken as the value.
         EXPECT_EQ(a.password->expose(), "-p");
       }},
      {{"--no-nla"}, [](const Args& a) { EXPECT_TRUE(a.no_credssp); }},
      {{"--codecs", "a,b", "--codecs", "c"},
       [](const Args& a) {
         // Repeating the option appends, and commas split within one value.
         EXPECT_EQ(a.codecs, (Argv{"a", "b", "c"}));
       }},
      {{"--webauthn", "--no-webauthn"},
       [](const Args& a) {
         // The later of the two switches clears the earlier one, so both are never true together;
         // the next case has the opposite order.
         EXPECT_FALSE(a.webauthn);
         EXPECT_TRUE(a.no_webauthn);
       }},
      {{"--no-webauthn", "--webauthn"},
       [](const Args& a) {
         EXPECT_TRUE(a.webauthn);
         EXPECT_FALSE(a.no_webauthn);
       }},
      {{"--keyboard-type", "japanese", "--keyboard-subtype", "+7", "--compression-level", "3", "--prevent-session-lock",
        "5"},
       [](const Args& a) {
         // The name is stored as its code, and "+7" shows that a number may carry a plus sign.
         EXPECT_EQ(a.keyboard_type, 7u);
         EXPECT_EQ(a.keyboard_subtype, 7u);
         EXPECT_EQ(a.compression_level, 3u);
         // Still in minutes here; the conversion to seconds happens when the options are applied.
         EXPECT_EQ(a.prevent_session_lock, 5u);
       }},
      {{"--dvc-proxy", "Echo=pipe=1", "--dvc-proxy", "Other="},
       [](const Args& a) {
         ASSERT_EQ(a.dvc_proxy.size(), 2u);
         // Only the first "=" separates name from pipe, so the pipe keeps its own. The second
         // entry shows that the pipe may be empty.
         EXPECT_EQ(a.dvc_proxy[0], (cfg::DvcProxyInfo{"Echo", "pipe=1"}));
         EXPECT_EQ(a.dvc_proxy[1], (cfg::DvcProxyInfo{"Other", ""}));
       }},
      // A long option's value joined to it by "=", split at the first one.
      {{"--clipboard-type=disable", "--dvc-proxy=Echo=pipe", "--username=", "--desktop-width=800", "--password=a=b"},
       [](const Args& a) {
         EXPECT_EQ(a.clipboard_type, ClipboardType::Disable);
         ASSERT_EQ(a.dvc_proxy.size(), 1u);
         // Two splits take place: the first "=" ends the option's name, and "Echo=pipe" is then
         // split again as a proxy.
         EXPECT_EQ(a.dvc_proxy[0], (cfg::DvcProxyInfo{"Echo", "pipe"}));
         // Present but empty, unlike an empty environment variable, which counts as not given.
         EXPECT_EQ(a.username, "");
         EXPECT_EQ(a.desktop_width, 800);
         EXPECT_EQ(a.password->expose(), "a=b");
       }},
      {{"--rdstillway-url", "wss://proxy.example/rd", "--rdstillway-token", "-tok", "--vmconnect", "vm",
        "--vmconnect-basic", "--rpc", "--rpc-endpoint", "e"},
       [](const Args& a) {
         EXPECT_EQ(a.rdstillway_url->as_str(), "wss://proxy.example/rd");
         EXPECT_EQ(a.rdstillway_token->expose(), "-tok");
         // This switch and `--rpc-endpoint` are accepted only because `--vmconnect` and `--rpc`
         // are in the same vector.
         EXPECT_TRUE(a.vmconnect_basic);
         EXPECT_EQ(a.rpc_endpoint, "e");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    auto args = parse(c.argv);
    // Ends the test at the first refused vector, as the check below would dereference a missing
    // value; the trace names the vector.
    ASSERT_TRUE(args) << args.error().message();
    c.check(*args);
  }
}

// Each vector breaks one rule: a range, a number format, a value list, a URL, a required
// companion, repetition, a missing value or an unknown argument. Expected texts may be fragments,
// so the full rendering is not pinned.
TEST(Args, RefusedVectors) {
  CleanEnv env;
  struct Case {
    Argv argv;
    const char* text;
  } cases[] = {
      {{"--desktop-width", "0"}, "invalid value '0' for '--desktop-width <DESKTOP_WIDTH>': 0 is not in 1..=8192"},
      {{"--desktop-height", "8193"}, "8193 is not in 1..=8192"},
      {{"--scale-desktop", "99"}, "99 is not in 100..=500"},
      {{"--scale-desktop", "501"}, "501 is not in 100..=500"},
      {{"--compression-level", "4"}, "4 is not in 0..=3"},
      {{"--color-depth", "deep"}, "invalid value 'deep' for '--color-depth <COLOR_DEPTH>': invalid digit"},
      {{"--keyboard-type", "IBM-ENHANCED"}, "[possible values: ibm-pc-xt, olivetti-ico, ibm-pc-at, ibm-enhanced"},
      {{"--clipboard-type", "Enable"}, "invalid value 'Enable' for '--clipboard-type <CLIPBOARD_TYPE>'"},
      {{"--dvc-proxy", "nopipe"}, "missing '=' delimiter in DVC proxy specification"},
      {{"--rdstillway-url", "proxy/rd"}, "relative URL without a base"},
      {{"--rdstillway-url", "wss://"}, "empty host"},
      {{"--rdstillway-url", "wss://proxy:99999/"}, "invalid port number"},
      {{"--rdstillway-token", "t"}, "required arguments were not provided:\n  --rdstillway-url <RDSTILLWAY_URL>"},
      {{"--rpc-endpoint", "e"}, "required arguments were not provided:\n  --rpc"},
      {{"--vmconnect-basic"}, "required arguments were not provided:\n  --vmconnect <VM_ID>"},
      {{"-u", "a", "-u", "b"}, "the argument '--username <USERNAME>' cannot be used multiple times"},
      {{"--username"}, "a value is required for '--username <USERNAME>' but none was supplied"},
      {{"--bogus"}, "unexpected argument '--bogus' found"},
      {{"--bogus=1"}, "unexpected argument '--bogus=1' found"},
      {{"--clipboard-type=Enable"}, "invalid value 'Enable' for '--clipboard-type <CLIPBOARD_TYPE>'"},
      {{"--no-tls=yes"}, "unexpected value 'yes' for '--no-tls' found; no more were expected"},
      {{"host", "other"}, "unexpected argument 'other' found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    auto args = parse(c.argv);
    ASSERT_FALSE(args);
    EXPECT_NE(args.error().message().find(c.text), std::string::npos) << args.error().message();
    // A refusal also shows the usage line, whatever its reason.
    EXPECT_NE(args.error().message().find("Usage: tessel-viewer"), std::string::npos);
  }
}

// Puts one secret into vectors that must fail for some other reason and looks for it in the
// rendered text. Four option spellings times five vectors make twenty messages.
TEST(Args, SecretsStayOutOfErrors) {
  CleanEnv env;
  for (const std::string option : {"-p", "--password", "--gw-pass", "--rdstillway-token"}) {
    SCOPED_TRACE(option);
    const std::string secret = "-Very-secret-9";
    // The failures come from an unknown option, a repeated option, another option's bad value, a
    // secret joined by "=" and a secret glued to the option's name. The last two matter because
    // there the argument itself contains the secret and must not be quoted whole.
    for (const Argv& argv : {Argv{option, secret, "--bogus"}, Argv{option, secret, option, secret},
                             Argv{option, secret, "--desktop-width", "0"}, Argv{option + ("=" + secret), "--bogus"},
                             Argv{option + secret}}) {
      auto args = parse(argv);
      ASSERT_FALSE(args);
      // The search leaves out the leading "-", so a message that printed the secret without it
      // would be caught as well.
      EXPECT_EQ(args.error().message().find("Very-secret"), std::string::npos) << args.error().message();
    }
  }
}

// Help and version come back as errors holding the text to print, so each parse here must fail.
TEST(Args, HelpAndVersion) {
  CleanEnv env;
  auto version = parse({"-V"});
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error().message(), "tessel-viewer 0.1.0\n");

  // The request is honoured even after a destination was given.
  auto short_text = parse({"host", "-h"});
  ASSERT_FALSE(short_text);
  // A reference into `short_text`, which therefore has to stay alive and unchanged during the
  // checks.
  const std::string& s = short_text.error().message();
  EXPECT_NE(s.find("--no-credssp"), std::string::npos);
  // `--no-nla` is accepted by the parser but listed in neither help text, so `--no-credssp` is the
  // spelling users see.
  EXPECT_EQ(s.find("no-nla"), std::string::npos);
  EXPECT_NE(s.find("Proxy URL to connect to for the RDStillway"), std::string::npos);
  // The short text leaves out detail that is reserved for the long one.
  EXPECT_EQ(s.find("The accompanying token"), std::string::npos);
  EXPECT_NE(s.find("[env: RDP_PASSWORD]"), std::string::npos);

  // Records the already cleared state. It is destroyed before `env`, so the password set below is
  // removed first and the caller's own values come back last.
  CleanEnv again;
  ::setenv("RDP_PASSWORD", "Env-secret-1", 1);
  auto long_text = parse({"--help"});
  ASSERT_FALSE(long_text);
  const std::string& l = long_text.error().message();
  EXPECT_NE(l.find("Connect to a Hyper-V VM console instead of an RDP host, by VM ID (`Get-VM | Select Id`).\n\n"
                   "          The destination is the Hyper-V host, which listens on port 2179."),
            std::string::npos)
      << l;
  EXPECT_NE(l.find("- stub: Use a stub clipboard backend (for testing or headless usage)"), std::string::npos);
  EXPECT_EQ(l.find("no-nla"), std::string::npos);
  // The help names the variable but must not print what it holds.
  EXPECT_EQ(l.find("Env-secret-1"), std::string::npos);
}

// Changes the variables between calls in one process, so a value cached from the first parse would
// make the later checks fail.
TEST(Args, EnvironmentFallbacksAreReadOnEveryCall) {
  CleanEnv env;
  ::setenv("RDP_HOSTNAME", "env-host", 1);
  ::setenv("RDP_USERNAME", "env-user", 1);
  ::setenv("RDP_PASSWORD", "env-pass", 1);
  auto from_env = parse({});
  ASSERT_TRUE(from_env);
  // A host without a port leaves the port empty instead of filling in a default at this stage.
  EXPECT_EQ(from_env->destination, (client::Destination{"env-host", std::nullopt}));
  EXPECT_EQ(from_env->username, "env-user");
  EXPECT_EQ(from_env->password->expose(), "env-pass");

  // The vector wins; the appended password replaces the one from the environment.
  auto given = parse({"host", "-u", "bob", "--password", "given"});
  ASSERT_TRUE(given);
  // All three variables are still set here, so these checks show precedence, not absence.
  EXPECT_EQ(given->destination, (client::Destination{"host", std::nullopt}));
  EXPECT_EQ(given->username, "bob");
  EXPECT_EQ(given->password->expose(), "given");

  ::setenv("RDP_HOSTNAME", "changed-host", 1);
  ::setenv("RDP_USERNAME", "", 1);  // empty counts as unset
  auto again = parse({});
  ASSERT_TRUE(again);
  // The new host shows the variable was read again, and the missing user name shows that an empty
  // one supplies nothing.
  EXPECT_EQ(again->destination, (client::Destination{"changed-host", std::nullopt}));
  EXPECT_FALSE(again->username);
}

// Input gives a size, the result gives inclusive edges: right = left + width - 1. The second
// monitor of the first case starts at 1920 with width 1280, so its right edge is 3199 and its
// bottom 1024 - 1 = 1023. An entry whose edge leaves the 32-bit range, such as 2147483647 + 2 - 1,
// is dropped like an unreadable one.
TEST(Monitors, ListsAndJunk) {
  using M = pdu::Monitor;
  const pdu::MonitorFlags primary(1), none(0);
  struct Case {
    const char* text;
    // Order counts in the comparison, and so does the flag: the entry ending in "Primary,more" is
    // kept but not marked primary.
    std::vector<M> monitors;
  } cases[] = {
      {"0,0,1920,1080,primary;1920,0,1280,1024", {{0, 0, 1919, 1079, primary}, {1920, 0, 3199, 1023, none}}},
      {"0,0,1920,1080,primary", {{0, 0, 1919, 1079, primary}}},
      // An empty entry, a left that is not a number and a width of 0 are dropped.
      {" ; x,0,10,10 ; 0,0,0,10 ; 0, 0, 800, 600, primary ; -800,+0,800,600,Primary,more",
       {{0, 0, 799, 599, primary}, {-800, 0, -1, 599, none}}},
      {"0,0,10", {}},
      {"0,0,10,-5", {}},
      {"2147483647,0,2,2;0,0,1,1", {{0, 0, 0, 0, none}}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_monitors(c.text), c.monitors);
  }
}

// Suits text without zero bytes only: a view made from a literal ends at the first one. UTF-16
// input, which is full of them, is therefore written as byte lists below.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Covers both encodings with and without faults. Decoding is strict: a broken sequence refuses the
// whole text instead of putting a replacement character in its place.
TEST(RdpFile, TextForms) {
  // UTF-16LE with its mark, as many editors save .rdp files.
  std::ifstream in(std::string(TESSEL_TESTDATA_DIR) + "/utf16le-bom.rdp", std::ios::binary);
  std::vector<std::uint8_t> utf16(std::istreambuf_iterator<char>(in), {});
  auto text = decode_rdp_text(utf16);
  ASSERT_TRUE(text) << text.error().message();
  // The first 33 characters are 30 of the address line, its two line-end characters and the first
  // letter of the next line, so the mark is gone and line ends are kept.
  EXPECT_EQ(text->substr(0, 33), "full address:s:rdp.example.com\r\nr");
  // Letters outside ASCII must come out as UTF-8, which the literal's escapes produce here.
  EXPECT_NE(text->find("username:s:\u0410\u043b\u0438\u0441\u0430\r\n"), std::string::npos);

  // A UTF-8 mark does not hide the first key.
  EXPECT_EQ(decode_rdp_text(bytes("\xEF\xBB\xBF"
                                  "a:i:1"))
                .value(),
            "a:i:1");
  EXPECT_EQ(decode_rdp_text(bytes("a:s:\xC3\xA9")).value(), "a:s:\xC3\xA9");
  // The first byte announces a second one that never comes.
  EXPECT_FALSE(decode_rdp_text(bytes("a:s:\xC3")));
  using B = std::vector<std::uint8_t>;
  EXPECT_FALSE(decode_rdp_text(B{0xFF, 0xFE, 0x00, 0xD8}));  // a lone surrogate
  EXPECT_FALSE(decode_rdp_text(B{0xFF, 0xFE, 'a'}));         // half a unit
  // The units are D83D and DE00, a surrogate pair: 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600.
  EXPECT_EQ(decode_rdp_text(B{0xFF, 0xFE, 0x3D, 0xD8, 0x00, 0xDE}).value(), "\U0001F600");
}

// Goes one level up from decoding: the file is opened, decoded and loaded into a property set,
// first with a good file, then a missing one, then one with bad lines.
TEST(RdpFile, ReadingAFile) {
  auto set = read_rdp_file(std::string(TESSEL_TESTDATA_DIR) + "/utf16le-bom.rdp");
  ASSERT_TRUE(set) << set.error().report();
  EXPECT_EQ(cfg::full_address(*set).value()->to_string(), "rdp.example.com");
  EXPECT_EQ(cfg::desktop_width(*set).value(), 1280);

  auto missing = read_rdp_file("/nonexistent/orvex.rdp");
  ASSERT_FALSE(missing);
  // `report()` joins the message with its cause; `message()` alone would end after the path.
  EXPECT_EQ(missing.error().report(),
            "failed to read /nonexistent/orvex.rdp, caused by: No such file or directory (os error 2)");

  // Lines that do not load are warnings; the rest is used.
  const auto path = std::filesystem::temp_directory_path() / "orvex-viewer-warnings.rdp";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the file is read. The second line has no separators and the third an unknown type letter.
  std::ofstream(path) << "desktopwidth:i:800\nbroken line\ndesktopheight:x:1\n";
  ::testing::internal::CaptureStderr();
  auto partial = read_rdp_file(path.string());
  // Ends the capture before the first assertion, so a failure message is not swallowed.
  const std::string warnings = ::testing::internal::GetCapturedStderr();
  // Removed before anything can leave the test, so a failed assertion leaves no file behind.
  std::filesystem::remove(path);
  ASSERT_TRUE(partial);
  EXPECT_EQ(cfg::desktop_width(*partial).value(), 800);
  // Line numbers in warnings count from 1.
  EXPECT_NE(warnings.find("Warning: skipped entry in " + path.string() + ": malformed line at line 2\n"),
            std::string::npos)
      << warnings;
  EXPECT_NE(warnings.find("line 3"), std::string::npos);
}

// Writes `text` to a temporary .rdp file removed at the end of the test.
class RdpFixture {
 public:
  // The process id keeps test programs that run side by side apart. Within one process the path is
  // always the same, so only one fixture may exist at a time.
  explicit RdpFixture(std::string_view text)
      : path_((std::filesystem::temp_directory_path() / ("orvex-viewer-" + std::to_string(::getpid()) + ".rdp"))
                  .string()) {
    // Binary mode keeps the line ends as the test wrote them, both "\\r\\n" and "\\n".
    std::ofstream(path_, std::ios::binary) << text;
  }
  ~RdpFixture() { std::filesystem::remove(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Answers every prompt and records what it was asked.
class ScriptedPrompter final : public Prompter {
 public:
  // `asked` and `hidden` grow together: entry i of one describes the same prompt as entry i of the
  // other.
  std::vector<std::string> asked;
  std::vector<bool> hidden;
  ViewerResult<std::string> text(std::string_view prompt) override {
    asked.emplace_back(prompt);
    hidden.push_back(false);
    // The address gets an answer of its own because `into_config` parses it as a destination, and
    // a test can recognise it in the result.
    return prompt == "Server address:" ? "asked.example" : "answer";
  }
  ViewerResult<auth::SecretString> secret(std::string_view prompt) override {
    asked.emplace_back(prompt);
    // Marks the prompt as one whose input is not shown, which is how tests tell the two kinds
    // apart.
    hidden.push_back(true);
    return auth::SecretString("hidden answer");
  }
};

// The configuration for `argv` (after the program name) over an .rdp file holding `rdp`, when
// one is given; missing items are answered by `prompter`.
ViewerResult<client::Config> configure(Argv argv, std::optional<std::string_view> rdp = std::nullopt,
                                       Prompter* prompter = nullptr) {
  // Runs the whole path from arguments to built configuration in a clean environment. The .rdp
  // file exists only until the function returns, so the result must not need it any more.
  CleanEnv env;
  std::optional<RdpFixture> file;
  if (rdp) {
    file.emplace(*rdp);
    // Placed first, so the option and its path cannot be split by what a case passes.
    argv.insert(argv.begin(), {"--rdp-file", file->path()});
  }
  // Inserted last because it has to end up in front of everything, including the file option.
  argv.insert(argv.begin(), "orvex-core");
  auto viewer = ViewerConfig::try_parse_from(argv);
  if (!viewer) return std::unexpected(std::move(viewer).error());
  // Stands in when the test brings no prompter, so a case that leaves an item out is answered
  // instead of failing.
  ScriptedPrompter answers;
  // `into_config` can only be called on an object being given up, hence the move.
  return std::move(*viewer).into_config(prompter != nullptr ? *prompter : answers);
}

// Checks what the options become after parsing, merging with the file, filling in and building.
// Cases that need a file value pass the file's text; the others start from an empty property set.
TEST(ViewerConfig, OptionsIntoTheConfiguration) {
  using Transport = client::Transport;
  struct Case {
    const char* name;
    Argv argv;
    std::optional<std::string_view> rdp;
    std::function<void(const client::Config&)> check;
  } cases[] = {
      {"what a session start hands over",
       {"rdp.example:3390",
        "-u",
        "alice",
        "-d",
        "EX",
        "--desktop-width",
        "1920",
        "--desktop-height",
        "1080",
        "--scale-desktop",
        "150",
        "--rdstillway-url",
        "wss://proxy.example/rd",
        "--rdstillway-token",
        "-tok",
        "--no-credssp",
        "--clipboard-type",
        "disable",
        "--monitors",
        "0,0,960,1080,primary;960,0,960,1080",
        "--password",
        "-pw"},
       std::nullopt,
       [](const client::Config& c) {
         EXPECT_EQ(c.destination, (client::Destination{"rdp.example", 3390}));
         EXPECT_EQ(c.connector.credentials.username(), "alice");
         EXPECT_EQ(c.connector.credentials.secret(), "-pw");
         EXPECT_EQ(c.connector.domain, "EX");
         EXPECT_EQ(c.connector.desktop_size, (connector::DesktopSize{1920, 1080}));
         EXPECT_EQ(c.connector.desktop_scale_factor, 150u);
         EXPECT_FALSE(c.connector.enable_credssp);
         // The parser's `Disable` has to arrive as `Disabled`, which ties the two enumerations
         // together by number.
         EXPECT_EQ(c.clipboard, client::ClipboardMode::Disabled);
         ASSERT_TRUE(c.connector.monitor_layout);
         // Both entries must have been readable, since a single one would set no layout.
         EXPECT_EQ(c.connector.monitor_layout->monitors.size(), 2u);
         const auto* rdstillway = std::get_if<Transport::RDStillway>(&c.transport.value);
         // Stops the lambda before the pointer is used when another transport was chosen.
         ASSERT_NE(rdstillway, nullptr);
         EXPECT_EQ(rdstillway->url.as_str(), "wss://proxy.example/rd");
         EXPECT_EQ(rdstillway->token.expose(), "-tok");
         // Defaults of the items nothing gave.
         EXPECT_EQ(c.connector.client_build, 2600u);
         EXPECT_EQ(c.connector.client_dir, "C:\\Windows\\System32\\mstscax.dll");
         EXPECT_EQ(c.connector.keyboard_functional_keys_count, 12u);
         // True with no option and no file value: web authentication is on unless something turns
         // it off.
         EXPECT_TRUE(c.webauthn);
       }},
      {"RDStillway over a gateway",
       {"h", "-u", "u", "-p", "p", "--gw-endpoint", "gw.example", "--gw-user", "g", "--gw-pass", "gp",
        "--rdstillway-url", "wss://p.example/", "--rdstillway-token", "t"},
       std::nullopt,
       [](const client::Config& c) {
         EXPECT_TRUE(std::holds_alternative<Transport::RDStillway>(c.transport.value));
         // The losing gateway must leave no trace in the properties either, not only in the
         // transport.
         EXPECT_FALSE(c.properties.contains("gatewayhostname"));
       }},
      {"a gateway",
       {"h", "-u", "u", "-p", "p", "--gw-endpoint", "gw.example", "--gw-user", "g", "--gw-pass", "gp"},
       std::nullopt,
       [](const client::Config& c) {
         const auto* gateway = std::get_if<Transport::Gateway>(&c.transport.value);
         ASSERT_NE(gateway, nullptr);
         EXPECT_EQ(gateway->host, "gw.example");
         EXPECT_EQ(gateway->username, "g");
         EXPECT_EQ(gateway->password.expose(), "gp");
         // Naming a gateway on the command line sets its usage to `Always`, which the property set
         // stores as 1.
         EXPECT_EQ(cfg::gateway_usage_method(c.properties).value(), 1u);
       }},
      {"the .rdp file's clipboard off wins",
       {"-p", "p", "--clipboard-type", "enable"},
       "full address:s:file.example\r\nusername:s:bob\r\nredirectclipboard:i:0\r\n",
       [](const client::Config& c) {
         // The option asks for enabled, the file says 0, and the file decides; for other values
         // the option goes first.
         EXPECT_EQ(c.clipboard, client::ClipboardMode::Disabled);
         EXPECT_EQ(c.destination.name, "file.example");
         EXPECT_EQ(c.connector.credentials.username(), "bob");
       }},
      {"options replace the file's values",
       {"-u", "carol", "-p", "p", "--desktop-width", "800"},
       "full address:s:file.example\nusername:s:bob\ndesktopwidth:i:1024\ndesktopheight:i:600\n",
       [](const client::Config& c) {
         EXPECT_EQ(c.connector.credentials.username(), "carol");
         // The two sources mix by field: width 800 from the option replaces 1024, height 600 stays
         // from the file.
         EXPECT_EQ(c.connector.desktop_size, (connector::DesktopSize{800, 600}));
         // The stored property changes together with the credential, so both give the same user
         // name.
         EXPECT_EQ(c.properties.get("username")->as_text(), "carol");
       }},
      {"webauthn then no-webauthn",
       {"h", "-u", "u", "-p", "p", "--webauthn", "--no-webauthn"},
       std::nullopt,
       [](const client::Config& c) { EXPECT_FALSE(c.webauthn); }},
      {"no-webauthn then webauthn",
       {"-p", "p", "--no-webauthn", "--webauthn"},
       "full address:s:h\nusername:s:u\nredirectwebauthn:i:0\n",
       [](const client::Config& c) { EXPECT_TRUE(c.webauthn); }},
      {"webauthn from the file",
       {"-p", "p"},
       "full address:s:h\nusername:s:u\nredirectwebauthn:i:0\n",
       [](const client::Config& c) { EXPECT_FALSE(c.webauthn); }},
      {"smart card from the file",
       {"-p", "p"},
       "full address:s:h\nusername:s:u\ntessel_smartcard:i:1\n",
       [](const client::Config& c) {
         // The file's key alone is enough, and device redirection comes on along with the card.
         EXPECT_TRUE(c.smartcard);
         EXPECT_TRUE(c.rdpdr);
       }},
      {"no smart card",
       {"h", "-u", "u", "-p", "p"},
       std::nullopt,
       [](const client::Config& c) { EXPECT_FALSE(c.smartcard); }},
      {"one monitor sets no layout",
       {"h", "-u", "u", "-p", "p", "--monitors", "0,0,1920,1080,primary"},
       std::nullopt,
       [](const client::Config& c) { EXPECT_FALSE(c.connector.monitor_layout); }},
      {"lock prevention in minutes",
       {"h", "-u", "u", "-p", "p", "--prevent-session-lock", "5"},
       std::nullopt,
       [](const client::Config& c) { EXPECT_EQ(c.fake_events_interval, std::chrono::seconds(300)); }},
      {"a VM console",
       {"hv.example", "-u", "u", "-p", "p", "--vmconnect", "vm-1", "--vmconnect-basic"},
       std::nullopt,
       [](const client::Config& c) {
         EXPECT_EQ(c.vmconnect_vm_id, "vm-1");
         EXPECT_EQ(c.vmconnect_mode, vmconnect::ConsoleMode::Basic);
         // The destination named no port, so VM console mode supplies its own.
         EXPECT_EQ(c.destination.port, client::kVmconnectPort);
       }},
      {"keyboard, codecs, proxies, microphone",
       {"h", "-u", "u", "-p", "p", "--keyboard-type", "japanese", "--keyboard-subtype", "2", "--codecs", "remotefx:off",
        "--dvc-proxy", "a=b", "--dvc-proxy", "c=d", "--microphone"},
       std::nullopt,
       [](const client::Config& c) {
         EXPECT_EQ(c.connector.keyboard_subtype, 2u);
         // Proxies are added one by one and keep the order of the command line.
         EXPECT_EQ(c.dvc_pipe_proxies, (std::vector<cfg::DvcProxyInfo>{{"a", "b"}, {"c", "d"}}));
         EXPECT_TRUE(c.audio_capture);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = configure(c.argv, c.rdp);
    // The trace gives the case's name and the report the cause; the check below needs a built
    // configuration.
    ASSERT_TRUE(config) << config.error().report();
    c.check(*config);
  }
}

// Each case must fail somewhere between parsing and building, and the expected fragment tells
// where. The codec cases pass the parser and fail in `from_args`, the bad destination fails in the
// parser itself, and port 70000 fails when the builder reads the file because it exceeds 65535.
TEST(ViewerConfig, Failures) {
  struct Case {
    const char* name;
    Argv argv;
    std::optional<std::string_view> rdp;
    const char* text;
  } cases[] = {
      {"codec help", {"h", "--codecs", "remotefx", "--codecs", "help"}, std::nullopt, "\nList of codecs:"},
      {"unknown codec", {"h", "--codecs", "remotefx,bogus"}, std::nullopt, "Unknown codecs: bogus"},
      {"rpc with a file", {"--rpc"}, "username:s:u\n", "--rpc cannot be combined with --rdp-file or --dump-rdp"},
      {"rpc with a dump",
       {"--rpc", "--dump-rdp", "/tmp/out.rdp"},
       std::nullopt,
       "--rpc cannot be combined with --rdp-file or --dump-rdp"},
      {"unreadable file first",
       {"--rpc", "--rdp-file", "/nonexistent.rdp"},
       std::nullopt,
       "failed to read /nonexistent.rdp"},
      {"bad destination", {"host:port"}, std::nullopt, "invalid value 'host:port' for '[DESTINATION]': invalid port"},
      {"bad file value", {}, "full address:s:h\nserver port:i:70000\n", "invalid 'server port'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = configure(c.argv, c.rdp);
    ASSERT_FALSE(config);
    // Searches the report, not the message alone, so a text that sits in a cause is found too.
    EXPECT_NE(config.error().report().find(c.text), std::string::npos) << config.error().report();
  }
}

TEST(ViewerConfig, MissingItemsArePromptedFor) {
  // Only the program name: a host program's session fails at the first item.
  NoPrompter none;
  auto unasked = configure({}, std::nullopt, &none);
  ASSERT_FALSE(unasked);
  // The message is the name of the failed prompt; the refusal from `NoPrompter` is its cause.
  // Nothing after the address is asked.
  EXPECT_EQ(unasked.error().message(), "Address prompt");

  // On a terminal the destination, user name and password are asked for, the password hidden.
  ScriptedPrompter script;
  auto asked = configure({}, std::nullopt, &script);
  ASSERT_TRUE(asked) << asked.error().report();
  // Order matters to the user, and it is the order in which `into_config` walks the missing items.
  EXPECT_EQ(script.asked, (std::vector<std::string>{"Server address:", "Username:", "Password:"}));
  EXPECT_EQ(script.hidden, (std::vector<bool>{false, false, true}));
  EXPECT_EQ(asked->destination.name, "asked.example");

  // RPC mode starts empty: everything is asked for, the token without echo.
  ScriptedPrompter rpc;
  auto rpc_config = configure({"--rpc", "--rpc-endpoint", "e"}, std::nullopt, &rpc);
  ASSERT_TRUE(rpc_config) << rpc_config.error().report();
  // No options reach the builder in this mode, so the same number of prompts appears as with an
  // empty command line.
  EXPECT_EQ(rpc.asked.size(), 3u);

  // A dump strips the secrets instead of asking.
  ScriptedPrompter dump;
  // `into_config` only looks at whether a dump path was given and writes nothing, so the path is
  // never touched. Password and token are both left out on purpose.
  auto dumped = configure({"h", "-u", "u", "--dump-rdp", "/tmp/unused.rdp", "--rdstillway-url", "wss://p.example/"},
                          std::nullopt, &dump);
  ASSERT_TRUE(dumped) << dumped.error().report();
  // Destination and user name were given, and the two secrets are filled in without a prompt, so
  // nothing is left to ask.
  EXPECT_TRUE(dump.asked.empty());
  EXPECT_EQ(dumped->connector.credentials.secret(), "<stripped>");
  EXPECT_EQ(std::get<client::Transport::RDStillway>(dumped->transport.value).token.expose(), "<stripped>");

  // A prompted token is asked without echo.
  ScriptedPrompter token;
  auto tokened = configure({"h", "-u", "u", "-p", "p", "--rdstillway-url", "wss://p.example/"}, std::nullopt, &token);
  ASSERT_TRUE(tokened) << tokened.error().report();
  // The URL alone is accepted by the parser; the token it needs is noticed later as the one
  // missing item.
  EXPECT_EQ(token.asked, (std::vector<std::string>{"RDStillway token:"}));
  EXPECT_EQ(token.hidden, (std::vector<bool>{true}));
}

TEST(Defaults, ClientBuildAndName) {
  EXPECT_EQ(client_build(), 2600u);
  // The name depends on the machine running the test, so only its presence can be checked; the
  // fallback guarantees that much.
  EXPECT_FALSE(client_name().empty());
}

// Calls `ask_for` directly with a prompter that refuses, so a successful answer proves that no
// prompt took place.
TEST(Prompts, MissingItemsAreAskedOrFailByName) {
  NoPrompter none;
  auto address = ask_for(none, kAskDestination, false);
  ASSERT_FALSE(address);
  EXPECT_EQ(address.error().message(), "Address prompt");
  // The prompter's own error is kept as the cause, so a report can still say why the prompt
  // failed.
  EXPECT_NE(address.error().source(), nullptr);
  EXPECT_EQ(ask_for(none, kAskRdstillwayToken, false).error().message(), "RDStillway token prompt");
  // Dumping strips secrets without asking; other items are still asked for.
  EXPECT_EQ(ask_for(none, kAskPassword, true).value().expose(), "<stripped>");
  // The `secret` flag decides, not `dumping` alone: a user name is still asked for, and here that
  // fails.
  EXPECT_EQ(ask_for(none, kAskUsername, true).error().message(), "Username prompt");
}

}  // namespace
}  // namespace tessel::viewer
