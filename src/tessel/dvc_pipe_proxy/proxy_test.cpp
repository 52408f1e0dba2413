#include "tessel/dvc_pipe_proxy/proxy.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "tessel/core/decode.hpp"
#include "tessel/dvc/pdu.hpp"
#include "tessel/dvc_pipe_proxy/test_runtime_dir.hpp"

namespace tessel::dvc_pipe_proxy {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

using testing::RuntimeDir;
using testing::TempDir;

std::string other_description(const pdu::PduError& e) {
  return std::get<pdu::PduErrorKind::Other>(e.kind().value).description;
}

// Binds a socket at the path and closes it, leaving the file behind as a crashed program would.
void leave_stale_socket(const std::string& path) {
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(s);
}

// Collects what the proxy sends to the server: the data of every DVC data PDU, in order.
struct FakeServer {
  std::mutex mutex;
  Bytes received;
  std::atomic<int> refusals{0};  // the next calls to refuse

  WriteCallback callback() {
    return [this](std::uint32_t channel_id, std::vector<svc::SvcMessage> messages) -> pdu::PduResult<void> {
      if (refusals > 0) {
        --refusals;
        return std::unexpected(pdu::pdu_other_err("test", "send DVC messages to the event loop"));
      }
      std::lock_guard lock(mutex);
      for (auto& m : messages) {
        auto bytes = m.encode_unframed_pdu();
        EXPECT_TRUE(bytes);
        auto pdu = core::decode<dvc::DrdynvcClientPdu>(*bytes);
        EXPECT_TRUE(pdu);
        const auto* data = std::get_if<dvc::DrdynvcDataPdu>(&pdu->value);
        EXPECT_NE(data, nullptr);
        EXPECT_EQ(data->channel_id(), channel_id);
        auto d = data->data();
        received.insert(received.end(), d.begin(), d.end());
      }
      return {};
    };
  }
  Bytes snapshot() {
    std::lock_guard lock(mutex);
    return received;
  }
};

// The local program's end: connects once the proxy listens.
int connect_client(const std::string& path, std::chrono::milliseconds within = 2s) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) return fd;
    ::close(fd);
    std::this_thread::sleep_for(5ms);
  }
  return -1;
}

Bytes read_exactly(int fd, std::size_t n) {
  Bytes out(n);
  std::size_t got = 0;
  while (got < n) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 2000) <= 0) break;
    const ssize_t r = ::read(fd, out.data() + got, n - got);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

// True when the peer closed the connection within the time.
bool sees_close(int fd, int ms = 2000) {
  pollfd pfd{fd, POLLIN, 0};
  if (::poll(&pfd, 1, ms) <= 0) return false;
  char c;
  return ::read(fd, &c, 1) <= 0;
}

void write_all(int fd, const Bytes& b) { ASSERT_EQ(::write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size())); }

bool wait_until(const std::function<bool()>& f, std::chrono::milliseconds within = 2s) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    if (f()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return f();
}

PipeProxyOptions fast_options() {
  PipeProxyOptions o;
  o.initial_retry = 5ms;
  o.max_retry = 20ms;
  o.callback_retry = 5ms;
  o.callback_give_up = 200ms;
  return o;
}

Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

TEST(DvcPipeProxy, RelaysBothWaysAndKeepsOrderAcrossReconnect) {
  RuntimeDir runtime;
  const std::string path = runtime.pipe("pipe");
  FakeServer server;
  DvcNamedPipeProxy proxy("Sample::Channel", "pipe", server.callback(), fast_options());
  EXPECT_TRUE(proxy.process(3, Bytes{1, 2, 3})->empty());  // before start: discarded
  auto started = proxy.start(3);
  ASSERT_TRUE(started);
  EXPECT_TRUE(started->empty());
  EXPECT_FALSE(proxy.start(3));

  // The socket is bound when start returns; it goes once a client is taken, so it is looked at
  // before one connects.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int fd = connect_client(path);
  ASSERT_GE(fd, 0);

  const Bytes up = pattern(200000, 1);  // several reads, each split into many data PDUs
  write_all(fd, up);
  EXPECT_TRUE(wait_until([&] { return server.snapshot().size() == up.size(); }));
  EXPECT_EQ(server.snapshot(), up);

  ASSERT_TRUE(proxy.process(3, Bytes{10, 11}));
  EXPECT_EQ(read_exactly(fd, 2), (Bytes{10, 11}));
  ::close(fd);

  // Sent while nobody is connected: held, then delivered in order to the next client.
  ASSERT_TRUE(proxy.process(3, Bytes{20}));
  ASSERT_TRUE(proxy.process(3, Bytes{21, 22}));
  fd = connect_client(path);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(proxy.process(3, Bytes{23}));
  EXPECT_EQ(read_exactly(fd, 4), (Bytes{20, 21, 22, 23}));
  // A second client finds nobody listening while the first is served.
  EXPECT_LT(connect_client(path, 100ms), 0);
  ::close(fd);
}

// The pipe name comes from a connection file: it names a socket in the user's pipe folder, and
// whatever is already at that path (another program's socket, a file, a link) stays untouched.
TEST(DvcPipeProxy, BindsOnlyByNameInItsFolderAndRemovesOnlyItsOwnSocket) {
  RuntimeDir runtime;
  FakeServer server;
  struct Case {
    std::string name;
    const char* error;
  };
  const Case refused[] = {
      {"", "pipe name is empty"},
      {"../agent.sock", "pipe name contains '/'"},
      {"/run/user/agent.sock", "pipe name contains '/'"},
      {"a/b", "pipe name contains '/'"},
      {std::string("a\0b", 3), "pipe name contains a NUL byte"},
      {"..", "pipe name is '.' or '..'"},
      {".", "pipe name is '.' or '..'"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    DvcNamedPipeProxy proxy("A", c.name, server.callback(), fast_options());
    auto started = proxy.start(1);
    ASSERT_FALSE(started);
    EXPECT_EQ(other_description(started.error()), c.error);
  }

  ASSERT_TRUE(std::filesystem::create_directories(runtime.pipes));
  std::filesystem::permissions(runtime.pipes.parent_path(), std::filesystem::perms::owner_all);
  std::filesystem::permissions(runtime.pipes, std::filesystem::perms::owner_all);
  const std::string file = runtime.pipe("file");
  const std::string link = runtime.pipe("link");
  const std::string stale = runtime.pipe("stale");
  std::ofstream(file) << "keep";
  std::filesystem::create_symlink(file, link);
  leave_stale_socket(stale);
  struct stat stale_before {};
  ASSERT_EQ(::lstat(stale.c_str(), &stale_before), 0);
  for (const char* name : {"file", "link", "stale"}) {
    SCOPED_TRACE(name);
    DvcNamedPipeProxy proxy("A", name, server.callback(), fast_options());
    auto started = proxy.start(1);
    ASSERT_FALSE(started);
    EXPECT_EQ(other_description(started.error()), "DVC pipe socket cannot be bound");
  }
  std::string content;
  std::ifstream(file) >> content;
  EXPECT_EQ(content, "keep");
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  struct stat stale_after {};
  ASSERT_EQ(::lstat(stale.c_str(), &stale_after), 0);
  EXPECT_EQ(stale_after.st_ino, stale_before.st_ino);

  // A second proxy of the same name leaves the first one's socket alone; the first removes its own
  // socket when it goes.
  {
    DvcNamedPipeProxy first("A", "agent", server.callback(), fast_options());
    ASSERT_TRUE(first.start(1));
    DvcNamedPipeProxy second("B", "agent", server.callback(), fast_options());
    EXPECT_FALSE(second.start(2));
    const int fd = connect_client(runtime.pipe("agent"));
    EXPECT_GE(fd, 0);
    if (fd >= 0) ::close(fd);
  }
  EXPECT_TRUE(wait_until([&] { return !std::filesystem::exists(runtime.pipe("agent")); }));
}

// The folder is made 0700 where missing; one that is not the user's alone is refused, and nothing
// is bound in it.
TEST(DvcPipeProxy, PipeFolderIsTheUsersAlone) {
  FakeServer server;
  {
    RuntimeDir runtime;
    DvcNamedPipeProxy proxy("A", "made", server.callback(), fast_options());
    ASSERT_TRUE(proxy.start(1));
    for (const auto& folder : {runtime.pipes.parent_path(), runtime.pipes}) {
      struct stat st {};
      ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
      EXPECT_EQ(st.st_uid, ::geteuid());
    }
    EXPECT_TRUE(std::filesystem::exists(runtime.pipe("made")));
  }
  for (const auto mode : {0755, 0770, 0701}) {
    SCOPED_TRACE(mode);
    RuntimeDir runtime;
    ASSERT_TRUE(std::filesystem::create_directories(runtime.pipes));
    ASSERT_EQ(::chmod(runtime.pipes.parent_path().c_str(), 0700), 0);
    ASSERT_EQ(::chmod(runtime.pipes.c_str(), static_cast<mode_t>(mode)), 0);
    DvcNamedPipeProxy proxy("A", "p", server.callback(), fast_options());
    auto started = proxy.start(1);
    ASSERT_FALSE(started);
    EXPECT_EQ(other_description(started.error()), "DVC pipe folder is not usable");
    EXPECT_FALSE(std::filesystem::exists(runtime.pipe("p")));
  }
  {
    // A link in the folder's place, even to a private folder, is not followed.
    RuntimeDir runtime;
    TempDir elsewhere;
    ASSERT_TRUE(std::filesystem::create_directory(runtime.pipes.parent_path()));
    ASSERT_EQ(::chmod(runtime.pipes.parent_path().c_str(), 0700), 0);
    std::filesystem::create_directory_symlink(elsewhere.path, runtime.pipes);
    DvcNamedPipeProxy proxy("A", "p", server.callback(), fast_options());
    ASSERT_FALSE(proxy.start(1));
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path));
  }
  {
    // A folder of another user (as an attacker would leave in /tmp).
    TempDir dir;
    auto made = ensure_pipe_folder(dir.path / "orvex" / "pipes", ::geteuid() + 1);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().text(), "pipe folder " + (dir.path / "orvex").string() + ": is owned by another user");
  }
}

TEST(DvcPipeProxy, PipeFolderFollowsTheRuntimeDirectory) {
  EXPECT_EQ(pipe_folder_path("/run/user/1000", 1000), "/run/user/1000/orvex/pipes");
  // Unset, empty or relative: the variable is not to be used.
  for (const char* v : {static_cast<const char*>(nullptr), "", "run/user/1000"})
    EXPECT_EQ(pipe_folder_path(v, 1000), "/tmp/orvex-1000/pipes");
}

TEST(DvcPipeProxy, RefusesAnotherUser) {
  RuntimeDir runtime;
  const std::string path = runtime.pipe("pipe");
  FakeServer server;
  PipeProxyOptions o = fast_options();
  o.expected_uid = ::getuid() + 1;  // as if this test were someone else
  DvcNamedPipeProxy proxy("A", "pipe", server.callback(), o);
  ASSERT_TRUE(proxy.start(1));
  const int fd = connect_client(path);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(sees_close(fd));
  ::close(fd);
  // Listening goes on.
  const int again = connect_client(path);
  EXPECT_GE(again, 0);
  EXPECT_TRUE(sees_close(again));
  ::close(again);
}

TEST(DvcPipeProxy, DestroyingStopsListeningPromptly) {
  RuntimeDir runtime;
  const std::string path = runtime.pipe("pipe");
  FakeServer server;
  PipeProxyOptions o;  // default delays
  auto proxy = std::make_unique<DvcNamedPipeProxy>("A", "pipe", server.callback(), o);
  ASSERT_TRUE(proxy->start(1));
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(path); }));
  std::this_thread::sleep_for(20ms);
  const auto before = std::chrono::steady_clock::now();
  proxy.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 100ms);  // destruction does not wait
  EXPECT_TRUE(wait_until([&] { return connect_client(path, 10ms) < 0; }, 1s));
}

TEST(DvcPipeProxy, BoundsServerBytesWaitingForTheSocket) {
  RuntimeDir runtime;
  const std::string path = runtime.pipe("pipe");
  FakeServer server;
  PipeProxyOptions o = fast_options();
  o.max_pending_bytes = 1000;
  DvcNamedPipeProxy proxy("A", "pipe", server.callback(), o);
  ASSERT_TRUE(proxy.start(1));
  ASSERT_TRUE(proxy.process(1, Bytes(600, 1)));
  auto refused = proxy.process(1, Bytes(600, 2));
  ASSERT_FALSE(refused);
  EXPECT_EQ(std::string(std::get<pdu::PduErrorKind::Other>(refused.error().kind().value).description),
            "DVC pipe proxy buffer is full");
  const int fd = connect_client(path);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(read_exactly(fd, 600), Bytes(600, 1));
  // Written bytes are no longer counted.
  EXPECT_TRUE(wait_until([&] { return bool(proxy.process(1, Bytes(900, 3))); }));
  EXPECT_EQ(read_exactly(fd, 900), Bytes(900, 3));
  ::close(fd);
}

TEST(DvcPipeProxy, RefusedChunksAreRetriedNotDropped) {
  RuntimeDir runtime;
  const std::string path = runtime.pipe("pipe");
  FakeServer server;
  DvcNamedPipeProxy proxy("A", "pipe", server.callback(), fast_options());
  ASSERT_TRUE(proxy.start(1));
  const int fd = connect_client(path);
  ASSERT_GE(fd, 0);
  server.refusals = 3;
  write_all(fd, Bytes{1, 2, 3});
  EXPECT_TRUE(wait_until([&] { return server.snapshot().size() == 3; }));
  write_all(fd, Bytes{4});
  EXPECT_TRUE(wait_until([&] { return server.snapshot().size() == 4; }));
  EXPECT_EQ(server.snapshot(), (Bytes{1, 2, 3, 4}));

  // A callback that keeps refusing breaks the connection instead of leaving a gap.
  server.refusals = 1000000;
  write_all(fd, Bytes{5});
  EXPECT_TRUE(sees_close(fd));
  ::close(fd);
  EXPECT_EQ(server.snapshot(), (Bytes{1, 2, 3, 4}));
}

}  // namespace
}  // namespace tessel::dvc_pipe_proxy
