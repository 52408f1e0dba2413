// The direct connect path against real servers on loopback (started by the xrdp and shadow NLA
// fixtures): TCP, the connector the session uses, the TLS upgrade checked strictly against the
// fixture's root, CredSSP with NTLM where the server asks for it, and the rest of the sequence.
#include "tessel/client/rdp/direct.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tessel/tls/test_pki.hpp"

namespace tessel {
namespace {

namespace asio = boost::asio;
using client::Config;
using client::ConfigBuilder;
using client::EstablishedConnection;
using connector::ConnectorResult;

std::optional<std::string> read_line(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

// Runs `op` until it completes; the connection's reader task stays pending.
ConnectorResult<EstablishedConnection> run(asio::io_context& io,
                                           asio::awaitable<ConnectorResult<EstablishedConnection>> op) {
  std::optional<ConnectorResult<EstablishedConnection>> result;
  auto into = [&](asio::awaitable<ConnectorResult<EstablishedConnection>> op) -> asio::awaitable<void> {
    result.emplace(co_await std::move(op));
    io.stop();
  };
  asio::co_spawn(io, into(std::move(op)), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  return std::move(result).value();
}

struct Peer {
  std::uint16_t port = 0;
  std::string user = "tester";
  std::string password = "unused";
  std::string root;  // the PEM file strict validation trusts
};

std::optional<Peer> peer(const std::filesystem::path& state, const char* root_file) {
  if (std::filesystem::exists(state / "absent")) return std::nullopt;
  Peer p;
  p.port = static_cast<std::uint16_t>(std::stoi(read_line(state / "port").value()));
  if (auto user = read_line(state / "user")) p.user = *user;
  if (auto password = read_line(state / "password")) p.password = *password;
  p.root = (state / root_file).string();
  return p;
}

Config config_for(const Peer& p, bool credssp) {
  ConfigBuilder b;
  b = std::move(b).with_destination(client::Destination{"127.0.0.1", p.port}).with_username(p.user);
  b = std::move(b).with_password(auth::SecretString(p.password)).with_client_dir("C:\\Windows\\System32");
  b = std::move(b).with_credssp(credssp);
  b.client_build = 19045;
  b.platform = 3;
  b.client_name = "orvex-test";
  Config config = std::move(b).build().value();
  config.dangerous_certificate_policy = false;
  return config;
}

// The connection's reader runs on `io`, which must outlive it.
ConnectorResult<EstablishedConnection> connect(asio::io_context& io, const Config& config) {
  auto [input, receivers] = client::RdpInputSender::channel_with_close_signal(8);
  return run(io, client::connect_direct(config, input, nullptr, nullptr, std::nullopt));
}

std::vector<std::string> joined_channels(const connector::ConnectionResult& result) {
  std::vector<std::string> names;
  for (const auto& entry : result.static_channels.channels()) {
    const svc::ChannelName name = entry.channel.channel_processor->channel_name();
    if (result.static_channels.get_channel_id_by_channel_name(name)) names.emplace_back(name.as_str());
  }
  return names;
}

TEST(DirectPath, XrdpWithStrictTls) {
  auto xrdp = peer(XRDP_STATE_DIR, "cert.pem");
  if (!xrdp) GTEST_SKIP() << "xrdp is not installed";
  tls::testing::ScopedEnv roots("SSL_CERT_FILE", xrdp->root);
  for (const bool remote_app : {false, true}) {
    SCOPED_TRACE(remote_app ? "remote applications" : "desktop");
    Config config = config_for(*xrdp, false);
    config.connector.remote_application_mode = remote_app;
    asio::io_context io;
    auto connected = connect(io, config);
    ASSERT_TRUE(connected) << error::report(connected.error());
    EXPECT_NE(connected->result.io_channel_id, 0);
    // Sound and device redirection are on by default: both channels are joined, the latter with no
    // device behind it.
    const std::vector<std::string> expected = remote_app
                                                  ? std::vector<std::string>{"drdynvc", "rail", "rdpsnd", "rdpdr"}
                                                  : std::vector<std::string>{"drdynvc", "rdpsnd", "rdpdr"};
    EXPECT_EQ(joined_channels(connected->result), expected);
    EXPECT_FALSE(connected->udp.bootstrap);
    EXPECT_FALSE(connected->udp.transport);
    EXPECT_TRUE(connected->udp.attempted_protocols.empty());
  }
}

TEST(DirectPath, ShadowWithNetworkLevelAuthentication) {
  auto shadow = peer(SHADOW_NLA_STATE_DIR, "ca.pem");
  if (!shadow) GTEST_SKIP() << "the shadow server is not installed";
  tls::testing::ScopedEnv roots("SSL_CERT_FILE", shadow->root);
  asio::io_context io;
  auto connected = connect(io, config_for(*shadow, true));
  ASSERT_TRUE(connected) << error::report(connected.error());
  EXPECT_NE(connected->result.user_channel_id, 0);
  EXPECT_FALSE(connected->udp.bootstrap);
  EXPECT_FALSE(connected->udp.transport);
}

TEST(DirectPath, AnUntrustedCertificateFailsTheUpgrade) {
  auto shadow = peer(SHADOW_NLA_STATE_DIR, "ca.pem");
  if (!shadow) GTEST_SKIP() << "the shadow server is not installed";
  // A root that did not issue the server's certificate.
  tls::testing::Pki other;
  tls::testing::TempDir dir;
  tls::testing::ScopedEnv roots("SSL_CERT_FILE", dir.write("roots.pem", tls::testing::to_pem(other.ca.get())));
  asio::io_context io;
  auto failed = connect(io, config_for(*shadow, true));
  ASSERT_FALSE(failed);
  EXPECT_NE(error::report(failed.error()).find("TLS upgrade"), std::string::npos) << error::report(failed.error());
}

// The server's certificate is trusted but names another host: the strict policy refuses it for
// the name alone, the dangerous policy connects.
TEST(DirectPath, ACertificateForAnotherNameFailsStrictAndPassesDangerous) {
  auto xrdp = peer(XRDP_OTHER_NAME_STATE_DIR, "cert.pem");
  if (!xrdp) GTEST_SKIP() << "xrdp is not installed";
  tls::testing::ScopedEnv roots("SSL_CERT_FILE", xrdp->root);
  Config config = config_for(*xrdp, false);
  {
    asio::io_context io;
    auto refused = connect(io, config);
    ASSERT_FALSE(refused) << "a certificate for another name was accepted";
    const std::string report = error::report(refused.error());
    EXPECT_NE(report.find("TLS upgrade"), std::string::npos) << report;
    // The client dials 127.0.0.1, which the certificate does not name.
    EXPECT_NE(report.find("IP address mismatch"), std::string::npos) << report;
  }
  config.dangerous_certificate_policy = true;
  asio::io_context io;
  auto connected = connect(io, config);
  ASSERT_TRUE(connected) << error::report(connected.error());
  EXPECT_NE(connected->result.io_channel_id, 0);
}

}  // namespace
}  // namespace tessel
