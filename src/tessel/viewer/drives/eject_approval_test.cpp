// The eject decision against a real input channel and drive table; a thread of the test plays the
// session that takes the RemoveDrive event and releases the drive.
#include "tessel/viewer/drives/eject_approval.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "tessel/viewer/testing/volume_fixture.hpp"

namespace tessel::viewer::eject_approval {
namespace {

namespace fs = std::filesystem;
using client::RdpInputEvent;
using Clock = std::chrono::steady_clock;

// The threads of this process by id.
std::set<long> task_ids() {
  std::set<long> ids;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) ids.insert(std::stol(task.path().filename()));
  return ids;
}

bool eject_thread_running() {
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "eject-approval") return true;
  }
  return false;
}

class EjectApproval : public ::testing::Test {
 protected:
  EjectApproval() {
    std::string pattern = (fs::temp_directory_path() / "orvex-eject.XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    fixture_.emplace(root_);
    fixture_->mount("Stick", 1);
    fixture_->mount("Other", 2);
    auto sharing = share_drives("@volumes", fixture_->source());
    watcher_ = std::move(*sharing->watcher);
    auto [sender, receivers] = client::RdpInputSender::channel_with_close_signal(2);
    sender_.emplace(std::move(sender));
    receivers_.emplace(std::move(receivers));
    // Stick is 101 ("Other" sorts first).
    state().unshare(path("Other"));
  }
  ~EjectApproval() override {
    fixture_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  Volumes& state() { return watcher_.volumes->state; }
  std::string path(const std::string& name) const { return (fixture_->media() / name).string(); }
  EjectHandler handler() const { return EjectHandler{watcher_.volumes, watcher_.drives, *sender_}; }
  std::vector<std::uint32_t> removed() {
    std::vector<std::uint32_t> ids;
    while (auto event = receivers_->bounded.try_recv()) {
      if (auto* remove = std::get_if<RdpInputEvent::RemoveDrive>(&event->value)) ids.push_back(remove->device_id);
    }
    return ids;
  }

  fs::path root_;
  std::optional<testing::VolumeFixture> fixture_;
  VolumeWatcher watcher_;
  std::optional<client::RdpInputSender> sender_;
  std::optional<client::InputReceivers> receivers_;
};

TEST_F(EjectApproval, ReleasedInTimeApprovesAfterTheRelease) {
  // The session takes the event, closes the drive's files and marks it released.
  std::thread session([this] {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
      auto event = receivers_->bounded.try_recv();
      if (event) {
        if (auto* remove = std::get_if<RdpInputEvent::RemoveDrive>(&event->value)) {
          watcher_.drives.table()->mark_released(remove->device_id);
          return;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const auto start = Clock::now();
  // The monitor may report the mount point with a trailing '/'.
  EXPECT_TRUE(handler().approve_unmount(path("Stick") + "/"));
  session.join();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  EXPECT_FALSE(state().shared.contains(path("Stick")));
  EXPECT_FALSE(watcher_.drives.table()->root(101));
  EXPECT_TRUE(state().eject_pending.contains(path("Stick")));
  EXPECT_TRUE(watcher_.drives.drives().empty());
}

TEST_F(EjectApproval, FilesKeptOpenApproveAfterTheWait) {
  const auto start = Clock::now();
  EXPECT_TRUE(handler().approve_unmount(path("Stick")));
  EXPECT_GE(Clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(removed(), (std::vector<std::uint32_t>{101}));
  EXPECT_FALSE(state().shared.contains(path("Stick")));
}

TEST_F(EjectApproval, AFullQueueRefusesAndKeepsTheDrive) {
  while (sender_->try_send(RdpInputEvent{RdpInputEvent::Shutdown{}})) {
  }
  EXPECT_FALSE(handler().approve_unmount(path("Stick")));
  EXPECT_EQ(state().shared.at(path("Stick")), 101u);
  EXPECT_EQ(watcher_.drives.table()->root(101), path("Stick"));
  EXPECT_TRUE(state().eject_pending.empty());
  // Once there is room, a later eject goes through.
  (void)removed();
  EjectHandler quick = handler();
  quick.release_wait = std::chrono::milliseconds(1);
  EXPECT_TRUE(quick.approve_unmount(path("Stick")));
  EXPECT_EQ(removed(), (std::vector<std::uint32_t>{101}));
}

TEST_F(EjectApproval, VolumesNotSharedOrAClosedSessionApproveAtOnce) {
  const auto start = Clock::now();
  EXPECT_TRUE(handler().approve_unmount(path("Other")));
  EXPECT_TRUE(handler().approve_unmount("/mnt/elsewhere"));
  EXPECT_TRUE(removed().empty());
  receivers_.reset();
  EXPECT_TRUE(handler().approve_unmount(path("Stick")));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
  EXPECT_TRUE(state().shared.empty());
  EXPECT_TRUE(state().eject_pending.empty());
}

// Without a session bus there is no volume monitor: the thread says so and ends, and the handle
// still stops and joins cleanly.
TEST_F(EjectApproval, WithoutAVolumeMonitorTheThreadEnds) {
  const auto saved = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
  };
  const auto restore = [](const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  };
  const auto bus = saved("DBUS_SESSION_BUS_ADDRESS");
  const auto runtime = saved("XDG_RUNTIME_DIR");
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
  {
    // The thread names itself once it runs, so its name may not show yet: it is the first thread
    // that exists after the spawn and not before.
    const std::set<long> before = task_ids();
    auto thread = spawn(handler());
    EXPECT_TRUE(thread);
    std::set<long> fresh;
    for (long id : task_ids())
      if (!before.contains(id)) fresh.insert(id);
    ASSERT_FALSE(fresh.empty());
    const long eject_task = *fresh.begin();
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (task_ids().contains(eject_task) && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(task_ids().contains(eject_task));
    EXPECT_FALSE(eject_thread_running());
  }
  restore("DBUS_SESSION_BUS_ADDRESS", bus);
  restore("XDG_RUNTIME_DIR", runtime);
}

// With a session bus the thread listens to the volume monitor until its handle goes, and the
// handle's end joins it. The bus is a private one started here.
TEST_F(EjectApproval, WithAVolumeMonitorTheThreadRunsUntilItsHandleGoes) {
  FILE* daemon = ::popen("dbus-daemon --session --fork --nopidfile --print-address=1 --print-pid=1", "r");
  ASSERT_NE(daemon, nullptr);
  char address[512] = {};
  char pid[32] = {};
  const bool started =
      std::fgets(address, sizeof address, daemon) != nullptr && std::fgets(pid, sizeof pid, daemon) != nullptr;
  ::pclose(daemon);
  ASSERT_TRUE(started) << "dbus-daemon did not start (scripts/packages.txt)";
  std::string bus = address;
  while (!bus.empty() && bus.back() == '\n') bus.pop_back();
  const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::optional<std::string> before = saved != nullptr ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
  {
    auto thread = spawn(handler());
    ASSERT_TRUE(thread);
    // Give the thread the time to reach its main context; it must still be there.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!eject_thread_running() && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(eject_thread_running());
  }
  EXPECT_FALSE(eject_thread_running());
  if (before) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", before->c_str(), 1);
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  ::kill(static_cast<pid_t>(std::atoi(pid)), SIGTERM);
}

TEST(InternalFixed, FromTheMountHoldingThePath) {
  std::string pattern = (fs::temp_directory_path() / "orvex-fixed.XXXXXX").string();
  const fs::path root = ::mkdtemp(pattern.data());
  fs::create_directories(root / "sys" / "dev" / "block" / "8:1");
  std::ofstream(root / "sys" / "dev" / "block" / "8:1" / "removable") << "0\n";
  fs::create_directories(root / "sys" / "dev" / "block" / "8:17");
  std::ofstream(root / "sys" / "dev" / "block" / "8:17" / "removable") << "1\n";
  std::ofstream(root / "mountinfo") << "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                                    << "40 22 8:17 / /media/ana/Stick rw - vfat /dev/sdb1 rw\n";
  VolumeSource source;
  source.mountinfo = (root / "mountinfo").string();
  source.sysfs = (root / "sys").string();
  EXPECT_TRUE(is_internal_fixed(source, "/home/ana"));
  EXPECT_FALSE(is_internal_fixed(source, "/media/ana/Stick/docs"));
  EXPECT_TRUE(is_internal_fixed(source, "/media/ana/Sticky"));
  source.mountinfo = (root / "missing").string();
  EXPECT_FALSE(is_internal_fixed(source, "/home/ana"));
  fs::remove_all(root);
}

}  // namespace
}  // namespace tessel::viewer::eject_approval
