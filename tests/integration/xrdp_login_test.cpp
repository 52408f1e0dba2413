// The client logged in to a real xrdp (started by the xrdp login fixture): the user's session
// paints its desktop one colour; display control opens after the logon, and a new layout makes the
// server resize the session through a deactivation-reactivation.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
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
    const std::filesystem::path state = XRDP_LOGIN_STATE_DIR;
    // The fixture never lets these tests skip: without root or with sesman's port taken it fails,
    // and says why.
    if (auto error = live::read_line(state / "error")) FAIL() << "xrdp login fixture: " << *error;
    auto port = live::read_line(state / "port");
    auto user = live::read_line(state / "user");
    auto password = live::read_line(state / "password");
    auto color = live::read_line(state / "color");
    ASSERT_TRUE(port && user && password && color) << "the xrdp login fixture did not start (" << state << ")";
    port_ = static_cast<std::uint16_t>(std::stoi(*port));
    certificate_ = (state / "cert.pem").string();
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

}  // namespace
}  // namespace tessel
