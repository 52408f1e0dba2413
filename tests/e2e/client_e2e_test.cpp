// The shipped orvex-client driven as a person would, on a private Xvfb with real X input: start-up
// picks the saved broker, a wrong password and then the right one, the one workplace opens through
// the broker's gateway path, the test proxy and xrdp, its window shows xrdp's login screen and
// takes typed letters, and Ctrl+Q with the question's default button ends the program. Then what
// the broker was asked and what the client left on disk.
//
// The peers are CTest fixtures (xrdp, then the test proxy, then the test broker: local_broker.sh).
// On a failure the screen is kept as a PNG beside the client's log in E2E_OUTPUT_DIR.
//
// Then the user's road, local_broker.sh start, which the test runs itself: the client signs in and
// the workplace opens onto a desktop whose terminal runs a command typed into the session window.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "live_session.hpp"
//
#include "desktop_harness.hpp"

namespace orvex::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kMainTitle = "Тольвена клиент";
constexpr int kViewWidth = 1024, kViewHeight = 768;
// The xrdp fixture pins its login screen: the screen 204060, the login window c0a080.
constexpr std::uint32_t kXrdpScreen = 0x204060, kXrdpWindow = 0xc0a080;
// xrdp draws its login window with a grey title bar first and turns it blue once the window has the
// focus: only then is the login screen complete.
constexpr std::uint32_t kXrdpFocusedTitle = 0x0000ff;
constexpr std::uint32_t kTitleProbeX = 680, kTitleProbeY = 180;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string line_of(const fs::path& path) { return tessel::live::read_line(path).value_or(""); }

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Pixels of a strong red, as the login sheet writes its failure text.
std::size_t red_pixels(const Picture& p) {
  std::size_t n = 0;
  for (std::uint32_t v : p.pixels) {
    const std::uint32_t r = v >> 16 & 0xff, g = v >> 8 & 0xff, b = v & 0xff;
    n += r >= 160 && g <= 100 && b <= 100;
  }
  return n;
}

struct Difference {
  std::size_t count = 0;
  std::uint32_t left = UINT32_MAX, top = UINT32_MAX, right = 0, bottom = 0;
};

Difference difference(const Picture& a, const Picture& b) {
  Difference d;
  if (a.width != b.width || a.height != b.height) {
    d.count = SIZE_MAX;
    return d;
  }
  for (std::uint32_t y = 0; y < a.height; ++y)
    for (std::uint32_t x = 0; x < a.width; ++x)
      if (a.at(x, y) != b.at(x, y)) {
        ++d.count;
        d.left = std::min(d.left, x), d.top = std::min(d.top, y);
        d.right = std::max(d.right, x), d.bottom = std::max(d.bottom, y);
      }
  return d;
}

std::string describe(const Difference& d) {
  if (d.count == SIZE_MAX) return "sizes differ";
  std::ostringstream out;
  out << d.count << " pixels differ";
  if (d.count > 0) out << " within (" << d.left << ", " << d.top << ")-(" << d.right << ", " << d.bottom << ")";
  return out.str();
}

// One request of the broker's log: method, target, whether a bearer token came.
struct Logged {
  std::string method, target;
  bool bearer = false;
};

std::vector<Logged> broker_log(const fs::path& file) {
  std::vector<Logged> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    Logged l;
    std::string authorization;
    fields >> l.method >> l.target >> authorization;
    l.bearer = authorization == "bearer";
    out.push_back(l);
  }
  return out;
}

std::string path_of(const std::string& target) { return target.substr(0, target.find('?')); }

// The client on a private Xvfb with a home of its own under `out_`, and what a test needs to drive it.
class ClientOnXvfb : public ::testing::Test {
 protected:
  // Starts the Xvfb and prepares the client's home; the test's output goes to `out`.
  void start_display(const fs::path& out) {
    out_ = out;
    fs::create_directories(out_);
    home_ = out_ / "home";
    fs::remove_all(home_);
    fs::create_directories(home_ / "config");
    fs::create_directories(home_ / "state");
    fs::permissions(home_, fs::perms::owner_all);
    client_log_ = (out_ / "client.log").string();
    std::ofstream(client_log_, std::ios::trunc).close();
    ASSERT_TRUE(xvfb_.start((out_ / "xvfb.log").string(), "1600x1200x24")) << "Xvfb did not start";
    desktop_.emplace(xvfb_.name());
    ASSERT_TRUE(desktop_->open()) << "cannot open " << xvfb_.name();
    keeper_ = new ScreenKeeper(this);
    ::testing::UnitTest::GetInstance()->listeners().Append(keeper_);
  }

  void TearDown() override {
    if (keeper_) ::testing::UnitTest::GetInstance()->listeners().Release(keeper_);
    delete keeper_;
    keeper_ = nullptr;
    client_.stop();
  }

  // Keeps the screen as it is at the first failure, while the client still shows it.
  class ScreenKeeper : public ::testing::EmptyTestEventListener {
   public:
    explicit ScreenKeeper(ClientOnXvfb* test) : test_(test) {}
    void OnTestPartResult(const ::testing::TestPartResult& result) override {
      if (!result.failed() || kept_ || !test_->desktop_ || !test_->desktop_->open()) return;
      kept_ = true;
      const std::string png = (test_->out_ / "client_e2e-failure.png").string();
      if (auto screen = test_->desktop_->capture_screen(); screen && save_png(*screen, png))
        std::cerr << "the screen at the first failure: " << png << "\nthe client's output: " << test_->client_log_
                  << "\n";
    }

   private:
    ClientOnXvfb* test_;
    bool kept_ = false;
  };

  // defaults.json as a person would have it after adding the broker and choosing the workplace's
  // settings: the server with a login, chosen at start-up; the workplace in a window of 1024 × 768.
  void write_defaults(const std::string& address, const std::string& login, const std::string& workplace) {
    const QJsonArray servers{QJsonObject{{"name", "Локальный брокер"},
                                         {"address", QString::fromStdString(address)},
                                         {"login", QString::fromStdString(login)}}};
    const QString id = QString::fromStdString(workplace);
    const QJsonObject defaults{
        {"servers", QString::fromUtf8(QJsonDocument(servers).toJson(QJsonDocument::Compact))},
        {"autoconnect_server", QString::fromStdString(address)},
        {"display_mode@" + id, "Окно"},
        {"resolution@" + id, "1024 × 768"},
    };
    const fs::path dir = home_ / "config" / "ru.tarvel.orvexclient";
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all);
    std::ofstream(dir / "defaults.json") << QJsonDocument(defaults).toJson().toStdString();
    fs::permissions(dir / "defaults.json", fs::perms::owner_read | fs::perms::owner_write);
  }

  bool start_client() {
    // Mesa, fontconfig and libdbus keep allocations to the end, where no suppression names them;
    // the client's own code has its leak checks in the offscreen tests.
    return client_.start({ORVEX_CLIENT},
                         environment({{"DISPLAY", xvfb_.name()},
                                      {"QT_QPA_PLATFORM", "xcb"},
                                      {"XDG_CONFIG_HOME", (home_ / "config").string()},
                                      {"XDG_STATE_HOME", (home_ / "state").string()},
                                      {"LANG", "C.UTF-8"},
                                      {"ASAN_OPTIONS", "detect_leaks=0"}},
                                     {"WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "SESSION_MANAGER"}),
                         client_log_);
  }

  bool x(const std::vector<std::string>& args) { return xdotool(xvfb_.name(), args, client_log_); }

  std::optional<TopLevel> wait_window(std::chrono::milliseconds limit, const std::function<bool(const TopLevel&)>& m) {
    std::optional<TopLevel> found;
    wait_until(limit, [&] { return (found = desktop_->find(m)).has_value() || !client_.running(); });
    return found;
  }

  std::optional<Picture> capture(const TopLevel& w) { return desktop_->capture(w.id); }

  // The session view: the bottom 1024 × 768 of the session window, below its toolbar.
  std::optional<Picture> capture_view(const TopLevel& window) {
    auto own = desktop_->capture(window.id);
    if (!own) return std::nullopt;
    return crop(*own, (static_cast<int>(own->width) - kViewWidth) / 2, static_cast<int>(own->height) - kViewHeight,
                kViewWidth, kViewHeight);
  }

  fs::path out_, home_;
  std::string client_log_;
  Xvfb xvfb_;
  std::optional<Desktop> desktop_;
  Child client_;
  ScreenKeeper* keeper_ = nullptr;
};

class ClientEndToEnd : public ClientOnXvfb {
 protected:
  void SetUp() override {
    state_ = E2E_STATE_DIR;
    if (auto absent = tessel::live::read_line(state_ / "absent")) GTEST_SKIP() << "peers not available: " << *absent;
    if (std::string(ORVEX_CLIENT).empty()) GTEST_SKIP() << E2E_CLIENT_MISSING;
    ASSERT_TRUE(fs::exists(state_ / "address")) << "the local broker fixtures did not start (" << state_ << ")";
    start_display(E2E_OUTPUT_DIR);
  }

  fs::path state_;
};

// xrdp's login screen for user "orvex" at 1024 × 768, as the tests' own direct path decodes it.
std::optional<Picture> reference_login_screen(std::string* error) {
  const fs::path xrdp = XRDP_STATE_DIR;
  tessel::live::Options options;
  options.port = static_cast<std::uint16_t>(std::stoi(line_of(xrdp / "port")));
  options.trusted_certificate = (xrdp / "cert.pem").string();
  options.config = tessel::live::config(kViewWidth, kViewHeight, 32, false);
  options.config.credentials.value = tessel::connector::UsernamePassword{"orvex", ""};
  // The session ends once xrdp has drawn its login window with the focus, the limit being far
  // above what a loaded machine needs.
  options.run_for = std::chrono::seconds(30);
  options.midway = [] { return true; };
  options.midway_at = std::chrono::milliseconds(0);
  options.midway_image_done = [](const tessel::session::DecodedImage& image) {
    const std::uint8_t* px = image.data().data() + kTitleProbeY * image.stride() + kTitleProbeX * 4;
    return (std::uint32_t{px[2]} << 16 | std::uint32_t{px[1]} << 8 | px[0]) == kXrdpFocusedTitle;
  };
  tessel::live::Outcome out = tessel::live::run(std::move(options));
  if (out.error || !out.image) {
    *error = out.error.value_or("no image");
    return std::nullopt;
  }
  Picture p{kViewWidth, kViewHeight, std::vector<std::uint32_t>(std::size_t{kViewWidth} * kViewHeight)};
  for (std::uint32_t y = 0; y < p.height; ++y)
    for (std::uint32_t x = 0; x < p.width; ++x) {
      const std::uint8_t* px = out.image->data().data() + y * out.image->stride() + x * 4;
      p.pixels[std::size_t{y} * p.width + x] = std::uint32_t{px[2]} << 16 | std::uint32_t{px[1]} << 8 | px[0];
    }
  return p;
}

bool shows_xrdp_login(const Picture& view) {
  struct Probe {
    std::uint32_t x, y, rgb;
  };
  // The points of the xrdp tests: the login window is centred, 350 × 430 with its frame.
  constexpr Probe kProbes[] = {
      {0, 0, kXrdpScreen},
      {1023, 767, kXrdpScreen},
      {10, 700, kXrdpScreen},
      {336, 400, kXrdpScreen},
      {687, 400, kXrdpScreen},
      {500, 168, kXrdpScreen},
      {500, 599, kXrdpScreen},
      {337, 400, kXrdpWindow},
      {500, 169, kXrdpWindow},
      {345, 560, kXrdpWindow},
      {680, 420, kXrdpWindow},
      {684, 595, kXrdpWindow},
      {kTitleProbeX, kTitleProbeY, kXrdpFocusedTitle},
  };
  if (view.width != kViewWidth || view.height != kViewHeight) return false;
  for (const Probe& p : kProbes)
    if (view.at(p.x, p.y) != p.rgb) return false;
  return true;
}

TEST_F(ClientEndToEnd, SignsInOpensTheWorkplaceThroughTheProxyAndQuits) {
  const std::string address = line_of(state_ / "address");
  const std::string login = line_of(state_ / "login");
  const std::string password = line_of(state_ / "password");
  const std::string ticket = line_of(state_ / "ticket");
  const std::string workplace = line_of(state_ / "workplace");
  const std::string name = line_of(state_ / "name");
  const std::string wrong_password = "not-" + password;
  write_defaults(address, login, workplace);

  std::string error;
  const auto reference = reference_login_screen(&error);
  ASSERT_TRUE(reference) << "the direct session to xrdp failed: " << error;

  ASSERT_TRUE(start_client());
  const auto main_window = wait_window(30s, [](const TopLevel& w) { return w.title == kMainTitle; });
  ASSERT_TRUE(main_window) << "no main window titled " << kMainTitle;

  // Start-up chooses the saved server; once its key is pinned the login sheet opens over the main
  // window, the password field focused since the login is known.
  const auto sheet = wait_window(30s, [&](const TopLevel& w) { return w.id != main_window->id && w.width > 100; });
  ASSERT_TRUE(sheet) << "no login sheet";
  const auto before = capture(*sheet);
  ASSERT_TRUE(before);
  ASSERT_TRUE(x({"windowfocus", std::to_string(sheet->id)}));
  ASSERT_TRUE(x({"type", "--delay", "30", wrong_password}));
  ASSERT_TRUE(x({"key", "Return"}));

  // Refused: the sheet stays with the broker's text in red and the password field emptied (the
  // right password typed next signs in only if it starts from an empty field).
  const fs::path requests = state_ / "broker" / "requests.log";
  auto auth_requests = [&] {
    std::size_t n = 0;
    for (const Logged& l : broker_log(requests)) n += path_of(l.target) == "/api/v1/auth";
    return n;
  };
  ASSERT_TRUE(wait_until(15s, [&] { return auth_requests() == 1; })) << "the wrong password never reached the broker";
  std::size_t red = 0;
  EXPECT_TRUE(wait_until(10s,
                         [&] {
                           auto now = capture(*sheet);
                           return now && (red = red_pixels(*now)) > red_pixels(*before) + 30;
                         }))
      << "no failure text in the sheet (" << red << " red pixels)";
  EXPECT_TRUE(desktop_->find([&](const TopLevel& w) { return w.id == sheet->id; })) << "the sheet closed";

  ASSERT_TRUE(x({"type", "--delay", "30", password}));
  ASSERT_TRUE(x({"key", "Return"}));

  // The one workplace connects by itself: 202, 202, 200, then its session window.
  const auto session = wait_window(
      60s, [&](const TopLevel& w) { return w.title == name && w.width >= kViewWidth && w.height >= kViewHeight; });
  ASSERT_TRUE(session) << "no session window titled " << name;

  std::optional<Picture> view;
  EXPECT_TRUE(wait_until(30s, [&] { return (view = capture_view(*session)) && shows_xrdp_login(*view); }))
      << "the session window never showed xrdp's login screen";
  ASSERT_TRUE(view);
  const Difference seen = difference(*view, *reference);
  EXPECT_EQ(seen.count, 0u) << "the view against the direct session: " << describe(seen);
  if (seen.count != 0) save_png(*view, (out_ / "client_e2e-view.png").string());

  // xrdp's login window has the caret in its password field and moves it between fields by
  // keyboard only (a click into a field does not move it): Shift+Tab takes it up to the user
  // field, which holds "orvex", and typed letters land there, through the key path from scan code
  // to session. xrdp draws its caret without blinking, so nothing changes by itself.
  constexpr int kFieldLeft = 447, kFieldWidth = 210, kFieldHeight = 20;
  constexpr int kUserTop = 345, kPasswordTop = 371;
  auto field = [&](int top) -> std::optional<Picture> {
    auto view_now = capture_view(*session);
    if (!view_now) return std::nullopt;
    return crop(*view_now, kFieldLeft, top, kFieldWidth, kFieldHeight);
  };
  // Waits until the view holds still (two looks 300 ms apart agree) and returns the field.
  auto settled = [&](int top) -> std::optional<Picture> {
    std::optional<Picture> last;
    std::optional<Picture> now;
    wait_until(5s, [&] {
      last = std::move(now);
      std::this_thread::sleep_for(300ms);
      now = field(top);
      return last && now && difference(*last, *now).count == 0;
    });
    return now;
  };
  ASSERT_TRUE(x({"windowfocus", std::to_string(session->id)}));
  ASSERT_TRUE(x({"key", "shift+Tab"}));
  const auto user_before = settled(kUserTop);
  const auto password_before = field(kPasswordTop);
  ASSERT_TRUE(user_before && password_before);
  ASSERT_TRUE(x({"type", "--delay", "60", "zq"}));
  Difference typed;
  EXPECT_TRUE(wait_until(10s,
                         [&] {
                           auto now = field(kUserTop);
                           return now && (typed = difference(*now, *user_before)).count > 20;
                         }))
      << "typed letters changed nothing in xrdp's user field (" << describe(typed) << ")";
  if (auto password_now = settled(kPasswordTop)) {
    EXPECT_EQ(difference(*password_now, *password_before).count, 0u) << "typed letters reached the password field";
  }

  // The mouse: a click on the arrow of xrdp's session list opens the list below it, at the point
  // clicked; a click on its one entry chooses it and closes the list.
  const auto now = desktop_->find([&](const TopLevel& t) { return t.id == session->id; });
  ASSERT_TRUE(now);
  const int view_left = now->x + (now->width - kViewWidth) / 2, view_top = now->y + now->height - kViewHeight;
  auto click = [&](int vx, int vy) {
    return x({"mousemove", std::to_string(view_left + vx), std::to_string(view_top + vy)}) && x({"click", "1"});
  };
  // Below the fields, where the open list covers the login window.
  auto list_open = [&] {
    auto view_now = capture_view(*session);
    return view_now && view_now->at(550, 420) == 0xffffff;
  };
  ASSERT_TRUE(click(645, 329));
  EXPECT_TRUE(wait_until(5s, list_open)) << "a click on the session list's arrow did not open it";
  ASSERT_TRUE(click(500, 347));
  EXPECT_TRUE(wait_until(5s, [&] {
    auto view_now = capture_view(*session);
    return view_now && view_now->at(550, 420) == kXrdpWindow;
  })) << "a click on the list's entry did not close it";

  // Ctrl+Q in the main window asks whether to disconnect; Return takes the default button and the
  // program ends.
  ASSERT_TRUE(x({"windowfocus", std::to_string(main_window->id)}));
  ASSERT_TRUE(x({"key", "ctrl+q"}));
  const auto question = wait_window(
      10s, [&](const TopLevel& w) { return w.id != main_window->id && w.id != session->id && w.width > 100; });
  ASSERT_TRUE(question) << "no quit question";
  ASSERT_TRUE(x({"key", "Return"}));
  const auto status = client_.wait_exit(5s);
  ASSERT_TRUE(status) << "the client did not exit within 5 s of the answer";
  EXPECT_EQ(*status, 0);

  // What the broker was asked: the hello without a token, then with one the rest of the road.
  std::vector<Logged> asked;
  wait_until(3s, [&] { return (asked = broker_log(requests)).size() >= 8; });
  std::vector<std::string> api;
  std::size_t relayed = 0;
  for (const Logged& l : asked) {
    const std::string path = path_of(l.target);
    if (path.starts_with("/gateway/")) {
      ++relayed;
      continue;
    }
    api.push_back(l.method + " " + path);
    if (path == "/api/v1/hello") {
      EXPECT_FALSE(l.bearer) << "the hello carried a token";
    } else if (path == "/api/v1/resources" || path == "/api/v1/connect") {
      EXPECT_TRUE(l.bearer) << path;
    }
  }
  const std::vector<std::string> expected{"GET /api/v1/hello",     "POST /api/v1/auth",    "POST /api/v1/auth",
                                          "GET /api/v1/resources", "POST /api/v1/connect", "POST /api/v1/connect",
                                          "POST /api/v1/connect"};
  EXPECT_EQ(api, expected);
  EXPECT_EQ(relayed, 1u) << "the gateway path reached the broker's relay " << relayed << " times";

  // The pinned key, in a file only its owner reads.
  const fs::path defaults = home_ / "config" / "ru.tarvel.orvexclient" / "defaults.json";
  EXPECT_EQ(mode_of(defaults), 0600u);
  const QJsonObject stored = QJsonDocument::fromJson(QByteArray::fromStdString(read_file(defaults))).object();
  const QJsonArray servers = QJsonDocument::fromJson(stored.value("servers").toString().toUtf8()).array();
  ASSERT_EQ(servers.size(), 1);
  EXPECT_EQ(servers[0].toObject().value("brokerKey").toString().toStdString(), line_of(state_ / "broker" / "key"));

  // The session log: its owner's alone, and no password or ticket in it.
  std::size_t logs = 0;
  const fs::path log_dir = home_ / "state" / "Orvex Client";
  if (fs::exists(log_dir))
    for (const auto& entry : fs::directory_iterator(log_dir)) {
      if (entry.path().extension() != ".log") continue;
      ++logs;
      SCOPED_TRACE(entry.path().string());
      EXPECT_EQ(mode_of(entry.path()), 0600u);
      const std::string text = read_file(entry.path());
      EXPECT_EQ(text.find(password), std::string::npos) << "the password is in the session log";
      EXPECT_EQ(text.find(wrong_password), std::string::npos) << "the wrong password is in the session log";
      EXPECT_EQ(text.find(ticket), std::string::npos) << "the ticket is in the session log";
    }
  EXPECT_GE(logs, 1u) << "no session log in " << log_dir;
}

// Whether the process runs; one that has ended counts as stopped even before it is reaped.
bool process_runs(const std::string& pid) {
  if (pid.empty()) return false;
  std::string stat = read_file(fs::path("/proc") / pid / "stat");
  if (stat.empty()) return false;
  stat = stat.substr(stat.rfind(") ") + 2);
  return !stat.starts_with("Z") && !stat.starts_with("X");
}

// The user's road: local_broker.sh start with its desktop (a window manager and a terminal on an
// X server of its own, behind xrdp), the test proxy and the test broker, all started here with a
// folder of this test's own as the terminal's home.
class LocalBrokerDesktop : public ClientOnXvfb {
 protected:
  void SetUp() override {
    if (std::string(ORVEX_CLIENT).empty()) GTEST_SKIP() << E2E_CLIENT_MISSING;
    if (std::string(E2E_PROXY).empty()) GTEST_SKIP() << "the test proxy is not built in this tree";
    const fs::path out = fs::path(E2E_OUTPUT_DIR) / "desktop";
    state_ = out / "state";
    keep_ = out / "keep";
    terminal_home_ = out / "terminal-home";
    script_log_ = (out / "local_broker.log").string();
    for (const fs::path& dir : {state_, keep_, terminal_home_}) fs::remove_all(dir);
    fs::create_directories(terminal_home_);
    std::ofstream(script_log_, std::ios::trunc).close();
    started_ = true;
    const auto status = script({"start", state_.string(), E2E_BROKER, E2E_PROXY, keep_.string()}, 120s);
    if (auto absent = tessel::live::read_line(state_ / "absent")) GTEST_SKIP() << "peers not available: " << *absent;
    ASSERT_EQ(status, 0) << "local_broker.sh start failed; its output: " << script_log_;
    start_display(out);
  }

  void TearDown() override {
    ClientOnXvfb::TearDown();
    if (started_) script({"stop", state_.string()}, 60s);
  }

  // local_broker.sh with `args`, the terminal's home as HOME; its exit status within `limit`.
  std::optional<int> script(std::vector<std::string> args, std::chrono::milliseconds limit) {
    args.insert(args.begin(), E2E_LOCAL_BROKER);
    Child child;
    if (!child.start(args,
                     environment({{"HOME", terminal_home_.string()}},
                                 {"LOCAL_BROKER_LOGIN", "LOCAL_BROKER_PASSWORD", "DISPLAY", "XAUTHORITY"}),
                     script_log_))
      return std::nullopt;
    return child.wait_exit(limit);
  }

  // Whether an X client with the cookies in `xauthority` gets into `display`.
  bool x_client_admitted(const std::string& display, const std::string& xauthority) {
    Child probe;
    if (!probe.start({"xdpyinfo", "-display", display}, environment({{"XAUTHORITY", xauthority}}), script_log_))
      return false;
    return probe.wait_exit(10s) == 0;
  }

  // The desktop's screen as its own X server has it.
  std::optional<Picture> desktop_screen(const std::string& display) {
    return tessel::live::capture_root(display, (state_ / "desktop" / "xauthority").string());
  }

  fs::path state_, keep_, terminal_home_;
  std::string script_log_;
  bool started_ = false;
};

TEST_F(LocalBrokerDesktop, LocalBrokerOpensADesktopWhereAWordTypedReachesTheTerminal) {
  const std::string address = line_of(state_ / "address");
  const std::string login = line_of(state_ / "login");
  const std::string password = line_of(state_ / "password");
  const std::string workplace = line_of(state_ / "workplace");
  const std::string name = line_of(state_ / "name");
  const fs::path desktop = state_ / "desktop";
  const std::string display = line_of(desktop / "display");

  // The password is this installation's own, kept for the next start where only its owner reads it.
  EXPECT_GE(password.size(), 8u);
  EXPECT_EQ(line_of(keep_ / "password"), password);
  EXPECT_EQ(mode_of(keep_ / "password"), 0600u);
  // The desktop's X server admits no client without its cookie.
  ASSERT_TRUE(x_client_admitted(display, (desktop / "xauthority").string())) << "no X server on " << display;
  EXPECT_FALSE(x_client_admitted(display, "/dev/null")) << display << " admits clients without the cookie";

  write_defaults(address, login, workplace);
  ASSERT_TRUE(start_client());
  const auto main_window = wait_window(30s, [](const TopLevel& w) { return w.title == kMainTitle; });
  ASSERT_TRUE(main_window) << "no main window titled " << kMainTitle;
  const auto sheet = wait_window(30s, [&](const TopLevel& w) { return w.id != main_window->id && w.width > 100; });
  ASSERT_TRUE(sheet) << "no login sheet";
  ASSERT_TRUE(x({"windowfocus", std::to_string(sheet->id)}));
  ASSERT_TRUE(x({"type", "--delay", "30", password}));
  ASSERT_TRUE(x({"key", "Return"}));

  const auto session = wait_window(
      60s, [&](const TopLevel& w) { return w.title == name && w.width >= kViewWidth && w.height >= kViewHeight; });
  ASSERT_TRUE(session) << "no session window titled " << name;

  // xrdp's login screen asks for the desktop's password, the one the script printed; once it is
  // typed the view shows the desktop as its X server has it.
  std::optional<Picture> view, screen;
  ASSERT_TRUE(wait_until(60s, [&] {
    view = capture_view(*session);
    if (!view || view->width != kViewWidth || view->height != kViewHeight) return false;
    // The login window's title bar, centred: blue once the window has the focus.
    for (std::uint32_t y = 0; y < view->height; ++y)
      if (view->at(kViewWidth / 2, y) == kXrdpFocusedTitle) return true;
    return false;
  })) << "no login screen of xrdp";
  ASSERT_TRUE(x({"windowfocus", std::to_string(session->id)}));
  ASSERT_TRUE(x({"type", "--delay", "60", password}));
  ASSERT_TRUE(x({"key", "Return"}));
  Difference seen;
  const bool shown = wait_until(60s, [&] {
    view = capture_view(*session);
    screen = desktop_screen(display);
    if (!view || !screen) return false;
    seen = difference(*view, *screen);
    // xrdp's VNC module draws the pointer into the picture; the X server's
    // own screen has none.
    return seen.count == 0 || (seen.count != SIZE_MAX && seen.right - seen.left < 32 && seen.bottom - seen.top < 32);
  });
  EXPECT_TRUE(shown) << "the view against the desktop's screen: " << describe(seen);
  if (!shown && view && screen) {
    save_png(*view, (out_ / "desktop-view.png").string());
    save_png(*screen, (out_ / "desktop-screen.png").string());
  }

  // A command typed into the terminal runs in the desktop's shell, which writes the word into a
  // file of the terminal's home.
  constexpr const char* kWord = "zqxv";
  ASSERT_TRUE(x({"windowfocus", std::to_string(session->id)}));
  ASSERT_TRUE(x({"type", "--delay", "60", std::string("echo ") + kWord + " >typed"}));
  ASSERT_TRUE(x({"key", "Return"}));
  const fs::path typed = terminal_home_ / "typed";
  EXPECT_TRUE(wait_until(15s, [&] { return read_file(typed) == std::string(kWord) + "\n"; }))
      << "the terminal's shell wrote \"" << read_file(typed) << "\"";

  // Stopping the road ends every program of the desktop.
  std::vector<std::pair<std::string, std::string>> programs;
  for (const char* file : {"xvnc.pid", "wm.pid", "terminal.pid", "pid"})
    programs.emplace_back(file, line_of(desktop / file));
  client_.stop();
  ASSERT_EQ(script({"stop", state_.string()}, 60s), 0);
  for (const auto& [file, pid] : programs) {
    EXPECT_FALSE(pid.empty()) << file;
    EXPECT_FALSE(process_runs(pid)) << "still running after stop: " << file << " " << pid;
  }
}

}  // namespace
}  // namespace orvex::e2e
