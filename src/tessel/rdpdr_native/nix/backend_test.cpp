/*
 * Drives the drive back end through whole requests against real temporary folders and checks both
 * the reply and what is on disk afterwards. Most tests build a `Share`, open a `DriveSession` over
 * its table, send creates, reads, renames or listings by file id, and compare raw status numbers.
 * The session and the test hold the same `DriveTable`, so a test can look at roots and release
 * marks that the back end changed. The table and the naming rules are also tested directly,
 * without a session. A share has to outlive the use of its paths, and many cases build a fresh one
 * because the requests alter the folder.
 */
#include "tessel/rdpdr_native/nix/backend.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "tessel/rdpdr_native/nix/rules.hpp"
#include "tessel/rdpdr_native/nix/testing/drive_session.hpp"

namespace tessel::rdpdr_native {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using rdpdr::MajorFunction;
using ::testing::UnorderedElementsAre;

// Replies are compared as raw 32-bit numbers. The leading digit is the severity: 0xC is an error,
// while 0x8 is a warning, which is why reaching the end of a listing differs in kind from finding
// nothing at all.
constexpr std::uint32_t kSuccess = 0x00000000;
constexpr std::uint32_t kNoMoreFiles = 0x80000006;
constexpr std::uint32_t kUnsuccessful = 0xC0000001;
constexpr std::uint32_t kInvalidParameter = 0xC000000D;
constexpr std::uint32_t kNoSuchFile = 0xC000000F;
constexpr std::uint32_t kAccessDenied = 0xC0000022;
constexpr std::uint32_t kNameInvalid = 0xC0000033;
constexpr std::uint32_t kCollision = 0xC0000035;
constexpr std::uint32_t kIsADirectory = 0xC00000BA;
constexpr std::uint32_t kNotSupported = 0xC00000BB;
constexpr std::uint32_t kNotEmpty = 0xC0000101;
constexpr std::uint32_t kNotADirectory = 0xC0000103;

// Bit flags of a create request. They can be combined, as in `kDirectoryFile | kDeleteOnClose`,
// which is 0x1001.
constexpr std::uint32_t kDirectoryFile = 0x1;
constexpr std::uint32_t kNonDirectoryFile = 0x40;
constexpr std::uint32_t kDeleteOnClose = 0x1000;

// The iterator's own descriptor on /proc/self/fd is counted too. It adds the same one to each
// call, so comparing two counts is exact as long as nothing else in the process opens or closes
// descriptors in between.
std::size_t open_fds() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Whether any descriptor of this process refers to something at or below `folder`.
bool holds_descriptor_under(const fs::path& folder) {
  // The links in /proc/self/fd show resolved paths, so the folder must be resolved as well; a
  // temporary folder reached through a symbolic link would otherwise never match. The folder has
  // to exist, since `canonical` throws when it does not.
  const std::string prefix = fs::canonical(folder).string();
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = fs::read_symlink(entry.path(), ec).string();
    // The added "/" keeps a sibling out: "/tmp/x/share2" starts with "/tmp/x/share" but is not
    // below it. An entry whose link cannot be read any more is skipped, and sockets or pipes read
    // as names that are no path.
    if (!ec && (target == prefix || target.starts_with(prefix + "/"))) return true;
  }
  return false;
}

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A share "share" inside a temporary folder, with a folder "canary" beside it that nothing done
// through the share may change.
struct Share {
  // Members are initialised in the order they are declared, and `root` and `canary` are built from
  // the path of `tmp`, so `tmp` has to stay first.
  TempDir tmp;
  fs::path root = tmp.path() / "share";
  fs::path canary = tmp.path() / "canary";
  std::shared_ptr<DriveTable> table = std::make_shared<DriveTable>();

  // The share is registered as device 1, the id that the tests later hand to `remove_drive` and
  // `add_drive`. The canary is in no table entry, so a request can reach it only by leaving the
  // share.
  Share() {
    fs::create_directories(root);
    fs::create_directories(canary / "deep");
    write_file(canary / "secret.txt", "secret");
    write_file(canary / "deep" / "x.txt", "x");
    table->insert(1, root.string());
  }
  // The session gets the same table object as the test holds, not a copy, so a mark set by the
  // back end is visible through `table` and an inserted root is visible to the back end.
  std::unique_ptr<DriveSession> session(NixBackendOptions options = {}) {
    return std::make_unique<DriveSession>(table, std::move(options));
  }
};

// Follows one mark through its life: a wait without a mark times out, a mark set early satisfies
// the next wait once, and a new insert drops a mark nobody consumed. The three waits that must
// fail really run for their 10 ms each.
TEST(DriveTable, ReleaseMarksAreConsumedAndClearedByAnInsert) {
  DriveTable table;
  table.insert(100, "/media/u/STICK");
  EXPECT_EQ(table.root(100), "/media/u/STICK");
  EXPECT_FALSE(table.wait_released(100, std::chrono::milliseconds(10)));

  table.mark_released(100);  // before anyone waits
  // A zero timeout is enough because the mark is already there; the call has nothing to wait for.
  EXPECT_TRUE(table.wait_released(100, std::chrono::seconds(0)));
  EXPECT_FALSE(table.wait_released(100, std::chrono::milliseconds(10)));  // consumed

  table.mark_released(100);
  table.insert(100, "/media/u/STICK");  // the same stick again: the old mark is stale
  EXPECT_FALSE(table.wait_released(100, std::chrono::milliseconds(10)));

  table.remove(100);
  EXPECT_EQ(table.root(100), std::nullopt);
  EXPECT_TRUE(table.empty());
}

// The order of the two threads does not matter. If `remove_drive` runs first, the mark stays until
// the waiter consumes it; if the waiter is first, the mark wakes it. The 30 seconds are only an
// upper limit for a failing run.
TEST(DriveTable, AWaiterWakesWhenTheSessionReleasesTheDrive) {
  Share share;
  auto session = share.session();
  const auto opened = session->create("\\a.txt", 5);
  ASSERT_EQ(opened.status, kSuccess);

  bool released = false;
  std::thread waiter([&] { released = share.table->wait_released(1, std::chrono::seconds(30)); });
  auto removed = session->backend().remove_drive(1);
  // The join comes before the assertions for two reasons: `released` is a plain bool that may be
  // read only once the waiter has ended, and a failed ASSERT returns from the test, which would
  // destroy a thread that is still joinable and terminate the process.
  waiter.join();
  ASSERT_TRUE(removed.has_value());
  EXPECT_TRUE(removed->empty());
  EXPECT_TRUE(released);
  EXPECT_EQ(session->backend().open_file_count(), 0u);
}

TEST(NixBackend, RemovingADriveClosesItsFilesOnly) {
  Share share;
  const fs::path other = share.tmp.path() / "other";
  fs::create_directories(other);
  share.table->insert(2, other.string());
  DriveSession session(share.table, {}, {1, 2});
  for (const char* name : {"\\a", "\\b", "\\c"}) ASSERT_EQ(session.create(name, 5).status, kSuccess);
  // Requests from here on name device 2, so "\kept" is created in `other`. Three files are open on
  // device 1 and one on device 2, which is why one remains after device 1 is removed.
  session.device_id = 2;
  const auto kept = session.create("\\kept", 5);
  ASSERT_EQ(kept.status, kSuccess);

  // Checked before the removal as well, so that the later EXPECT_FALSE means the descriptors went
  // away and not that the helper failed to see them.
  EXPECT_TRUE(holds_descriptor_under(share.root));
  ASSERT_TRUE(session.backend().remove_drive(1).has_value());
  EXPECT_EQ(session.backend().open_file_count(), 1u);
  // Nothing keeps the folder busy: a volume there could be unmounted now.
  EXPECT_FALSE(holds_descriptor_under(share.root));
  EXPECT_TRUE(holds_descriptor_under(other));
  // The mark was set by `remove_drive` on this same thread, so no waiting time is needed.
  EXPECT_TRUE(share.table->wait_released(1, std::chrono::seconds(0)));
  EXPECT_EQ(session.write(kept.file_id, 0, bytes_of("still open")).first, kSuccess);
  EXPECT_EQ(share.table->root(1), share.root.string());  // the sharing side removes roots
}

TEST(NixBackend, FileIdsCountEveryCreateAndFailuresCarryTheirs) {
  Share share;
  auto session = share.session();
  // Each create uses up an id, whether it succeeds or not. The two missing files take 0 and 1, the
  // new file 2, and the refused stream name 3, which leaves 4 as the next one.
  EXPECT_EQ(session->create("\\missing.txt", 1).file_id, 0u);
  EXPECT_EQ(session->create("\\also-missing.txt", 1).file_id, 1u);
  EXPECT_EQ(session->create("\\new.txt", 2).file_id, 2u);
  EXPECT_EQ(session->create("\\x.txt:stream", 2).status, kNameInvalid);
  EXPECT_EQ(session->backend().next_file_id(), 4u);
}

TEST(NixBackend, AddingADriveNeedsARoot) {
  Share share;
  auto session = share.session();
  EXPECT_TRUE(session->backend().add_drive(1).has_value());
  EXPECT_FALSE(session->backend().add_drive(9).has_value());

  // A fallback root serves every device while the table holds none.
  auto empty = std::make_shared<DriveTable>();
  NixRdpdrBackend fallback(empty, NixBackendOptions{probe_fs_type, true, share.root.string()});
  EXPECT_TRUE(fallback.add_drive(9).has_value());
  EXPECT_EQ(fallback.root_of(9), share.root.string());
  // An entry for a different device is enough to end the fallback: the table is no longer empty,
  // so device 9 has no root even though only device 1 was inserted.
  empty->insert(1, "/elsewhere");
  EXPECT_EQ(fallback.root_of(9), std::nullopt);
}

TEST(PathRules, DefaultStreamIsStrippedAndNamedStreamsRefused) {
  // The suffix must directly follow the name with both colons together. "a.txt::$DATA" therefore
  // becomes "a.txt", while "file.txt:s:$DATA" names the stream "s" and is refused although it ends
  // in the same type.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"a.txt", "a.txt"},
      {"a.txt::$DATA", "a.txt"},
      {"\\a\\b::$data", "\\a\\b"},
      {"a.txt::$Data", "a.txt"},
      {"a.txt:x", std::nullopt},
      {"file.txt:Zone.Identifier", std::nullopt},
      {"file.txt:s:$DATA", std::nullopt},
      {"a:b\\c.txt", "a:b\\c.txt"},  // only the last component counts
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(NixRdpdrBackend::strip_default_stream(name), expected) << name;
}

TEST(PathRules, HiddenEntriesAttributesAndTimes) {
  // Left out of listings are names that start with "._" (even the bare prefix), certain well-known
  // system folders and files, and names with a control character or one that Windows does not
  // allow in a file name.
  for (const char* hidden : {".", "..", ".DS_Store", ".Trashes", ".fseventsd", ".Spotlight-V100", ".TemporaryItems",
                             "._x", "._", "a:b", "q?", "a*b", "a\"b", "a<b", "a>b", "a|b", "a\\b", "tab\there"})
    EXPECT_TRUE(is_hidden_entry(hidden)) << hidden;
  // Near misses that must stay visible. "..data" only begins like the parent entry, 0x7f is not
  // below 0x20 as a tab is, and ".profile" is listed even though a leading dot sets the hidden
  // attribute.
  for (const char* shown : {".profile", "..data", "a.txt", "_x", "del\x7f", "Ünïcode"})
    EXPECT_FALSE(is_hidden_entry(shown)) << shown;

  // The bits are 0x01 read-only, 0x02 hidden, 0x10 directory and 0x20 archive. ".hidden" gives
  // 0x20 + 0x02 = 0x22, and a folder of mode 0555 gives 0x10 + 0x01 = 0x11. Names starting with
  // ".." and the name "." do not get the hidden bit, hence 0x20 and 0x21.
  EXPECT_EQ(host_attributes(S_IFREG | 0644, ".hidden").bits, 0x22u);
  EXPECT_EQ(host_attributes(S_IFDIR | 0555, "folder").bits, 0x11u);
  EXPECT_EQ(host_attributes(S_IFREG | 0644, "..x").bits, 0x20u);
  EXPECT_EQ(host_attributes(S_IFREG | 0444, ".").bits, 0x21u);
  // Windows file times count steps of 100 ns from 1601, so the Unix epoch is already a large
  // number and one second more adds 10,000,000.
  EXPECT_EQ(filetime(0), 116444736000000000);
  EXPECT_EQ(filetime(1), 116444736010000000);
  // The byte 0xff can never occur in UTF-8 and turns into U+FFFD (EF BF BD), while the valid pair
  // C3 A9 is kept. The literals are split because a hex escape takes every hex digit after it:
  // "\xffb" would be read as one escape.
  EXPECT_EQ(lossy_utf8("a\xff"
                       "b\xc3\xa9"),
            "a\xEF\xBF\xBD"
            "b\xc3\xa9");
}

// What each disposition does to an existing file, a missing name, an existing folder and a missing
// folder: status, Information, and what is on disk afterwards.
TEST(NixBackend, CreateDispositionMatrix) {
  enum class Object { File, Missing, Folder, MissingFolder };
  struct Case {
    Object object;
    std::uint32_t disposition;
    std::uint32_t options;
    std::uint32_t status;
    // On success this follows the disposition, not what happened on disk: 3 gives 1 and 5 gives 3
    // whether or not the object existed. The other successes and all failures give 0.
    std::uint8_t information;
    const char* after;  // "old", "" (truncated or created empty), "none", "dir"
  };
  // Disposition 1 only opens, 2 only creates, 3 opens or creates, 4 truncates an existing file,
  // and 0 and 5 truncate or create. 6 is out of range and fails for files and missing names, yet
  // an existing folder still opens with it. A missing folder asked for with `kDirectoryFile` is
  // made by 2 and 3, while 1 and 5 answer `kUnsuccessful` and not `kNoSuchFile`.
  const std::vector<Case> cases = {
      {Object::File, 0, 0, kSuccess, 0, ""},
      {Object::File, 1, 0, kSuccess, 0, "old"},
      {Object::File, 2, 0, kCollision, 0, "old"},
      {Object::File, 3, 0, kSuccess, 1, "old"},
      {Object::File, 4, 0, kSuccess, 0, ""},
      {Object::File, 5, 0, kSuccess, 3, ""},
      {Object::File, 6, 0, kUnsuccessful, 0, "old"},
      {Object::File, 1, kDirectoryFile, kNotADirectory, 0, "old"},
      {Object::Missing, 0, 0, kSuccess, 0, ""},
      {Object::Missing, 1, 0, kNoSuchFile, 0, "none"},
      {Object::Missing, 2, 0, kSuccess, 0, ""},
      {Object::Missing, 3, 0, kSuccess, 1, ""},
      {Object::Missing, 4, 0, kNoSuchFile, 0, "none"},
      {Object::Missing, 5, 0, kSuccess, 3, ""},
      {Object::Missing, 6, 0, kUnsuccessful, 0, "none"},
      {Object::Folder, 0, 0, kSuccess, 0, "dir"},
      {Object::Folder, 1, 0, kSuccess, 0, "dir"},
      {Object::Folder, 2, 0, kCollision, 0, "dir"},
      {Object::Folder, 3, 0, kSuccess, 1, "dir"},
      {Object::Folder, 5, 0, kSuccess, 3, "dir"},
      {Object::Folder, 6, 0, kSuccess, 0, "dir"},
      {Object::Folder, 1, kNonDirectoryFile, kIsADirectory, 0, "dir"},
      {Object::MissingFolder, 1, kDirectoryFile, kUnsuccessful, 0, "none"},
      {Object::MissingFolder, 2, kDirectoryFile, kSuccess, 0, "dir"},
      {Object::MissingFolder, 3, kDirectoryFile, kSuccess, 1, "dir"},
      {Object::MissingFolder, 5, kDirectoryFile, kUnsuccessful, 0, "none"},
  };
  for (const Case& c : cases) {
    // A new share for each case, because a create may truncate, make or leave the target and the
    // next case needs its own starting state.
    Share share;
    const fs::path target = share.root / "target";
    if (c.object == Object::File) write_file(target, "old");
    if (c.object == Object::Folder) fs::create_directory(target);
    auto session = share.session();
    const auto created = session->create("\\target", c.disposition, c.options);
    const std::string label =
        fmt::format("object {} disposition {} options {:#x}", static_cast<int>(c.object), c.disposition, c.options);
    EXPECT_EQ(created.status, c.status) << label;
    EXPECT_EQ(created.information, c.information) << label;
    const std::string after = c.after;
    if (after == "none") {
      // `symlink_status` does not follow links, so even a dangling link left at the target would
      // count as something that exists.
      EXPECT_FALSE(fs::exists(fs::symlink_status(target))) << label;
    } else if (after == "dir") {
      EXPECT_TRUE(fs::is_directory(target)) << label;
    } else {
      EXPECT_TRUE(fs::is_regular_file(target)) << label;
      EXPECT_EQ(read_file(target), after) << label;
    }
    // A failed create must leave no entry behind; only a successful one may hold a file id in the
    // back end's map.
    EXPECT_EQ(session->backend().open_file_count(), c.status == kSuccess ? 1u : 0u) << label;
  }
}

// A pipe or a socket in the share is refused at once and the session goes on. Were a create to
// wait for the pipe's writer, the watchdog would give it one after a generous limit, so that the
// test fails instead of hanging.
TEST(NixBackend, PipesAndSocketsAreRefusedAtOnce) {
  Share share;
  const fs::path pipe = share.root / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const fs::path socket_path = share.root / "socket";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly smaller, because `strcpy` below also writes the terminating zero into `sun_path`.
  ASSERT_LT(socket_path.string().size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socket_path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  write_file(share.root / "after.txt", "after");

  std::mutex mutex;
  std::condition_variable cv;
  bool done = false, released = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    // Returns true as soon as `done` is set, so in a passing run the thread ends here and never
    // touches the pipe.
    if (cv.wait_for(lock, std::chrono::seconds(30), [&] { return done; })) return;
    released = true;
    // On Linux, opening a pipe for reading and writing succeeds without a partner and counts as a
    // writer, which lets a blocked open for reading return. The descriptor is kept until the test
    // is done, so the pipe does not lose its writer again meanwhile.
    const int writer = ::open(pipe.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);  // never waits
    cv.wait(lock, [&] { return done; });
    if (writer >= 0) ::close(writer);
  });

  auto session = share.session();
  struct Case {
    std::uint32_t disposition;
    std::uint32_t access;
    std::uint32_t status;
  };
  // The same table holds for the pipe and the socket. Disposition 2 answers `kCollision` because
  // the name is taken, whatever kind of object has it; the others are refused for the kind of
  // object.
  const Case cases[] = {
      {1, kGenericRead, kAccessDenied},  // the one a pipe would block
      {1, kGenericRead | kGenericWrite, kAccessDenied},
      {0, kGenericRead, kAccessDenied},
      {2, kGenericRead, kCollision},
      {3, kGenericRead, kAccessDenied},
      {4, kGenericRead, kAccessDenied},
      {5, kGenericRead, kAccessDenied},
  };
  for (const char* name : {"\\pipe", "\\socket"})
    for (const Case& c : cases) {
      const auto created = session->create(name, c.disposition, 0, c.access);
      EXPECT_EQ(created.status, c.status) << name << " disposition " << c.disposition;
      EXPECT_EQ(session->backend().open_file_count(), 0u) << name << " disposition " << c.disposition;
    }
  // After fourteen refusals (seven cases for each of two names) the same session must still open
  // and read a regular file.
  const auto after = session->create("\\after.txt", 1, 0, kGenericRead);
  ASSERT_EQ(after.status, kSuccess);
  EXPECT_EQ(session->read(after.file_id, 100, 0), std::make_pair(kSuccess, bytes_of("after")));
  {
    // `done` is changed under the mutex so that the watchdog cannot test it, find it false and
    // then miss the notification before it starts to wait.
    std::lock_guard lock(mutex);
    done = true;
  }
  cv.notify_all();
  watchdog.join();
  ::close(listener);
  EXPECT_FALSE(released) << "a create waited for the pipe's writer";
  EXPECT_TRUE(fs::is_fifo(pipe));
  EXPECT_TRUE(fs::is_socket(socket_path));
}

// A share with links planted in it, and a canary folder beside it whose contents and times must not
// change, whatever the server sends.
struct PlantedShare : Share {
  PlantedShare() {
    fs::create_directories(root / "sub");
    write_file(root / "sub" / "inner.txt", "inner");
    fs::create_directory_symlink("sub", root / "link_in");
    // An absolute target that lies inside the share. It is expected to work just like the relative
    // `link_in`, with either way of resolving paths.
    fs::create_directory_symlink(root / "sub", root / "link_in_abs");
    fs::create_symlink("sub/inner.txt", root / "link_file_in");
    // The target does not exist yet. Opening this link with a disposition that may create is
    // expected to make the file in "sub".
    fs::create_symlink("sub/planted_in.txt", root / "dangling_in");
    fs::create_directory_symlink("../canary", root / "link_out");
    fs::create_symlink("../canary/secret.txt", root / "link_out_file");
    fs::create_symlink(canary / "secret.txt", root / "link_out_abs");
    fs::create_symlink("../canary/planted.txt", root / "dangling_out");
    fs::create_symlink(canary / "planted_abs.txt", root / "dangling_out_abs");
    // Through "up" the canary can be named without a single ".." in the server path, so a check of
    // the path's text alone would not notice that it leaves the share.
    fs::create_directory_symlink("..", root / "up");
    fs::create_directory_symlink("/", root / "slash");
  }
};

class Escape : public ::testing::TestWithParam<bool> {};

TEST_P(Escape, PathsThatLeaveTheShareAreRefusedAndLinksInsideWork) {
  PlantedShare share;
  const auto canary_before = snapshot(share.canary);
  // Counted before the session exists. The block below ends the session again, so the count at the
  // end must be equal, refused requests included.
  const std::size_t fds_before = open_fds();
  {
    auto session = share.session(NixBackendOptions{probe_fs_type, GetParam(), {}});
    struct Case {
      const char* path;
      std::uint32_t disposition;
      std::uint32_t options;
      std::uint32_t status;
    };
    // A ".." is allowed while the path stays inside, as in "\sub\..\link_in". A path that leaves
    // is refused with the same status whether its target exists ("secret.txt") or not ("nowhere").
    // The "dangling_out" rows use dispositions that could create a file: following the link would
    // leave "planted.txt" in the canary, which is checked at the end.
    const std::vector<Case> cases = {
        {"\\sub\\inner.txt", 1, 0, kSuccess},
        {"\\link_in\\inner.txt", 1, 0, kSuccess},
        {"\\link_in_abs\\inner.txt", 1, 0, kSuccess},
        {"\\link_file_in", 1, 0, kSuccess},
        {"\\sub\\..\\link_in\\inner.txt", 1, 0, kSuccess},
        {"\\dangling_in", 3, 0, kSuccess},
        {"\\link_in", 1, kDirectoryFile, kSuccess},
        {"\\..\\canary\\secret.txt", 1, 0, kAccessDenied},
        {"\\..\\canary\\new.txt", 2, 0, kAccessDenied},
        {"\\..\\..\\nowhere\\x", 5, 0, kAccessDenied},
        {"\\sub\\..\\..\\canary\\secret.txt", 5, 0, kAccessDenied},
        {"\\\\..\\canary\\secret.txt", 0, 0, kAccessDenied},
        {"\\link_out\\secret.txt", 5, 0, kAccessDenied},
        {"\\link_out\\deep\\x.txt", 4, 0, kAccessDenied},
        {"\\link_out\\made", 2, kDirectoryFile, kAccessDenied},
        {"\\link_out", 1, kDirectoryFile, kAccessDenied},
        {"\\link_out_file", 0, 0, kAccessDenied},
        {"\\link_out_abs", 4, 0, kAccessDenied},
        {"\\dangling_out", 3, 0, kAccessDenied},
        {"\\dangling_out", 0, 0, kAccessDenied},
        {"\\dangling_out", 5, 0, kAccessDenied},
        {"\\dangling_out_abs", 5, 0, kAccessDenied},
        {"\\up\\canary\\secret.txt", 1, 0, kAccessDenied},
        {"\\up\\canary\\planted.txt", 2, 0, kAccessDenied},
        {"\\up", 1, 0, kAccessDenied},
        {"\\slash\\etc\\passwd", 1, 0, kAccessDenied},
    };
    for (const Case& c : cases) {
      const auto created = session->create(c.path, c.disposition, c.options);
      EXPECT_EQ(created.status, c.status) << c.path << " disposition " << c.disposition;
      if (created.status == kSuccess) {
        EXPECT_EQ(session->close(created.file_id), kSuccess);
      }
    }
    // The create through "dangling_in" made the file the link points at, inside the share, and did
    // not fail on the missing target.
    EXPECT_TRUE(fs::is_regular_file(share.root / "sub" / "planted_in.txt"));

    // The other requests that take a path: listing and rename.
    const auto root_dir = session->create("", 1, kDirectoryFile);
    ASSERT_EQ(root_dir.status, kSuccess);
    // A listing that would leave the share answers `kNoSuchFile`, where a create or a rename
    // answers `kAccessDenied`.
    for (const char* pattern :
         {"\\link_out\\*", "\\up\\*", "\\..\\*", "\\..\\canary\\secret.txt", "\\link_out\\secret.txt", "\\slash\\*"})
      EXPECT_EQ(session->list(root_dir.file_id, true, pattern).status, kNoSuchFile) << pattern;
    // In a listing a link shows what it points at only when that is inside the share.
    std::map<std::string, std::uint32_t> attributes;
    // The initial query returns the first entry and each continuation the next one, until a status
    // other than success ends the loop.
    for (auto entry = session->list(root_dir.file_id, true, "\\*"); entry.status == kSuccess;
         entry = session->list(root_dir.file_id, false))
      attributes[entry.name] = entry.attributes;
    // Looking up a name that was not listed would yield 0, so these comparisons also show that the
    // links do appear. 0x10 is the folder that "link_in" leads to; the links that leave the share
    // lack the folder bit.
    EXPECT_EQ(attributes["link_in"], 0x10u);
    EXPECT_EQ(attributes["link_out"], 0x20u);
    EXPECT_EQ(attributes["up"], 0x20u);

    const auto file = session->create("\\sub\\inner.txt", 1);
    ASSERT_EQ(file.status, kSuccess);
    // Replacing is allowed here, so that the existing "secret.txt" cannot be refused as a mere
    // collision; the refusal has to come from the target lying outside.
    for (const char* target :
         {"\\..\\canary\\moved.txt", "\\link_out\\moved.txt", "\\up\\canary\\moved.txt", "\\link_out\\secret.txt"})
      EXPECT_EQ(session->rename(file.file_id, target, true), kAccessDenied) << target;
    EXPECT_EQ(session->rename(file.file_id, "\\link_in\\renamed.txt", false), kSuccess);
    EXPECT_TRUE(fs::exists(share.root / "sub" / "renamed.txt"));
    EXPECT_FALSE(session->failed);
  }
  EXPECT_EQ(snapshot(share.canary), canary_before);
  EXPECT_FALSE(fs::exists(share.canary / "planted.txt"));
  EXPECT_EQ(open_fds(), fds_before);
}

// Runs the whole test twice. False forces the component walk even on a kernel that has openat2, so
// both ways of resolving must give the same answers. gtest accepts only letters, digits and
// underscores in these names.
INSTANTIATE_TEST_SUITE_P(Resolution, Escape, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "openat2" : "component_walk"; });

TEST(NixBackend, RenameTable) {
  struct Case {
    const char* target;
    bool replace;
    std::uint32_t status;
    const char* a_after;  // content of a.txt afterwards ("" when gone)
    const char* b_after;  // content of b.txt afterwards
  };
  // A stream name is refused, while "::$DATA" is stripped and the file becomes "x.txt". A missing
  // target folder answers `kAccessDenied`, as a target outside does, and the root itself cannot be
  // a target even with replace set.
  const std::vector<Case> cases = {
      {"\\c.txt", false, kSuccess, "", "B"},
      {"\\b.txt", false, kCollision, "A", "B"},
      {"\\b.txt", true, kSuccess, "", "A"},
      {"\\x.txt:s", false, kAccessDenied, "A", "B"},
      {"\\x.txt::$DATA", false, kSuccess, "", "B"},
      {"\\dir\\a.txt", false, kSuccess, "", "B"},
      {"\\missing\\a.txt", false, kAccessDenied, "A", "B"},
      {"\\..\\canary\\a.txt", true, kAccessDenied, "A", "B"},
      {"\\", true, kAccessDenied, "A", "B"},
  };
  for (const Case& c : cases) {
    Share share;
    write_file(share.root / "a.txt", "A");
    write_file(share.root / "b.txt", "B");
    fs::create_directory(share.root / "dir");
    const auto canary_before = snapshot(share.canary);
    auto session = share.session();
    // Opened for reading only: a rename does not need write access to the file.
    const auto a = session->create("\\a.txt", 1, 0, kGenericRead);
    ASSERT_EQ(a.status, kSuccess);
    EXPECT_EQ(session->rename(a.file_id, c.target, c.replace), c.status) << c.target;
    // The empty string stands for a missing file. This is unambiguous because "a.txt" holds "A"
    // for as long as it exists.
    EXPECT_EQ(fs::exists(share.root / "a.txt") ? read_file(share.root / "a.txt") : "", c.a_after) << c.target;
    EXPECT_EQ(read_file(share.root / "b.txt"), c.b_after) << c.target;
    EXPECT_EQ(snapshot(share.canary), canary_before) << c.target;
  }
}

TEST(NixBackend, TheDrivesRootIsNeitherRenamedNorDeleted) {
  Share share;
  write_file(share.root / "keep.txt", "k");
  auto session = share.session();
  // Three spellings of the root. The last one reaches it through a subfolder, which must exist for
  // the path to resolve and is made just before, so the protection cannot rest on the path being
  // empty.
  for (const char* path : {"", "\\", "\\sub\\.."}) {
    if (std::string_view(path) == "\\sub\\..") fs::create_directory(share.root / "sub");
    const auto root = session->create(path, 1, kDirectoryFile);
    ASSERT_EQ(root.status, kSuccess) << path;
    EXPECT_EQ(session->set_delete(root.file_id), kAccessDenied) << path;
    EXPECT_EQ(session->rename(root.file_id, "\\elsewhere", false), kAccessDenied) << path;
    EXPECT_EQ(session->close(root.file_id), kSuccess);
  }
  // Here the deletion is asked for in the create and not by `set_delete`, so nothing is refused
  // beforehand. The close reports success and the root with its file is still there.
  const auto doomed = session->create("\\", 1, kDirectoryFile | kDeleteOnClose);
  EXPECT_EQ(session->close(doomed.file_id), kSuccess);
  EXPECT_TRUE(fs::exists(share.root / "keep.txt"));
}

TEST(NixBackend, DeletionHappensAtCloseAndOnlyForTheObjectOpened) {
  Share share;
  fs::create_directories(share.root / "full");
  write_file(share.root / "full" / "x", "x");
  fs::create_directories(share.root / "empty");
  write_file(share.root / "a.txt", "a");
  write_file(share.root / "b.txt", "b");
  write_file(share.root / "c.txt", "c");
  write_file(share.root / "d.txt", "d");
  write_file(share.root / "replacement", "new");
  auto session = share.session();

  const auto full = session->create("\\full", 1, kDirectoryFile);
  // A folder that is not empty is refused when the mark is set, not at close, so the server learns
  // of it while the id is still open.
  EXPECT_EQ(session->set_delete(full.file_id), kNotEmpty);
  EXPECT_EQ(session->close(full.file_id), kSuccess);
  EXPECT_TRUE(fs::exists(share.root / "full" / "x"));

  const auto empty = session->create("\\empty", 1, kDirectoryFile);
  EXPECT_EQ(session->set_delete(empty.file_id), kSuccess);
  EXPECT_TRUE(fs::exists(share.root / "empty"));
  EXPECT_EQ(session->close(empty.file_id), kSuccess);
  EXPECT_FALSE(fs::exists(share.root / "empty"));

  // Marked, then unmarked: nothing is removed.
  const auto a = session->create("\\a.txt", 1);
  EXPECT_EQ(session->set_delete(a.file_id), kSuccess);
  EXPECT_EQ(session->set_delete(a.file_id, false), kSuccess);
  EXPECT_EQ(session->close(a.file_id), kSuccess);
  EXPECT_TRUE(fs::exists(share.root / "a.txt"));

  const auto b = session->create("\\b.txt", 1, kDeleteOnClose);
  ASSERT_EQ(b.status, kSuccess);
  EXPECT_EQ(session->close(b.file_id), kSuccess);
  EXPECT_FALSE(fs::exists(share.root / "b.txt"));

  // Replaced under the open id: the replacement stays.
  const auto c = session->create("\\c.txt", 1, kDeleteOnClose);
  // The rename puts another file under the name while the id still holds the first one. Deleting
  // by name alone would destroy the replacement.
  fs::rename(share.root / "replacement", share.root / "c.txt");
  EXPECT_EQ(session->close(c.file_id), kSuccess);
  EXPECT_EQ(read_file(share.root / "c.txt"), "new");

  const auto d = session->create("\\d.txt", 1);
  EXPECT_EQ(session->set_delete(d.file_id), kSuccess);
  // The same with a file removed and made anew. The open descriptor keeps the old inode in use, so
  // the new file cannot be given the same inode number and the two remain distinguishable.
  fs::remove(share.root / "d.txt");
  write_file(share.root / "d.txt", "other");
  EXPECT_EQ(session->close(d.file_id), kSuccess);
  EXPECT_EQ(read_file(share.root / "d.txt"), "other");
}

TEST(NixBackend, ListingShowsOneVisibleEntryPerRequestToTheEnd) {
  Share share;
  const fs::path folder = share.root / "list";
  fs::create_directories(folder);
  for (const char* name : {".DS_Store", "._x", "a:b", ".profile", "a.txt", "b.txt"}) write_file(folder / name, "12345");
  fs::create_directories(share.root / "only-hidden");
  for (const char* name : {".DS_Store", "._x"}) write_file(share.root / "only-hidden" / name, "");
  auto session = share.session();
  const auto dir = session->create("\\list", 1, kDirectoryFile);
  ASSERT_EQ(dir.status, kSuccess);

  for (int round = 0; round < 2; ++round) {  // a new initial query starts over
    std::map<std::string, std::uint32_t> listed;
    auto entry = session->list(dir.file_id, true, "\\list\\*");
    // The limit of ten keeps a listing that never ends from hanging the test; three entries are
    // expected. The order is that of the file system, hence the map.
    for (int i = 0; entry.status == kSuccess && i < 10; ++i) {
      EXPECT_EQ(entry.size, 5);
      listed[entry.name] = entry.attributes;
      entry = session->list(dir.file_id, false);
    }
    EXPECT_EQ(entry.status, kNoMoreFiles);
    // Asking again after the end gives the same answer; the listing does not start over without a
    // new initial query.
    EXPECT_EQ(session->list(dir.file_id, false).status, kNoMoreFiles);
    EXPECT_THAT(listed, UnorderedElementsAre(std::pair<const std::string, std::uint32_t>{".profile", 0x22},
                                             std::pair<const std::string, std::uint32_t>{"a.txt", 0x20},
                                             std::pair<const std::string, std::uint32_t>{"b.txt", 0x20}));
  }

  // When an initial query finds nothing visible it answers `kNoSuchFile`; `kNoMoreFiles` is for a
  // continuation. A pattern without a wildcard returns that one entry, and "*.txt" is not
  // expanded, although two files here would match it.
  EXPECT_EQ(session->list(dir.file_id, true, "\\only-hidden\\*").status, kNoSuchFile);
  EXPECT_EQ(session->list(dir.file_id, true, "\\list\\a.txt").name, "a.txt");
  EXPECT_EQ(session->list(dir.file_id, true, "\\list\\*.txt").status, kNoSuchFile);
  EXPECT_EQ(session->list(dir.file_id, false).status, kNoMoreFiles);  // the stream ended above
  EXPECT_EQ(session->list(77, true, "\\list\\*").status, kNoSuchFile);
}

TEST(NixBackend, ListingContinuesInTheFolderItStartedIn) {
  Share share;
  fs::create_directories(share.root / "one");
  fs::create_directories(share.root / "two");
  write_file(share.root / "one" / "a", "");
  write_file(share.root / "one" / "b", "");
  write_file(share.root / "two" / "z", "");
  auto session = share.session();
  const auto dir = session->create("\\two", 1, kDirectoryFile);
  // The id was opened on "two", but the initial query names "one" and decides the folder. A
  // continuation that went by the id's own path would bring up "z".
  std::set<std::string> names{session->list(dir.file_id, true, "\\one\\*").name};
  for (auto entry = session->list(dir.file_id, false); entry.status == kSuccess;
       entry = session->list(dir.file_id, false))
    names.insert(entry.name);
  EXPECT_EQ(names, (std::set<std::string>{"a", "b"}));
}

TEST(NixBackend, ReadsAreBoundedAndWritesComplete) {
  Share share;
  std::string big(3 << 20, '\0');
  // The bytes vary so that the reversed copy written later differs everywhere: byte i changes from
  // 7i to -7(i+1), a difference of 14i + 7, which is odd and so never 0 modulo 256. Any part that
  // was not written would show.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  write_file(share.root / "big", big);
  write_file(share.root / "small", "0123456789");
  auto session = share.session();
  const auto small = session->create("\\small", 1, 0, kFileReadData);
  const auto whole = session->create("\\big", 1, 0, kGenericRead | kGenericWrite);

  // The arguments are id, length and offset. Reading at or past the end of the ten bytes succeeds
  // with no data, and four bytes from offset 8 return just "89". Offsets from 2^63 up do not fit a
  // signed file offset and are refused.
  EXPECT_EQ(session->read(small.file_id, 5, 10), (std::pair<std::uint32_t, Bytes>{kSuccess, {}}));
  EXPECT_EQ(session->read(small.file_id, 5, 1000), (std::pair<std::uint32_t, Bytes>{kSuccess, {}}));
  EXPECT_EQ(session->read(small.file_id, 4, 8), (std::pair<std::uint32_t, Bytes>{kSuccess, bytes_of("89")}));
  EXPECT_EQ(session->read(small.file_id, 0xFFFFFFFF, 0).second, bytes_of("0123456789"));
  EXPECT_EQ(session->read(small.file_id, 1, std::uint64_t{1} << 63).first, kInvalidParameter);
  EXPECT_EQ(session->read(small.file_id, 1, ~std::uint64_t{0}).first, kInvalidParameter);
  EXPECT_EQ(session->read(99, 1, 0).first, kNoSuchFile);

  const auto [status, chunk] = session->read(whole.file_id, 0xFFFFFFFF, 4096);
  EXPECT_EQ(status, kSuccess);
  // A read returns at most 1 MiB. From offset 4096 the file still has 3,141,632 bytes, so the cap
  // ends this read and not the end of the file.
  ASSERT_EQ(chunk.size(), 1u << 20);
  EXPECT_TRUE(std::equal(chunk.begin(), chunk.end(), big.begin() + 4096,
                         [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }));

  // A write on a file opened for reading fails; one on a writable file lands whole.
  EXPECT_EQ(session->write(small.file_id, 0, bytes_of("x")).first, kUnsuccessful);
  const Bytes data(big.rbegin(), big.rend());
  // Writes have no such cap: all 3 MiB are taken in one request and the reply carries the full
  // count. An empty write succeeds with a count of 0.
  EXPECT_EQ(session->write(whole.file_id, 0, data), (std::pair<std::uint32_t, std::uint32_t>{kSuccess, 3u << 20}));
  EXPECT_EQ(read_file(share.root / "big"), std::string(data.begin(), data.end()));
  EXPECT_EQ(session->write(whole.file_id, 0, {}), (std::pair<std::uint32_t, std::uint32_t>{kSuccess, 0}));
  EXPECT_EQ(session->write(whole.file_id, std::uint64_t{1} << 63, bytes_of("x")).first, kInvalidParameter);
  EXPECT_EQ(get_u32(session->request(whole.file_id, MajorFunction::FlushBuffers, {}), kStatusAt), kSuccess);
}

TEST(NixBackend, WrittenFilesLoseTheirCompanionOnFileSystemsThatKeepThem) {
  for (const char* type : {"exfat", "msdos", "ext4"}) {
    Share share;
    for (const char* name : {"w.txt", "._w.txt", "r.txt", "._r.txt", "m.txt", "._n.txt"})
      write_file(share.root / name, "x");
    // The file system type is supplied by the test, so the clean-up can be checked on whatever
    // file system holds the temporary folder.
    auto session = share.session(NixBackendOptions{[type](int) { return std::string(type); }, true, {}});
    const auto written = session->create("\\w.txt", 1, 0, kGenericWrite);
    const auto read_only = session->create("\\r.txt", 1, 0, kFileReadData);
    const auto moved = session->create("\\m.txt", 1, 0, kFileReadData);
    // "m.txt" was opened for reading only, yet the rename makes it count as written. The clean-up
    // goes by the new name, so "._n.txt" is the companion at stake. "r.txt" was neither written
    // nor moved and keeps its companion on every type.
    EXPECT_EQ(session->rename(moved.file_id, "\\n.txt", false), kSuccess);
    for (auto id : {written.file_id, read_only.file_id, moved.file_id}) EXPECT_EQ(session->close(id), kSuccess);
    const bool removes = std::string_view(type) != "ext4";
    EXPECT_EQ(fs::exists(share.root / "._w.txt"), !removes) << type;
    EXPECT_EQ(fs::exists(share.root / "._n.txt"), !removes) << type;
    EXPECT_TRUE(fs::exists(share.root / "._r.txt")) << type;
  }
}

TEST(NixBackend, FileAndVolumeInformation) {
  Share share;
  write_file(share.root / ".hidden", "abc");
  fs::create_directories(share.root / "locked");
  auto session = share.session();
  const auto hidden = session->create("\\.hidden", 1, 0, kGenericRead);
  const auto locked = session->create("\\locked", 1, kDirectoryFile);
  // The write permission is taken away after the create, so the read-only bit in 0x11 below has to
  // come from the folder's state at the time of the query.
  fs::permissions(share.root / "locked", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                             fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);

  auto [status, basic] = session->query(MajorFunction::QueryInformation, hidden.file_id, 4);
  EXPECT_EQ(status, kSuccess);
  // The attributes follow four times of 8 bytes each, hence offset 32.
  EXPECT_EQ(get_u32(basic, 32), 0x22u);
  std::tie(status, basic) = session->query(MajorFunction::QueryInformation, locked.file_id, 4);
  EXPECT_EQ(get_u32(basic, 32), 0x11u);
  auto [standard_status, standard] = session->query(MajorFunction::QueryInformation, locked.file_id, 5);
  EXPECT_EQ(standard_status, kSuccess);
  // Two sizes of 8 bytes, a link count of 4 and two flags of one byte make 22, with the directory
  // flag last at offset 21 and the end of file at offset 8.
  ASSERT_EQ(standard.size(), 22u);
  EXPECT_EQ(standard[21], 1);  // Directory
  std::tie(status, standard) = session->query(MajorFunction::QueryInformation, hidden.file_id, 5);
  EXPECT_EQ(get_u64(standard, 8), 3u);  // EndOfFile
  EXPECT_EQ(session->query(MajorFunction::QueryInformation, hidden.file_id, 34).first, kUnsuccessful);
  EXPECT_EQ(session->query(MajorFunction::QueryInformation, 99, 4).first, kNoSuchFile);

  auto [volume_status, volume] = session->query(MajorFunction::QueryVolumeInformation, hidden.file_id, 1);
  EXPECT_EQ(volume_status, kSuccess);
  // The label follows 17 bytes: creation time 8, serial number 4, label length 4 and one flag.
  EXPECT_EQ(Bytes(volume.begin() + 17, volume.end()), utf16("TESSEL"));
  auto [attribute_status, attributes] = session->query(MajorFunction::QueryVolumeInformation, locked.file_id, 5);
  EXPECT_EQ(attribute_status, kSuccess);
  // 0x6 combines 0x2 (the case of names is preserved) and 0x4 (names are Unicode). The file system
  // name starts at 12, after three fields of 4 bytes.
  EXPECT_EQ(get_u32(attributes, 0), 0x6u);
  EXPECT_EQ(get_u32(attributes, 4), 260u);
  EXPECT_EQ(Bytes(attributes.begin() + 12, attributes.end()), utf16("FAT32", false));
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(share.root.c_str(), &vfs), 0);
  auto [full_status, full] = session->query(MajorFunction::QueryVolumeInformation, hidden.file_id, 7);
  EXPECT_EQ(full_status, kSuccess);
  EXPECT_EQ(get_u64(full, 0), vfs.f_blocks);
  // Free space can change between `statvfs` and the query, so the two free counts are compared
  // with each other and only the total with the host's figure.
  EXPECT_EQ(get_u64(full, 8), get_u64(full, 16));  // caller = actual, both f_bavail
  EXPECT_EQ(get_u32(full, 24), vfs.f_frsize);
  EXPECT_EQ(session->query(MajorFunction::QueryVolumeInformation, hidden.file_id, 4).first, kUnsuccessful);
}

TEST(NixBackend, SizeChangesAndFixedAnswers) {
  Share share;
  write_file(share.root / "f", "0123456789");
  auto session = share.session();
  const auto f = session->create("\\f", 1);
  const auto ro = session->create("\\f", 1, 0, kFileReadData);
  Bytes eof;
  put_u64(eof, 4);
  // Setting the end of file to 4 cuts "0123456789" to "0123". The second id on the same file was
  // opened for reading only and cannot do it.
  EXPECT_EQ(session->set(f.file_id, 20, eof), kSuccess);
  EXPECT_EQ(read_file(share.root / "f"), "0123");
  EXPECT_EQ(session->set(ro.file_id, 20, eof), kUnsuccessful);
  Bytes allocation;
  put_u64(allocation, 2);
  // An allocation size below the file's size truncates it, here to two bytes; a larger one, 100
  // below, is accepted and leaves the file as it is.
  EXPECT_EQ(session->set(f.file_id, 19, allocation), kSuccess);
  EXPECT_EQ(read_file(share.root / "f"), "01");
  allocation.clear();
  put_u64(allocation, 100);
  EXPECT_EQ(session->set(f.file_id, 19, allocation), kSuccess);
  EXPECT_EQ(read_file(share.root / "f"), "01");
  // 36 bytes are four times of 8 bytes and 4 bytes of attributes.
  EXPECT_EQ(session->set(f.file_id, 4, Bytes(36, 0)), kSuccess);  // times and attributes: accepted, ignored
  EXPECT_EQ(session->set(99, 20, eof), kNoSuchFile);

  // Lock and device control succeed, security is not supported, change notifications stay unanswered.
  Bytes lock;
  put_u32(lock, 2);
  put_u32(lock, 0);
  put_u32(lock, 0);
  put_zeros(lock, 20);
  EXPECT_EQ(get_u32(session->request(f.file_id, MajorFunction::LockControl, lock), kStatusAt), kSuccess);
  Bytes query_security;
  put_u32(query_security, 4);
  EXPECT_EQ(get_u32(session->request(f.file_id, MajorFunction::QuerySecurity, query_security), kStatusAt),
            kNotSupported);
  Bytes control;
  put_u32(control, 0);
  put_u32(control, 0);
  put_u32(control, 0x90000);
  put_zeros(control, 20);
  EXPECT_EQ(get_u32(session->request(f.file_id, MajorFunction::DeviceControl, control), kStatusAt), kSuccess);
  Bytes notify;
  put_u8(notify, 1);
  put_u32(notify, 0x1f);
  put_zeros(notify, 27);
  // Sent with `send`, which hands back the replies, because a status cannot be read from a request
  // that gets none; the list must be empty.
  EXPECT_TRUE(session->send(ServerMessages::io(1, f.file_id, 50, MajorFunction::DirectoryControl, notify, 2)).empty());
  EXPECT_FALSE(session->failed);
}

}  // namespace
}  // namespace tessel::rdpdr_native
