/*
 * Tests the typed getters and setters over PropertySet, the parsing of target addresses, and the
 * texts of the configuration errors. Getter tests mostly build a set with one entry through with()
 * and compare the result with a value, nullopt or an error, often right at the edge of a range.
 * Setter and removal tests fill one set, change it step by step and then look at what it holds, so
 * the order of their calls matters.
 */
#include "tessel/cfg/cfg.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessel::cfg {
namespace {

using propertyset::Value;

// The set is returned by value and usually lives just until the end of the EXPECT_EQ that uses it.
// That is long enough to compare a text getter's view, but such a view must not be kept in a
// variable, as it would outlive its set.
PropertySet with(std::string_view key, Value value) {
  PropertySet set;
  set.insert(key, std::move(value));
  return set;
}

TEST(PropertySetExt, RangedGettersGiveNothingTheValueOrTheRowsError) {
  // Text made of digits is not converted to a number; it counts as an entry of the wrong kind and
  // gives nothing, not an error.
  EXPECT_EQ(desktop_width(with("desktopwidth", Value::from_text("1920"))), std::nullopt);
  EXPECT_EQ(desktop_width(PropertySet{}), std::nullopt);
  EXPECT_EQ(desktop_width(with("desktopwidth", Value::from_int(1920))), 1920);
  // 70000 is above 65535, the largest uint16_t, so it is an error and is not cut down to 16 bits.
  EXPECT_FALSE(desktop_width(with("desktopwidth", Value::from_int(70000))).has_value());
  const auto negative = desktop_height(with("desktopheight", Value::from_int(-1)));
  ASSERT_FALSE(negative.has_value());
  EXPECT_EQ(cfg::to_string(negative.error()), "out of range integral type conversion attempted");
  // The largest uint32_t passes and the next number fails, which pins the upper bound to the
  // type's own limit.
  EXPECT_EQ(desktop_scale_factor(with("desktopscalefactor", Value::from_int(4294967295))), 4294967295u);
  EXPECT_FALSE(desktop_scale_factor(with("desktopscalefactor", Value::from_int(4294967296))).has_value());

  // Zero fits in the 16-bit result type but is still refused, because the port range starts at 1.
  EXPECT_EQ(server_port(with("server port", Value::from_int(0))), std::unexpected(InvalidServerPort{}));
  EXPECT_EQ(server_port(with("server port", Value::from_int(65535))), 65535);
  EXPECT_EQ(server_port(with("server port", Value::from_int(65536))), std::unexpected(InvalidServerPort{}));

  EXPECT_EQ(gateway_usage_method(with("gatewayusagemethod", Value::from_int(4))), 4u);
  EXPECT_EQ(gateway_usage_method(with("gatewayusagemethod", Value::from_int(5))),
            std::unexpected(UnknownGatewayUsageMethod{5}));
  EXPECT_EQ(gateway_credentials_source(with("gatewaycredentialssource", Value::from_int(5))), 5u);
  EXPECT_EQ(gateway_credentials_source(with("gatewaycredentialssource", Value::from_int(-1))),
            std::unexpected(UnknownGatewayCredentialsSource{-1}));
  EXPECT_EQ(audio_mode(with("audiomode", Value::from_int(2))), 2u);
  // The comparison covers the key text as well as the number, which tells this error apart from
  // the one of audio_capture_mode below.
  EXPECT_EQ(audio_mode(with("audiomode", Value::from_int(3))), std::unexpected(InvalidAudioMode{"audiomode", 3}));
  EXPECT_EQ(audio_capture_mode(with("audiocapturemode", Value::from_int(1))), 1u);
  EXPECT_EQ(audio_capture_mode(with("audiocapturemode", Value::from_int(2))),
            std::unexpected(InvalidAudioMode{"audiocapturemode", 2}));
}

TEST(PropertySetExt, UnsignedBooleanAndTextGettersNeverFail) {
  // The same kind of out-of-range number that makes a ranged getter fail is simply nothing for
  // these keys.
  EXPECT_EQ(color_depth(with("tessel_colordepth", Value::from_int(-16))), std::nullopt);
  EXPECT_EQ(color_depth(with("tessel_colordepth", Value::from_int(4294967296))), std::nullopt);
  EXPECT_EQ(compression_level(with("tessel_compressionlevel", Value::from_int(4294967295))), 4294967295u);
  EXPECT_EQ(fake_events_interval(with("tessel_fakeeventsinterval", Value::from_text("5"))), std::nullopt);

  // A negative number is non-zero and so reads as true.
  EXPECT_EQ(compression(with("compression", Value::from_int(-2))), true);
  EXPECT_EQ(compression(with("compression", Value::from_int(0))), false);
  EXPECT_EQ(compression(with("compression", Value::from_text("1"))), std::nullopt);

  EXPECT_EQ(username(with("username", Value::from_text("alice"))), "alice");
  EXPECT_EQ(username(with("username", Value::from_int(1))), std::nullopt);
  // Keys are case-sensitive: "Username" is a different entry from "username".
  EXPECT_EQ(username(with("Username", Value::from_text("alice"))), std::nullopt);
}

TEST(PropertySetExt, TwoKeyGettersTakeTheFirstKeyHoldingText) {
  PropertySet set;
  // An integer under the preferred key does not block the fallback; once the key is replaced by a
  // text below, it takes over.
  set.insert("GatewayPassword", Value::from_int(1));
  set.insert("gatewaypassword", Value::from_text("lower"));
  EXPECT_EQ(gateway_password(set), "lower");
  set.insert("GatewayPassword", Value::from_text("upper"));
  EXPECT_EQ(gateway_password(set), "upper");

  EXPECT_EQ(kdc_proxy_url(with("KDCProxyURL", Value::from_text("https://kdc/"))), "https://kdc/");
  set.insert("kdcproxyurl", Value::from_text("first"));
  set.insert("KDCProxyURL", Value::from_text("second"));
  EXPECT_EQ(kdc_proxy_url(set), "first");
}

// Writes through the setters, then reads back mostly through the matching getters. Distinct values
// such as 3390 and 3389, or 1920 and 1080, would expose two numeric keys that were mixed up.
TEST(PropertySetExt, SettersReadBackThroughTheGetters) {
  PropertySet set;
  set_enable_tls(set, true);
  set_domain(set, "CORP");
  set_color_depth(set, 32);
  set_compression(set, false);
  set_server_port(set, 3390);
  set_enable_rdpdr(set, true);
  set_full_address(set, TargetAddr{TargetHost::name("host"), 3389});
  set_gateway_usage_method(set, 2);
  set_desktop_width(set, 1920);
  set_autologon(set, true);
  set_desktop_height(set, 1080);
  set_server_pointer(set, false);
  set_vmconnect_basic(set, true);
  set_enable_smartcard(set, false);
  set_compression_level(set, 3);
  set_redirect_clipboard(set, true);
  set_desktop_scale_factor(set, 150);
  set_fake_events_interval(set, 5);
  set_enable_credssp_support(set, false);
  set_redirect_webauthn(set, true);
  set_audio_capture_mode(set, 1);
  set_autologon(set, false);  // a second write replaces the first

  // Twenty-two calls write twenty-one keys, because autologon is written twice.
  EXPECT_EQ(set.size(), 21u);
  // Read from the set directly, to show that false is stored as the integer 0 and not by leaving
  // the key out.
  EXPECT_EQ(set.get("tessel_autologon")->as_int(), 0);
  EXPECT_EQ(enable_tls(set), true);
  EXPECT_EQ(domain(set), "CORP");
  EXPECT_EQ(color_depth(set), 32u);
  EXPECT_EQ(compression(set), false);
  EXPECT_EQ(server_port(set), 3390);
  EXPECT_EQ(enable_rdpdr(set), true);
  EXPECT_EQ(set.get("full address")->as_text(), "host:3389");
  EXPECT_EQ(gateway_usage_method(set), 2u);
  EXPECT_EQ(desktop_width(set), 1920);
  EXPECT_EQ(autologon(set), false);
  EXPECT_EQ(desktop_height(set), 1080);
  EXPECT_EQ(server_pointer(set), false);
  EXPECT_EQ(vmconnect_basic(set), true);
  EXPECT_EQ(enable_smartcard(set), false);
  EXPECT_EQ(compression_level(set), 3u);
  EXPECT_EQ(redirect_clipboard(set), true);
  EXPECT_EQ(desktop_scale_factor(set), 150u);
  EXPECT_EQ(fake_events_interval(set), 5u);
  EXPECT_EQ(enable_credssp_support(set), false);
  EXPECT_EQ(redirect_webauthn(set), true);
  EXPECT_EQ(audio_capture_mode(set), 1u);

  // Without a port there is no colon after the host, and an IPv6 host keeps its brackets, so its
  // own colons cannot be taken for a port separator.
  set_full_address(set, TargetAddr{TargetHost::ip(*IpAddr::parse("::1")), std::nullopt});
  EXPECT_EQ(set.get("full address")->as_text(), "[::1]");
}

TEST(PropertySetExt, GroupRemovalsTakeOnlyTheirKeys) {
  PropertySet set;
  for (const char* key : {"gatewayhostname", "gatewayusagemethod", "gatewayusername", "gatewaypassword",
                          "GatewayPassword", "gatewaycredentialssource", "tessel_rdstillwayurl",
                          "tessel_rdstillwaytoken", "alternate full address", "full address"}) {
    // The kind of value does not matter, because removal goes by key alone.
    set.insert(key, Value::from_int(1));
  }
  clear_gateway(set);
  clear_rdstillway(set);
  clear_alternate_full_address(set);
  std::vector<std::string> left;
  for (const auto& [key, value] : set) left.emplace_back(key.view());
  // Credentials source was inserted before full address but is expected after it, so this
  // comparison relies on the order in which the set iterates, which is not insertion order.
  EXPECT_EQ(left, (std::vector<std::string>{"full address", "gatewaycredentialssource"}));
}

TEST(TargetAddr, ParsesTheAddressForms) {
  using Kind = ParseTargetAddrError::Kind;
  // A null host marks a case that must fail, while "" is a valid, empty host. The error field is
  // read just for failing cases, so its default has no meaning in the others.
  struct Case {
    const char* text;
    const char* host;  // text form of the host, or null for an error
    std::optional<std::uint16_t> port;
    bool ip = false;
    Kind error = Kind::UnclosedBracket;
  };
  // A bracketed host must be IPv6 and may be followed by nothing or by a colon and a port.
  // Unbracketed text that is an IPv6 address as a whole, such as "2001:db8::1", gets no port even
  // though it ends in ":1". Otherwise the last colon separates the port, so "a:b:3389" gives host
  // "a:b". A port may have a plus sign and may be 0, but not be empty, negative or above 65535.
  const Case cases[] = {
      {"[::1]", "[::1]", std::nullopt, true},
      {"[::1]:3389", "[::1]", 3389, true},
      {"[::1", nullptr, {}, false, Kind::UnclosedBracket},
      {"[zz]:1", nullptr, {}, false, Kind::InvalidIpv6Addr},
      {"[fe80::1%eth0]", nullptr, {}, false, Kind::InvalidIpv6Addr},
      {"[::1]x", nullptr, {}, false, Kind::UnexpectedTrailing},
      {"[::1]:", nullptr, {}, false, Kind::InvalidPort},
      {"host:", nullptr, {}, false, Kind::InvalidPort},
      {"host:70000", nullptr, {}, false, Kind::InvalidPort},
      {"host:-1", nullptr, {}, false, Kind::InvalidPort},
      {"host:+", nullptr, {}, false, Kind::InvalidPort},
      {"host:+3389", "host", 3389},
      {"host:0", "host", 0},
      {"rdp.example.com", "rdp.example.com", std::nullopt},
      {"10.0.0.1", "10.0.0.1", std::nullopt, true},
      {"10.0.0.1:3389", "10.0.0.1", 3389, true},
      {":3389", "", 3389},
      {"2001:db8::1", "[2001:db8::1]", std::nullopt, true},
      {"2001:DB8:0:0:0:0:0:1", "[2001:db8::1]", std::nullopt, true},
      {"a:b:3389", "a:b", 3389},
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto addr = TargetAddr::from_str(c.text);
    if (!c.host) {
      ASSERT_FALSE(addr.has_value());
      EXPECT_EQ(addr.error().kind, c.error);
      // The checks below dereference addr, which holds no value for a refused text.
      continue;
    }
    ASSERT_TRUE(addr.has_value()) << debug_string(addr.error());
    EXPECT_EQ(addr->host.to_string(), c.host);
    // as_ip gives null for a host name, so this checks how the host was classified and not just
    // its text.
    EXPECT_EQ(addr->host.as_ip() != nullptr, c.ip);
    EXPECT_EQ(addr->port, c.port);
  }
  // The last of the address bytes is 1 for ::1, which shows that the parsed bytes are right and
  // not merely the printed form.
  EXPECT_EQ(TargetAddr::from_str("[::1]:3389")->host.as_ip()->as_v6()->back(), 1);
  EXPECT_EQ(*TargetAddr::from_str("10.0.0.1:3389")->host.as_ip()->as_v4(), (IpAddr::V4{10, 0, 0, 1}));
}

TEST(PropertySetExt, AddressGettersParseTextOnly) {
  EXPECT_EQ(full_address(with("full address", Value::from_int(1))), std::nullopt);
  EXPECT_EQ(full_address(with("full address", Value::from_text("host:3389"))),
            (TargetAddr{TargetHost::name("host"), 3389}));
  // The parser's error reaches the caller unchanged, with its kind.
  EXPECT_EQ(alternate_full_address(with("alternate full address", Value::from_text("[::1"))),
            std::unexpected(ParseTargetAddrError{ParseTargetAddrError::Kind::UnclosedBracket}));
}

// Pins the exact message and debug form of the errors, so rewording one has to be matched here.
// The sample values 7 and -3 lie outside the ranges the getters accept and show that the number is
// printed with its sign.
TEST(ConfigErrors, TextsAndDebugForms) {
  using Kind = ParseTargetAddrError::Kind;
  EXPECT_EQ(cfg::to_string(InvalidServerPort{}), "server port value is out of the valid port range (1-65535)");
  EXPECT_EQ(debug_string(InvalidServerPort{}), "InvalidServerPort");
  EXPECT_EQ(cfg::to_string(UnknownGatewayUsageMethod{7}), "unknown gatewayusagemethod value: 7");
  EXPECT_EQ(debug_string(UnknownGatewayUsageMethod{7}), "UnknownGatewayUsageMethod(7)");
  EXPECT_EQ(cfg::to_string(UnknownGatewayCredentialsSource{-3}), "unknown gatewaycredentialssource value: -3");
  EXPECT_EQ(debug_string(UnknownGatewayCredentialsSource{-3}), "UnknownGatewayCredentialsSource(-3)");
  EXPECT_EQ(cfg::to_string(DvcPipeSpecMissingDelimiter{}), "DVC pipe proxy spec is missing the '=' delimiter");
  EXPECT_EQ(debug_string(DvcPipeSpecMissingDelimiter{}), "DvcPipeSpecMissingDelimiter");
  const std::pair<Kind, const char*> addr_texts[] = {
      {Kind::UnclosedBracket, "unclosed '[' in RDP address"},
      {Kind::InvalidIpv6Addr, "invalid IPv6 address in RDP address"},
      {Kind::InvalidPort, "invalid port in RDP address"},
      {Kind::UnexpectedTrailing, "unexpected characters after ']' in RDP address"},
  };
  for (const auto& [kind, text] : addr_texts) EXPECT_EQ(cfg::to_string(ParseTargetAddrError{kind}), text);
  EXPECT_EQ(debug_string(ParseTargetAddrError{Kind::InvalidIpv6Addr}), "InvalidIpv6Addr");
}

TEST(PropertySetExt, PipeProxiesAreReadPieceByPiece) {
  using Item = DvcPipeProxies::Item;
  // Each item is copied because the iterator holds one current item and overwrites it on every
  // step. The reader itself stays alive for the whole loop, as a temporary named directly in the
  // range is kept until the loop ends.
  auto read = [](const PropertySet& set) {
    std::vector<Item> items;
    for (const auto& item : dvc_pipe_proxies(set)) items.push_back(item);
    return items;
  };
  // The commas cut this into "  a=b ", "", " \t " and "c=d=e"; the middle two are empty once
  // trimmed and are skipped.
  EXPECT_EQ(read(with("tessel_dvcpipeproxy", Value::from_text("  a=b ,, \t ,c=d=e"))),
            (std::vector<Item>{DvcProxyInfo{"a", "b"}, DvcProxyInfo{"c", "d=e"}}));
  EXPECT_EQ(read(with("tessel_dvcpipeproxy", Value::from_text("a"))),
            (std::vector<Item>{std::unexpected(DvcPipeSpecMissingDelimiter{})}));
  // The error for "x" takes the first place in the results and the two later pieces are still
  // read. Spaces next to "=" survive, since trimming happens before the split.
  EXPECT_EQ(read(with("tessel_dvcpipeproxy", Value::from_text("x,=p, y = z "))),
            (std::vector<Item>{std::unexpected(DvcPipeSpecMissingDelimiter{}), DvcProxyInfo{"", "p"},
                               DvcProxyInfo{"y ", " z"}}));
  EXPECT_TRUE(read(with("tessel_dvcpipeproxy", Value::from_int(1))).empty());
  EXPECT_TRUE(read(PropertySet{}).empty());

  PropertySet set;
  // The "=" inside "p=2" survives the round trip because reading splits at the first one.
  const std::vector<DvcProxyInfo> proxies = {{"echo", "pipe1"}, {"chan", "p=2"}};
  set_dvc_pipe_proxies(set, proxies);
  EXPECT_EQ(set.get("tessel_dvcpipeproxy")->as_text(), "echo=pipe1,chan=p=2");
  EXPECT_EQ(read(set), (std::vector<Item>{proxies[0], DvcProxyInfo{"chan", "p=2"}}));
  // An empty list overwrites the earlier text with "" and does not remove the key.
  set_dvc_pipe_proxies(set, {});
  EXPECT_EQ(set.get("tessel_dvcpipeproxy")->as_text(), "");
}

}  // namespace
}  // namespace tessel::cfg
