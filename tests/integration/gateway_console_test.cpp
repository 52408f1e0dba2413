// A virtual machine's console through the WebSocket test gateway (the gateway fixture's program):
// the console server runs in this process with its NTLM acceptor and takes the preconnection blob
// and CredSSP inside the tunnel. Strict TLS to both: the gateway's test CA and the console's CA
// are the only trusted roots.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "live_connect.hpp"
#include "tessel/client/rdp/direct.hpp"
#include "tessel/tls/test_pki.hpp"
#include "tessel/vmconnect/test_server.hpp"

// gss-ntlmssp's acceptor keeps some allocations (its own and OpenSSL's) past its contexts' end.
extern "C" const char* __lsan_default_suppressions() { return "leak:gssntlmssp.so\nleak:libcrypto.so.3\n"; }

namespace tessel {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct GatewayFixture {
  std::filesystem::path state;
  std::uint16_t ws_port = 0;
  std::string ntlm_user, password;
};

std::optional<GatewayFixture> read_gateway() {
  GatewayFixture g;
  g.state = GATEWAY_STATE_DIR;
  auto port = live::read_line(g.state / "ws_port");
  auto user = live::read_line(g.state / "ntlm_user");
  auto password = live::read_line(g.state / "password");
  if (!port || !user || !password) return std::nullopt;
  g.ws_port = static_cast<std::uint16_t>(std::stoi(*port));
  g.ntlm_user = *user;
  g.password = *password;
  return g;
}

TEST(GatewayConsole, OpensAVirtualMachinesConsoleThroughTheGateway) {
  auto gateway = read_gateway();
  ASSERT_TRUE(gateway) << "the gateway fixture did not start (" << GATEWAY_STATE_DIR << ")";
  tls::testing::Pki pki;
  tls::testing::TempDir dir;
  tls::testing::ScopedEnv roots("SSL_CERT_FILE", dir.write("roots.pem", read_file(gateway->state / "ca.pem") +
                                                                            tls::testing::to_pem(pki.ca.get())));
  asio::io_context io;
  vmconnect::testing::VmConsoleServer::Settings settings;
  settings.password = "console-pw";
  vmconnect::testing::VmConsoleServer server(io, pki, settings);
  if (!server.ready()) GTEST_SKIP() << "gss-ntlmssp is not installed";
  client::ConfigBuilder b;
  b = std::move(b).with_destination(client::Destination{"127.0.0.1", server.port()}).with_username("alice");
  b = std::move(b).with_domain("EXAMPLE").with_password(auth::SecretString("console-pw")).with_client_dir("d");
  b = std::move(b).with_vmconnect_mode("6ba7b810-9dad-11d1-80b4-00c04fd430c8", client::ConsoleMode::Basic);
  b = std::move(b)
          .with_transport(
              client::TransportKind{client::TransportKind::Gateway{"127.0.0.1:" + std::to_string(gateway->ws_port)}})
          .with_gateway_username(gateway->ntlm_user)
          .with_gateway_password(auth::SecretString(gateway->password));
  b.client_name = "orvex-test";
  b.client_build = 2600;
  b.platform = 1;
  auto config = std::move(b).build();
  ASSERT_TRUE(config) << config.error().report();
  const auto& through = std::get<client::Transport::Gateway>(config->transport.value);
  auto channel = client::RdpInputSender::channel_with_close_signal(8);
  // The tunnel's task goes on after the connection: the context runs until the attempt's result.
  std::optional<client::ConnectorResult<client::EstablishedConnection>> connected;
  auto attempt = [&]() -> asio::awaitable<void> {
    connected.emplace(
        co_await client::connect_gateway(*config, through, channel.first, nullptr, nullptr, std::nullopt));
  };
  asio::co_spawn(io, attempt(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  const auto give_up = Clock::now() + std::chrono::seconds(30);
  while (!connected && Clock::now() < give_up) io.run_one_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(connected) << "the attempt did not end";
  ASSERT_TRUE(*connected) << error::report(connected->error());
  EXPECT_FALSE(server.seen().blob.empty());
  EXPECT_TRUE(server.seen().credssp_done);
  EXPECT_TRUE(server.seen().x224_request.has_value());
  EXPECT_FALSE((*connected)->udp.bootstrap);
  // The tunnel's reads end once it is gone; a context destroyed with them still pending would
  // destroy Asio's nested handlers out of order.
  connected.reset();
  io.restart();
  while (io.poll() > 0) {
  }
}

}  // namespace
}  // namespace tessel
