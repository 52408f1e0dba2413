#include "tessel/mstsgu/packet_io/endpoint.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tessel/tls/test_pki.hpp"

namespace tessel::mstsgu {
namespace {

using tls::testing::ScopedEnv;

TEST(GatewayEndpoint, ParsesHostsPortsAndAuthorities) {
  struct Case {
    const char* address;
    const char* host;
    std::uint16_t port;
    const char* authority;
  };
  const Case cases[] = {
      {"gw.example.com", "gw.example.com", 443, "gw.example.com:443"},
      {"GW.Example.com:8443", "GW.Example.com", 8443, "GW.Example.com:8443"},
      {"10.0.0.1:443", "10.0.0.1", 443, "10.0.0.1:443"},
      {"[2001:db8::1]:8443", "2001:db8::1", 8443, "[2001:db8::1]:8443"},
      {"[::1]", "::1", 443, "[::1]:443"},
      {"gw:0", "gw", 0, "gw:0"},
      {"gw:65535", "gw", 65535, "gw:65535"},
  };
  for (const auto& c : cases) {
    auto endpoint = parse_gateway_endpoint(c.address);
    ASSERT_TRUE(endpoint) << c.address;
    EXPECT_EQ(endpoint->host, c.host) << c.address;
    EXPECT_EQ(endpoint->port, c.port) << c.address;
    EXPECT_EQ(endpoint->authority, c.authority) << c.address;
    EXPECT_EQ(gateway_authority(*endpoint), c.authority) << c.address;
  }
}

TEST(GatewayEndpoint, RefusesWhatIsNotAHostAndPort) {
  for (const char* address : {"", "user@gw", "gw:", "gw:44x", "gw:65536", "[10.0.0.1]", "[::1]x", "[::1]:", ":443",
                              "https://gw", "gw/path", "gw?q", "gw#f", "a:1:2", "[::1", "g%41w", "[v1.x]:443"}) {
    auto endpoint = parse_gateway_endpoint(address);
    ASSERT_FALSE(endpoint) << address;
    EXPECT_EQ(endpoint.error().to_string(), "[connect] invalid GW Target") << address;
  }
}

TEST(ProxyUrl, ParsesSchemesHostsPortsAndCredentials) {
  struct Case {
    const char* url;
    ProxyScheme scheme;
    const char* host;
    std::uint16_t port;
    const char* user;  // nullptr: no credentials
    const char* password;
  };
  const Case cases[] = {
      {"http://proxy", ProxyScheme::Http, "proxy", 80, nullptr, nullptr},
      {"https://proxy/", ProxyScheme::Https, "proxy", 443, nullptr, nullptr},
      {"socks5://proxy", ProxyScheme::Socks5, "proxy", 1080, nullptr, nullptr},
      {"SOCKS5H://Proxy.Corp:1081", ProxyScheme::Socks5h, "Proxy.Corp", 1081, nullptr, nullptr},
      {"HTTP://[::1]:3128", ProxyScheme::Http, "::1", 3128, nullptr, nullptr},
      {"http://u:p%40ss:w@proxy:3128", ProxyScheme::Http, "proxy", 3128, "u", "p@ss:w"},
      {"http://%75ser:pa+ss@[::1]", ProxyScheme::Http, "::1", 80, "user", "pa+ss"},
  };
  for (const auto& c : cases) {
    auto config = parse_proxy_url(c.url);
    ASSERT_TRUE(config) << c.url << ": " << config.error().to_string();
    EXPECT_EQ(config->scheme, c.scheme) << c.url;
    EXPECT_EQ(config->host, c.host) << c.url;
    EXPECT_EQ(config->port, c.port) << c.url;
    ASSERT_EQ(config->credentials.has_value(), c.user != nullptr) << c.url;
    if (c.user != nullptr) {
      EXPECT_EQ(config->credentials->username, c.user) << c.url;
      EXPECT_EQ(config->credentials->password.expose(), c.password) << c.url;
    }
  }
}

TEST(ProxyUrl, RefusesBadUrlsWithTheirContext) {
  struct Case {
    const char* url;
    const char* context;
  };
  const Case cases[] = {
      {"proxy:3128", "unsupported proxy URL scheme"},
      {"127.0.0.1:3128", "unsupported proxy URL scheme"},
      {"socks://proxy", "unsupported proxy URL scheme"},
      {"socks4://proxy", "unsupported proxy URL scheme"},
      {"ftp://proxy", "unsupported proxy URL scheme"},
      {"", "invalid proxy URL"},
      {" http://proxy", "invalid proxy URL"},
      {"http://proxy ", "invalid proxy URL"},
      {"http://", "invalid proxy URL"},
      {"http://proxy:", "invalid proxy URL"},
      {"http://proxy:99999", "invalid proxy URL"},
      {"http://proxy/path", "invalid proxy URL"},
      {"http://proxy/?", "invalid proxy URL"},
      {"http://user@proxy", "invalid proxy URL"},
      {"http://:pw@proxy", "invalid proxy URL"},
      {"http://user:@proxy", "invalid proxy URL"},
      {"http://user:%zz@proxy", "invalid proxy URL"},
      {"http://user:%ff@proxy", "invalid proxy URL"},
      {"http://[]:80", "invalid proxy URL"},
  };
  for (const auto& c : cases) {
    auto config = parse_proxy_url(c.url);
    ASSERT_FALSE(config) << c.url;
    EXPECT_EQ(std::string(config.error().context()), c.context) << c.url;
    EXPECT_TRUE(config.error().kind().is<GwErrorKind::Connect>()) << c.url;
  }
}

TEST(ProxyUrl, DebugFormMasksCredentials) {
  auto config = parse_proxy_url("https://alice:s3cr%65t@proxy:8443");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->debug(),
            "ProxyConfig { scheme: Https, host: \"proxy\", port: 8443, credentials: Some(ProxyCredentials { "
            "username: \"***\", password: \"***\" }) }");
}

TEST(PercentDecode, DecodesEscapesAndRefusesBadOnes) {
  EXPECT_EQ(percent_decode("").value(), "");
  EXPECT_EQ(percent_decode("a%3Ab%3ac+d").value(), "a:b:c+d");
  EXPECT_EQ(percent_decode("%D0%BF").value(), "п");
  for (const char* bad : {"%", "%4", "%4g", "%%41", "%C3%28", "%80"}) {
    auto decoded = percent_decode(bad);
    ASSERT_FALSE(decoded) << bad;
    EXPECT_EQ(std::string(decoded.error().context()), "invalid proxy URL") << bad;
  }
}

TEST(NoProxy, MatchesHostsDomainsAddressesAndPorts) {
  struct Case {
    const char* gateway;
    const char* no_proxy;
    bool bypass;
  };
  const Case cases[] = {
      {"gw.corp.example", "*", true},
      {"gw.corp.example", "other, ,,gw.corp.example ,", true},
      {"gw.corp.example", " \t\u00a0gw.corp.example\u3000", true},
      {"gw.corp.example", "corp.example", true},
      {"corp.example", "corp.example", true},
      {"gw.corp.example", ".corp.example", true},
      {"corp.example", ".corp.example", false},
      {"gwcorp.example", "corp.example", false},
      {"GW.Corp.Example.", "CORP.EXAMPLE..", true},
      {"gw.corp.example:8443", "gw.corp.example:8443", true},
      {"gw.corp.example:8443", "gw.corp.example:443", false},
      {"gw.corp.example", "gw.corp.example:https", false},
      {"gw.corp.example", "gw.corp.example:+443", true},
      {"10.1.2.3", "10.1.2.3", true},
      {"10.1.2.3", "10.1.2.0/24", false},
      {"10.1.2.3:8443", "10.1.2.3:8443", true},
      {"[2001:db8::1]", "2001:DB8::1", true},
      {"[2001:db8::1]", "2001:db8:0::1", false},
      {"[2001:db8::1]:8443", "[2001:db8::1]:8443", true},
      {"[2001:db8::1]:8443", "[2001:db8::1]:443", false},
      {"[2001:db8::1]", "[2001:db8::1]", false},
      {"gw.corp.example", "*.corp.example", false},
      {"gw.corp.example", "", false},
  };
  for (const auto& c : cases) {
    auto endpoint = parse_gateway_endpoint(c.gateway);
    ASSERT_TRUE(endpoint) << c.gateway;
    EXPECT_EQ(no_proxy_matches(*endpoint, c.no_proxy), c.bypass) << c.gateway << " / " << c.no_proxy;
  }
}

// The environment is read anew on every call; each row sets exactly the variables it names.
TEST(ProxyFromEnvironment, ReadsTheVariablesPerCall) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> env;
    // The proxy host, "" for a direct connection, or the error's context.
    std::string proxy;
    std::string error;
  };
  const std::string not_utf8 = "http://pr\xffoxy";
  const std::vector<Case> cases = {
      {"nothing set", {}, "", ""},
      {"lower case", {{"https_proxy", "http://lower:3128"}}, "lower", ""},
      {"upper wins", {{"HTTPS_PROXY", "http://upper:3128"}, {"https_proxy", "http://lower:3128"}}, "upper", ""},
      {"empty upper wins", {{"HTTPS_PROXY", ""}, {"https_proxy", "http://lower:3128"}}, "", "invalid proxy URL"},
      {"empty upper bypassed", {{"HTTPS_PROXY", ""}, {"NO_PROXY", "gw.corp"}}, "", ""},
      {"no_proxy without proxy", {{"NO_PROXY", "*"}}, "", ""},
      {"lower no_proxy", {{"HTTPS_PROXY", "http://p"}, {"no_proxy", ".corp"}}, "", ""},
      {"upper no_proxy wins", {{"HTTPS_PROXY", "http://p"}, {"NO_PROXY", "other"}, {"no_proxy", "*"}}, "p", ""},
      {"bad url bypassed", {{"HTTPS_PROXY", "::bad::"}, {"NO_PROXY", "gw.corp"}}, "", ""},
      {"proxy not utf-8", {{"HTTPS_PROXY", not_utf8}}, "", "proxy environment is not unicode"},
      {"no_proxy not utf-8 without proxy", {{"no_proxy", not_utf8}}, "", "proxy environment is not unicode"},
  };
  const char* names[] = {"HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"};
  const auto endpoint = parse_gateway_endpoint("gw.corp").value();
  for (const auto& c : cases) {
    std::vector<std::unique_ptr<ScopedEnv>> scoped;
    for (const char* name : names) {
      scoped.push_back(std::make_unique<ScopedEnv>(name, ""));
      ::unsetenv(name);
    }
    for (const auto& [name, value] : c.env) ::setenv(name, value.c_str(), 1);
    auto proxy = proxy_from_environment(endpoint);
    if (!c.error.empty()) {
      ASSERT_FALSE(proxy) << c.name;
      EXPECT_EQ(proxy.error().context(), c.error) << c.name;
      EXPECT_TRUE(proxy.error().kind().is<GwErrorKind::Connect>()) << c.name;
      continue;
    }
    ASSERT_TRUE(proxy) << c.name << ": " << proxy.error().to_string();
    EXPECT_EQ(proxy->has_value() ? (*proxy)->host : "", c.proxy) << c.name;
  }
}

}  // namespace
}  // namespace tessel::mstsgu
