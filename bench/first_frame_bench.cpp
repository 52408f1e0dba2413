// Time from TCP connect to the first frame, step by step, against real servers on loopback.
//
// The session runner connects through the direct path (strict TLS against the fixture's root) to
// a relay of this program, which passes the bytes on to the server and timestamps every read in
// each direction. The client's bytes are timed by the kernel as they enter the loopback (the
// socket's receive timestamp), not when the relay's thread gets to read them: on a busy machine
// that thread waits for a time slice too, and its wait is not the client's. The session's own
// debug log names the step the client waits in. From the timeline each step gets two figures:
//   server: from the client's request leaving to the server's answer arriving (gaps inside the
//           server's answer count here too; the relay's own hop as well);
//   client: from the server's answer arriving to the client's next request leaving.
// The first step starts with the run: building the runner, its configuration and connector, the
// TCP connect and the Connection Request are all the client's. The last step ends when the host
// receives the first decoded frame. Each figure is the median of ten connections; the table is
// printed after each benchmark, the totals are its counters.
//
// The servers are the integration tests' fixtures, started by hand or by scripts/first_frame.sh:
//   ORVEX_XRDP_STATE        state folder of tests/integration/xrdp_fixture.sh (login screen)
//   ORVEX_SHADOW_STATE      state folder of tests/integration/shadow_fixture.sh (TLS)
//   ORVEX_SHADOW_NLA_STATE  state folder of tests/integration/shadow_fixture.sh with "nla" (NTLM)
// A peer whose variable is unset is skipped.
//
// To profile only the stretch from run start to first frame, run it under
//   perf record -D -1 --control fifo:CTL,ACK ...
// with ORVEX_FIRST_FRAME_PERF_CTL=CTL and ORVEX_FIRST_FRAME_PERF_ACK=ACK: perf is switched on just
// before each run starts and off once its first frame arrived.
#include <benchmark/benchmark.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "memcpy_reference.hpp"
#include "tessel/client/rdp_client.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using tessel::client::RdpOutputEvent;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr int kRuns = 10;

// What happened when: bytes read by the relay in either direction, or a step the client logged.
struct Event {
  enum class Kind { ToServer, ToClient, Step, Log };
  Clock::time_point at;
  Kind kind;
  std::string step;
};

class Timeline {
 public:
  void add(Event::Kind kind, std::string step = {}) { add_at(Clock::now(), kind, std::move(step)); }
  void add_at(Clock::time_point at, Event::Kind kind, std::string step = {}) {
    std::lock_guard lock(mutex_);
    events_.push_back(Event{at, kind, std::move(step)});
  }
  std::vector<Event> take_copy() {
    std::lock_guard lock(mutex_);
    std::vector<Event> out = events_;
    std::stable_sort(out.begin(), out.end(), [](const Event& a, const Event& b) { return a.at < b.at; });
    return out;
  }
  std::vector<Event> take() {
    std::lock_guard lock(mutex_);
    std::vector<Event> out = std::move(events_);
    events_.clear();
    std::stable_sort(out.begin(), out.end(), [](const Event& a, const Event& b) { return a.at < b.at; });
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<Event> events_;
};

// The step a debug message of the connection sequence names, if any.
std::optional<std::string> step_of(std::string_view text) {
  if (text.starts_with("TLS upgrade")) return "TLS handshake";
  if (text.starts_with("Begin CredSSP")) return "CredSSP";
  if (text.starts_with("Connected with success")) return "active session";
  if (!text.starts_with("Wait for PDU")) return std::nullopt;
  constexpr std::string_view kState = "connector.state=";
  const auto at = text.find(kState);
  if (at == std::string_view::npos) return "CredSSP";
  std::string_view state = text.substr(at + kState.size());
  return std::string(state.substr(0, state.find(' ')));
}

class StepSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  StepSink(Timeline& timeline, bool trace) : timeline_(timeline), trace_(trace) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string_view text(msg.payload.data(), msg.payload.size());
    if (auto step = step_of(text)) {
      timeline_.add(Event::Kind::Step, std::move(*step));
    } else if (trace_) {
      timeline_.add(Event::Kind::Log, std::string(text.substr(0, 100)));
    }
  }
  void flush_() override {}

 private:
  Timeline& timeline_;
  bool trace_;
};

// Relays one connection at a time between the client and the server on a thread of its own.
class Relay {
 public:
  Relay(std::uint16_t server_port, Timeline& timeline)
      : server_port_(server_port),
        timeline_(timeline),
        acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}),
        work_(asio::make_work_guard(io_)),
        thread_([this] { io_.run(); }) {
    // Accepted connections inherit it, so that the client's first bytes are stamped too, even
    // when they arrive before the relay's thread has taken the connection.
    const int on = 1;
    stamped_ = ::setsockopt(acceptor_.native_handle(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0;
  }
  ~Relay() {
    work_.reset();
    asio::post(io_, [this] { acceptor_.close(); });
    io_.stop();
    thread_.join();
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  // Connects to the server and waits for the client; false when the server cannot be reached.
  bool arm() {
    std::promise<bool> ready;
    auto done = ready.get_future();
    finished_ = false;
    asio::co_spawn(io_, serve(std::move(ready)), asio::detached);
    return done.get();
  }
  Clock::time_point accepted_at() const { return accepted_at_; }

  // Closes both sides and waits until the relay let go of them.
  void disarm() {
    asio::post(io_, [this] {
      boost::system::error_code ignored;
      if (client_) client_->close(ignored);
      if (server_) server_->close(ignored);
    });
    while (!finished_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

 private:
  asio::awaitable<void> serve(std::promise<bool> ready) {
    server_.emplace(io_);
    client_.emplace(io_);
    auto [cec] = co_await server_->async_connect({asio::ip::make_address("127.0.0.1"), server_port_}, kTuple);
    ready.set_value(!cec);
    if (cec) {
      finished_ = true;
      co_return;
    }
    auto [aec] = co_await acceptor_.async_accept(*client_, kTuple);
    accepted_at_ = Clock::now();
    if (!aec) {
      boost::system::error_code ignored;
      server_->set_option(tcp::no_delay(true), ignored);
      client_->set_option(tcp::no_delay(true), ignored);
      using namespace asio::experimental::awaitable_operators;
      co_await (pump(*client_, *server_, Event::Kind::ToServer) && pump(*server_, *client_, Event::Kind::ToClient));
    }
    finished_ = true;
  }

  asio::awaitable<void> pump(tcp::socket& from, tcp::socket& to, Event::Kind kind) {
    std::array<std::uint8_t, 64 * 1024> buffer;
    boost::system::error_code ignored;
    const bool stamped = kind == Event::Kind::ToServer && stamped_;
    for (;;) {
      std::size_t n = 0;
      if (stamped) {
        auto [ec] = co_await from.async_wait(tcp::socket::wait_read, kTuple);
        if (ec) break;
        Clock::time_point at;
        const ssize_t got = read_stamped(from, buffer, at);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        if (got <= 0) break;
        n = static_cast<std::size_t>(got);
        timeline_.add_at(at, kind);
      } else {
        auto [ec, got] = co_await from.async_read_some(asio::buffer(buffer), kTuple);
        if (ec) break;
        n = got;
        timeline_.add(kind);
      }
      auto [wec, written] = co_await asio::async_write(to, asio::buffer(buffer.data(), n), kTuple);
      (void)written;
      if (wec) break;
    }
    to.shutdown(tcp::socket::shutdown_send, ignored);
  }

  // Reads what is there without waiting; `at` is when the last of it entered the loopback (the
  // read's own time when the kernel gave no timestamp).
  static ssize_t read_stamped(tcp::socket& socket, std::span<std::uint8_t> buffer, Clock::time_point& at) {
    iovec io{buffer.data(), buffer.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr msg{};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t got = ::recvmsg(socket.native_handle(), &msg, MSG_DONTWAIT);
    at = Clock::now();
    timespec now_real{};
    ::clock_gettime(CLOCK_REALTIME, &now_real);
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); got > 0 && c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
      timespec stamp;
      std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
      // The stamp is on the real-time clock: its age, taken from the steady clock's now.
      const auto age = std::chrono::seconds(now_real.tv_sec - stamp.tv_sec) +
                       std::chrono::nanoseconds(now_real.tv_nsec - stamp.tv_nsec);
      if (age >= Clock::duration::zero() && age < std::chrono::seconds(1)) at -= age;
    }
    return got;
  }

  std::uint16_t server_port_;
  Timeline& timeline_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::optional<tcp::socket> client_, server_;
  Clock::time_point accepted_at_;
  std::atomic<bool> finished_{true};
  bool stamped_ = false;
  std::thread thread_;
};

struct StepFigure {
  std::string step;
  double server_ms = 0;
  double client_ms = 0;
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Cuts the timeline into steps: a step opens when the client writes after the server did.
// Time up to a read of the client's counts to the server; time up to a write of the client to the
// client. A step is named after the state the client waits in when the server's answer arrives:
// the last one it logged before (the TLS handshake logs nothing between its flights).
std::vector<StepFigure> steps_of(const std::vector<Event>& events, Clock::time_point start, Clock::time_point end) {
  std::vector<StepFigure> steps{{"run start", 0, 0}};
  bool named = true;
  std::string latest = "run start";
  Clock::time_point previous = start;
  Event::Kind previous_kind = Event::Kind::ToClient;
  for (const Event& e : events) {
    // The client may log its first step before the relay's thread has seen the connection.
    if (e.kind == Event::Kind::Step && e.at <= end) {
      latest = e.step;
      continue;
    }
    if (e.at < start || e.at > end || e.kind == Event::Kind::Log) continue;
    const double dt = ms(e.at - previous);
    if (e.kind == Event::Kind::ToServer) {
      steps.back().client_ms += dt;
      if (previous_kind == Event::Kind::ToClient) {
        steps.push_back({});
        named = false;
      }
    } else {
      if (!named) steps.back().step = latest;
      named = true;
      steps.back().server_ms += dt;
    }
    previous = e.at;
    previous_kind = e.kind;
  }
  if (!named) steps.back().step = latest;
  steps.back().client_ms += ms(end - previous);
  return steps;
}

// The whole timeline of one run, for a look at where a step's time goes.
void print_timeline(const std::vector<Event>& events, Clock::time_point start, Clock::time_point end) {
  for (const Event& e : events) {
    if (e.at < start || e.at > end) continue;
    const char* what = e.kind == Event::Kind::ToServer   ? "-> server"
                       : e.kind == Event::Kind::ToClient ? "<- server"
                                                         : "";
    std::printf("  %10.3f %-9s %s\n", ms(e.at - start), what, e.step.c_str());
  }
  std::printf("  %10.3f first frame\n", ms(end - start));
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

std::optional<std::string> read_line(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

struct Peer {
  std::uint16_t port = 0;
  std::string root;  // PEM file strict validation trusts
  std::string user = "tester";
  std::string password = "unused";
};

std::optional<Peer> peer_from(const char* variable, const char* root_file, std::string& why) {
  const char* dir = std::getenv(variable);
  if (dir == nullptr) {
    why = std::string(variable) + " is not set";
    return std::nullopt;
  }
  const std::filesystem::path state(dir);
  if (auto absent = read_line(state / "absent")) {
    why = *absent;
    return std::nullopt;
  }
  auto port = read_line(state / "port");
  if (!port) {
    why = "the fixture in " + state.string() + " runs no server";
    return std::nullopt;
  }
  Peer peer;
  peer.port = static_cast<std::uint16_t>(std::stoi(*port));
  peer.root = (state / root_file).string();
  if (auto user = read_line(state / "user")) peer.user = *user;
  if (auto password = read_line(state / "password")) peer.password = *password;
  return peer;
}

tessel::client::Config config_for(const Peer& peer, std::uint16_t port) {
  tessel::client::ConfigBuilder builder = tessel::client::ConfigBuilder()
                                              .with_destination(tessel::client::Destination{"127.0.0.1", port})
                                              .with_username(peer.user)
                                              .with_password(tessel::auth::SecretString(peer.password))
                                              .with_desktop_width(1024)
                                              .with_desktop_height(768)
                                              .with_client_dir("C:\\Windows");
  builder.client_name = "orvex-bench";
  builder.client_build = 1;
  builder.platform = 1;
  tessel::client::Config config = std::move(builder).build().value();
  config.dangerous_certificate_policy = false;
  return config;
}

struct Run {
  std::optional<std::string> error;
  Clock::time_point started;
  Clock::time_point first_frame;
  std::size_t frame_bytes = 0;
  // Pages the process touched for the first time from the run's start to its first frame: on a
  // virtual machine each costs microseconds.
  long page_faults = 0;
  // From the run's start to its first frame, how often the thread that runs the session waited
  // (for the server, or for another thread) and how often it was made to give way: on a busy
  // machine each wait ends only when the thread gets a time slice again.
  long waits = 0;
  long preempted = 0;
  // Its time on a CPU, and its time ready to run but waiting for one (the kernel's figures).
  double cpu_ms = 0;
  double queued_ms = 0;
};

long minor_faults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

rusage this_thread_usage() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage;
}

// This thread's time on a CPU and time waiting on a run queue, in nanoseconds (zeros where the
// kernel keeps no such figures).
std::pair<double, double> this_thread_schedstat() {
  std::ifstream in("/proc/thread-self/schedstat");
  double running = 0, queued = 0;
  in >> running >> queued;
  return {running, queued};
}

// Switches a `perf record --control` on and off around each run, when asked to.
class PerfControl {
 public:
  PerfControl() {
    const char* ctl = std::getenv("ORVEX_FIRST_FRAME_PERF_CTL");
    const char* ack = std::getenv("ORVEX_FIRST_FRAME_PERF_ACK");
    if (ctl == nullptr || ack == nullptr) return;
    ctl_ = std::fopen(ctl, "w");
    ack_ = std::fopen(ack, "r");
  }
  ~PerfControl() {
    if (ctl_ != nullptr) std::fclose(ctl_);
    if (ack_ != nullptr) std::fclose(ack_);
  }
  PerfControl(const PerfControl&) = delete;
  PerfControl& operator=(const PerfControl&) = delete;

  void enable() { command("enable\n"); }
  void disable() { command("disable\n"); }

 private:
  // Waits for perf's acknowledgement, so that the switch has happened when this returns.
  void command(const char* what) {
    if (ctl_ == nullptr || ack_ == nullptr) return;
    std::fputs(what, ctl_);
    std::fflush(ctl_);
    char reply[16];
    (void)std::fgets(reply, sizeof reply, ack_);
  }
  std::FILE* ctl_ = nullptr;
  std::FILE* ack_ = nullptr;
};

PerfControl& perf_control() {
  static PerfControl control;
  return control;
}

// One session: connect through `port`, wait for the first frame, close.
Run run_once(const tessel::client::Config& config) {
  asio::io_context io;
  perf_control().enable();
  const long faults_before = minor_faults();
  const rusage thread_before = this_thread_usage();
  const auto sched_before = this_thread_schedstat();
  const Clock::time_point started = Clock::now();
  auto [sender, receiver] = tessel::client::output_channel(64);
  tessel::client::RdpClient runner(config, std::move(sender));
  tessel::client::RdpInputSender input = runner.input_sender();
  bool ended = false;
  asio::co_spawn(io, std::move(runner).run(), [&](std::exception_ptr) { ended = true; });

  Run out;
  out.started = started;
  auto reached_first_frame = [&] {
    out.first_frame = Clock::now();
    out.page_faults = minor_faults() - faults_before;
    const rusage thread_now = this_thread_usage();
    out.waits = thread_now.ru_nvcsw - thread_before.ru_nvcsw;
    out.preempted = thread_now.ru_nivcsw - thread_before.ru_nivcsw;
    const auto sched_now = this_thread_schedstat();
    out.cpu_ms = (sched_now.first - sched_before.first) / 1e6;
    out.queued_ms = (sched_now.second - sched_before.second) / 1e6;
    perf_control().disable();
  };
  bool waiting = true;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer limit(io, std::chrono::seconds(30));
        for (;;) {
          auto next = co_await (receiver.recv() || limit.async_wait(asio::use_awaitable));
          if (next.index() != 0 || !std::get<0>(next)) {
            out.error = "no frame within 30 s";
            break;
          }
          const RdpOutputEvent& event = *std::get<0>(next);
          if (const auto* frame = std::get_if<RdpOutputEvent::Frame>(&event.value)) {
            reached_first_frame();
            out.frame_bytes = frame->pixels.size() * sizeof(std::uint32_t);
            break;
          }
          if (const auto* region = std::get_if<RdpOutputEvent::Region>(&event.value)) {
            reached_first_frame();
            out.frame_bytes = region->pixels.size() * sizeof(std::uint32_t);
            break;
          }
          if (const auto* failure = std::get_if<RdpOutputEvent::ConnectionFailure>(&event.value)) {
            out.error = tessel::error::report(failure->error);
            break;
          }
        }
        input.request_close();
        // The runner reports its end; take everything until then.
        while (co_await receiver.recv()) {
        }
        waiting = false;
      },
      asio::detached);
  const Clock::time_point give_up = Clock::now() + std::chrono::seconds(40);
  while ((waiting || !ended) && Clock::now() < give_up) io.run_one_for(std::chrono::milliseconds(50));
  if (waiting || !ended) out.error = out.error.value_or("the session did not end");
  if (out.error) perf_control().disable();
  return out;
}

void BM_FirstFrame(benchmark::State& state, const char* peer_name, const char* variable, const char* root_file) {
  std::string why;
  std::optional<Peer> peer = peer_from(variable, root_file, why);
  if (!peer) {
    state.SkipWithError(why.c_str());
    for (auto _ : state) {
    }
    return;
  }
  ::setenv("SSL_CERT_FILE", peer->root.c_str(), 1);
  Timeline timeline;
  // ORVEX_FIRST_FRAME_TRACE=1 prints every run's timeline with the client's whole trace log.
  const bool trace = std::getenv("ORVEX_FIRST_FRAME_TRACE") != nullptr;
  auto logger = std::make_shared<spdlog::logger>("first_frame", std::make_shared<StepSink>(timeline, trace));
  logger->set_level(trace ? spdlog::level::trace : spdlog::level::debug);
  const std::shared_ptr<spdlog::logger> previous_logger = spdlog::default_logger();
  spdlog::set_default_logger(logger);
  Relay relay(peer->port, timeline);
  const tessel::client::Config config = config_for(*peer, relay.port());

  std::vector<std::vector<StepFigure>> runs;
  std::vector<double> totals, connect_totals, faults, waits, preempted, cpu, queued;
  std::size_t frame_bytes = 0;
  double seconds = 0;
  for (auto _ : state) {
    // A server still tearing down the last connection answers the next one late (xrdp by most of
    // a second): one connection at a time, as a user makes them.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    timeline.take();
    if (!relay.arm()) {
      state.SkipWithError("the relay cannot reach the server");
      break;
    }
    // The shadow server now and then sends no first frame at all: such a connection is tried
    // again, twice at most.
    Run run;
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (attempt > 0 && !relay.arm()) break;
      timeline.take();
      run = run_once(config);
      relay.disarm();
      if (!run.error) break;
      std::fprintf(stderr, "%s: %s\n", peer_name, run.error->c_str());
    }
    if (trace) {
      std::printf("\n%s, one connection:\n", peer_name);
      print_timeline(timeline.take_copy(), run.started,
                     run.error ? run.started + std::chrono::seconds(40) : run.first_frame);
    }
    if (run.error) {
      state.SkipWithError(run.error->c_str());
      break;
    }
    const double total = ms(run.first_frame - run.started);
    connect_totals.push_back(ms(run.first_frame - relay.accepted_at()));
    state.SetIterationTime(total / 1000);
    seconds += total / 1000;
    totals.push_back(total);
    faults.push_back(static_cast<double>(run.page_faults));
    waits.push_back(static_cast<double>(run.waits));
    preempted.push_back(static_cast<double>(run.preempted));
    cpu.push_back(run.cpu_ms);
    queued.push_back(run.queued_ms);
    frame_bytes = run.frame_bytes;
    runs.push_back(steps_of(timeline.take(), run.started, run.first_frame));
  }
  spdlog::set_default_logger(previous_logger);
  if (runs.empty()) return;

  // A step is matched across runs by its name and how often that name came before in the run.
  std::vector<std::string> order;
  std::map<std::string, std::pair<std::vector<double>, std::vector<double>>> figures;
  std::vector<double> client_totals, server_totals;
  for (const auto& steps : runs) {
    std::map<std::string, int> seen;
    double client = 0, server = 0;
    for (const StepFigure& s : steps) {
      std::string key = s.step;
      if (int n = seen[s.step]++; n > 0) key += " #" + std::to_string(n + 1);
      if (!figures.contains(key)) order.push_back(key);
      figures[key].first.push_back(s.server_ms);
      figures[key].second.push_back(s.client_ms);
      client += s.client_ms;
      server += s.server_ms;
    }
    client_totals.push_back(client);
    server_totals.push_back(server);
  }
  std::printf("\n%s, median of %zu connections, milliseconds\n", peer_name, runs.size());
  std::printf("  %-40s %9s %9s %5s\n", "step (what the client waits for)", "server", "client", "runs");
  double worst_client = 0;
  for (const std::string& key : order) {
    const auto& [server, client] = figures[key];
    const double c = median(client);
    worst_client = std::max(worst_client, c);
    std::printf("  %-40s %9.3f %9.3f %5zu%s\n", key.c_str(), median(server), c, client.size(),
                c > 1.0 ? "  client over 1 ms" : "");
  }
  std::printf("  %-40s %9.3f %9.3f\n", "all steps", median(server_totals), median(client_totals));
  std::printf("  run start -> first frame: %.3f ms (TCP connect -> first frame: %.3f ms), %.0f pages faulted in\n",
              median(totals), median(connect_totals), median(faults));
  std::printf(
      "  the session's thread: %.3f ms on a CPU, %.3f ms ready but waiting for one; it waited %.0f times and\n"
      "  gave way %.0f times\n\n",
      median(cpu), median(queued), median(waits), median(preempted));
  state.counters["first_frame_ms"] = median(totals);
  state.counters["server_ms"] = median(server_totals);
  state.counters["client_ms"] = median(client_totals);
  state.counters["worst_client_step_ms"] = worst_client;
  state.counters["page_faults"] = median(faults);
  state.counters["waits"] = median(waits);
  state.counters["preempted"] = median(preempted);
  state.counters["thread_cpu_ms"] = median(cpu);
  state.counters["thread_queued_ms"] = median(queued);
  report_memcpy_fraction(state, frame_bytes, seconds);
}

BENCHMARK_CAPTURE(BM_FirstFrame, xrdp, "xrdp", "ORVEX_XRDP_STATE", "cert.pem")
    ->Iterations(kRuns)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FirstFrame, shadow, "shadow", "ORVEX_SHADOW_STATE", "ca.pem")
    ->Iterations(kRuns)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FirstFrame, shadow_nla, "shadow_nla", "ORVEX_SHADOW_NLA_STATE", "ca.pem")
    ->Iterations(kRuns)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
