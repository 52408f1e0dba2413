// Live goodput of the graphics pipeline through the multitransport front, over TCP and over the
// reliable UDP tunnel, and what each costs the client per byte.
//
// The shadow server (tests/integration/shadow_fixture.sh, state folder in ORVEX_SHADOW_STATE)
// shares an Xvfb display that a painter process of this program changes all the time. The front
// (orvex-test-mt-front) runs before it as a process of its own and offers reliable UDP after
// licensing; once the tunnel is up it moves the graphics pipeline there. Each round runs one
// session through `RdpClient::run` with UDP off (the client declines the offer, the pipeline stays
// on TCP) and one with UDP on, each for ORVEX_MT_BENCH_SECONDS (default 20) after a warm-up. The
// client is this process alone, pinned to one core with everything it starts (its worker threads
// included); the front and the painter get cores of their own, the server the cores the caller
// gives it (scripts/mt_session_bench.sh). So this process's rusage is the client's cost, and the
// front's and the server's come from /proc/<pid>/stat.
//
// Figures per session: frames the host received per second (whole frames, the runner's
// default), MB/s of graphics-pipeline payload (the channel's data bytes the front relayed to the
// client, either path), the client's CPU seconds per MB, the front's and the server's CPU, and how
// long a memcpy of the same bytes takes on this machine in the same run. The summary at the end
// sets the client's CPU per byte over UDP against TCP (medians of the rounds).
//
//   ORVEX_MT_BENCH_SECONDS  measured seconds per session (default 20)
//   ORVEX_MT_BENCH_ROUNDS   TCP/UDP pairs (default 2)
//   ORVEX_MT_BENCH_CPUS     cores of the client, the front and the painter (default "2,3,4")
//   ORVEX_MT_BENCH_NOISE    mask of the noise in the painted patch (default 0x0F0F0F)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "memcpy_reference.hpp"
#include "tessel/client/rdp_client.hpp"

// Last: Xlib's macros (Status, None, Bool) would clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using tessel::client::RdpOutputEvent;

const std::string kGraphics = "Microsoft::Windows::RDS::Graphics";

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

long env_number(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtol(v, nullptr, 0) : fallback;
}

std::optional<std::string> read_line(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

bool pin(pid_t pid, int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return sched_setaffinity(pid, sizeof set, &set) == 0;
}

// CPU seconds (user and system) a process has used, from /proc/<pid>/stat; 0 when it is gone.
double process_cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  // After the command: state is field 3; utime and stime are fields 14 and 15.
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int n = 3; n <= 15 && fields >> field; ++n) {
    if (n == 14) utime = std::stoull(field);
    if (n == 15) stime = std::stoull(field);
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

double own_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return s(usage.ru_utime) + s(usage.ru_stime);
}

std::string load_average() { return read_line("/proc/loadavg").value_or("?"); }

// The painter: changes a 512 × 384 patch of the display 30 times a second, moving it across the
// screen and filling it with fresh noise each time, over a still background, so that every frame
// the server encodes carries changes.
int paint(const char* display_name) {
  const auto noise = static_cast<std::uint32_t>(env_number("ORVEX_MT_BENCH_NOISE", 0x0F0F0F));
  Display* d = XOpenDisplay(display_name);
  if (d == nullptr) {
    std::fprintf(stderr, "painter: cannot open %s\n", display_name);
    return 1;
  }
  const int screen = DefaultScreen(d);
  const Window root = RootWindow(d, screen);
  const int width = DisplayWidth(d, screen), height = DisplayHeight(d, screen);
  constexpr int kPatchWidth = 512, kPatchHeight = 384;
  XImage* image = XCreateImage(d, DefaultVisual(d, screen), static_cast<unsigned>(DefaultDepth(d, screen)), ZPixmap, 0,
                               nullptr, kPatchWidth, kPatchHeight, 32, 0);
  if (image == nullptr) return 1;
  std::vector<char> pixels(static_cast<std::size_t>(image->bytes_per_line) * kPatchHeight);
  image->data = pixels.data();
  GC gc = XCreateGC(d, root, 0, nullptr);
  XSetForeground(d, gc, 0x2050a0);
  XFillRectangle(d, root, gc, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height));
  std::uint32_t seed = 0x9E3779B9u;
  auto next = [&seed] {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    return seed;
  };
  int last_x = 0, last_y = 0;
  for (std::uint64_t tick = 0;; ++tick) {
    // Smooth gradients with a little noise: an encoder's typical load rather than its worst.
    for (int y = 0; y < kPatchHeight; ++y) {
      auto* row = reinterpret_cast<std::uint32_t*>(pixels.data() + static_cast<std::size_t>(y) * image->bytes_per_line);
      for (int x = 0; x < kPatchWidth; ++x) {
        const std::uint32_t n = next() & noise;
        const std::uint32_t r = (x + tick * 7) & 0xFF, g = (y + tick * 3) & 0xFF, b = (x + y + tick) & 0xFF;
        row[x] = ((r << 16) | (g << 8) | b) ^ n;
      }
    }
    const int px = static_cast<int>((tick * 9) % static_cast<std::uint64_t>(width - kPatchWidth));
    const int py = static_cast<int>((tick * 5) % static_cast<std::uint64_t>(height - kPatchHeight));
    // The background back where the patch was, then the patch where it is now.
    XFillRectangle(d, root, gc, last_x, last_y, kPatchWidth, kPatchHeight);
    last_x = px;
    last_y = py;
    XPutImage(d, root, gc, image, 0, 0, px, py, kPatchWidth, kPatchHeight);
    XSync(d, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(33));
  }
}

// A child process with its standard input and output on pipes of ours.
struct Child {
  pid_t pid = -1;
  int in = -1;   // its standard input
  int out = -1;  // its standard output
  std::string pending;

  static std::optional<Child> spawn(const std::vector<std::string>& argv) {
    int to[2], from[2];
    if (pipe(to) != 0 || pipe(from) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, to[1]);
    posix_spawn_file_actions_addclose(&actions, from[0]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    Child child;
    const int rc = posix_spawn(&child.pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to[0]);
    ::close(from[1]);
    if (rc != 0) {
      ::close(to[1]);
      ::close(from[0]);
      return std::nullopt;
    }
    child.in = to[1];
    child.out = from[0];
    fcntl(child.out, F_SETFL, fcntl(child.out, F_GETFL) | O_NONBLOCK);
    return child;
  }

  // Lines it wrote since the last call; waits up to `wait` for the first.
  std::vector<std::string> lines(std::chrono::milliseconds wait = std::chrono::milliseconds(0)) {
    std::vector<std::string> out_lines;
    pollfd p{out, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) > 0) {
      char buffer[4096];
      for (ssize_t n; (n = ::read(out, buffer, sizeof buffer)) > 0;)
        pending.append(buffer, static_cast<std::size_t>(n));
    }
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      out_lines.push_back(pending.substr(0, end));
      pending.erase(0, end + 1);
    }
    return out_lines;
  }

  void say(const std::string& line) {
    const std::string text = line + "\n";
    [[maybe_unused]] auto written = ::write(in, text.data(), text.size());
  }

  void stop() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    ::close(in);
    ::close(out);
    pid = -1;
  }
};

// The graphics pipeline's data bytes the front relayed to the client, by path.
struct GraphicsBytes {
  std::uint64_t tcp = 0;
  std::uint64_t tunnel = 0;
};

std::uint64_t bytes_in(const std::string& line, const std::string& prefix) {
  if (line.rfind(prefix, 0) != 0) return 0;
  return std::strtoull(line.c_str() + prefix.size(), nullptr, 10);
}

// The rig around the client: the front and the painter, started once for all sessions.
class Rig {
 public:
  static std::optional<Rig> start(std::string& why) {
    const char* state_dir = std::getenv("ORVEX_SHADOW_STATE");
    if (state_dir == nullptr) {
      why = "ORVEX_SHADOW_STATE is not set (see scripts/mt_session_bench.sh)";
      return std::nullopt;
    }
    const std::filesystem::path state(state_dir);
    auto port = read_line(state / "port");
    auto display = read_line(state / "display");
    if (!port || !display) {
      why = "the shadow fixture in " + state.string() + " runs no server";
      return std::nullopt;
    }
    Rig rig;
    for (const char* name : {"shadow.pid", "xvfb.pid"})
      if (auto pid = read_line(state / name)) rig.server_pids_.push_back(std::stoi(*pid));

    std::vector<int> cpus;
    std::istringstream list(std::getenv("ORVEX_MT_BENCH_CPUS") ? std::getenv("ORVEX_MT_BENCH_CPUS") : "2,3,4");
    for (std::string cpu; std::getline(list, cpu, ',');) cpus.push_back(std::stoi(cpu));
    if (cpus.size() != 3) {
      why = "ORVEX_MT_BENCH_CPUS names three cores: the client's, the front's and the painter's";
      return std::nullopt;
    }
    rig.cpus_ = cpus;

    auto front = Child::spawn({ORVEX_MT_FRONT, "--server", "127.0.0.1:" + *port, "--offer-after-licensing", "1",
                               "--soft-sync-when-tunnel-up", "--soft-sync-channel", kGraphics});
    if (!front) {
      why = "cannot start " ORVEX_MT_FRONT;
      return std::nullopt;
    }
    rig.front_ = *front;
    pin(rig.front_.pid, cpus[1]);
    std::string ca;
    const auto give_up = Clock::now() + std::chrono::seconds(10);
    while ((rig.front_port_ == 0 || ca.empty()) && Clock::now() < give_up) {
      for (const auto& line : rig.front_.lines(std::chrono::milliseconds(100))) {
        if (line.rfind("port ", 0) == 0) rig.front_port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
        if (line.rfind("ca ", 0) == 0) ca = line.substr(3);
      }
    }
    if (rig.front_port_ == 0 || ca.empty()) {
      rig.stop();
      why = "the front did not start";
      return std::nullopt;
    }
    // Strict TLS towards the front's own certificate authority, on TCP and UDP.
    ::setenv("SSL_CERT_FILE", ca.c_str(), 1);

    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    auto painter = Child::spawn({self, "--paint", *display});
    if (!painter) {
      rig.stop();
      why = "cannot start the painter";
      return std::nullopt;
    }
    rig.painter_ = *painter;
    pin(rig.painter_.pid, cpus[2]);
    // Last: everything this process starts from now on (the client's threads) shares its core.
    pin(0, cpus[0]);
    return rig;
  }

  void stop() {
    painter_.stop();
    front_.stop();
  }

  std::uint16_t front_port() const { return front_port_; }
  double front_cpu() const { return process_cpu_seconds(front_.pid); }
  double server_cpu() const {
    double sum = 0;
    for (pid_t pid : server_pids_) sum += process_cpu_seconds(pid);
    return sum;
  }

  // The front's lines since the last call, kept for `seen` and for failure reports.
  void take_lines(std::chrono::milliseconds wait = std::chrono::milliseconds(0)) {
    for (auto& line : front_.lines(wait)) log_.push_back(std::move(line));
  }
  bool seen(const std::string& text, std::size_t from) const {
    for (std::size_t i = from; i < log_.size(); ++i)
      if (log_[i].find(text) != std::string::npos) return true;
    return false;
  }
  std::size_t log_size() const { return log_.size(); }
  std::string log_tail(std::size_t from) const {
    std::string out;
    for (std::size_t i = from; i < log_.size(); ++i) out += "  front: " + log_[i] + "\n";
    return out;
  }

  std::optional<GraphicsBytes> graphics_bytes() {
    front_.say("state");
    GraphicsBytes bytes;
    const auto give_up = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < give_up) {
      for (auto& line : front_.lines(std::chrono::milliseconds(100))) {
        if (line == "end of state") return bytes;
        bytes.tcp += bytes_in(line, "dynamic channel " + kGraphics + " over TCP: ");
        bytes.tunnel += bytes_in(line, "dynamic channel " + kGraphics + " through the tunnel: ");
        if (line.rfind("dynamic channel ", 0) != 0 && line.rfind("channel ", 0) != 0 && line.rfind("offer ", 0) != 0 &&
            line.rfind("connections ", 0) != 0)
          log_.push_back(std::move(line));
      }
    }
    return std::nullopt;
  }

 private:
  Child front_, painter_;
  std::uint16_t front_port_ = 0;
  std::vector<pid_t> server_pids_;
  std::vector<int> cpus_;
  std::vector<std::string> log_;
};

std::optional<Rig> g_rig;
std::string g_rig_error;

tessel::client::Config config_for(std::uint16_t port, bool udp) {
  tessel::client::ConfigBuilder builder = tessel::client::ConfigBuilder()
                                              .with_destination(tessel::client::Destination{"127.0.0.1", port})
                                              .with_username("user")
                                              .with_password(tessel::auth::SecretString("password"))
                                              .with_desktop_width(1024)
                                              .with_desktop_height(768)
                                              .with_client_dir("C:\\Windows");
  builder.client_name = "orvex-bench";
  builder.client_build = 1;
  builder.platform = 1;
  tessel::client::Config config = std::move(builder).build().value();
  config.dangerous_certificate_policy = false;
  config.udp_multitransport = udp;
  return config;
}

struct Snapshot {
  Clock::time_point at;
  double client_cpu = 0, front_cpu = 0, server_cpu = 0;
  GraphicsBytes bytes;
  std::uint64_t frames = 0;
};

struct Figures {
  bool udp = false;
  double seconds = 0;
  double fps = 0;
  double megabytes = 0;  // graphics payload to the client, either path
  double tcp_megabytes = 0, tunnel_megabytes = 0;
  double client_cpu = 0, front_cpu = 0, server_cpu = 0;  // CPU seconds in the window
  double memcpy_seconds = 0;                             // of the same bytes
  std::string load;
};

std::map<bool, std::vector<Figures>> g_results;

// One session through the front: ready (first frame; with UDP also the pipeline moved), a warm-up,
// the measured window, then a close and the front's end of the connection.
std::optional<Figures> measure(Rig& rig, bool udp, double window, std::string& why) {
  asio::io_context io;
  auto [sender, receiver] = tessel::client::output_channel(64);
  tessel::client::RdpClient runner(config_for(rig.front_port(), udp), std::move(sender));
  auto input = runner.input_sender();
  bool ended = false;
  std::uint64_t frames = 0;
  std::optional<std::string> failure;
  asio::co_spawn(io, std::move(runner).run(), [&](std::exception_ptr) { ended = true; });
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (auto event = co_await receiver.recv()) {
          if (std::holds_alternative<RdpOutputEvent::Frame>(event->value)) ++frames;
          if (const auto* f = std::get_if<RdpOutputEvent::ConnectionFailure>(&event->value))
            failure = tessel::error::report(f->error);
          if (const auto* end = std::get_if<RdpOutputEvent::SessionEnded>(&event->value))
            if (const auto* e = std::get_if<tessel::session::SessionError>(&end->result))
              failure = tessel::error::report(*e);
        }
      },
      asio::detached);

  const std::size_t log_from = rig.log_size();
  auto run_until = [&](const std::function<bool()>& done, double limit) {
    const auto start = Clock::now();
    while (!done() && !ended && seconds_since(start) < limit) {
      io.run_for(std::chrono::milliseconds(20));
      rig.take_lines();
    }
    return done();
  };
  auto finish = [&] {
    input.request_close();
    const auto start = Clock::now();
    while (!ended && seconds_since(start) < 20) io.run_for(std::chrono::milliseconds(50));
    // The shadow server answers a new connection late while it still tears down the last one.
    run_until([&] { return rig.seen("connection closed", log_from); }, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    rig.take_lines();
  };

  const auto session_start = Clock::now();
  const bool ready = run_until([&] { return frames > 0 && (!udp || rig.seen("Soft-Sync Response", log_from)); }, 40);
  if (!ready) {
    why = std::string(udp ? "the pipeline did not move to UDP" : "no frame") + " within 40 s (at " +
          std::to_string(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now())) + ")" +
          (failure ? "; " + *failure : "") + "\n" + rig.log_tail(log_from);
    finish();
    return std::nullopt;
  }
  const double time_to_ready = seconds_since(session_start);
  run_until([] { return false; }, 2.0);  // warm-up

  auto snapshot = [&]() -> std::optional<Snapshot> {
    Snapshot s;
    auto bytes = rig.graphics_bytes();
    if (!bytes) return std::nullopt;
    s.bytes = *bytes;
    s.at = Clock::now();
    s.client_cpu = own_cpu_seconds();
    s.front_cpu = rig.front_cpu();
    s.server_cpu = rig.server_cpu();
    s.frames = frames;
    return s;
  };
  Figures f;
  f.udp = udp;
  f.load = load_average();
  const auto a = snapshot();
  run_until([] { return false; }, window);
  const auto b = snapshot();
  const bool still_running = !ended && !failure;
  finish();
  if (!a || !b) {
    why = "the front did not answer \"state\"";
    return std::nullopt;
  }
  if (!still_running) {
    why = "the session ended during the window" + (failure ? ": " + *failure : "") + "\n" + rig.log_tail(log_from);
    return std::nullopt;
  }
  f.seconds = std::chrono::duration<double>(b->at - a->at).count();
  f.fps = double(b->frames - a->frames) / f.seconds;
  f.tcp_megabytes = double(b->bytes.tcp - a->bytes.tcp) / 1e6;
  f.tunnel_megabytes = double(b->bytes.tunnel - a->bytes.tunnel) / 1e6;
  f.megabytes = f.tcp_megabytes + f.tunnel_megabytes;
  f.client_cpu = b->client_cpu - a->client_cpu;
  f.front_cpu = b->front_cpu - a->front_cpu;
  f.server_cpu = b->server_cpu - a->server_cpu;
  // A memcpy of the same bytes, timed on at most 64 MB and scaled.
  const double total = f.megabytes * 1e6;
  const double sample = std::min(total, 64e6);
  f.memcpy_seconds = sample > 0 ? memcpy_seconds(static_cast<std::size_t>(sample)) * (total / sample) : 0;
  std::printf(
      "  %s: ready after %.1f s; %.1f fps, %.2f MB/s (TCP %.2f MB, tunnel %.2f MB in %.1f s); client CPU %.2f s "
      "(%.0f %% of its core, %.3f s/MB); front %.2f s (%.0f %%); server %.2f s; memcpy of the same bytes %.2f ms; "
      "load %s\n",
      udp ? "UDP" : "TCP", time_to_ready, f.fps, f.megabytes / f.seconds, f.tcp_megabytes, f.tunnel_megabytes,
      f.seconds, f.client_cpu, 100 * f.client_cpu / f.seconds, f.megabytes > 0 ? f.client_cpu / f.megabytes : 0,
      f.front_cpu, 100 * f.front_cpu / f.seconds, f.server_cpu, 1000 * f.memcpy_seconds, f.load.c_str());
  std::fflush(stdout);
  return f;
}

void BM_Session(benchmark::State& state, bool udp) {
  if (!g_rig) {
    state.SkipWithError(g_rig_error.c_str());
    for (auto _ : state) {
    }
    return;
  }
  const double window = double(env_number("ORVEX_MT_BENCH_SECONDS", 20));
  for (auto _ : state) {
    std::string why;
    auto f = measure(*g_rig, udp, window, why);
    if (!f) {
      std::fprintf(stderr, "%s: %s\n", udp ? "UDP" : "TCP", why.c_str());
      state.SkipWithError(why.substr(0, why.find('\n')).c_str());
      break;
    }
    state.SetIterationTime(f->seconds);
    state.counters["fps"] = f->fps;
    state.counters["MB/s"] = f->megabytes / f->seconds;
    state.counters["tunnel share"] = f->megabytes > 0 ? f->tunnel_megabytes / f->megabytes : 0;
    state.counters["client CPU s/MB"] = f->megabytes > 0 ? f->client_cpu / f->megabytes : 0;
    state.counters["client CPU %"] = 100 * f->client_cpu / f->seconds;
    state.counters["front CPU %"] = 100 * f->front_cpu / f->seconds;
    state.counters["server CPU %"] = 100 * f->server_cpu / f->seconds;
    state.counters["memcpy ms"] = 1000 * f->memcpy_seconds;
    g_results[udp].push_back(*f);
  }
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

void print_summary() {
  if (g_results[false].empty() || g_results[true].empty()) return;
  auto per_mb = [](const std::vector<Figures>& runs) {
    std::vector<double> v;
    for (const auto& f : runs)
      if (f.megabytes > 0) v.push_back(f.client_cpu / f.megabytes);
    return median(v);
  };
  auto rate = [](const std::vector<Figures>& runs, auto field) {
    std::vector<double> v;
    for (const auto& f : runs) v.push_back(field(f) / f.seconds);
    return median(v);
  };
  std::printf("\nmedians of %zu TCP and %zu UDP sessions:\n", g_results[false].size(), g_results[true].size());
  std::printf("  %-4s %8s %8s %12s %10s %10s %10s %14s\n", "path", "fps", "MB/s", "client s/MB", "client %", "front %",
              "server %", "memcpy ms/MB");
  for (bool udp : {false, true}) {
    const auto& runs = g_results[udp];
    std::vector<double> memcpy_per_mb;
    for (const auto& f : runs)
      if (f.megabytes > 0) memcpy_per_mb.push_back(1000 * f.memcpy_seconds / f.megabytes);
    std::printf("  %-4s %8.1f %8.2f %12.4f %10.0f %10.0f %10.0f %14.3f\n", udp ? "UDP" : "TCP",
                rate(runs, [](const Figures& f) { return f.fps * f.seconds; }),
                rate(runs, [](const Figures& f) { return f.megabytes; }), per_mb(runs),
                100 * rate(runs, [](const Figures& f) { return f.client_cpu; }),
                100 * rate(runs, [](const Figures& f) { return f.front_cpu; }),
                100 * rate(runs, [](const Figures& f) { return f.server_cpu; }), median(memcpy_per_mb));
  }
  const double tcp = per_mb(g_results[false]), udp = per_mb(g_results[true]);
  if (tcp > 0)
    std::printf("  client CPU per byte, UDP against TCP: %+.1f %% (target: at most +10 %%)\n", 100 * (udp / tcp - 1));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--paint") == 0) return paint(argv[2]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  g_rig = Rig::start(g_rig_error);
  const long rounds = std::max(1L, env_number("ORVEX_MT_BENCH_ROUNDS", 2));
  // TCP and UDP alternate, so that a change in the machine's load falls on both.
  for (long round = 1; round <= rounds; ++round) {
    for (bool udp : {false, true}) {
      benchmark::RegisterBenchmark(
          ("BM_Session/" + std::string(udp ? "udp" : "tcp") + "/round:" + std::to_string(round)).c_str(), BM_Session,
          udp)
          ->Iterations(1)
          ->UseManualTime()
          ->Unit(benchmark::kSecond);
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  print_summary();
  if (g_rig) g_rig->stop();
  benchmark::Shutdown();
  return 0;
}
