// The RDStillway connect path through the test proxy (ws and wss) to real servers: xrdp with TLS,
// and FreeRDP's shadow server with CredSSP bound to the key of the chain the proxy reports.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "live_connect.hpp"
#include "rdstillway_connect.hpp"
#include "tessel/tls/test_pki.hpp"

namespace tessel {
namespace {

namespace asio = boost::asio;

const std::filesystem::path kProxy = RDSTILLWAY_PROXY_STATE_DIR;
const std::filesystem::path kXrdp = XRDP_STATE_DIR;
const std::filesystem::path kShadowNla = SHADOW_NLA_STATE_DIR;

class RdstillwayLiveTest : public ::testing::Test {
 protected:
  // The target behind the proxy for the peer of `state`, skipping when that peer is absent.
  std::optional<live::RdstillwayTarget> target(const std::filesystem::path& peer, const std::string& workplace,
                                               bool secure) {
    if (auto absent = live::read_line(peer / "absent")) return std::nullopt;
    auto port = live::read_line(kProxy / (secure ? "wss_port" : "ws_port"));
    auto token = live::read_line(kProxy / "token");
    EXPECT_TRUE(port && token) << "the proxy fixture did not start (" << kProxy << ")";
    if (!port || !token) return std::nullopt;
    live::RdstillwayTarget t;
    t.url = std::string(secure ? "wss" : "ws") + "://" + (secure ? "localhost" : "127.0.0.1") + ":" + *port + "/";
    t.destination = workplace + ":3389";
    t.token = *token;
    return t;
  }
};

TEST_F(RdstillwayLiveTest, ReachesXrdpOverWsAndWss) {
  for (bool secure : {false, true}) {
    auto t = target(kXrdp, "xrdp", secure);
    if (!t) GTEST_SKIP() << "xrdp is not available";
    // wss: the proxy's certificate comes from the fixture's CA, trusted for this test only.
    std::optional<tls::testing::ScopedEnv> roots;
    if (secure) roots.emplace("SSL_CERT_FILE", (kProxy / "ca.pem").string());
    asio::io_context io;
    auto result = live::connect_through_proxy(io, live::rdstillway_config(*t));
    ASSERT_TRUE(result.has_value()) << (secure ? "wss: " : "ws: ") << error::report(result.error());
    EXPECT_GT(result->result.desktop_size.width, 0);
  }
}

TEST_F(RdstillwayLiveTest, AuthenticatesWithTheShadowServerThroughTheProxy) {
  auto t = target(kShadowNla, "shadow-nla", false);
  if (!t) GTEST_SKIP() << "the shadow server is not available";
  t->username = live::read_line(kShadowNla / "user").value_or("");
  t->password = live::read_line(kShadowNla / "password").value_or("");
  t->credssp = true;
  asio::io_context io;
  auto result = live::connect_through_proxy(io, live::rdstillway_config(*t));
  ASSERT_TRUE(result.has_value()) << error::report(result.error());
  EXPECT_GT(result->result.desktop_size.width, 0);
}

TEST_F(RdstillwayLiveTest, TheProxyRefusesAWrongToken) {
  auto t = target(kXrdp, "xrdp", false);
  if (!t) GTEST_SKIP() << "xrdp is not available";
  t->token = "not-" + t->token;
  asio::io_context io;
  auto result = live::connect_through_proxy(io, live::rdstillway_config(*t));
  ASSERT_FALSE(result.has_value());
  const std::string text = error::report(result.error());
  EXPECT_NE(text.find("HTTP 403 forbidden"), std::string::npos) << text;
  EXPECT_EQ(text.find(t->token), std::string::npos) << text;
}

}  // namespace
}  // namespace tessel
