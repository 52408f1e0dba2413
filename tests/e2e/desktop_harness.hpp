// What the end-to-end test needs of the desktop around the client: child processes it starts and
// stops itself, a private Xvfb, the top-level windows of that display with their titles and places,
// captures of screen areas, real input through xdotool, and a PNG of the screen for a failure.
// Every wait here is bounded.
#pragma once

// Qt before Xlib, whose macros (None, Bool, Status) would clash with Qt's names.
#include <QImage>
//
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "x_display.hpp"

extern char** environ;

namespace orvex::e2e {

using Clock = std::chrono::steady_clock;
using tessel::live::Picture;

// Polls `done` every 100 ms until it holds or `limit` has passed; answers whether it held.
inline bool wait_until(std::chrono::milliseconds limit, const std::function<bool()>& done) {
  const auto give_up = Clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (Clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// One child process, its output appended to a file; stopped (TERM, then KILL) when dropped.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(); }

  // Starts `argv` with `env` (the whole environment), output to `log`. Descriptors opened without
  // close-on-exec (a pipe's) are inherited.
  bool start(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) pid_ = -1;
    return pid_ > 0;
  }

  // The exit status (or 128 + signal) once the process has ended within `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    if (status_) return status_;
    if (pid_ <= 0) return std::nullopt;
    wait_until(limit, [&] {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      pid_ = -1;
      return true;
    });
    return status_;
  }

  bool running() { return pid_ > 0 && !wait_exit(std::chrono::milliseconds(0)); }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (!wait_exit(std::chrono::seconds(5)) && pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait_exit(std::chrono::seconds(5));
    }
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The environment of this process, with `set` replacing or adding entries and `drop` removed.
inline std::vector<std::string> environment(const std::map<std::string, std::string>& set,
                                            const std::vector<std::string>& drop = {}) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (set.contains(name) || std::find(drop.begin(), drop.end(), name) != drop.end()) continue;
    out.push_back(entry);
  }
  for (const auto& [name, value] : set) out.push_back(name + "=" + value);
  return out;
}

// A private Xvfb on the first free display, found by the server itself (-displayfd).
class Xvfb {
 public:
  bool start(const std::string& log, const std::string& geometry) {
    int fds[2];
    if (::pipe(fds) != 0) return false;
    const bool started = server_.start(
        {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", geometry, "-nolisten", "tcp", "-noreset"},
        environment({}), log);
    ::close(fds[1]);
    std::string number;
    if (started) {
      pollfd p{fds[0], POLLIN, 0};
      const auto give_up = Clock::now() + std::chrono::seconds(15);
      while (Clock::now() < give_up && number.find('\n') == std::string::npos) {
        if (::poll(&p, 1, 200) <= 0) continue;
        char buf[32];
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        number.append(buf, static_cast<std::size_t>(n));
      }
    }
    ::close(fds[0]);
    if (number.find('\n') == std::string::npos) return false;
    name_ = ":" + number.substr(0, number.find('\n'));
    return true;
  }
  const std::string& name() const { return name_; }

 private:
  Child server_;
  std::string name_;
};

struct TopLevel {
  Window id = 0;
  std::string title;
  int x = 0, y = 0, width = 0, height = 0;
};

class Desktop {
 public:
  explicit Desktop(std::string display) : name_(std::move(display)), display_(XOpenDisplay(name_.c_str())) {
    // Windows come and go between listing them and reading them (a sheet closing, a question
    // opening): such a read fails with BadWindow, where Xlib's own handler would end the test.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  ~Desktop() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  bool open() const { return display_ != nullptr; }

  // The mapped children of the root window, bottom first (no window manager runs: they are the
  // top levels).
  std::vector<TopLevel> top_levels() {
    std::vector<TopLevel> out;
    Window root_return = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display_, DefaultRootWindow(display_), &root_return, &parent, &children, &count)) return out;
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes a{};
      if (!XGetWindowAttributes(display_, children[i], &a) || a.map_state != IsViewable || a.c_class == InputOnly)
        continue;
      out.push_back({children[i], title(children[i]), a.x, a.y, a.width, a.height});
    }
    if (children != nullptr) XFree(children);
    return out;
  }

  std::optional<TopLevel> find(const std::function<bool(const TopLevel&)>& match) {
    for (const TopLevel& w : top_levels())
      if (match(w)) return w;
    return std::nullopt;
  }

  // One window's own contents. Xvfb leaves top levels mapped after the first one out of a capture
  // of the root window, so each window is read by itself.
  std::optional<Picture> capture(Window w) {
    char id[32];
    std::snprintf(id, sizeof id, "0x%lx", static_cast<unsigned long>(w));
    return tessel::live::xwd_output("xwd -silent -id " + std::string(id) + " -display " + name_);
  }

  // The whole screen: the root, then every top level from the bottom up at its place.
  std::optional<Picture> capture_screen() {
    auto screen = tessel::live::capture_root(name_);
    if (!screen) return std::nullopt;
    for (const TopLevel& w : top_levels()) {
      const auto own = capture(w.id);
      if (!own) continue;
      for (std::uint32_t y = 0; y < own->height; ++y)
        for (std::uint32_t x = 0; x < own->width; ++x) {
          const std::int64_t sx = std::int64_t{w.x} + x, sy = std::int64_t{w.y} + y;
          if (sx < 0 || sy < 0 || sx >= screen->width || sy >= screen->height) continue;
          screen->pixels[static_cast<std::size_t>(sy) * screen->width + static_cast<std::size_t>(sx)] = own->at(x, y);
        }
    }
    return screen;
  }

 private:
  std::string title(Window w) {
    const Atom net_wm_name = XInternAtom(display_, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(display_, w, net_wm_name, 0, 1024, False, utf8, &type, &format, &items, &after, &data) ==
            Success &&
        data != nullptr) {
      out.assign(reinterpret_cast<const char*>(data), items);
      XFree(data);
    } else if (char* name = nullptr; XFetchName(display_, w, &name) && name != nullptr) {
      out = name;  // a client that sets only the old property
      XFree(name);
    }
    return out;
  }

  std::string name_;
  Display* display_;
};

// The part of `picture` at (x, y) of the given size (cut at the picture's edges).
inline Picture crop(const Picture& picture, int x, int y, int width, int height) {
  Picture out;
  const int x0 = std::max(x, 0), y0 = std::max(y, 0);
  const int x1 = std::min<int>(x + width, static_cast<int>(picture.width));
  const int y1 = std::min<int>(y + height, static_cast<int>(picture.height));
  if (x1 <= x0 || y1 <= y0) return out;
  out.width = static_cast<std::uint32_t>(x1 - x0);
  out.height = static_cast<std::uint32_t>(y1 - y0);
  out.pixels.reserve(std::size_t{out.width} * out.height);
  for (int row = y0; row < y1; ++row)
    for (int col = x0; col < x1; ++col)
      out.pixels.push_back(picture.at(static_cast<std::uint32_t>(col), static_cast<std::uint32_t>(row)));
  return out;
}

inline bool save_png(const Picture& picture, const std::string& path) {
  QImage image(static_cast<int>(picture.width), static_cast<int>(picture.height), QImage::Format_RGB32);
  for (std::uint32_t y = 0; y < picture.height; ++y)
    for (std::uint32_t x = 0; x < picture.width; ++x)
      image.setPixel(static_cast<int>(x), static_cast<int>(y), 0xff000000u | picture.at(x, y));
  return image.save(QString::fromStdString(path), "PNG");
}

// Runs xdotool on `display` with `args`; answers whether it succeeded within 10 s.
inline bool xdotool(const std::string& display, const std::vector<std::string>& args, const std::string& log) {
  std::vector<std::string> argv{"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  Child tool;
  if (!tool.start(argv, environment({{"DISPLAY", display}}), log)) return false;
  return tool.wait_exit(std::chrono::seconds(10)) == 0;
}

}  // namespace orvex::e2e
