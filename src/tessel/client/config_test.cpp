/*
 * Checks how connection settings given as property sets or through setters come out as a finished
 * config or an error. Most tests make a set with `set_of`, read it into a builder, let `complete`
 * fill the remaining gaps with fixed values, and then run `build`. Tests of the reading rules stop
 * at the builder and look at its accessors. Error tests compare the full report text, so the
 * wording and the cause chain are part of what is fixed here. The tests share no state; the
 * builder is consumed by its setters and by `build`, hence the many moves.
 */
#include "tessel/client/config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tessel::client {
namespace {

using propertyset::Value;
using namespace std::chrono_literals;

// Keys go in exactly as spelled, so a test can try different letter cases.
PropertySet set_of(std::initializer_list<std::pair<const char*, Value>> entries) {
  PropertySet set;
  for (const auto& [key, value] : entries) set.insert(key, value);
  return set;
}

Value i(std::int64_t v) { return Value::from_int(v); }
Value s(const char* v) { return Value::from_text(v); }

// The builder with every required item it lacks filled in, as the option parser does.
ConfigBuilder complete(ConfigBuilder b = {}) {
  // `missing` is called once, before the loop starts, so reassigning `b` inside does not disturb
  // the walk. Gateway credentials and the token are filled in only if the transport was chosen
  // before this call.
  for (const auto item : b.missing()) {
    switch (item) {
      case MissingItem::ServerAddress:
        b = std::move(b).with_destination(Destination{"server", std::nullopt});
        break;
      case MissingItem::Username:
        b = std::move(b).with_username("user");
        break;
      case MissingItem::Password:
        b = std::move(b).with_password(auth::SecretString("pw"));
        break;
      case MissingItem::GatewayUsername:
        b = std::move(b).with_gateway_username("gwuser");
        break;
      case MissingItem::GatewayPassword:
        b = std::move(b).with_gateway_password(auth::SecretString("gwpw"));
        break;
      case MissingItem::RdstillwayToken:
        b = std::move(b).with_rdstillway_token(auth::SecretString("tok"));
        break;
      case MissingItem::ClientBuild:
        // The build number, platform and client name are public fields and are assigned directly;
        // the other items go through setters that consume the builder and return it.
        b.client_build = 1;
        break;
      case MissingItem::ClientDir:
        b = std::move(b).with_client_dir("C:\\dir");
        break;
      case MissingItem::Platform:
        b.platform = 3;
        break;
      case MissingItem::ClientName:
        b.client_name = "host";
        break;
    }
  }
  return b;
}

// A reading error and a build error come back in the same result type. `complete` adds just what
// the set left out, so values from the set reach the config unchanged.
ConfigResult<Config> build_from(const PropertySet& set) {
  auto builder = ConfigBuilder::from_property_set(set);
  if (!builder) return std::unexpected(builder.error());
  return complete(*std::move(builder)).build();
}

TEST(Destination, ParsesAndPrints) {
  struct Case {
    const char* text;
    const char* name;
    std::optional<std::uint16_t> port;
    const char* display;
  };
  // An absent port stays empty in the value and is printed as 3389. A leading plus is accepted in
  // the port. The bracketed IPv6 address is brought to its short lower-case form and loses its
  // zone, and a bare "fe80::1" is not split at its last colon.
  const Case cases[] = {
      {"host", "host", std::nullopt, "host:3389"},
      {"host:3390", "host", 3390, "host:3390"},
      {"host:+42", "host", 42, "host:42"},
      {"10.0.0.1:3389", "10.0.0.1", 3389, "10.0.0.1:3389"},
      {"[fe80::1]:3389", "fe80::1", 3389, "[fe80::1]:3389"},
      {"[FE80:0::1%3]:4000", "fe80::1", 4000, "[fe80::1]:4000"},
      {"fe80::1", "fe80::1", std::nullopt, "[fe80::1]:3389"},
  };
  for (const auto& c : cases) {
    auto d = Destination::parse(c.text);
    ASSERT_TRUE(d) << c.text;
    EXPECT_EQ(d->name, c.name) << c.text;
    EXPECT_EQ(d->port, c.port) << c.text;
    EXPECT_EQ(d->to_string(), c.display) << c.text;
  }
  // 65536 is one more than a 16-bit port can hold. Brackets without a port after them are refused
  // as well, although the bare address is fine.
  for (const char* bad : {"host:", "host:+", "host:65536", "[fe80::1]", "host:x1"}) {
    auto d = Destination::parse(bad);
    ASSERT_FALSE(d) << bad;
    // The outer message is the same for the whole list; the reason is in the source, which must
    // therefore be there.
    EXPECT_EQ(d.error().message(), "invalid port") << bad;
    EXPECT_NE(d.error().source(), nullptr) << bad;
  }
  EXPECT_EQ(Destination::parse("host:").error().report(),
            "invalid port, caused by: cannot parse integer from empty string");
}

// Later equals signs belong to the pipe name. An empty pipe name passes this parser, whereas the
// same "a=" in a property set is refused by the name check.
TEST(DvcProxyInfo, SplitsAtFirstEquals) {
  EXPECT_EQ(parse_dvc_proxy_info("a=b=c"), (DvcProxyInfo{"a", "b=c"}));
  EXPECT_EQ(parse_dvc_proxy_info("a="), (DvcProxyInfo{"a", ""}));
  EXPECT_EQ(parse_dvc_proxy_info("ab").error().message(), "missing '=' delimiter in DVC proxy specification");
}

TEST(ConfigBuilder, RealisticRdpSet) {
  // Covers many keys in one set, including a lookalike, "desktopwidth_ignored", that must not
  // affect the desktop width.
  const auto set = set_of({
      {"full address", s("rdp.example.org")},
      {"server port", i(3390)},
      {"username", s("CORP\\alice")},
      {"ClearTextPassword", s("secret-1")},
      {"gatewayhostname", s("gw.example.org:8443")},
      {"gatewayusagemethod", i(1)},
      {"gatewayusername", s("gwuser")},
      {"gatewaypassword", s("gwpass")},
      {"loadbalanceinfo", s("tsv://MS Terminal Services Plugin.1.Pool\r\n")},
      {"keepaliveinterval", i(30)},
      {"mininputsendinterval", i(2000)},
      {"tessel_fakeeventsinterval", i(2)},
      {"tessel_dvcpipeproxy", s(" a=b , ,  c=d ")},
      {"desktopwidth", i(1920)},
      {"desktopheight", i(1080)},
      {"desktopwidth_ignored", i(-1)},
      {"audiomode", i(2)},
      {"audioqualitymode", i(1)},
      {"redirectclipboard", i(0)},
      {"kdcproxyname", s("kdc.example.org")},
  });
  // The set has no client build, directory, platform or client name; those four come from
  // `complete`.
  auto config = build_from(set);
  ASSERT_TRUE(config) << config.error().report();
  EXPECT_EQ(config->destination, (Destination{"rdp.example.org", 3390}));
  // `get_if` gives null for a different transport, so the assertion below has to stop the test
  // before the pointer is used.
  const auto* gw = std::get_if<Transport::Gateway>(&config->transport.value);
  ASSERT_NE(gw, nullptr);
  EXPECT_EQ(gw->host, "gw.example.org:8443");
  EXPECT_EQ(gw->username, "gwuser");
  EXPECT_EQ(gw->password.expose(), "gwpass");
  EXPECT_EQ(gw->usage, GatewayUsage::Always);
  // The CR LF at the end of the property is gone.
  EXPECT_EQ(config->load_balance_info, "tsv://MS Terminal Services Plugin.1.Pool");
  EXPECT_EQ(config->keepalive_interval, 30s);
  // 2000 is the highest interval accepted; the error table below has 2001.
  EXPECT_EQ(config->min_input_send_interval, 2000ms);
  // The property counts minutes, so 2 becomes 120 seconds.
  EXPECT_EQ(config->fake_events_interval, 120s);
  // Blanks around the entries are trimmed and the blank entry between the commas is skipped, which
  // leaves two of the three.
  ASSERT_EQ(config->dvc_pipe_proxies.size(), 2u);
  EXPECT_EQ(config->dvc_pipe_proxies[0].channel_name, "a");
  EXPECT_EQ(config->dvc_pipe_proxies[0].pipe_name, "b");
  EXPECT_EQ(config->dvc_pipe_proxies[1].channel_name, "c");
  EXPECT_EQ(config->connector.desktop_size, (connector::DesktopSize{1920, 1080}));
  // Mode 2 is not 0, so playback is off. The flag is stored both at the top level and in the
  // connector config, and the two must agree.
  EXPECT_FALSE(config->audio_playback);
  EXPECT_FALSE(config->connector.enable_audio_playback);
  EXPECT_EQ(config->audio_quality_mode, 1);
  EXPECT_EQ(config->clipboard, ClipboardMode::Disabled);
  ASSERT_TRUE(config->kerberos);
  EXPECT_EQ(config->kerberos->kdc_url, "https://kdc.example.org/KdcProxy");
  // This is the client name that `complete` filled in, passed on to the Kerberos settings.
  EXPECT_EQ(config->kerberos->client_computer_name, "host");
  // Connector defaults.
  EXPECT_TRUE(config->connector.enable_tls);
  EXPECT_TRUE(config->connector.enable_credssp);
  // No compression key was given, so compression is on at level 1.
  EXPECT_EQ(config->connector.compression_type, pdu::CompressionType::K64);
  EXPECT_EQ(config->connector.performance_flags.bits, 0x86u);
  EXPECT_EQ(config->connector.credentials.secret(), "secret-1");
  EXPECT_TRUE(config->connector.support_dyn_vc_gfx_protocol);
  // Strict certificate checks unless turned off explicitly.
  EXPECT_FALSE(config->dangerous_certificate_policy);
  // The passwords are dropped from the properties but have already reached the credentials checked
  // above. The gateway user name is not a secret key and stays.
  EXPECT_FALSE(config->properties.contains("ClearTextPassword"));
  EXPECT_FALSE(config->properties.contains("gatewaypassword"));
  EXPECT_TRUE(config->properties.contains("gatewayusername"));
}

// The proxy URL and token win even over gateway usage 1, which would otherwise demand the gateway.
TEST(ConfigBuilder, RdstillwayTransportAndItsToken) {
  auto config = build_from(set_of({{"tessel_rdstillwayurl", s("wss://proxy.example.org/rdp?x=1")},
                                   {"tessel_rdstillwaytoken", s("tok")},
                                   {"gatewayhostname", s("ignored")},
                                   {"gatewayusagemethod", i(1)}}));
  ASSERT_TRUE(config) << config.error().report();
  const auto* r = std::get_if<Transport::RDStillway>(&config->transport.value);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->url.host(), "proxy.example.org");
  EXPECT_EQ(r->url.path_and_query(), "/rdp?x=1");
  EXPECT_EQ(r->token.expose(), "tok");
  EXPECT_FALSE(config->properties.contains("tessel_rdstillwaytoken"));
  const auto printed = config->debug();
  // The closing quote is part of the search because a plain "tok" would also match a word such as
  // "token".
  EXPECT_THAT(printed, ::testing::Not(::testing::HasSubstr("tok\"")));
  // "pw" is the password that `complete` supplied.
  EXPECT_THAT(printed, ::testing::Not(::testing::HasSubstr("pw")));
}

// Covers which key wins and which values are ignored. Most checks read the builder directly, so
// the required items can stay missing.
TEST(ConfigBuilder, PropertyReadingRules) {
  // "server port" without an address is not read at all.
  EXPECT_TRUE(ConfigBuilder::from_property_set(set_of({{"server port", i(0)}})));
  // The address's own port wins over "server port".
  auto b = ConfigBuilder::from_property_set(set_of({{"full address", s("server:4000")}, {"server port", i(3390)}}));
  EXPECT_EQ(b->destination(), (Destination{"server", 4000}));
  // The full address wins over the alternate one.
  b = ConfigBuilder::from_property_set(set_of({{"full address", s("a")}, {"alternate full address", s("[::1]:5")}}));
  EXPECT_EQ(b->destination()->name, "a");
  b = ConfigBuilder::from_property_set(set_of({{"alternate full address", s("[::1]:5")}}));
  EXPECT_EQ(b->destination(), (Destination{"::1", 5}));

  // A CR LF only token clears an earlier one.
  b = ConfigBuilder::from_property_set(set_of({{"loadbalanceinfo", s("tok")}}));
  // The second set is layered over the first builder, which shows that the stripped token removes
  // a stored one instead of being skipped.
  b = std::move(*b).with_property_set(set_of({{"loadbalanceinfo", s("\r\n")}}));
  EXPECT_EQ(b->load_balance_info(), std::nullopt);

  // Both end up empty for different reasons: -5 is out of range and ignored, while 0 turns the
  // keep-alive off.
  b = ConfigBuilder::from_property_set(set_of({{"mininputsendinterval", i(-5)}, {"keepaliveinterval", i(0)}}));
  EXPECT_EQ(b->min_input_send_interval(), std::nullopt);
  EXPECT_EQ(b->keepalive_interval(), std::nullopt);
  // Zero minutes means no synthetic input, not one every second.
  b = ConfigBuilder::from_property_set(set_of({{"tessel_fakeeventsinterval", i(0)}}));
  EXPECT_EQ(b->fake_events_interval(), std::nullopt);

  // An empty method or a null host means that the key is left out of the set.
  struct TransportCase {
    std::optional<std::int64_t> method;
    const char* host;
    TransportKind expected;
  };
  // Method 2 without a host stays direct, a host without a method acts like method 2, and methods
  // 0 and 4 stay direct although a host is given.
  const TransportCase transports[] = {
      {2, nullptr, TransportKind{TransportKind::Direct{}}},
      {std::nullopt, "gw", TransportKind{TransportKind::Gateway{"gw", GatewayUsage::PreferDirect}}},
      {0, "gw", TransportKind{TransportKind::Direct{}}},
      {4, "gw", TransportKind{TransportKind::Direct{}}},
      {1, "gw", TransportKind{TransportKind::Gateway{"gw", GatewayUsage::Always}}},
  };
  for (const auto& c : transports) {
    PropertySet set;
    if (c.method) set.insert("gatewayusagemethod", i(*c.method));
    if (c.host) set.insert("gatewayhostname", s(c.host));
    // A URL without its token does not choose the RDStillway proxy.
    set.insert("tessel_rdstillwayurl", s("wss://p/"));
    auto built = ConfigBuilder::from_property_set(set);
    ASSERT_TRUE(built);
    EXPECT_EQ(built->transport(), c.expected);
  }
}

TEST(ConfigBuilder, PropertyErrors) {
  struct Case {
    PropertySet set;
    const char* report;
  };
  // The numbers lie just past their limits: 2001 for the send interval, 4 for the compression
  // level, 3 and -1 for the audio quality. Port 0 fails here because an address stands beside it.
  // In "a=b,,oops" the blank entry is not counted, so the bad one has index 1.
  const Case cases[] = {
      {set_of({{"full address", s("[::1")}}), "invalid 'full address', caused by: unclosed '[' in RDP address"},
      {set_of({{"alternate full address", s("h:x")}}),
       "invalid 'alternate full address', caused by: invalid port in RDP address"},
      {set_of({{"full address", s("h")}, {"server port", i(0)}}),
       "invalid 'server port', caused by: server port value is out of the valid port range (1-65535)"},
      {set_of({{"mininputsendinterval", i(2001)}}),
       "invalid minimum input send interval: valid values are 0 through 2000 milliseconds"},
      {set_of({{"tessel_compressionlevel", i(4)}}), "invalid compression level: valid values are 0, 1, 2, 3"},
      {set_of({{"audioqualitymode", i(3)}}), "invalid 'audioqualitymode': 3"},
      {set_of({{"audioqualitymode", i(-1)}}), "invalid 'audioqualitymode': -1"},
      {set_of({{"tessel_rdstillwayurl", s("not a url")}, {"tessel_rdstillwaytoken", s("t")}}),
       "invalid 'tessel_rdstillwayurl', caused by: invalid URL character"},
      {set_of({{"gatewayusagemethod", i(5)}}),
       "invalid Gateway usage method, caused by: unknown gatewayusagemethod value: 5"},
      {set_of({{"gatewayusagemethod", i(1)}}), "missing Gateway hostname"},
      {set_of({{"tessel_dvcpipeproxy", s("a=b,,oops")}}),
       "invalid DVC pipe proxy spec at idx 1, caused by: DVC pipe proxy spec is missing the '=' delimiter"},
      // A pipe is a name in the user's pipe folder, never a path.
      {set_of({{"tessel_dvcpipeproxy", s("a=b,c=/run/user/1000/agent.sock")}}),
       "invalid DVC pipe proxy spec at idx 1: pipe name contains '/'"},
      {set_of({{"tessel_dvcpipeproxy", s("a=..")}}), "invalid DVC pipe proxy spec at idx 0: pipe name is '.' or '..'"},
      {set_of({{"tessel_dvcpipeproxy", s("a=")}}), "invalid DVC pipe proxy spec at idx 0: pipe name is empty"},
  };
  // The set is read but not built, so these errors must come from the reading step. Comparing the
  // whole report covers the message and its cause together.
  for (const auto& c : cases) {
    auto b = ConfigBuilder::from_property_set(c.set);
    ASSERT_FALSE(b) << c.report;
    EXPECT_EQ(b.error().report(), c.report);
  }
}

TEST(ConfigBuilder, BuildErrors) {
  // `complete` runs while the transport is still direct, so the gateway credentials stay missing.
  // The expected source error appears only because `build` checks the source before it lists
  // missing items.
  auto gateway = [](std::int64_t source) {
    return complete()
        .with_transport(TransportKind{TransportKind::Gateway{"gw", GatewayUsage::Always}})
        .with_property_set(set_of({{"gatewaycredentialssource", i(source)}}))
        .value();
  };
  struct Case {
    ConfigBuilder builder;
    const char* report;
  };
  // The non-gateway rows have their required items filled in, so each gets as far as its own
  // check. The first token has 239 characters, one too many; the second ends in 0x1F, just below
  // the printable range.
  Case cases[] = {
      {complete(*ConfigBuilder::from_property_set(set_of({{"loadbalanceinfo", s(std::string(239, 'a').c_str())}}))),
       "invalid load-balance routing token"},
      {complete(*ConfigBuilder::from_property_set(set_of({{"loadbalanceinfo", s("a\x1f")}}))),
       "invalid load-balance routing token"},
      {gateway(6), "invalid gateway credential source, caused by: unknown gatewaycredentialssource value: 6"},
      {gateway(2), "gateway credential source UseProfile requires an unavailable profile credential provider"},
      {gateway(3), "gateway credential source Prompt requires an unavailable interactive credential prompt provider"},
      {gateway(4), "gateway credential source SmartCard requires an unavailable smart-card credential provider"},
      {gateway(5),
       "gateway credential source UseLogonCredentials requires an unavailable OS logon credential provider"},
      {complete().with_vmconnect_mode(" \t", ConsoleMode::Basic), "vmconnect VM ID is empty"},
      {complete().with_dangerous_certificate_policy(true).with_certificate_validation_callback(
           std::make_shared<tls::CertificateValidationCallback>()),
       "cannot combine a dangerous certificate policy with a validation callback"},
      {complete().with_color_depth(24), "invalid color depth: only 16 and 32 bit color depths are supported"},
      {complete().with_vmconnect_mode("vm", ConsoleMode::Enhanced).with_tls(false), "vmconnect requires TLS"},
      {complete().with_vmconnect_mode("vm", ConsoleMode::Enhanced).with_credssp(false), "vmconnect requires CredSSP"},
  };
  // The loop variable is not const because `build` consumes the builder in the row.
  for (auto& c : cases) {
    auto config = std::move(c.builder).build();
    ASSERT_FALSE(config) << c.report;
    EXPECT_EQ(config.error().report(), c.report);
  }
  // Only the failure is checked, not the text, which comes from the codec parser.
  EXPECT_FALSE(complete().with_codecs({"nonsense-codec"}).build());
}

TEST(ConfigBuilder, MissingItemsInOrder) {
  auto b = ConfigBuilder{}.with_transport(TransportKind{TransportKind::Gateway{"gw", GatewayUsage::Always}});
  // `ElementsAre` fixes the order too, which is the order in which `build` names the items. The
  // gateway pair comes right after the logon credentials.
  EXPECT_THAT(b.missing(), ::testing::ElementsAre(
                               MissingItem::ServerAddress, MissingItem::Username, MissingItem::Password,
                               MissingItem::GatewayUsername, MissingItem::GatewayPassword, MissingItem::ClientBuild,
                               MissingItem::ClientDir, MissingItem::Platform, MissingItem::ClientName));
  // Credentials taken from the logon: the gateway ones are not required.
  b = std::move(b).with_property_set(set_of({{"gatewaycredentialssource", i(0)}})).value();
  // Nine items minus the gateway user name and password.
  EXPECT_EQ(b.missing().size(), 7u);
  auto r = ConfigBuilder{}.with_transport(TransportKind{TransportKind::RDStillway{*Url::parse("wss://p")}});
  // Index 3 is the first place after address, user name and password, where the transport's own
  // items go.
  EXPECT_EQ(r.missing()[3], MissingItem::RdstillwayToken);

  // The default transport is direct, so neither gateway items nor the token appear in the message.
  auto config = ConfigBuilder{}.build();
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().message(),
            "missing required configuration: server address, username, password, client build, client dir, "
            "platform, client name");
}

// With source 0 the gateway takes the logon user, with the domain put in front unless the name
// already has one.
TEST(ConfigBuilder, GatewayUserFromLogon) {
  struct Case {
    const char* username;
    const char* domain;
    const char* expected;
  };
  // An empty domain and no domain at all must give the same bare name; a null entry skips
  // `with_domain`.
  const Case cases[] = {
      {"user", "CORP", "CORP\\user"},
      {"OTHER\\user", "CORP", "OTHER\\user"},
      {"user@corp.example", "CORP", "user@corp.example"},
      {"user", "", "user"},
      {"user", nullptr, "user"},
  };
  for (const auto& c : cases) {
    // Calling `complete` before the gateway is chosen leaves the gateway credentials unset.
    // Otherwise "gwuser" would be filled in and would win over the logon name.
    auto b = complete()
                 .with_username(c.username)
                 .with_transport(TransportKind{TransportKind::Gateway{"gw", GatewayUsage::PreferDirect}});
    if (c.domain) b = std::move(b).with_domain(c.domain);
    auto config = std::move(b).with_property_set(set_of({{"gatewaycredentialssource", i(0)}})).value().build();
    ASSERT_TRUE(config) << config.error().report();
    const auto& gw = std::get<Transport::Gateway>(config->transport.value);
    EXPECT_EQ(gw.username, c.expected);
    // "pw" is the logon password from `complete`, copied to the gateway.
    EXPECT_EQ(gw.password.expose(), "pw");
  }
}

// Secret keys must go however they are spelled, and an ordinary key must survive the removal.
TEST(ConfigBuilder, SecretKeysRemovedInAnyCase) {
  auto config = complete(*ConfigBuilder::from_property_set(set_of({{"CLEARTEXTPASSWORD", s("a")},
                                                                   {"GatewayPassword", s("b")},
                                                                   {"gatewayPASSWORD", s("c")},
                                                                   {"Tessel_RDStillwayToken", s("d")},
                                                                   {"domain", s("kept")}})))
                    .build();
  ASSERT_TRUE(config);
  // Walks what is left with the same test that `build` uses to remove keys, so it catches an entry
  // left behind but not a key that `is_secret_key` fails to recognise.
  for (const auto& [key, value] : config->properties) EXPECT_FALSE(propertyset::is_secret_key(key.view()));
  EXPECT_TRUE(config->properties.contains("domain"));
}

TEST(ConfigBuilder, SettersMirrorIntoProperties) {
  auto b = ConfigBuilder{}
               .with_destination(Destination{"10.0.0.1", std::nullopt})
               .with_dvc_pipe_proxy({"c1", "p1"})
               .with_dvc_pipe_proxy({"c2", "p2"})
               .with_fake_events_interval(119s)
               .with_clipboard(ClipboardMode::Stub)
               .with_transport(TransportKind{TransportKind::Gateway{"gw", GatewayUsage::PreferDirect}})
               .with_gateway_username("gu");
  // A reference into the builder; do not use it after `b` is moved below.
  const auto& p = b.properties();
  EXPECT_EQ(p.get("full address")->as_text(), "10.0.0.1");
  // The destination has no port, and the mirrored property shows the default 3389.
  EXPECT_EQ(p.get("server port")->as_int(), 3389);
  // The second setter call extends the list instead of replacing the first entry.
  EXPECT_EQ(p.get("tessel_dvcpipeproxy")->as_text(), "c1=p1,c2=p2");
  // The property holds whole minutes and rounds down: 119 seconds are 1 minute.
  EXPECT_EQ(p.get("tessel_fakeeventsinterval")->as_int(), 1);
  // The stub mode is mirrored as 0, the value that is read back as a disabled clipboard.
  EXPECT_EQ(p.get("redirectclipboard")->as_int(), 0);
  EXPECT_EQ(p.get("gatewayusagemethod")->as_int(), 2);

  auto with_both_passwords =
      std::move(b).with_property_set(set_of({{"GatewayPassword", s("x")}, {"gatewaypassword", s("y")}}));
  // Going back to a direct connection must clear the gateway keys, with both spellings of the
  // password among them, or a later reading of the properties could bring the gateway back.
  auto direct = std::move(*with_both_passwords).with_transport(TransportKind{TransportKind::Direct{}});
  for (const char* key :
       {"gatewayhostname", "gatewayusagemethod", "gatewayusername", "gatewaypassword", "GatewayPassword"}) {
    EXPECT_FALSE(direct.properties().contains(key)) << key;
  }

  // A level above 3 changes nothing, property set included.
  auto before = ConfigBuilder{}.with_compression_level(2);
  // A copy taken before the builder is moved, so there is something to compare with afterwards.
  const auto props = before.properties();
  auto after = std::move(before).with_compression_level(4);
  EXPECT_EQ(after.properties(), props);
  EXPECT_EQ(after.compression_level(), 2u);

  // 60 times 2^32 seconds are 2^32 minutes, one more than 32 bits can hold, so the property stops
  // at 4294967295.
  auto huge = ConfigBuilder{}.with_fake_events_interval(std::chrono::seconds(60 * (std::int64_t{1} << 32)));
  EXPECT_EQ(huge.properties().get("tessel_fakeeventsinterval")->as_int(), 4294967295);
}

TEST(ConfigBuilder, CertificatePolicyAndKerberosAndConsole) {
  EXPECT_FALSE(complete().build()->dangerous_certificate_policy);
  EXPECT_TRUE(complete().with_dangerous_certificate_policy(true).build()->dangerous_certificate_policy);
  auto with_callback =
      complete().with_certificate_validation_callback(std::make_shared<tls::CertificateValidationCallback>()).build();
  // Having a callback does not by itself turn the dangerous policy on.
  EXPECT_FALSE(with_callback->dangerous_certificate_policy);

  struct KdcCase {
    const char* key;
    const char* value;
    std::optional<std::string> url;
  };
  // A name with a scheme is used as it is, a bare one is expanded, and text that is not a URL
  // leaves Kerberos unset without failing the build.
  const KdcCase kdc[] = {
      {"kdcproxyname", "https://kdc/x", "https://kdc/x"},
      {"kdcproxyname", "kdc", "https://kdc/KdcProxy"},
      {"KDCProxyURL", "http://k:88/p", "http://k:88/p"},
      {"kdcproxyurl", "not a url", std::nullopt},
  };
  for (const auto& c : kdc) {
    auto config = build_from(set_of({{c.key, s(c.value)}}));
    ASSERT_TRUE(config) << c.value;
    EXPECT_EQ(config->kerberos ? config->kerberos->kdc_url : std::nullopt, c.url) << c.value;
  }

  auto console =
      complete().with_destination(Destination{".", std::nullopt}).with_vmconnect_mode("vm", ConsoleMode::Basic).build();
  ASSERT_TRUE(console);
  // "." was turned into "localhost" and the empty port into 2179. The two checks below make sure
  // that the properties followed.
  EXPECT_EQ(console->destination, (Destination{"localhost", 2179}));
  EXPECT_EQ(console->properties.get("full address")->as_text(), "localhost");
  EXPECT_EQ(console->properties.get("server port")->as_int(), 2179);
  EXPECT_EQ(console->vmconnect_mode, ConsoleMode::Basic);
}

TEST(ConfigBuilder, RemoteAppLaunch) {
  auto config = build_from(set_of(
      {{"remoteapplicationmode", i(1)}, {"alternate shell", s("||calc")}, {"shell working directory", s("C:\\")}}));
  ASSERT_TRUE(config);
  ASSERT_TRUE(config->remote_app_launch);
  // No program key was given, so the alternate shell supplies the program.
  EXPECT_EQ(config->remote_app_launch->program, "||calc");
  EXPECT_EQ(config->remote_app_launch->working_dir, "C:\\");
  // The shell moved to the launch request and must not be sent a second time through the connector
  // config.
  EXPECT_EQ(config->connector.alternate_shell, "");
  EXPECT_TRUE(config->connector.remote_application_mode);
}

TEST(ConfigBuilder, PrintedFormsHideSecrets) {
  // The transport stays direct here, so the gateway password and token are held without being
  // used; the printed form must hide them all the same.
  auto b = complete()
               .with_password(auth::SecretString("hunter2"))
               .with_gateway_password(auth::SecretString("gwhunter"))
               .with_rdstillway_token(auth::SecretString("tokhunter"));
  const auto printed = b.debug();
  for (const char* secret : {"hunter2", "gwhunter", "tokhunter"}) {
    EXPECT_THAT(printed, ::testing::Not(::testing::HasSubstr(secret)));
  }
  // The transport has a printed form of its own, so it is checked apart from the builder's.
  Transport t{Transport::Gateway{"gw", "u", auth::SecretString("gwhunter"), GatewayUsage::Always}};
  EXPECT_THAT(t.debug(), ::testing::Not(::testing::HasSubstr("gwhunter")));
}

}  // namespace
}  // namespace tessel::client
