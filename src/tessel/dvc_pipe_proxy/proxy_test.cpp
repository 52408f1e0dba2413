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
#include <thread>

#include "tessel/core/decode.hpp"
#include "tessel/dvc/pdu.hpp"

namespace tessel::dvc_pipe_proxy {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = testing::TempDir() + "pipeproxyXXXXXX";
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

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
  TempDir dir;
  const std::string path = dir.path / "pipe";
  FakeServer server;
  DvcNamedPipeProxy proxy("Sample::Channel", path, server.callback(), fast_options());
  EXPECT_TRUE(proxy.process(3, Bytes{1, 2, 3})->empty());  // before start: discarded
  auto started = proxy.start(3);
  ASSERT_TRUE(started);
  EXPECT_TRUE(started->empty());
  EXPECT_FALSE(proxy.start(3));

  int fd = connect_client(path);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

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

TEST(DvcPipeProxy, LeavesNonSocketsAloneWhileRetrying) {
  TempDir dir;
  const std::string file = dir.path / "file";
  const std::string link = dir.path / "link";
  const std::string stale = dir.path / "stale";
  std::ofstream(file) << "keep";
  std::filesystem::create_symlink(file, link);
  // A stale socket from an earlier run is replaced.
  {
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, stale.data(), stale.size());
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(s);
  }
  FakeServer server;
  {
    DvcNamedPipeProxy at_file("A", file, server.callback(), fast_options());
    DvcNamedPipeProxy at_link("B", link, server.callback(), fast_options());
    DvcNamedPipeProxy at_stale("C", stale, server.callback(), fast_options());
    ASSERT_TRUE(at_file.start(1));
    ASSERT_TRUE(at_link.start(2));
    ASSERT_TRUE(at_stale.start(3));
    const int fd = connect_client(stale);
    EXPECT_GE(fd, 0);
    if (fd >= 0) ::close(fd);
    std::this_thread::sleep_for(100ms);  // several retries
  }
  std::string content;
  std::ifstream(file) >> content;
  EXPECT_EQ(content, "keep");
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_TRUE(std::filesystem::is_regular_file(file));
}

TEST(DvcPipeProxy, RefusesAnotherUser) {
  TempDir dir;
  const std::string path = dir.path / "pipe";
  FakeServer server;
  PipeProxyOptions o = fast_options();
  o.expected_uid = ::getuid() + 1;  // as if this test were someone else
  DvcNamedPipeProxy proxy("A", path, server.callback(), o);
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
  TempDir dir;
  const std::string path = dir.path / "pipe";
  FakeServer server;
  PipeProxyOptions o;  // default delays
  auto proxy = std::make_unique<DvcNamedPipeProxy>("A", path, server.callback(), o);
  ASSERT_TRUE(proxy->start(1));
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(path); }));
  std::this_thread::sleep_for(20ms);
  const auto before = std::chrono::steady_clock::now();
  proxy.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 100ms);  // destruction does not wait
  EXPECT_TRUE(wait_until([&] { return connect_client(path, 10ms) < 0; }, 1s));
}

TEST(DvcPipeProxy, BoundsServerBytesWaitingForTheSocket) {
  TempDir dir;
  const std::string path = dir.path / "pipe";
  FakeServer server;
  PipeProxyOptions o = fast_options();
  o.max_pending_bytes = 1000;
  DvcNamedPipeProxy proxy("A", path, server.callback(), o);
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
  TempDir dir;
  const std::string path = dir.path / "pipe";
  FakeServer server;
  DvcNamedPipeProxy proxy("A", path, server.callback(), fast_options());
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
