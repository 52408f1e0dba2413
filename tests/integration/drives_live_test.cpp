// Shared drives in a real xrdp session, through the C interface: xrdp's channel server mounts the
// announced drives with FUSE under ~<account>/thinclient_drives/<name>/, and a shell run as the
// fixture's account works in them. A folder given as NAME=PATH is listed, read, written, renamed
// and deleted in, and large files cross both ways byte for byte. Removable volumes come from a
// made-up mount table handed to the session start as its volume source: a volume is listed,
// shared and unshared from the C interface, and with share-on-insert a volume mounted while the
// session runs appears by itself. Freeing the handle stops the watcher's threads.
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "live_connect.hpp"
#include "orvex/orvex.h"
#include "orvex/session.hpp"
#include "orvex/testing/recording_host.hpp"
#include "tessel/tls/test_pki.hpp"
#include "tessel/viewer/testing/volume_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBigFile = 16 << 20;

struct Shell {
  int status = -1;
  std::string output;
};

// Runs `command` under sh, output and errors together.
Shell run(const std::string& command) {
  Shell shell;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return shell;
  std::array<char, 4096> buffer{};
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) shell.output.append(buffer.data(), n);
  shell.status = ::pclose(pipe);
  return shell;
}

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whether the task is on its way out (the kernel's PF_EXITING in the flags of its stat). A joined
// thread is: the join returns once the kernel has cleared the thread's id, a little before its
// entry leaves /proc.
bool exiting(const fs::path& task) {
  const std::string stat = read_file(task / "stat");
  const std::size_t after_name = stat.rfind(')');
  if (after_name == std::string::npos) return true;
  // After the name: state, ppid, pgrp, session, tty_nr, tpgid, flags.
  std::istringstream fields(stat.substr(after_name + 1));
  std::string skipped;
  for (int i = 0; i < 6; ++i) fields >> skipped;
  unsigned long flags = 0;
  if (!(fields >> flags)) return true;
  constexpr unsigned long kPfExiting = 0x4;
  return (flags & kPfExiting) != 0;
}

// The names of the process's threads that have not ended.
std::set<std::string> thread_names() {
  std::set<std::string> names;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    // A thread that ends between the listing and the read fails the read (ESRCH, which the stream
    // throws) or reads empty: it is no longer there to be named.
    std::string name;
    try {
      name = read_file(task.path() / "comm");
      if (name.empty() || exiting(task.path())) continue;
    } catch (const std::ios_base::failure&) {
      continue;
    }
    while (!name.empty() && name.back() == '\n') name.pop_back();
    names.insert(name);
  }
  return names;
}

template <class F>
bool eventually(F holds, std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (holds()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return holds();
}

class XrdpDrives : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path state = XRDP_LOGIN_STATE_DIR;
    if (auto error = tessel::live::read_line(state / "error")) FAIL() << "xrdp login fixture: " << *error;
    auto port = tessel::live::read_line(state / "port");
    auto user = tessel::live::read_line(state / "user");
    auto password = tessel::live::read_line(state / "password");
    ASSERT_TRUE(port && user && password) << "the xrdp login fixture did not start (" << state << ")";
    port_ = *port;
    user_ = *user;
    password_ = *password;
    certificate_ = (state / "cert.pem").string();
    const passwd* account = ::getpwnam(user_.c_str());
    ASSERT_NE(account, nullptr);
    uid_ = account->pw_uid;
    home_ = account->pw_dir;

    std::string pattern = (fs::temp_directory_path() / "orvex-drives-live.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(root_ / "share");
    fs::create_directories(root_ / "work");
    ASSERT_EQ(::chown((root_ / "work").c_str(), uid_, static_cast<gid_t>(-1)), 0);
  }

  void TearDown() override {
    if (HasFailure()) {
      const std::string log = read_file(root_ / "session.log");
      std::cout << "--- session log (end)\n" << log.substr(log.size() > 6000 ? log.size() - 6000 : 0) << "\n";
    }
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  // The config record of a logged-in session with the drive specification `drives`.
  std::string config(const std::string& drives) const {
    nlohmann::json config;
    config["args"] = {"127.0.0.1:" + port_, "-u", user_, "--autologon", "--desktop-width", "800",
                      "--desktop-height",   "600"};
    config["drives"] = drives;
    config["log_file"] = (root_ / "session.log").string();
    config["log_filter"] = "info,tessel_rdpdr=debug,tessel_viewer=debug";
    return config.dump();
  }

  // `script` run by sh as the fixture's account, in the mount namespace of its channel server.
  Shell as_user(const std::string& script) const {
    std::string enter;
    const Shell chansrv = run("pgrep -u " + quoted(user_) + " -x xrdp-chansrv | head -n 1");
    std::string pid = chansrv.output;
    while (!pid.empty() && pid.back() == '\n') pid.pop_back();
    if (!pid.empty()) {
      std::error_code ec;
      const auto theirs = fs::read_symlink("/proc/" + pid + "/ns/mnt", ec);
      if (!ec && theirs != fs::read_symlink("/proc/self/ns/mnt", ec)) enter = "nsenter -m -t " + pid + " ";
    }
    return run("timeout 75 " + enter + "runuser -u " + quoted(user_) + " -- sh -c " + quoted("set -e; cd; " + script));
  }

  std::string drive(const std::string& name) const { return home_ + "/thinclient_drives/" + name; }

  // Waits until `script` succeeds as the account.
  bool until(const std::string& script, std::chrono::seconds limit = std::chrono::seconds(30)) const {
    return eventually([&] { return as_user(script).status == 0; }, limit);
  }

  std::string port_, user_, password_, certificate_, home_;
  uid_t uid_ = 0;
  fs::path root_;
};

// A session started through the C interface with the given drive specification and volume source.
class LiveSession {
 public:
  LiveSession(const std::string& config, const std::string& password,
              std::shared_ptr<const tessel::viewer::VolumeSource> volumes) {
    char* error = nullptr;
    handle_ = orvex::start_session(config.c_str(), password.c_str(), &error, host_.callbacks(),
                                   orvex::default_seams(std::move(volumes)));
    if (error != nullptr) {
      ADD_FAILURE() << "start failed: " << error;
      orvex_string_free(error);
    }
  }
  ~LiveSession() {
    free();
    EXPECT_TRUE(host_.wait_closed());
  }
  OrvexSession* handle() const { return handle_; }
  void free() {
    if (handle_ != nullptr) orvex_session_free(handle_);
    handle_ = nullptr;
  }

 private:
  orvex::testing::RecordingHost host_;
  OrvexSession* handle_ = nullptr;
};

TEST_F(XrdpDrives, ASharedFolderIsUsedFromTheSession) {
  const fs::path share = root_ / "share";
  const fs::path work = root_ / "work";
  std::ofstream(share / "hello.txt") << "hello from the host\n";
  std::string big(kBigFile, '\0');
  std::mt19937 random(53);
  for (auto& c : big) c = static_cast<char>(random());
  std::ofstream(share / "big.bin", std::ios::binary) << big;

  tessel::tls::testing::ScopedEnv roots("SSL_CERT_FILE", certificate_);
  LiveSession session(config("SHARE=" + share.string()), password_, nullptr);
  ASSERT_NE(session.handle(), nullptr);
  const std::string m = drive("SHARE");
  ASSERT_TRUE(until("test -f " + quoted(m + "/hello.txt"), std::chrono::seconds(60)))
      << as_user("ls -la ~/thinclient_drives").output;

  const std::string vars = "M=" + quoted(m) + "; W=" + quoted(work.string()) + "; ";
  const Shell used = as_user(vars + R"(
    ls "$M" | grep -qx hello.txt
    cat "$M/hello.txt" > "$W/hello.copy"
    echo 'written remotely' > "$M/note.txt"
    mkdir "$M/dir"
    mv "$M/note.txt" "$M/dir/note.txt"
    echo gone > "$M/gone.txt"
    rm "$M/gone.txt"
    head -c )" + std::to_string(kBigFile) +
                             R"( /dev/urandom > "$W/up.bin"
  )");
  EXPECT_EQ(used.status, 0) << used.output;
  // Large files both ways; the copies are compared with the host's files below.
  const auto read_start = Clock::now();
  const Shell read = as_user(vars + R"(dd if="$M/big.bin" of="$W/big.copy" bs=1M 2>/dev/null)");
  const auto write_start = Clock::now();
  const Shell written = as_user(vars + R"(dd if="$W/up.bin" of="$M/up.bin" bs=1M 2>/dev/null)");
  const auto write_end = Clock::now();
  EXPECT_EQ(read.status, 0) << read.output;
  EXPECT_EQ(written.status, 0) << written.output;
  const auto mb_per_s = [](Clock::duration d) {
    return static_cast<double>(kBigFile) / 1e6 / std::chrono::duration<double>(d).count();
  };
  std::cout << "dd of " << (kBigFile >> 20) << " MiB through xrdp's FUSE mount: read "
            << mb_per_s(write_start - read_start) << " MB/s, write " << mb_per_s(write_end - write_start)
            << " MB/s, load average " << read_file("/proc/loadavg");

  EXPECT_EQ(read_file(work / "hello.copy"), "hello from the host\n");
  EXPECT_EQ(read_file(share / "dir" / "note.txt"), "written remotely\n");
  EXPECT_FALSE(fs::exists(share / "note.txt"));
  EXPECT_FALSE(fs::exists(share / "gone.txt"));
  EXPECT_TRUE(read_file(work / "big.copy") == big);
  EXPECT_TRUE(fs::exists(share / "up.bin") && read_file(share / "up.bin") == read_file(work / "up.bin"));
}

TEST_F(XrdpDrives, VolumesFollowTheCInterfaceUntilTheHandleIsFreed) {
  tessel::viewer::testing::VolumeFixture volumes(root_ / "volumes");
  const fs::path stick = volumes.mount("STICK", 1);
  std::ofstream(stick / "stick.txt") << "on the stick\n";

  tessel::tls::testing::ScopedEnv roots("SSL_CERT_FILE", certificate_);
  LiveSession session(config("@volumes-manual"), password_, volumes.source());
  ASSERT_NE(session.handle(), nullptr);

  // Present at start, listed, and not shared ("-manual") until the menu shares it.
  char* listed = orvex_session_volumes(session.handle());
  ASSERT_NE(listed, nullptr);
  EXPECT_EQ(nlohmann::json::parse(listed),
            nlohmann::json::parse(R"([{"name":"STICK","path":)" + nlohmann::json(stick.string()).dump() +
                                  R"(,"shared":false}])"));
  orvex_string_free(listed);
  EXPECT_TRUE(orvex_session_share_volume(session.handle(), stick.c_str(), true));
  EXPECT_TRUE(until("grep -qx 'on the stick' " + quoted(drive("STICK") + "/stick.txt"), std::chrono::seconds(60)))
      << as_user("ls -la ~/thinclient_drives").output;
  EXPECT_TRUE(orvex_session_share_volume(session.handle(), stick.c_str(), false));
  EXPECT_TRUE(until("! test -e " + quoted(drive("STICK")))) << as_user("ls -la ~/thinclient_drives").output;

  // With share-on-insert, a volume mounted between two polls appears by itself.
  orvex_session_share_on_insert(session.handle(), true);
  const fs::path late = volumes.mount("LATE", 2);
  std::ofstream(late / "late.txt") << "inserted\n";
  EXPECT_TRUE(until("grep -qx inserted " + quoted(drive("LATE") + "/late.txt")))
      << as_user("ls -la ~/thinclient_drives").output;

  EXPECT_TRUE(thread_names().contains("volume-watcher"));
  session.free();
  const auto names = thread_names();
  EXPECT_FALSE(names.contains("volume-watcher"));
  EXPECT_FALSE(names.contains("eject-approval"));
}

}  // namespace
