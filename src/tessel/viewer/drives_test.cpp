// Drive sharing: the drive specification, volume discovery from a mount table, the polling step
// and the menu's volume control, against a made-up mount table and a real input channel.
#include "tessel/viewer/drives.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "tessel/viewer/testing/volume_fixture.hpp"

namespace tessel::viewer {
namespace {

namespace fs = std::filesystem;
using client::RdpInputEvent;

// The tests run drive sharing on temporary folders and on a mount table written as text.
// share_drives turns a specification into a factory and, when it has a volume entry, a watcher
// whose state the polling tests inspect. Those tests change the table, call poll_volumes by hand
// and read the queued events with Session::take, which empties the queue, so an expectation covers
// what came since the last take. The final test starts the real thread instead and waits for its
// effects under a deadline.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X characters in place, so the pattern has to be a mutable string. The
    // folder is new at each call, which keeps tests that run side by side apart.
    std::string pattern = (fs::temp_directory_path() / "orvex-drives.XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The input channel of a session: events sent show up in `take`; `close` drops the session's end.
struct Session {
  // The receivers are kept in the object because the session counts as open while they exist. A
  // small capacity makes the full-queue cases quick to reach.
  explicit Session(std::size_t capacity = 128) {
    auto [s, r] = client::RdpInputSender::channel_with_close_signal(capacity);
    sender.emplace(std::move(s));
    receivers.emplace(std::move(r));
  }
  // "add NAME ID" / "remove ID", in order.
  std::vector<std::string> take() {
    std::vector<std::string> out;
    // try_recv does not wait, so the loop ends when the queue is empty. Events other than drive
    // events are taken out too but leave no trace in the result.
    while (auto event = receivers->bounded.try_recv()) {
      if (auto* add = std::get_if<RdpInputEvent::AddDrive>(&event->value)) {
        out.push_back("add " + add->name + " " + std::to_string(add->device_id));
      } else if (auto* remove = std::get_if<RdpInputEvent::RemoveDrive>(&event->value)) {
        out.push_back("remove " + std::to_string(remove->device_id));
      }
    }
    return out;
  }
  void fill() {
    // Sends until the queue refuses, whatever its capacity. Shutdown serves as filler because take
    // drops it, so a take after a fill makes room and still returns drive events alone.
    while (sender->try_send(RdpInputEvent{RdpInputEvent::Shutdown{}})) {
    }
  }
  // take must not be called after this, as it reads through the receivers.
  void close() { receivers.reset(); }

  std::optional<client::RdpInputSender> sender;
  std::optional<client::InputReceivers> receivers;
};

std::optional<std::string> root_of(const SharedDrives& drives, std::uint32_t id) { return drives.table()->root(id); }

TEST(DriveSpecification, FoldersAndErrors) {
  TempDir tmp;
  const std::string dir = tmp.path().string();
  fs::create_directories(tmp.path() / "a=b");
  fs::create_directories(tmp.path() / "share");
  // An empty error means the specification must be accepted. roots runs parallel to drives: entry
  // i is the folder behind drives[i].
  struct Case {
    std::string spec;
    std::vector<rdpdr::RdpdrDrive> drives;
    std::vector<std::string> roots;
    std::string error;
  };
  // Ids count from 1 in the order of the entries, and blank entries take none; a no-break space
  // (C2 A0) counts as blank. The first equals sign splits an entry, so "A=dir/a=b" is the name A
  // and the path dir/a=b. An empty name is accepted, trailing slashes are dropped, and one folder
  // may be shared twice under two ids. A blank after the equals sign belongs to the path, hence
  // the two spaces in the " Docs = " error.
  const std::vector<Case> cases = {
      {"", {}, {}, ""},
      {" ,\t, \xC2\xA0", {}, {}, ""},
      {"Docs=" + dir + "/share", {{"Docs", 1}}, {dir + "/share"}, ""},
      {"A=" + dir + "/a=b, =" + dir, {{"A", 1}, {"", 2}}, {dir + "/a=b", dir}, ""},
      {"S=" + dir + "/share///,T=" + dir + "/share", {{"S", 1}, {"T", 2}}, {dir + "/share", dir + "/share"}, ""},
      {" Docs = " + dir + " ,, @volumes-manual ", {}, {}, "TESSEL_DRIVE:  " + dir + " is not a directory"},
      {"Docs=" + dir + "/missing", {}, {}, "TESSEL_DRIVE: " + dir + "/missing is not a directory"},
      {"Empty=", {}, {}, "TESSEL_DRIVE:  is not a directory"},
      {"@Volumes", {}, {}, "TESSEL_DRIVE entries must look like NAME=PATH or @volumes"},
      {"A=" + dir + ",plain", {}, {}, "TESSEL_DRIVE entries must look like NAME=PATH or @volumes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    // No volume source is needed: the specifications that succeed here name folders alone, so they
    // yield no watcher.
    auto sharing = share_drives(c.spec, nullptr);
    if (!c.error.empty()) {
      ASSERT_FALSE(sharing);
      EXPECT_EQ(sharing.error(), c.error);
      continue;
    }
    ASSERT_TRUE(sharing) << sharing.error();
    ASSERT_TRUE(sharing->factory);
    EXPECT_FALSE(sharing->watcher);
    auto product = sharing->factory->build_rdpdr_backend();
    ASSERT_TRUE(product);
    EXPECT_EQ(product->drives, c.drives);
    EXPECT_FALSE(product->dynamic_drives);
    EXPECT_TRUE(product->backend);
    for (std::size_t i = 0; i < c.roots.size(); ++i) {
      EXPECT_EQ(root_of(sharing->factory->drives(), c.drives[i].device_id), c.roots[i]);
    }
  }

  // No specification: nothing is installed.
  auto none = share_drives(std::nullopt, nullptr);
  // An absent specification differs from an empty one: the first case above, an empty string,
  // still gets a factory.
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->factory);
  EXPECT_FALSE(none->watcher);
}

TEST(DriveSpecification, NinetyNineFoldersAtMost) {
  TempDir tmp;
  std::string spec;
  // The list ends in a comma, which is harmless because empty entries are skipped, and lets the
  // checks below append a hundredth entry directly.
  for (int i = 1; i <= 99; ++i) spec += "D" + std::to_string(i) + "=" + tmp.path().string() + ",";
  auto ok = share_drives(spec, nullptr);
  ASSERT_TRUE(ok) << ok.error();
  const auto drives = ok->factory->build_rdpdr_backend()->drives;
  ASSERT_EQ(drives.size(), 99u);
  // Folder ids end at 99 here, while volume ids start at 100, so the two ranges do not meet.
  EXPECT_EQ(drives.back(), (rdpdr::RdpdrDrive{"D99", 99}));
  EXPECT_EQ(share_drives(spec + "D100=" + tmp.path().string(), nullptr).error(),
            "TESSEL_DRIVE: too many shared folders");
  // The folder is checked before the count: a hundredth entry that is also missing is reported as
  // missing, not as one too many.
  EXPECT_EQ(share_drives(spec + "D100=" + tmp.path().string() + "/missing", nullptr).error(),
            "TESSEL_DRIVE: " + tmp.path().string() + "/missing is not a directory");
}

// The volume entry's mode: whether volumes mounted at start are shared, and whether later ones are.
TEST(DriveSpecification, VolumeModes) {
  TempDir tmp;
  testing::VolumeFixture fixture(tmp.path());
  // B is mounted before A so that the ids expected below show name order, not mount order.
  fixture.mount("B", 1);
  fixture.mount("A", 2);
  struct Case {
    std::string spec;
    bool at_start;
    bool on_insert;
  };
  // An unknown suffix behaves like plain "@volumes". When several volume entries are given the
  // last one decides: "@volumes-start,@volumes-manual" gives false and false.
  const Case cases[] = {
      {"@volumes", true, true},
      {"@volumes-start", true, false},
      {"@volumes-insert", false, true},
      {"@volumes-manual", false, false},
      {"@volumes-foo", true, true},
      {"@volumesX", true, true},
      {"@volumes-start,@volumes-manual", false, false},
      {"@volumes-manual, @volumes", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    auto sharing = share_drives(c.spec, fixture.source());
    ASSERT_TRUE(sharing) << sharing.error();
    ASSERT_TRUE(sharing->watcher);
    // The state is read without its mutex, which is fine while no watcher thread has been spawned.
    const Volumes& state = sharing->watcher->volumes->state;
    EXPECT_EQ(state.share_on_insert, c.on_insert);
    const std::string a = (fixture.media() / "A").string();
    const std::string b = (fixture.media() / "B").string();
    // Both volumes are recorded as seen in every mode, so the first poll does not take them for
    // new arrivals.
    EXPECT_EQ(state.seen, (std::set<std::string>{a, b}));
    auto product = sharing->factory->build_rdpdr_backend();
    // Dynamic drives are announced even when the session starts with no volume shared, since one
    // can be added later.
    EXPECT_TRUE(product->dynamic_drives);
    if (c.at_start) {
      // In name order: A before B.
      EXPECT_EQ(state.shared, (std::map<std::string, std::uint32_t>{{a, 100}, {b, 101}}));
      EXPECT_EQ(product->drives, (std::vector<rdpdr::RdpdrDrive>{{"A", 100}, {"B", 101}}));
      EXPECT_EQ(root_of(sharing->watcher->drives, 101), b);
      EXPECT_TRUE(state.declined.empty());
    } else {
      EXPECT_TRUE(state.shared.empty());
      EXPECT_TRUE(product->drives.empty());
      // Volumes present at start are declined even under "@volumes-insert", where later ones are
      // shared. Declining uses up no id, so next_id is still 100.
      EXPECT_EQ(state.declined, (std::set<std::string>{a, b}));
      EXPECT_EQ(state.next_id, 100u);
    }
  }
}

// What discovery keeps of a real-looking mount table.
TEST(MountedVolumes, OnlyRemovableVolumesOfTheUser) {
  TempDir tmp;
  const fs::path media = tmp.path() / "media" / "ana";
  const fs::path sys = tmp.path() / "sys";
  for (const char* name : {"Stick", "My Stick", ".hidden", "Hidden", "Internal", "Nfs", "Usb", "Gone"}) {
    fs::create_directories(media / name);
  }
  fs::create_directories(tmp.path() / "elsewhere" / "Other");
  // Writes the removable flag where a lookup by the device number of a mount line finds it, for
  // example 8:17 under dev/block/8:17.
  const auto device = [&](const std::string& id, const char* removable) {
    fs::create_directories(sys / "dev" / "block" / id);
    std::ofstream(sys / "dev" / "block" / id / "removable") << removable << "\n";
  };
  device("8:17", "1");  // Stick
  device("8:18", "1");  // My Stick
  device("8:19", "1");  // .hidden
  device("8:20", "1");  // Hidden (x-gvfs-hide)
  device("8:1", "0");   // Internal
  device("8:21", "1");  // Other, outside the media folder
  // Usb: a partition on a USB disk that does not call itself removable.
  const fs::path usb_disk = sys / "devices" / "pci0000:00" / "0000:00:14.0" / "usb2" / "2-1" / "block" / "sdc";
  fs::create_directories(usb_disk / "sdc1");
  std::ofstream(usb_disk / "removable") << "0\n";
  std::ofstream(usb_disk / "sdc1" / "removable") << "0\n";
  fs::create_symlink(usb_disk / "sdc1", sys / "dev" / "block" / "8:33");

  const auto line = [](int id, const std::string& dev, const fs::path& point, const std::string& opts,
                       const std::string& type, const std::string& source) {
    // The mount point is escaped as the kernel does it, so "My Stick" is written as My\040Stick
    // and discovery has to turn it back.
    return std::to_string(id) + " 22 " + dev + " / " + testing::VolumeFixture::escaped(point.string()) + " " + opts +
           " shared:1 - " + type + " " + source + " rw\n";
  };
  // Stick is the plain good row; .hidden, Hidden and Other differ from it by name, by option and
  // by place. The malformed last row must not spoil the ones before it. The stream is a temporary,
  // so the text is flushed and closed before discovery reads it.
  std::ofstream(tmp.path() / "mountinfo")
      << "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      << line(30, "8:17", media / "Stick", "rw", "vfat", "/dev/sdb1")
      << line(31, "8:18", media / "My Stick", "rw", "exfat", "/dev/sdb2")
      << line(32, "8:19", media / ".hidden", "rw", "vfat", "/dev/sdb3")
      << line(33, "8:20", media / "Hidden", "rw,x-gvfs-hide", "vfat", "/dev/sdb4")
      << line(34, "8:1", media / "Internal", "rw", "ext4", "/dev/sda1")
      << line(35, "0:50", media / "Nfs", "rw", "nfs4", "server:/export")
      << line(36, "8:33", media / "Usb", "rw", "ntfs3", "/dev/sdc1")
      << line(37, "8:22", media / "Gone" / "deeper", "rw", "vfat", "/dev/sdb6")
      << line(38, "8:21", tmp.path() / "elsewhere" / "Other", "rw", "vfat", "/dev/sdb5") << "bad line\n";

  VolumeSource source;
  source.mountinfo = (tmp.path() / "mountinfo").string();
  source.sysfs = sys.string();
  source.fs_type = [](const std::string&) -> std::optional<std::string> { return "msdos"; };
  // The trailing slash on the first folder and the absence of the second must both be tolerated.
  source.media_folders = {media.string() + "/", (tmp.path() / "run-media").string()};
  // The result is in name order, although the table lists Stick before My Stick.
  EXPECT_EQ(mounted_volumes(source), (std::vector<MountedVolume>{{"My Stick", (media / "My Stick").string()},
                                                                 {"Stick", (media / "Stick").string()},
                                                                 {"Usb", (media / "Usb").string()}}));

  // A probe that cannot ask the file system, or one that finds a network file system, drops them.
  source.fs_type = [](const std::string& path) -> std::optional<std::string> {
    // Both "Stick" and "My Stick" end this way and get no answer, which leaves Usb to be dropped
    // as cifs.
    if (path.ends_with("Stick")) return std::nullopt;
    return "cifs";
  };
  EXPECT_TRUE(mounted_volumes(source).empty());
  // A mount table that cannot be read gives an empty list, not an error.
  source.mountinfo = (tmp.path() / "missing").string();
  EXPECT_TRUE(mounted_volumes(source).empty());
}

class VolumePolling : public ::testing::Test {
 protected:
  VolumePolling() : fixture_(tmp_.path()) {}

  // What is mounted before this call counts as present at start; what is mounted after it is an
  // insertion. The watcher is moved into the fixture because the returned reference points into
  // its state, so a second call would make an earlier reference unsafe to use.
  Volumes& start(const std::string& spec) {
    auto sharing = share_drives(spec, fixture_.source());
    EXPECT_TRUE(sharing && sharing->watcher);
    watcher_ = std::move(sharing->watcher);
    return watcher_->volumes->state;
  }
  std::string path(const std::string& name) const { return (fixture_.media() / name).string(); }

  // Declared before fixture_, whose constructor needs this folder's path. Members are destroyed in
  // reverse, so the folder is deleted last.
  TempDir tmp_;
  testing::VolumeFixture fixture_;
  std::optional<VolumeWatcher> watcher_;
};

TEST_F(VolumePolling, InsertAndRemoveFollowTheMountTable) {
  Volumes& volumes = start("@volumes");
  Session session;
  EXPECT_TRUE(poll_volumes(volumes, *session.sender));
  EXPECT_TRUE(session.take().empty());

  fixture_.mount("Stick", 1);
  EXPECT_TRUE(poll_volumes(volumes, *session.sender));
  EXPECT_EQ(session.take(), (std::vector<std::string>{"add Stick 100"}));
  EXPECT_EQ(root_of(volumes.drives, 100), path("Stick"));
  // With the table unchanged, a poll queues nothing.
  EXPECT_TRUE(poll_volumes(volumes, *session.sender));
  EXPECT_TRUE(session.take().empty());

  // The volume's folder stays on disk, so the removal below comes from the mount table and not
  // from a missing folder.
  fixture_.unmount("Stick");
  EXPECT_TRUE(poll_volumes(volumes, *session.sender));
  EXPECT_EQ(session.take(), (std::vector<std::string>{"remove 100"}));
  EXPECT_FALSE(root_of(volumes.drives, 100));
  EXPECT_TRUE(volumes.drives.drives().empty());

  // Mounted again it is new, under a new id.
  fixture_.mount("Stick", 1);
  EXPECT_TRUE(poll_volumes(volumes, *session.sender));
  EXPECT_EQ(session.take(), (std::vector<std::string>{"add Stick 101"}));
}

TEST_F(VolumePolling, AFullQueueRetriesAndAClosedSessionStops) {
  Volumes& volumes = start("@volumes");
  Session session(2);
  session.fill();
  fixture_.mount("Stick", 1);
  // Registered and unregistered at each poll while the queue is full, a new id every time.
  EXPECT_TRUE(poll_volumes(volumes, *session.sender));
  EXPECT_TRUE(poll_volumes(volumes, *session.sender));
  EXPECT_TRUE(volumes.shared.empty());
  EXPECT_TRUE(volumes.drives.drives().empty());
  session.take();
  EXPECT_TRUE(poll_volumes(volumes, *session.sender));
  // The two polls that found the queue full used up 100 and 101, so the drive that gets through is
  // 102.
  EXPECT_EQ(session.take(), (std::vector<std::string>{"add Stick 102"}));

  // A removal that finds the queue full keeps the drive until a later poll gets through.
  fixture_.unmount("Stick");
  session.fill();
  EXPECT_TRUE(poll_volumes(volumes, *session.sender));
  // The entry must survive the failed send, or the next poll would have nothing to remove and the
  // session would keep a dead drive.
  EXPECT_EQ(volumes.shared.at(path("Stick")), 102u);
  session.take();
  EXPECT_TRUE(poll_volumes(volumes, *session.sender));
  EXPECT_EQ(session.take(), (std::vector<std::string>{"remove 102"}));

  fixture_.mount("Stick", 1);
  session.close();
  // A full queue returns true, to be tried again, while a closed session returns false, which ends
  // the polling loop. The drive registered for the failed send is taken back in both cases.
  EXPECT_FALSE(poll_volumes(volumes, *session.sender));
  EXPECT_TRUE(volumes.shared.empty());
}

TEST_F(VolumePolling, DeclinedVolumesWaitForTheMenu) {
  fixture_.mount("Early", 1);
  Volumes& volumes = start("@volumes-manual");
  Session session;
  // This constructor starts no threads, so polls happen when the test asks for them, on the state
  // the control shares with the watcher.
  VolumeControl control(watcher_->volumes, *session.sender);
  fixture_.mount("Late", 2);
  EXPECT_TRUE(poll_volumes(volumes, *session.sender));
  EXPECT_TRUE(session.take().empty());
  EXPECT_TRUE(volumes.declined.contains(path("Late")));

  // Turning share-on-insert on leaves the declined ones alone and shares the next one.
  control.set_share_on_insert(true);
  fixture_.mount("Later", 3);
  EXPECT_TRUE(poll_volumes(volumes, *session.sender));
  // Early and Late were declined without taking an id, so Later gets the first one, 100.
  EXPECT_EQ(session.take(), (std::vector<std::string>{"add Later 100"}));

  // A request from the menu is sent at once, without waiting for a poll.
  EXPECT_TRUE(control.set_shared(path("Late"), true));
  EXPECT_EQ(session.take(), (std::vector<std::string>{"add Late 101"}));
  EXPECT_EQ(control.list(),
            (std::vector<VolumeInfo>{
                {"Early", path("Early"), false}, {"Late", path("Late"), true}, {"Later", path("Later"), true}}));
  EXPECT_TRUE(control.set_shared(path("Later"), false));
  EXPECT_EQ(session.take(), (std::vector<std::string>{"remove 100"}));
  // Sharing on insert is still on and Later is still mounted, so it is the decline that keeps this
  // poll from sharing it again.
  EXPECT_TRUE(poll_volumes(volumes, *session.sender));
  EXPECT_TRUE(session.take().empty());  // unshared from the menu: declined

  EXPECT_TRUE(control.set_shared(path("Early"), false));  // not shared: only declined
  EXPECT_TRUE(session.take().empty());
  EXPECT_EQ(control.set_shared(path("Nowhere"), true).error(), "the volume is not mounted");

  session.fill();
  // A failed share is rolled back, while a failed unshare below leaves the volume shared, as the
  // session never got the removal.
  EXPECT_EQ(control.set_shared(path("Early"), true).error(), "the session is busy or closed");
  EXPECT_FALSE(volumes.shared.contains(path("Early")));
  EXPECT_EQ(control.set_shared(path("Late"), false).error(), "the session is busy or closed");
  EXPECT_TRUE(volumes.shared.contains(path("Late")));
  session.take();
  // The request stays: the next poll shares the volume.
  EXPECT_TRUE(poll_volumes(volumes, *session.sender));
  // One event in total: the share of Early is retried, the failed unshare of Late is not. The id
  // is left open because failed sends can use ids up.
  EXPECT_THAT(session.take(), ::testing::ElementsAre(::testing::StartsWith("add Early ")));
}

TEST_F(VolumePolling, AnEjectedVolumeWaitsFifteenSeconds) {
  fixture_.mount("Stick", 1);
  Volumes& volumes = start("@volumes");
  Session session;
  // As an approved eject leaves it: unshared and pending, still mounted.
  volumes.unshare(path("Stick"));
  // The start of the wait is moved into the past instead of sleeping. At 14 seconds the volume is
  // still held back; at 15 the wait is over, the entry is dropped and the volume is shared again.
  volumes.eject_pending[path("Stick")] = Volumes::Clock::now() - std::chrono::seconds(14);
  EXPECT_TRUE(poll_volumes(volumes, *session.sender));
  EXPECT_TRUE(session.take().empty());
  volumes.eject_pending[path("Stick")] = Volumes::Clock::now() - std::chrono::seconds(15);
  EXPECT_TRUE(poll_volumes(volumes, *session.sender));
  EXPECT_EQ(session.take(), (std::vector<std::string>{"add Stick 101"}));
  EXPECT_TRUE(volumes.eject_pending.empty());
}

// Finds the thread by the name poll_loop gives itself. At 14 characters the name fits the 15 that
// Linux keeps, so comm shows it whole.
bool watcher_thread_running() {
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "volume-watcher") return true;
  }
  return false;
}

// The polling thread shares what is inserted, ends by itself once the session has gone, and the
// control's end joins it.
TEST_F(VolumePolling, TheWatcherThreadEndsWithTheSession) {
  start("@volumes");
  Session session;
  // spawn consumes the watcher, so the fixture's copy must not be used afterwards. The short
  // interval keeps the waits below brief.
  auto control = std::move(*watcher_).spawn(*session.sender, std::chrono::milliseconds(20));
  ASSERT_TRUE(control) << control.error();
  fixture_.mount("Stick", 1);
  // One deadline covers both waits, so the two loops together take about ten seconds at worst.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::vector<std::string> events;
  while (events.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    events = session.take();
  }
  EXPECT_EQ(events, (std::vector<std::string>{"add Stick 100"}));
  EXPECT_TRUE(watcher_thread_running());
  session.close();
  // The thread notices the closed session when its sleep ends. The control is still alive here, so
  // it is not the destructor that stops the thread.
  while (watcher_thread_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(watcher_thread_running());
  // Still usable: the list reads the mount table.
  EXPECT_EQ(control->list(), (std::vector<VolumeInfo>{{"Stick", path("Stick"), true}}));
}

}  // namespace
}  // namespace tessel::viewer
