// The option parser: the option set against argument vectors, the environment fallbacks, the
// monitor list and the reading of .rdp files.
#include "tessel/viewer/cli.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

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
  CleanEnv() {
    for (const char* name : kNames) {
      const char* v = std::getenv(name);
      saved_.emplace_back(v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(name);
    }
  }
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
  std::vector<std::optional<std::string>> saved_;
};

ViewerResult<Args> parse(Argv rest) {
  rest.insert(rest.begin(), "orvex-core");
  return Args::parse(rest);
}

TEST(Args, AcceptedVectors) {
  CleanEnv env;
  struct Case {
    Argv argv;
    std::function<void(const Args&)> check;
  } cases[] = {
      {{},
       [](const Args& a) {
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
         EXPECT_EQ(a.destination, "rdp.example:3390");
         EXPECT_EQ(a.username, "alice");
         EXPECT_EQ(a.domain, "EXAMPLE");
         EXPECT_EQ(a.desktop_width, 1);
         EXPECT_EQ(a.desktop_height, 8192);
         EXPECT_EQ(a.scale_desktop, 500u);
         EXPECT_EQ(a.clipboard_type, ClipboardType::Disable);
         EXPECT_TRUE(a.no_credssp);
         ASSERT_TRUE(a.password);
         EXPECT_EQ(a.password->expose(), "-p");
       }},
      {{"--no-nla"}, [](const Args& a) { EXPECT_TRUE(a.no_credssp); }},
      {{"--codecs", "a,b", "--codecs", "c"},
       [](const Args& a) {
         EXPECT_EQ(a.codecs, (Argv{"a", "b", "c"}));
       }},
      {{"--webauthn", "--no-webauthn"},
       [](const Args& a) {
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
         EXPECT_EQ(a.keyboard_type, 7u);
         EXPECT_EQ(a.keyboard_subtype, 7u);
         EXPECT_EQ(a.compression_level, 3u);
         EXPECT_EQ(a.prevent_session_lock, 5u);
       }},
      {{"--dvc-proxy", "Echo=pipe=1", "--dvc-proxy", "Other="},
       [](const Args& a) {
         ASSERT_EQ(a.dvc_proxy.size(), 2u);
         EXPECT_EQ(a.dvc_proxy[0], (cfg::DvcProxyInfo{"Echo", "pipe=1"}));
         EXPECT_EQ(a.dvc_proxy[1], (cfg::DvcProxyInfo{"Other", ""}));
       }},
      {{"--rdstillway-url", "wss://proxy.example/rd", "--rdstillway-token", "-tok", "--vmconnect", "vm",
        "--vmconnect-basic", "--rpc", "--rpc-endpoint", "e"},
       [](const Args& a) {
         EXPECT_EQ(a.rdstillway_url, "wss://proxy.example/rd");
         EXPECT_EQ(a.rdstillway_token->expose(), "-tok");
         EXPECT_TRUE(a.vmconnect_basic);
         EXPECT_EQ(a.rpc_endpoint, "e");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    auto args = parse(c.argv);
    ASSERT_TRUE(args) << args.error().message();
    c.check(*args);
  }
}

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
      {{"host", "other"}, "unexpected argument 'other' found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    auto args = parse(c.argv);
    ASSERT_FALSE(args);
    EXPECT_NE(args.error().message().find(c.text), std::string::npos) << args.error().message();
    EXPECT_NE(args.error().message().find("Usage: tessel-viewer"), std::string::npos);
  }
}

TEST(Args, SecretsStayOutOfErrors) {
  CleanEnv env;
  for (const std::string option : {"-p", "--password", "--gw-pass", "--rdstillway-token"}) {
    SCOPED_TRACE(option);
    const std::string secret = "-Very-secret-9";
    for (const Argv& argv :
         {Argv{option, secret, "--bogus"}, Argv{option, secret, option, secret},
          Argv{option, secret, "--desktop-width", "0"}, Argv{option + ("=" + secret)}, Argv{option + secret}}) {
      auto args = parse(argv);
      ASSERT_FALSE(args);
      EXPECT_EQ(args.error().message().find("Very-secret"), std::string::npos) << args.error().message();
    }
  }
}

TEST(Args, HelpAndVersion) {
  CleanEnv env;
  auto version = parse({"-V"});
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error().message(), "tessel-viewer 0.1.0\n");

  auto short_text = parse({"host", "-h"});
  ASSERT_FALSE(short_text);
  const std::string& s = short_text.error().message();
  EXPECT_NE(s.find("--no-credssp"), std::string::npos);
  EXPECT_EQ(s.find("no-nla"), std::string::npos);
  EXPECT_NE(s.find("Proxy URL to connect to for the RDStillway"), std::string::npos);
  EXPECT_EQ(s.find("The accompanying token"), std::string::npos);
  EXPECT_NE(s.find("[env: RDP_PASSWORD]"), std::string::npos);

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
  EXPECT_EQ(l.find("Env-secret-1"), std::string::npos);
}

TEST(Args, EnvironmentFallbacksAreReadOnEveryCall) {
  CleanEnv env;
  ::setenv("RDP_HOSTNAME", "env-host", 1);
  ::setenv("RDP_USERNAME", "env-user", 1);
  ::setenv("RDP_PASSWORD", "env-pass", 1);
  auto from_env = parse({});
  ASSERT_TRUE(from_env);
  EXPECT_EQ(from_env->destination, "env-host");
  EXPECT_EQ(from_env->username, "env-user");
  EXPECT_EQ(from_env->password->expose(), "env-pass");

  // The vector wins; the appended password replaces the one from the environment.
  auto given = parse({"host", "-u", "bob", "--password", "given"});
  ASSERT_TRUE(given);
  EXPECT_EQ(given->destination, "host");
  EXPECT_EQ(given->username, "bob");
  EXPECT_EQ(given->password->expose(), "given");

  ::setenv("RDP_HOSTNAME", "changed-host", 1);
  ::setenv("RDP_USERNAME", "", 1);  // empty counts as unset
  auto again = parse({});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->destination, "changed-host");
  EXPECT_FALSE(again->username);
}

TEST(Monitors, ListsAndJunk) {
  using M = pdu::Monitor;
  const pdu::MonitorFlags primary(1), none(0);
  struct Case {
    const char* text;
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

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(RdpFile, TextForms) {
  // UTF-16LE with its mark, as many editors save .rdp files.
  std::ifstream in(std::string(TESSEL_TESTDATA_DIR) + "/utf16le-bom.rdp", std::ios::binary);
  std::vector<std::uint8_t> utf16(std::istreambuf_iterator<char>(in), {});
  auto text = decode_rdp_text(utf16);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(text->substr(0, 33), "full address:s:rdp.example.com\r\nr");
  EXPECT_NE(text->find("username:s:\u0410\u043b\u0438\u0441\u0430\r\n"), std::string::npos);

  // A UTF-8 mark does not hide the first key.
  EXPECT_EQ(decode_rdp_text(bytes("\xEF\xBB\xBF"
                                  "a:i:1"))
                .value(),
            "a:i:1");
  EXPECT_EQ(decode_rdp_text(bytes("a:s:\xC3\xA9")).value(), "a:s:\xC3\xA9");
  EXPECT_FALSE(decode_rdp_text(bytes("a:s:\xC3")));
  using B = std::vector<std::uint8_t>;
  EXPECT_FALSE(decode_rdp_text(B{0xFF, 0xFE, 0x00, 0xD8}));  // a lone surrogate
  EXPECT_FALSE(decode_rdp_text(B{0xFF, 0xFE, 'a'}));         // half a unit
  EXPECT_EQ(decode_rdp_text(B{0xFF, 0xFE, 0x3D, 0xD8, 0x00, 0xDE}).value(), "\U0001F600");
}

TEST(RdpFile, ReadingAFile) {
  auto set = read_rdp_file(std::string(TESSEL_TESTDATA_DIR) + "/utf16le-bom.rdp");
  ASSERT_TRUE(set) << set.error().report();
  EXPECT_EQ(cfg::full_address(*set).value()->to_string(), "rdp.example.com");
  EXPECT_EQ(cfg::desktop_width(*set).value(), 1280);

  auto missing = read_rdp_file("/nonexistent/orvex.rdp");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().report(),
            "failed to read /nonexistent/orvex.rdp, caused by: No such file or directory (os error 2)");

  // Lines that do not load are warnings; the rest is used.
  const auto path = std::filesystem::temp_directory_path() / "orvex-viewer-warnings.rdp";
  std::ofstream(path) << "desktopwidth:i:800\nbroken line\ndesktopheight:x:1\n";
  ::testing::internal::CaptureStderr();
  auto partial = read_rdp_file(path.string());
  const std::string warnings = ::testing::internal::GetCapturedStderr();
  std::filesystem::remove(path);
  ASSERT_TRUE(partial);
  EXPECT_EQ(cfg::desktop_width(*partial).value(), 800);
  EXPECT_NE(warnings.find("Warning: skipped entry in " + path.string() + ": malformed line at line 2\n"),
            std::string::npos)
      << warnings;
  EXPECT_NE(warnings.find("line 3"), std::string::npos);
}

}  // namespace
}  // namespace tessel::viewer

namespace tessel::viewer {
namespace {

// The builder calls for `argv` over an .rdp file holding `rdp`.
ViewerResult<std::vector<BuilderStep>> steps_for(Argv argv, std::string_view rdp = "") {
  CleanEnv env;
  auto args = parse(std::move(argv));
  if (!args) return std::unexpected(std::move(args).error());
  propertyset::PropertySet set;
  EXPECT_TRUE(rdpfile::load(set, rdp).empty());
  return builder_steps(*args, RdpChoices::take(set, args->smartcard));
}

template <class T>
std::vector<T> all_of(const std::vector<BuilderStep>& steps) {
  std::vector<T> out;
  for (const BuilderStep& s : steps)
    if (const T* t = std::get_if<T>(&s)) out.push_back(*t);
  return out;
}

TEST(BuilderSteps, EveryOptionInItsPlace) {
  auto steps = steps_for({"host:3390",
                          "-u",
                          "alice",
                          "-p",
                          "pw",
                          "-d",
                          "EX",
                          "--scale-desktop",
                          "150",
                          "--desktop-width",
                          "1920",
                          "--desktop-height",
                          "1080",
                          "--monitors",
                          "0,0,960,1080,primary;960,0,960,1080",
                          "--color-depth",
                          "16",
                          "--no-credssp",
                          "--no-tls",
                          "--no-server-pointer",
                          "--autologon",
                          "--no-compression",
                          "--compression-level",
                          "2",
                          "--prevent-session-lock",
                          "5",
                          "--vmconnect",
                          "vm-1",
                          "--vmconnect-basic",
                          "--gw-endpoint",
                          "gw",
                          "--gw-user",
                          "g",
                          "--gw-pass",
                          "gp",
                          "--microphone",
                          "--codecs",
                          "remotefx:off",
                          "--dvc-proxy",
                          "a=b",
                          "--dvc-proxy",
                          "c=d",
                          "--smartcard"});
  ASSERT_TRUE(steps) << steps.error().message();
  std::vector<std::size_t> order;
  for (const BuilderStep& s : *steps) order.push_back(s.index());
  using S = BuilderStep;
  const auto at = [](auto t) { return S(std::move(t)).index(); };
  const std::vector<std::size_t> expected = {at(step::Destination{}),
                                             at(step::Username{}),
                                             at(step::Password{}),
                                             at(step::Domain{}),
                                             at(step::DesktopScaleFactor{}),
                                             at(step::DesktopWidth{}),
                                             at(step::DesktopHeight{}),
                                             at(step::MonitorLayout{}),
                                             at(step::ColorDepth{}),
                                             at(step::Credssp{}),
                                             at(step::Tls{}),
                                             at(step::ServerPointer{}),
                                             at(step::Autologon{}),
                                             at(step::Compression{}),
                                             at(step::CompressionLevel{}),
                                             at(step::FakeEventsInterval{}),
                                             at(step::VmconnectMode{}),
                                             at(step::GatewayTransport{}),
                                             at(step::GatewayUsername{}),
                                             at(step::GatewayPassword{}),
                                             at(step::Clipboard{}),
                                             at(step::Webauthn{}),
                                             at(step::AudioCapture{}),
                                             at(step::Keyboard{}),
                                             at(step::Codecs{}),
                                             at(step::DvcPipeProxy{}),
                                             at(step::DvcPipeProxy{}),
                                             at(step::Rdpdr{}),
                                             at(step::Smartcard{})};
  EXPECT_EQ(order, expected);
  EXPECT_EQ(all_of<step::FakeEventsInterval>(*steps).at(0).value, std::chrono::seconds(300));
  EXPECT_EQ(all_of<step::VmconnectMode>(*steps).at(0).mode, vmconnect::ConsoleMode::Basic);
  EXPECT_EQ(all_of<step::MonitorLayout>(*steps).at(0).monitors.size(), 2u);
  EXPECT_EQ(all_of<step::DvcPipeProxy>(*steps).at(1).proxy, (cfg::DvcProxyInfo{"c", "d"}));

  // Without options only the steps that always apply remain.
  auto bare = steps_for({});
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->size(), 5u);  // clipboard, WebAuthn, keyboard, codecs, smart card
  EXPECT_EQ(all_of<step::Keyboard>(*bare).at(0).functional_keys_count, 12u);
}

TEST(BuilderSteps, PrecedenceBetweenOptionsAndTheRdpFile) {
  struct Case {
    const char* name;
    Argv argv;
    const char* rdp;
    std::function<void(const std::vector<BuilderStep>&)> check;
  } cases[] = {
      {"an .rdp file without clipboard wins",
       {"--clipboard-type", "enable"},
       "redirectclipboard:i:0\n",
       [](const auto& s) { EXPECT_EQ(all_of<step::Clipboard>(s).at(0).mode, ClipboardType::Disable); }},
      {"otherwise the option counts",
       {"--clipboard-type", "stub"},
       "redirectclipboard:i:1\n",
       [](const auto& s) { EXPECT_EQ(all_of<step::Clipboard>(s).at(0).mode, ClipboardType::Stub); }},
      {"webauthn then no-webauthn",
       {"--webauthn", "--no-webauthn"},
       "",
       [](const auto& s) { EXPECT_FALSE(all_of<step::Webauthn>(s).at(0).on); }},
      {"no-webauthn then webauthn",
       {"--no-webauthn", "--webauthn"},
       "redirectwebauthn:i:0\n",
       [](const auto& s) { EXPECT_TRUE(all_of<step::Webauthn>(s).at(0).on); }},
      {"webauthn from the .rdp file",
       {},
       "redirectwebauthn:i:0\n",
       [](const auto& s) { EXPECT_FALSE(all_of<step::Webauthn>(s).at(0).on); }},
      {"webauthn by default", {}, "", [](const auto& s) { EXPECT_TRUE(all_of<step::Webauthn>(s).at(0).on); }},
      {"smart card from the .rdp file",
       {},
       "tessel_smartcard:i:1\n",
       [](const auto& s) {
         EXPECT_EQ(all_of<step::Rdpdr>(s).size(), 1u);
         EXPECT_TRUE(all_of<step::Smartcard>(s).at(0).on);
       }},
      {"no smart card",
       {},
       "tessel_smartcard:i:0\n",
       [](const auto& s) {
         EXPECT_TRUE(all_of<step::Rdpdr>(s).empty());
         EXPECT_FALSE(all_of<step::Smartcard>(s).at(0).on);
       }},
      {"RDStillway over a gateway",
       {"--gw-endpoint", "gw", "--gw-user", "u", "--gw-pass", "p", "--rdstillway-url", "wss://p.example/",
        "--rdstillway-token", "t"},
       "",
       [](const auto& s) {
         EXPECT_EQ(all_of<step::RdstillwayTransport>(s).at(0).url, "wss://p.example/");
         EXPECT_EQ(all_of<step::RdstillwayToken>(s).at(0).value.expose(), "t");
         EXPECT_TRUE(all_of<step::GatewayTransport>(s).empty());
         EXPECT_TRUE(all_of<step::GatewayUsername>(s).empty());
         EXPECT_TRUE(all_of<step::GatewayPassword>(s).empty());
       }},
      {"gateway credentials need the gateway",
       {"--gw-user", "u", "--gw-pass", "p"},
       "",
       [](const auto& s) {
         EXPECT_TRUE(all_of<step::GatewayUsername>(s).empty());
         EXPECT_TRUE(all_of<step::GatewayPassword>(s).empty());
       }},
      {"one monitor sets no layout",
       {"--monitors", "0,0,1920,1080,primary"},
       "",
       [](const auto& s) { EXPECT_TRUE(all_of<step::MonitorLayout>(s).empty()); }},
      {"no lock prevention of zero minutes",
       {"--prevent-session-lock", "0"},
       "",
       [](const auto& s) { EXPECT_EQ(all_of<step::FakeEventsInterval>(s).at(0).value, std::chrono::seconds(0)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto steps = steps_for(c.argv, c.rdp);
    ASSERT_TRUE(steps) << steps.error().message();
    c.check(*steps);
  }
}

TEST(BuilderSteps, ARefusedCodecListIsTheError) {
  auto help = steps_for({"--codecs", "remotefx", "--codecs", "help"});
  ASSERT_FALSE(help);
  EXPECT_EQ(help.error().message().rfind("\nList of codecs:", 0), 0u) << help.error().message();
  auto unknown = steps_for({"--codecs", "remotefx,bogus"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "Unknown codecs: bogus");
}

TEST(BuilderSteps, RpcModeAndTheRdpFile) {
  CleanEnv env;
  const std::string file = std::string(TESSEL_TESTDATA_DIR) + "/utf16le-bom.rdp";
  struct Case {
    Argv argv;
    const char* error;
  } cases[] = {
      {{"--rpc", "--rdp-file", file}, "--rpc cannot be combined with --rdp-file or --dump-rdp"},
      {{"--rpc", "--dump-rdp", "/tmp/out.rdp"}, "--rpc cannot be combined with --rdp-file or --dump-rdp"},
      {{"--rpc", "--rdp-file", "/nonexistent.rdp"}, "failed to read /nonexistent.rdp"},
      {{"--rpc"}, nullptr},
      {{"--rdp-file", file}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    auto args = parse(c.argv);
    ASSERT_TRUE(args);
    auto set = rdp_properties(*args);
    if (c.error) {
      ASSERT_FALSE(set);
      EXPECT_EQ(set.error().message(), c.error);
    } else {
      ASSERT_TRUE(set) << set.error().report();
      EXPECT_EQ(set->empty(), !args->rdp_file);
    }
  }
}

TEST(Defaults, ClientBuildAndName) {
  EXPECT_EQ(client_build(), 10u);
  EXPECT_FALSE(client_name().empty());
}

}  // namespace
}  // namespace tessel::viewer

namespace tessel::viewer {
namespace {

// Answers from a script and records what it was asked.
class ScriptedPrompter final : public Prompter {
 public:
  std::vector<std::string> asked;
  std::vector<bool> hidden;
  ViewerResult<std::string> text(std::string_view prompt) override {
    asked.emplace_back(prompt);
    hidden.push_back(false);
    return "answer";
  }
  ViewerResult<auth::SecretString> secret(std::string_view prompt) override {
    asked.emplace_back(prompt);
    hidden.push_back(true);
    return auth::SecretString("hidden answer");
  }
};

TEST(Prompts, MissingItemsAreAskedOrFailByName) {
  NoPrompter none;
  auto address = ask_for(none, kAskDestination, false);
  ASSERT_FALSE(address);
  EXPECT_EQ(address.error().message(), "Address prompt");
  EXPECT_NE(address.error().source(), nullptr);
  EXPECT_EQ(ask_for(none, kAskRdstillwayToken, false).error().message(), "RDStillway token prompt");
  // Dumping strips secrets without asking; other items are still asked for.
  EXPECT_EQ(ask_for(none, kAskPassword, true).value().expose(), "<stripped>");
  EXPECT_EQ(ask_for(none, kAskUsername, true).error().message(), "Username prompt");

  ScriptedPrompter script;
  EXPECT_EQ(ask_for(script, kAskUsername, false).value().expose(), "answer");
  EXPECT_EQ(ask_for(script, kAskRdstillwayToken, false).value().expose(), "hidden answer");
  EXPECT_EQ(script.asked, (std::vector<std::string>{"Username:", "RDStillway token:"}));
  EXPECT_EQ(script.hidden, (std::vector<bool>{false, true}));
}

}  // namespace
}  // namespace tessel::viewer
