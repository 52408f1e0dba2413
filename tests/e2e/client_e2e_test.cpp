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
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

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
  void write_defaults(const std::string& address, const std::string& login, const std::string& workplace,
                      const QString& display_mode = "Окно", const QString& resolution = "1024 × 768") {
    const QJsonArray servers{QJsonObject{{"name", "Локальный брокер"},
                                         {"address", QString::fromStdString(address)},
                                         {"login", QString::fromStdString(login)}}};
    const QString id = QString::fromStdString(workplace);
    const QJsonObject defaults{
        {"servers", QString::fromUtf8(QJsonDocument(servers).toJson(QJsonDocument::Compact))},
        {"autoconnect_server", QString::fromStdString(address)},
        {"display_mode@" + id, display_mode},
        {"resolution@" + id, resolution},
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

using tessel::live::process_runs;

// The running processes that have `home` as their HOME, with their programs: what a script run
// with that HOME started, wherever those processes went on to live.
std::vector<std::string> processes_with_home(const fs::path& home) {
  std::vector<std::string> out;
  const std::string wanted = "HOME=" + home.string();
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos || !process_runs(pid)) continue;
    std::istringstream environ_of(read_file(entry.path() / "environ"));
    for (std::string variable; std::getline(environ_of, variable, '\0');)
      if (variable == wanted) {
        out.push_back(pid + " " + read_file(entry.path() / "comm"));
        break;
      }
  }
  return out;
}

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Rect& r) {
  return out << r.width << "x" << r.height << "+" << r.x << "+" << r.y;
}

// The desktop's screen and where its terminal (the xterm local_desktop.sh names
// "desktop-terminal") lies on it, as the desktop's own X server has them.
struct DesktopLayout {
  Rect screen;
  std::optional<Rect> terminal;

  bool terminal_fills_screen() const { return terminal && *terminal == screen && screen.width > 0; }
};

std::ostream& operator<<(std::ostream& out, const DesktopLayout& l) {
  out << "the screen " << l.screen << ", the terminal ";
  if (l.terminal) return out << *l.terminal;
  return out << "not found";
}

DesktopLayout desktop_layout(const std::string& display, const std::string& xauthority) {
  const std::string x = "XAUTHORITY='" + xauthority + "' xwininfo -display " + display + " -root";
  DesktopLayout out;
  std::istringstream root(tessel::live::command_output(x + " 2>/dev/null"));
  for (std::string line; std::getline(root, line);) {
    std::sscanf(line.c_str(), " Width: %d", &out.screen.width);
    std::sscanf(line.c_str(), " Height: %d", &out.screen.height);
  }
  // A line of the tree: 0x400001 "title": ("desktop-terminal" "XTerm")  WxH+X+Y  +ABSX+ABSY
  const std::string tree = tessel::live::command_output(x + " -tree 2>/dev/null");
  const std::string tag = "(\"desktop-terminal\" \"XTerm\")";
  if (const auto at = tree.find(tag); at != std::string::npos) {
    Rect r;
    int parent_x = 0, parent_y = 0;
    if (std::sscanf(tree.c_str() + at + tag.size(), " %dx%d%d%d %d%d", &r.width, &r.height, &parent_x, &parent_y, &r.x,
                    &r.y) == 6)
      out.terminal = r;
  }
  return out;
}

// What Xvnc answers one VNC password check.
enum class VncAnswer { accepted, wrong_password, shut_out, broken };

std::ostream& operator<<(std::ostream& out, VncAnswer a) {
  constexpr const char* kNames[] = {"accepted", "wrong password", "shut out before the check", "broken off"};
  return out << kNames[static_cast<int>(a)];
}

// VNC's answer to a challenge: the challenge encrypted with single DES under the password's first 8
// bytes, each byte's bits mirrored. Triple DES under that key three times over is single DES.
std::vector<std::uint8_t> vnc_response(const std::string& password, const std::uint8_t (&challenge)[16]) {
  std::uint8_t key[24] = {};
  for (std::size_t i = 0; i < 8 && i < password.size(); ++i) {
    std::uint8_t b = static_cast<std::uint8_t>(password[i]), mirrored = 0;
    for (int bit = 0; bit < 8; ++bit) mirrored |= ((b >> bit) & 1) << (7 - bit);
    key[i] = key[i + 8] = key[i + 16] = mirrored;
  }
  std::vector<std::uint8_t> out(32);
  int n = 0, tail = 0;
  std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_des_ede3_ecb(), nullptr, key, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &n, challenge, sizeof challenge) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &tail) != 1)
    return {};
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

// Closes the socket it holds.
struct Socket {
  explicit Socket(int owned) : fd(owned) {}
  Socket(Socket&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Socket& operator=(Socket&&) = delete;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

// One VncAuth attempt on 127.0.0.1:`port`: the right answer for `password`, or any 16 bytes
// (which no password gives) when there is none.
VncAnswer vnc_attempt(int port, const std::optional<std::string>& password) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return VncAnswer::broken;
  const Socket closer{fd};
  const timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<std::uint16_t>(port));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) return VncAnswer::broken;
  auto read_exact = [&](void* to, std::size_t size) {
    auto* p = static_cast<std::uint8_t*>(to);
    while (size > 0) {
      const ssize_t n = ::recv(fd, p, size, 0);
      if (n <= 0) return false;
      p += n, size -= static_cast<std::size_t>(n);
    }
    return true;
  };
  auto write_all = [&](const void* from, std::size_t size) {
    return ::send(fd, from, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
  };
  char version[12];
  if (!read_exact(version, sizeof version) || !write_all("RFB 003.008\n", 12)) return VncAnswer::broken;
  std::uint8_t count = 0;
  if (!read_exact(&count, 1)) return VncAnswer::broken;
  // No security types: the server refuses the connection before any password.
  if (count == 0) return VncAnswer::shut_out;
  std::vector<std::uint8_t> types(count);
  if (!read_exact(types.data(), count) || std::find(types.begin(), types.end(), 2) == types.end())
    return VncAnswer::broken;
  const std::uint8_t vnc_auth = 2;
  std::uint8_t challenge[16];
  if (!write_all(&vnc_auth, 1) || !read_exact(challenge, sizeof challenge)) return VncAnswer::broken;
  std::vector<std::uint8_t> response =
      password ? vnc_response(*password, challenge) : std::vector<std::uint8_t>(16, 'x');
  std::uint8_t result[4];
  if (response.size() != 16 || !write_all(response.data(), 16) || !read_exact(result, sizeof result))
    return VncAnswer::broken;
  const bool ok = result[0] == 0 && result[1] == 0 && result[2] == 0 && result[3] == 0;
  return ok ? VncAnswer::accepted : VncAnswer::wrong_password;
}

// A test's own folder for the road under E2E_OUTPUT_DIR/desktop, and local_broker.sh run with a
// folder of this test's own as the terminal's home.
class LocalRoadScript : public ClientOnXvfb {
 protected:
  void SetUp() override {
    if (std::string(ORVEX_CLIENT).empty()) GTEST_SKIP() << E2E_CLIENT_MISSING;
    if (std::string(E2E_PROXY).empty()) GTEST_SKIP() << "the test proxy is not built in this tree";
    out_dir_ = fs::path(E2E_OUTPUT_DIR) / "desktop" / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    state_ = out_dir_ / "state";
    keep_ = out_dir_ / "keep";
    terminal_home_ = out_dir_ / "terminal-home";
    script_log_ = (out_dir_ / "local_broker.log").string();
    for (const fs::path& dir : {state_, keep_, terminal_home_}) fs::remove_all(dir);
    fs::create_directories(terminal_home_);
    std::ofstream(script_log_, std::ios::trunc).close();
  }

  void TearDown() override {
    ClientOnXvfb::TearDown();
    if (started_) script({"stop", state_.string()}, 60s);
  }

  // local_broker.sh with `args` and `env` (on top of this process's environment, without the
  // road's own variables or a display), the terminal's home as HOME; its exit status within `limit`.
  std::optional<int> script(std::vector<std::string> args, std::chrono::milliseconds limit,
                            std::map<std::string, std::string> env = {}) {
    args.insert(args.begin(), E2E_LOCAL_BROKER);
    env.emplace("HOME", terminal_home_.string());
    Child child;
    if (!child.start(args, environment(env, {"LOCAL_BROKER_LOGIN", "LOCAL_BROKER_PASSWORD", "DISPLAY", "XAUTHORITY"}),
                     script_log_))
      return std::nullopt;
    return child.wait_exit(limit);
  }

  std::optional<int> start_script(std::map<std::string, std::string> env = {}, std::chrono::milliseconds limit = 120s) {
    started_ = true;
    return script({"start", state_.string(), E2E_BROKER, E2E_PROXY, keep_.string()}, limit, std::move(env));
  }

  fs::path out_dir_, state_, keep_, terminal_home_;
  std::string script_log_;
  bool started_ = false;
};

// The road started (local_broker.sh start: a window manager and a terminal on an X server of its
// own, behind xrdp, the test proxy and the test broker), over what an earlier version kept: a
// password of 10 characters.
class LocalRoad : public LocalRoadScript {
 protected:
  static constexpr const char* kEarlierPassword = "Ab3dE6gH9k";

  void SetUp() override {
    LocalRoadScript::SetUp();
    if (IsSkipped()) return;
    fs::create_directories(keep_);
    fs::permissions(keep_, fs::perms::owner_all);
    std::ofstream(keep_ / "password") << kEarlierPassword << "\n";
    fs::permissions(keep_ / "password", fs::perms::owner_read | fs::perms::owner_write);
    const auto status = start_script();
    if (auto absent = tessel::live::read_line(state_ / "absent")) GTEST_SKIP() << "peers not available: " << *absent;
    ASSERT_EQ(status, 0) << "local_broker.sh start failed; its output: " << script_log_;
    desktop_state_ = state_ / "desktop";
    display_ = line_of(desktop_state_ / "display");
    start_display(out_dir_);
  }

  // Whether an X client with the cookies in `xauthority` gets into the desktop's display.
  bool x_client_admitted(const std::string& xauthority) {
    Child probe;
    if (!probe.start({"xdpyinfo", "-display", display_}, environment({{"XAUTHORITY", xauthority}}), script_log_))
      return false;
    return probe.wait_exit(10s) == 0;
  }

  std::string xauthority() const { return (desktop_state_ / "xauthority").string(); }

  // The desktop's screen as its own X server has it.
  std::optional<Picture> desktop_screen() { return tessel::live::capture_root(display_, xauthority()); }

  DesktopLayout layout() { return desktop_layout(display_, xauthority()); }

  // Signs in with the client as the script printed, and types the password at xrdp's login screen
  // in the workplace's session window, which it answers. The workplace is shown as `display_mode`
  // has it, at `resolution`.
  std::optional<TopLevel> open_desktop(const QString& display_mode = "Окно", const QString& resolution = "1024 × 768") {
    const std::string password = line_of(state_ / "password");
    write_defaults(line_of(state_ / "address"), line_of(state_ / "login"), line_of(state_ / "workplace"), display_mode,
                   resolution);
    if (!start_client()) return std::nullopt;
    const auto main_window = wait_window(30s, [](const TopLevel& w) { return w.title == kMainTitle; });
    EXPECT_TRUE(main_window) << "no main window titled " << kMainTitle;
    if (!main_window) return std::nullopt;
    const auto sheet = wait_window(30s, [&](const TopLevel& w) { return w.id != main_window->id && w.width > 100; });
    EXPECT_TRUE(sheet) << "no login sheet";
    if (!sheet || !x({"windowfocus", std::to_string(sheet->id)}) || !x({"type", "--delay", "30", password}) ||
        !x({"key", "Return"}))
      return std::nullopt;
    const std::string name = line_of(state_ / "name");
    const auto session = wait_window(
        60s, [&](const TopLevel& w) { return w.title == name && w.width >= kViewWidth && w.height >= kViewHeight; });
    EXPECT_TRUE(session) << "no session window titled " << name;
    if (!session) return std::nullopt;
    // The login window's title bar, centred in the view: blue once the window has the focus.
    const bool login = wait_until(60s, [&] {
      auto window = capture(*session);
      if (!window) return false;
      for (std::uint32_t y = 0; y < window->height; ++y)
        if (window->at(window->width / 2, y) == kXrdpFocusedTitle) return true;
      return false;
    });
    EXPECT_TRUE(login) << "no login screen of xrdp";
    if (!login || !x({"windowfocus", std::to_string(session->id)}) || !x({"type", "--delay", "60", password}) ||
        !x({"key", "Return"}))
      return std::nullopt;
    return session;
  }

  // Types `command` and Return into the session window.
  bool type_line(const TopLevel& session, const std::string& command) {
    return x({"windowfocus", std::to_string(session.id)}) && x({"type", "--delay", "60", command}) &&
           x({"key", "Return"});
  }

  fs::path desktop_state_;
  std::string display_;
};

TEST_F(LocalRoad, BellKeepsTheSessionAndAWordTypedAfterAMenuClosedWithEscapeReachesTheTerminal) {
  const std::string password = line_of(state_ / "password");

  // The password is this installation's own, kept for the next start where only its owner reads it,
  // and no longer than VNC checks: the earlier version's longer one gave way to a new one, and the
  // first start said that the port is kept.
  EXPECT_EQ(password.size(), 8u) << password;
  EXPECT_NE(password, kEarlierPassword);
  EXPECT_EQ(line_of(keep_ / "password"), password);
  EXPECT_EQ(mode_of(keep_ / "password"), 0600u);
  const std::string said = read_file(script_log_);
  EXPECT_NE(said.find("kept password was longer"), std::string::npos) << said;
  EXPECT_NE(said.find("127.0.0.1:" + line_of(keep_ / "port") + " and its key are kept"), std::string::npos) << said;
  // The desktop's X server admits no client without its cookie.
  ASSERT_TRUE(x_client_admitted(xauthority())) << "no X server on " << display_;
  EXPECT_FALSE(x_client_admitted("/dev/null")) << display_ << " admits clients without the cookie";

  const auto session = open_desktop();
  ASSERT_TRUE(session);
  // Once signed in, the view shows the desktop as its X server has it.
  std::optional<Picture> view, screen;
  Difference seen;
  const bool shown = wait_until(60s, [&] {
    view = capture_view(*session);
    screen = desktop_screen();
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

  // The terminal rings the bell (the server then asks the client for a beep), which leaves the
  // session up: the command after it still runs.
  const fs::path rang = terminal_home_ / "rang";
  ASSERT_TRUE(type_line(*session, "printf '\\a'; echo >rang"));
  ASSERT_TRUE(wait_until(15s, [&] { return fs::exists(rang); })) << "the bell's command did not run";
  // A session ended by the bell closes its window within a moment.
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(desktop_->find([&](const TopLevel& w) { return w.id == session->id; }))
      << "the session window closed after the bell";

  // The session window's menu «Подключение», opened with the mouse and closed with Escape, leaves
  // the keys to the session: the menu bar does not keep the keyboard.
  const auto before = desktop_->top_levels();
  ASSERT_TRUE(x({"mousemove", "--window", std::to_string(session->id), "40", "10", "click", "1"}));
  auto menu_open = [&] {
    return desktop_->find([&](const TopLevel& w) {
      return std::none_of(before.begin(), before.end(), [&](const TopLevel& b) { return b.id == w.id; }) &&
             w.y > session->y && w.y < session->y + 60;
    });
  };
  ASSERT_TRUE(wait_until(10s, [&] { return menu_open().has_value(); })) << "the menu did not open";
  ASSERT_TRUE(x({"key", "Escape"}));
  ASSERT_TRUE(wait_until(10s, [&] { return !menu_open(); })) << "Escape did not close the menu";

  // A command typed into the terminal runs in the desktop's shell, which writes the word into a
  // file of the terminal's home.
  constexpr const char* kWord = "zqxv";
  ASSERT_TRUE(type_line(*session, std::string("echo ") + kWord + " >typed"));
  const fs::path typed = terminal_home_ / "typed";
  EXPECT_TRUE(wait_until(15s, [&] { return read_file(typed) == std::string(kWord) + "\n"; }))
      << "the terminal's shell wrote \"" << read_file(typed) << "\"";

  // Text copied on the desktop reaches the client's clipboard with the line ends it had there.
  ASSERT_TRUE(type_line(*session, "printf 'line1\\nline2\\n' | xclip -selection clipboard"));
  std::string local;
  EXPECT_TRUE(wait_until(15s,
                         [&] {
                           local = tessel::live::command_output("DISPLAY=" + xvfb_.name() +
                                                                " xclip -o -selection clipboard 2>/dev/null");
                           return local == "line1\nline2\n";
                         }))
      << "the client's clipboard holds \"" << QByteArray::fromStdString(local).toPercentEncoding().toStdString()
      << "\"";

  // Stopping the road ends every program of the desktop.
  std::vector<std::pair<std::string, std::string>> programs;
  for (const char* file : {"xvnc.pid", "wm.pid", "terminal.pid", "pid"})
    programs.emplace_back(file, line_of(desktop_state_ / file));
  client_.stop();
  ASSERT_EQ(script({"stop", state_.string()}, 60s), 0);
  for (const auto& [file, pid] : programs) {
    EXPECT_FALSE(pid.empty()) << file;
    EXPECT_FALSE(process_runs(pid)) << "still running after stop: " << file << " " << pid;
  }
  // Nor does anything the terminal ran outlive its display.
  std::vector<std::string> left;
  EXPECT_TRUE(wait_until(10s, [&] { return (left = processes_with_home(terminal_home_)).empty(); }))
      << "still running after stop: " << ::testing::PrintToString(left);
}

// The terminal fills the desktop at every size the session window gives it: from the start in full
// screen (the desktop's first size is the window's, not the 1024x768 it was made with), after the
// window is made smaller by hand, and larger again. The Xvfb has no window manager, so full screen
// leaves the window at the screen's size with its menu bar, and leaving it changes no size: the
// sizes come from resizing the window itself.
TEST_F(LocalRoad, TheTerminalFillsTheDesktopAtEverySizeOfTheSessionWindow) {
  const auto session = open_desktop("Полный экран", "Автоматически");
  ASSERT_TRUE(session);
  DesktopLayout now;
  // The view spans the window's width below its bars.
  auto fills_window = [&](int width, int height) {
    now = layout();
    return now.screen.width == width && now.screen.height <= height && now.screen.height > height - 100 &&
           now.terminal_fills_screen();
  };
  EXPECT_TRUE(wait_until(60s, [&] { return fills_window(session->width, session->height); }))
      << "at the start in a window of " << session->width << "x" << session->height << ": " << now;

  ASSERT_TRUE(x({"windowfocus", std::to_string(session->id)}));
  ASSERT_TRUE(x({"key", "ctrl+alt+Return"}));
  for (const auto& [width, height] : {std::pair{1200, 800}, std::pair{1500, 1100}}) {
    ASSERT_TRUE(x({"windowsize", std::to_string(session->id), std::to_string(width), std::to_string(height)}));
    EXPECT_TRUE(wait_until(60s, [&] { return fills_window(width, height); }))
        << "in a window of " << width << "x" << height << ": " << now;
  }
}

// Anyone on the machine can reach the desktop's VNC port and fail its password as often as they
// like; xrdp comes from the same address, and the owner's password must still open it.
TEST_F(LocalRoad, WrongVncPasswordsBeyondTheBlacklistLeaveTheOwnerIn) {
  const int port = std::stoi(line_of(desktop_state_ / "vnc_port"));
  const std::string password = line_of(state_ / "password");
  ASSERT_EQ(vnc_attempt(port, password), VncAnswer::accepted) << "the owner's password does not open VNC";
  // Xvnc's default shuts an address out after 5 failures.
  for (int i = 0; i < 12; ++i) ASSERT_EQ(vnc_attempt(port, std::nullopt), VncAnswer::wrong_password) << "attempt " << i;
  EXPECT_EQ(vnc_attempt(port, password), VncAnswer::accepted);
  // Only the first 8 characters count in VNC, so the printed password has no more.
  EXPECT_EQ(password.size(), 8u);
  EXPECT_EQ(vnc_attempt(port, password.substr(0, 7) + "#"), VncAnswer::wrong_password);
}

// A listener on a port of 127.0.0.1 that this test holds; `backlog` as listen(2) takes it.
struct Listener {
  Socket socket;
  std::uint16_t port = 0;
};
std::optional<Listener> listen_on_loopback(int backlog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return std::nullopt;
  Listener listener{Socket{fd}};
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof at;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size) != 0)
    return std::nullopt;
  listener.port = ntohs(at.sin_port);
  return listener;
}

// A start that cannot keep its word starts nothing (no desktop, xrdp, proxy or broker) and says why.
class LocalRoadStart : public LocalRoadScript {
 protected:
  struct Refusal {
    const char* what;
    std::string kept_port;
    std::map<std::string, std::string> env;
    std::vector<std::string> said;
  };

  // The start with `r`'s kept port and environment ends within `limit`, fails, says all of `r.said`,
  // and leaves no process, pid file or temporary folder; the kept port and key stay as they were.
  void expect_refused(const Refusal& r, std::chrono::milliseconds limit = 120s) {
    SCOPED_TRACE(r.what);
    for (const fs::path& dir : {state_, keep_}) fs::remove_all(dir);
    fs::create_directories(keep_);
    fs::permissions(keep_, fs::perms::owner_all);
    if (!r.kept_port.empty()) std::ofstream(keep_ / "port") << r.kept_port << "\n";
    std::ofstream(keep_ / "key.pem") << "the key of the earlier starts\n";
    std::ofstream(script_log_, std::ios::trunc).close();

    const auto status = start_script(r.env, limit);

    ASSERT_TRUE(status) << "local_broker.sh start did not end within " << limit.count() << " ms";
    EXPECT_NE(*status, 0);
    const std::string said = read_file(script_log_);
    for (const std::string& words : r.said) EXPECT_NE(said.find(words), std::string::npos) << words << "\n" << said;
    for (const std::string& process : processes_with_home(terminal_home_)) ADD_FAILURE() << "started: " << process;
    if (fs::exists(state_)) {
      for (const auto& entry : fs::recursive_directory_iterator(state_)) {
        const std::string file = entry.path().filename().string();
        EXPECT_FALSE(file == "pid" || file.ends_with(".pid") || file == "tmpdir") << "a start left " << entry.path();
      }
    }
    EXPECT_EQ(line_of(keep_ / "port"), r.kept_port);
    EXPECT_EQ(line_of(keep_ / "key.pem"), "the key of the earlier starts");
  }

  std::vector<std::string> held_port_words(const std::string& port) const {
    return {"127.0.0.1:" + port, "held by another program", "Nothing was started", (keep_ / "port").string(),
            "new key"};
  }
};

TEST_F(LocalRoadStart, RefusesBeforeStartingAnythingAndSaysWhy) {
  // A port another program holds: a listener of this test's own.
  const auto holder = listen_on_loopback(1);
  ASSERT_TRUE(holder);
  const std::string held = std::to_string(holder->port);
  const Refusal cases[] = {
      {"the kept port is held by another program", held, {}, held_port_words(held)},
      // VNC would check the first 8 characters of it only.
      {"a password of 10 characters",
       "",
       {{"LOCAL_BROKER_PASSWORD", "nnNaCrbxAJ"}},
       {"LOCAL_BROKER_PASSWORD is longer than 8 characters", "Nothing was started"}},
  };
  for (const Refusal& r : cases) expect_refused(r);
}

// A program that listens on the kept port with a full queue and never accepts: the kernel drops the
// connection requests, and a probe without a limit would wait out minutes of retries, then count
// the port as free and fail at the broker's bind.
TEST_F(LocalRoadStart, PortThatNeverAnswersCountsAsHeldAndStartsNothing) {
  const auto holder = listen_on_loopback(0);
  ASSERT_TRUE(holder);
  std::vector<Socket> queued;
  for (int i = 0; i < 4; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    queued.push_back(Socket{fd});
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(holder->port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at);  // in progress, or queued
  }
  const std::string held = std::to_string(holder->port);
  // Well below the minutes of the retries, well above the probe's limit of 2 s.
  expect_refused({"the kept port never answers", held, {}, held_port_words(held)}, 30s);
}

// The port was kept, its key was not (removed by hand, say): the start makes a new key on the kept
// port and must not claim the earlier one. It keeps the new key and says that the server must be
// added again; the next start then answers with that key.
TEST_F(LocalRoadStart, KeptPortWithoutItsKeyKeepsTheNewKeyAndSaysToAddTheServerAgain) {
  std::string port;
  {
    const auto free = listen_on_loopback(1);
    ASSERT_TRUE(free);
    port = std::to_string(free->port);
  }
  fs::create_directories(keep_);
  fs::permissions(keep_, fs::perms::owner_all);
  std::ofstream(keep_ / "port") << port << "\n";

  const auto first = start_script();
  if (auto absent = tessel::live::read_line(state_ / "absent")) GTEST_SKIP() << "peers not available: " << *absent;
  ASSERT_EQ(first, 0) << read_file(script_log_);
  const std::string said = read_file(script_log_);
  EXPECT_NE(said.find("no key was kept with the port 127.0.0.1:" + port), std::string::npos) << said;
  EXPECT_NE(said.find("add the server again in the client"), std::string::npos) << said;
  EXPECT_FALSE(fs::exists(state_ / "same_server")) << "the start claims the key of earlier starts";
  EXPECT_EQ(line_of(state_ / "broker" / "port"), port);
  EXPECT_EQ(line_of(keep_ / "port"), port);
  const std::string key = read_file(keep_ / "key.pem");
  ASSERT_NE(key.find("PRIVATE KEY"), std::string::npos) << "the new key was not kept";
  EXPECT_EQ(key, read_file(state_ / "broker" / "key.pem"));

  ASSERT_EQ(script({"stop", state_.string()}, 60s), 0);
  std::ofstream(script_log_, std::ios::trunc).close();
  ASSERT_EQ(start_script(), 0) << read_file(script_log_);
  const std::string again = read_file(script_log_);
  EXPECT_EQ(again.find("add the server again"), std::string::npos) << again;
  EXPECT_TRUE(fs::exists(state_ / "same_server"));
  EXPECT_EQ(read_file(keep_ / "key.pem"), key);
  EXPECT_EQ(read_file(state_ / "broker" / "key.pem"), key);
  EXPECT_EQ(line_of(state_ / "broker" / "port"), port);
}

}  // namespace
}  // namespace orvex::e2e
