// The client logged in to a real xrdp (started by the xrdp login fixture): the user's session
// paints its desktop one colour; display control opens after the logon, and a new layout makes the
// server resize the session through a deactivation-reactivation.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "live_session.hpp"
#include "tessel/displaycontrol/client.hpp"
#include "tessel/dvc/client.hpp"

namespace tessel {
namespace {

// 0x00RRGGBB of the client's image (blue, green, red, alpha in memory).
std::uint32_t pixel(const session::DecodedImage& image, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = image.data().data() + y * image.stride() + x * 4;
  return std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
}

class XrdpLoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixture never lets these tests skip: without root or with sesman's port taken it fails,
    // and says why.
    if (auto error = live::read_line(state_ / "error")) FAIL() << "xrdp login fixture: " << *error;
    auto port = live::read_line(state_ / "port");
    auto user = live::read_line(state_ / "user");
    auto password = live::read_line(state_ / "password");
    auto color = live::read_line(state_ / "color");
    ASSERT_TRUE(port && user && password && color) << "the xrdp login fixture did not start (" << state_ << ")";
    port_ = static_cast<std::uint16_t>(std::stoi(*port));
    certificate_ = (state_ / "cert.pem").string();
    user_ = *user;
    password_ = *password;
    color_ = static_cast<std::uint32_t>(std::stoul(*color, nullptr, 16));
  }

  live::Options logged_in(std::uint16_t width, std::uint16_t height) const {
    live::Options options;
    options.port = port_;
    options.trusted_certificate = certificate_;
    options.config = live::config(width, height, 32, false);
    options.config.credentials.value = connector::UsernamePassword{user_, password_};
    options.config.autologon = true;
    return options;
  }

  // The desktop the session script paints is up.
  bool desktop_up(const session::DecodedImage& image) const {
    return image.width() > 1000 && pixel(image, 1000, 700) == color_ && pixel(image, 20, 20) == color_;
  }

  const std::filesystem::path state_ = XRDP_LOGIN_STATE_DIR;
  std::uint16_t port_ = 0;
  std::string certificate_, user_, password_;
  std::uint32_t color_ = 0;
};

TEST_F(XrdpLoginTest, DisplayControlResizesTheSessionThroughReactivation) {
  live::Options options = logged_in(1024, 768);
  options.static_channels.push_back(std::make_unique<dvc::DrdynvcClient>(
      dvc::DrdynvcClient{}.with_dynamic_channel(std::make_unique<displaycontrol::DisplayControlClient>())));
  options.resize_to = {800, 600};
  // Once the user's desktop is up, not while xrdp still shows its own screens.
  options.resize_when = [this](const session::DecodedImage& image) {
    return image.width() == 1024 && pixel(image, 1000, 700) == color_ && pixel(image, 20, 20) == color_;
  };
  // The session's desktop repainted at the new size. When xrdp painted before its Demand Active,
  // the client asks for the whole desktop again, and xrdp repaints the area it is asked for without
  // its right column and bottom row (it takes the inclusive bounds as exclusive): the far corner is
  // then checked only when no such request went out.
  const std::pair<std::uint32_t, std::uint32_t> checked[] = {{5, 5}, {400, 300}, {798, 598}, {10, 590}};
  options.reactivated_image_done = [this, &checked](const session::DecodedImage& image) {
    return image.width() == 800 && image.height() == 600 &&
           std::ranges::all_of(checked, [&](auto at) { return pixel(image, at.first, at.second) == color_; });
  };
  options.run_for = std::chrono::milliseconds(15000);  // ended earlier by the reactivation
  // A limit: the session ends once the repainted desktop is there, which a loaded machine delays.
  options.run_after_reactivation = std::chrono::milliseconds(10000);
  live::Outcome out = live::run(std::move(options), std::chrono::seconds(40));
  ASSERT_FALSE(out.error) << *out.error;
  ASSERT_TRUE(out.connection);
  EXPECT_EQ(out.connection->desktop_size, (connector::DesktopSize{1024, 768}));
  EXPECT_TRUE(out.display_control_ready) << "display control never became ready";
  ASSERT_EQ(out.reactivations_after_resize, 1u);
  EXPECT_EQ(out.reactivated_size, (connector::DesktopSize{800, 600}));
  EXPECT_GT(out.frames_after_reactivation, 0u);
  EXPECT_TRUE(out.terminated || out.closed_by_server) << "no graceful end";
  ASSERT_TRUE(out.image);
  ASSERT_EQ(out.image->width(), 800);
  ASSERT_EQ(out.image->height(), 600);
  for (auto [x, y] : checked)
    EXPECT_EQ(pixel(*out.image, x, y), color_)
        << "at (" << x << ", " << y << "); updates during the reactivation: " << out.updates_during_reactivation;
  if (!out.redraw_after_reactivation) {
    EXPECT_EQ(pixel(*out.image, 799, 599), color_) << "at the far corner";
  }
}

// The established TCP connections of this network namespace, from /proc/net/tcp: local port, peer
// port and socket inode of each.
struct TcpConnection {
  unsigned local_port, peer_port;
  std::string inode;
};
std::vector<TcpConnection> established_connections() {
  std::vector<TcpConnection> found;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, peer, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> peer >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
      continue;
    if (state != "01") continue;  // ESTABLISHED
    auto port_of = [](const std::string& address) {
      return static_cast<unsigned>(std::stoul(address.substr(address.find(':') + 1), nullptr, 16));
    };
    found.push_back({port_of(local), port_of(peer), inode});
  }
  return found;
}

// The socket inodes a process holds.
std::set<std::string> socket_inodes(const std::filesystem::path& fd_folder) {
  std::set<std::string> inodes;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(fd_folder, error)) {
    std::error_code unreadable;
    const std::string target = std::filesystem::read_symlink(entry.path(), unreadable).string();
    if (!unreadable && target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  return inodes;
}

// The process that serves this process's connection to 127.0.0.1:`port` on the server's side.
std::optional<pid_t> serving_process(std::uint16_t port) {
  const std::set<std::string> mine = socket_inodes("/proc/self/fd");
  const std::vector<TcpConnection> connections = established_connections();
  std::optional<unsigned> client_port;
  for (const TcpConnection& c : connections)
    if (c.peer_port == port && mine.contains(c.inode)) client_port = c.local_port;
  if (!client_port) return std::nullopt;
  std::optional<std::string> server_socket;
  for (const TcpConnection& c : connections)
    if (c.local_port == port && c.peer_port == *client_port) server_socket = c.inode;
  if (!server_socket) return std::nullopt;
  std::error_code error;
  for (const auto& process : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = process.path().filename().string();
    if (name.empty() || !std::ranges::all_of(name, [](char ch) { return ch >= '0' && ch <= '9'; })) continue;
    if (socket_inodes(process.path() / "fd").contains(*server_socket)) return static_cast<pid_t>(std::stol(name));
  }
  return std::nullopt;
}

// A session whose xrdp process crashes takes only its own connection with it: the fixture's xrdp
// still listens, and the next login reaches the desktop.
TEST_F(XrdpLoginTest, SurvivesACrashedSession) {
  const auto listener = live::read_line(state_ / "xrdp.pid");
  ASSERT_TRUE(listener) << "the fixture wrote no xrdp.pid";

  std::optional<pid_t> crashed;
  live::Options first = logged_in(1024, 768);
  first.midway_when = [this](const session::DecodedImage& image) { return desktop_up(image); };
  first.midway = [&] {
    crashed = serving_process(port_);
    if (!crashed) return false;
    ::kill(*crashed, SIGSEGV);
    return true;
  };
  first.run_for = std::chrono::milliseconds(30000);  // ended by the crash
  live::Outcome cut = live::run(std::move(first), std::chrono::seconds(40));
  ASSERT_TRUE(crashed) << "the session never reached the desktop, or no process served it: "
                       << cut.error.value_or("no error");
  EXPECT_NE(std::to_string(*crashed), *listener) << "xrdp served the session in its listening process";
  EXPECT_TRUE(cut.error) << "the session went on after its server process crashed";

  EXPECT_TRUE(live::process_runs(*listener)) << "xrdp ended with the session that crashed";
  bool reached = false;
  live::Options second = logged_in(1024, 768);
  second.midway_when = [this](const session::DecodedImage& image) { return desktop_up(image); };
  second.midway = [&] { return reached = true; };
  second.run_for = std::chrono::milliseconds(30000);
  second.run_after_midway = std::chrono::milliseconds(0);
  live::Outcome out = live::run(std::move(second), std::chrono::seconds(40));
  ASSERT_FALSE(out.error) << *out.error;
  EXPECT_TRUE(reached) << "the second login never reached the desktop";
}

}  // namespace
}  // namespace tessel
