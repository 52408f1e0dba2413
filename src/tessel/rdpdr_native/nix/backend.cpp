/*
 * Backs redirected drives with local folders: it finds the folder of a device id, turns server
 * paths into paths below it, and cleans up when files close or a drive goes away. The drive table
 * is shared and locked, so other threads can register folders and wait for a release while the
 * back end works. The back end looks the folder up again for each path, keeps an opened root per
 * device, and holds open files by id. A folder must be registered before its drive is added,
 * unless the table is empty and a base folder is set. Drive requests pass through one entry point
 * to `dispatch`.
 */
#include "tessel/rdpdr_native/nix/backend.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <vector>

#include "tessel/logging/logging.hpp"
#include "tessel/rdpdr_native/nix/internal.hpp"

namespace tessel::rdpdr_native {

using namespace rdpdr;

namespace detail {

// The logger is created on the first call, which C++ makes thread-safe, and the static pointer
// keeps the returned reference valid.
spdlog::logger& log() {
  static const std::shared_ptr<spdlog::logger> logger = logging::module_logger("tessel_rdpdr_native::nix::backend");
  return *logger;
}

// The number is kept beside the text because the text can depend on the locale: on Linux, 2 gives
// "No such file or directory (os error 2)".
std::string os_error(int e) { return fmt::format("{} (os error {})", std::strerror(e), e); }

// The warning leaves the path out; the path supplied by the server is written at debug level.
void refused_outside(std::string_view server_path) {
  log().warn("RDPDR path outside the shared folder refused");
  if (log().should_log(spdlog::level::debug)) log().debug("refused server_path={}", server_path);
}

}  // namespace detail

using detail::log;

// ---- DriveTable

void DriveTable::insert(std::uint32_t device_id, std::string root) {
  {
    // A reused id must not inherit an old release mark, or the next wait for it would succeed at
    // once. The inner scope ends this lock before the other is taken, so the two mutexes are not
    // held together and need no fixed order.
    std::lock_guard lock(released_mutex_);
    released_.erase(device_id);
  }
  std::lock_guard lock(roots_mutex_);
  roots_[device_id] = std::move(root);
}

// The release mark is left alone, so a thread can still wait for the release after the folder has
// been unregistered.
void DriveTable::remove(std::uint32_t device_id) {
  std::lock_guard lock(roots_mutex_);
  roots_.erase(device_id);
}

std::optional<std::string> DriveTable::root(std::uint32_t device_id) const {
  std::lock_guard lock(roots_mutex_);
  const auto it = roots_.find(device_id);
  if (it == roots_.end()) return std::nullopt;
  // The folder is returned as a copy, which stays usable after the lock is gone even if another
  // thread replaces the entry.
  return it->second;
}

bool DriveTable::empty() const {
  std::lock_guard lock(roots_mutex_);
  return roots_.empty();
}

void DriveTable::mark_released(std::uint32_t device_id) {
  {
    // The mark stays in the set, so a wait that begins after the release still sees it.
    std::lock_guard lock(released_mutex_);
    released_.insert(device_id);
  }
  // Every waiter is woken because they may be waiting for different ids; each checks its own.
  // Notifying after the unlock spares them from blocking on the mutex again.
  released_signal_.notify_all();
}

bool DriveTable::wait_released(std::uint32_t device_id, std::chrono::nanoseconds timeout) {
  // A timeout beyond any clock's range waits for a century instead of overflowing the deadline.
  constexpr auto kLongest = std::chrono::hours(24 * 365 * 100);
  // A negative timeout becomes zero, which tests the mark without waiting. The century is about
  // 3.15e18 ns, and the signed 64-bit limit of about 9.22e18 leaves room to add the current clock
  // reading.
  const auto limit = std::min<std::chrono::nanoseconds>(std::max(timeout, std::chrono::nanoseconds::zero()), kLongest);
  std::unique_lock lock(released_mutex_);
  // The predicate is tested before sleeping and after each wake-up, which covers marks already
  // set, spurious wake-ups and releases of other devices.
  const bool released = released_signal_.wait_for(lock, limit, [&] { return released_.contains(device_id); });
  // The mark is used up here, so a later wait for the same id needs a new release. After a timeout
  // there is nothing to erase.
  released_.erase(device_id);
  return released;
}

std::string DriveTable::debug() const {
  std::string out = "DriveTable { roots: {";
  {
    std::lock_guard lock(roots_mutex_);
    bool first = true;
    for (const auto& [id, root] : roots_) {
      out += fmt::format("{}{}: {:?}", first ? "" : ", ", id, root);
      first = false;
    }
  }
  out += "}, released: {";
  {
    std::lock_guard lock(released_mutex_);
    bool first = true;
    for (const std::uint32_t id : released_) {
      out += fmt::format("{}{}", first ? "" : ", ", id);
      first = false;
    }
  }
  out += "}, released_signal: Condvar { .. } }";
  return out;
}

// ---- file-system types

std::string_view fs_type_name(std::uint64_t magic) {
  struct Known {
    std::uint32_t magic;
    std::string_view name;
  };
  static constexpr std::array<Known, 13> kKnown = {{
      {0x4d44, "msdos"},
      {0x2011BAB0, "exfat"},
      {0x5346544e, "ntfs"},
      {0x7366746e, "ntfs3"},
      {0x65735546, "fuseblk"},
      {0xFE534D42, "smb2"},
      {0xFF534D42, "cifs"},
      {0xEF53, "ext4"},
      {0x01021994, "tmpfs"},
      {0x9123683E, "btrfs"},
      {0x58465342, "xfs"},
      {0x794c7630, "overlay"},
      {0x6969, "nfs"},
  }};
  // Where the system's type field is a signed 32-bit value, widening fills the upper half with
  // ones: 0xFF534D42 arrives as 0xFFFFFFFFFF534D42. Keeping the low 32 bits makes it match the
  // table again.
  const auto value = static_cast<std::uint32_t>(magic);
  for (const Known& known : kKnown)
    if (known.magic == value) return known.name;
  return {};
}

std::string probe_fs_type(int fd) {
  struct statfs st {};
  // A failed query gives the same empty name as an unknown file system, so callers have one case
  // to handle.
  if (::fstatfs(fd, &st) != 0) return {};
  return std::string(fs_type_name(static_cast<std::uint64_t>(st.f_type)));
}

// ---- the back end

NixRdpdrBackend::NixRdpdrBackend(std::shared_ptr<DriveTable> roots, NixBackendOptions options)
    : roots_(std::move(roots)), options_(std::move(options)) {
  // With the default filled in here, the cleanup of companions can call the function without
  // testing it first.
  if (!options_.fs_type) options_.fs_type = probe_fs_type;
}

NixRdpdrBackend::~NixRdpdrBackend() = default;

std::unique_ptr<NixRdpdrBackend> NixRdpdrBackend::with_roots(std::shared_ptr<DriveTable> roots,
                                                             NixBackendOptions options) {
  return std::make_unique<NixRdpdrBackend>(std::move(roots), std::move(options));
}

std::string NixRdpdrBackend::debug() const {
  std::string ids;
  std::size_t written = 0, dirs = 0;
  for (const auto& [id, file] : files_) {
    ids += fmt::format("{}{}", ids.empty() ? "" : ", ", id);
    written += file.written ? 1 : 0;
    dirs += file.dir ? 1 : 0;
  }
  // Paths stay out of the debug form: it may reach logs.
  return fmt::format(
      "NixRdpdrBackend {{ file_id: {}, file_base: {}, roots: {}, file_map: [{}], file_path_map: {} paths, "
      "file_dir_map: {} streams, file_device_map: {} entries, written: {} }}",
      file_id_, options_.file_base.empty() ? "empty" : "set", roots_ ? roots_->debug() : "none", ids, files_.size(),
      dirs, files_.size(), written);
}

pdu::PduResult<void> NixRdpdrBackend::restore_drive(std::uint32_t /*device_id*/) { return {}; }

pdu::PduResult<void> NixRdpdrBackend::add_drive(std::uint32_t device_id) {
  // The check uses the same lookup as later path requests, so a base folder also satisfies it when
  // the table is empty.
  if (!root_of(device_id))
    return std::unexpected(pdu::pdu_other_err("tessel_rdpdr_native::nix::backend::NixRdpdrBackend::add_drive",
                                              "no local folder registered for the drive"));
  // A volume may come back at the same mount point: its root is opened afresh.
  confined_.erase(device_id);
  return {};
}

pdu::PduResult<Messages> NixRdpdrBackend::remove_drive(std::uint32_t device_id) {
  // The ids are collected first because `forget_file` erases from `files_`, which would invalidate
  // the iterator of a loop over it.
  std::vector<std::uint32_t> ids;
  for (const auto& [id, file] : files_)
    if (file.device_id == device_id) ids.push_back(id);
  // Files go before the cached root: a pending delete or a companion cleanup asks for the root
  // again and may reopen it, so erasing the root first could leave a descriptor behind.
  for (const std::uint32_t id : ids) forget_file(id);
  // The root's own descriptor would keep a volume busy.
  confined_.erase(device_id);
  // The mark comes last, so a thread in `wait_released` wakes after the drive's files and root
  // have been dropped.
  if (roots_) roots_->mark_released(device_id);
  log().info("drive released device_id={} closed_files={}", device_id, ids.size());
  return Messages{};
}

pdu::PduResult<void> NixRdpdrBackend::handle_server_device_announce_response(std::uint32_t /*device_id*/,
                                                                             std::uint32_t /*result_code*/) {
  return {};
}

pdu::PduResult<Messages> NixRdpdrBackend::handle_scard_call(const DeviceControlRequest<ScardIoCtlCode>& /*request*/,
                                                            const ScardCall& /*call*/) {
  return Messages{};
}

// The base folder serves as a fallback when there is no table or the table is empty. With {1:
// "/a"} and base "/b", device 1 gets "/a" and device 2 nothing; with an empty table both get "/b".
std::optional<std::string> NixRdpdrBackend::root_of(std::uint32_t device_id) const {
  if (roots_) {
    if (auto root = roots_->root(device_id)) return root;
    if (!roots_->empty()) return std::nullopt;
  }
  if (!options_.file_base.empty()) return options_.file_base;
  return std::nullopt;
}

// The pointer is borrowed from the cache, so a caller must not keep it once the drive's entry can
// be erased or replaced. Null means that no folder is known or that it could not be opened.
ConfinedRoot* NixRdpdrBackend::confined(std::uint32_t device_id) {
  auto root = root_of(device_id);
  if (!root) {
    confined_.erase(device_id);
    return nullptr;
  }
  auto it = confined_.find(device_id);
  // The cached root is reused while the registered text is the same; a device id that now has
  // another folder gets a newly opened root.
  if (it != confined_.end() && it->second.text == *root) return &it->second.dir;
  auto opened = ConfinedRoot::open_root(*root, options_.use_openat2);
  if (!opened) {
    // Dropping the old entry keeps a root for a former folder from being used, and the next call
    // tries to open again.
    confined_.erase(device_id);
    return nullptr;
  }
  auto& slot = confined_[device_id];
  slot.text = std::move(*root);
  slot.dir = std::move(*opened);
  return &slot.dir;
}

// For root "/srv/share" and server path "\docs\a.txt", `host` becomes "/srv/share/docs/a.txt" and
// `rel` becomes "docs/a.txt". The result is empty when the root cannot be opened or the parent
// folder cannot be resolved.
std::optional<HostPath> NixRdpdrBackend::path_under_root(std::uint32_t device_id, std::string_view server_path) {
  auto root = root_of(device_id);
  if (!root) return std::nullopt;
  HostPath out;
  out.device_id = device_id;
  out.host = std::move(*root);
  const std::size_t at = out.host.size();
  out.host += server_path;
  // The replacement starts after the root, because a backslash is a legal character in a local
  // folder name and must stay there.
  std::replace(out.host.begin() + static_cast<std::ptrdiff_t>(at), out.host.end(), '\\', '/');
  std::string_view rel = std::string_view(out.host).substr(at);
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  // The view points into `host`, so the relative part is copied to own its text. A server path of
  // just "\" leaves it empty, which stands for the root itself.
  out.rel = std::string(rel);

  ConfinedRoot* dir = confined(device_id);
  if (dir == nullptr) return std::nullopt;
  // The path's folder must exist inside the root; what the last component is, the call that uses it
  // finds out in the same step as it opens.
  auto parent = dir->parent(out.rel);
  if (!parent) {
    // EXDEV marks a path that leads out of the root and is logged; other failures, such as a
    // missing folder, return quietly.
    if (parent.error() == EXDEV) detail::refused_outside(server_path);
    return std::nullopt;
  }
  return out;
}

// The default stream names the file itself, so "docs\a.txt::$data" gives "docs\a.txt", while
// "a.txt:x" gives nothing because it names another stream. A name without a colon comes back
// unchanged.
std::optional<std::string> NixRdpdrBackend::strip_default_stream(std::string_view name) {
  const std::size_t slash = name.rfind('\\');
  const std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
  // The search starts after the last backslash, so a colon in an earlier component is not taken
  // for a stream mark.
  const std::size_t colon = name.find(':', start);
  if (colon == std::string_view::npos) return std::string(name);
  const std::string_view suffix = name.substr(colon);
  constexpr std::string_view kDefault = "::$DATA";
  // The sizes are compared first because `std::equal` reads as many characters from `kDefault` as
  // the suffix has.
  const bool is_default = suffix.size() == kDefault.size() &&
                          std::equal(suffix.begin(), suffix.end(), kDefault.begin(), [](char a, char b) {
                            const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
                            return lower(a) == lower(b);
                          });
  if (!is_default) return std::nullopt;
  return std::string(name.substr(0, colon));
}

void NixRdpdrBackend::forget_file(std::uint32_t file_id) {
  auto it = files_.find(file_id);
  if (it == files_.end()) return;
  // The entry is moved out before the erase, so its descriptor and path survive for the steps
  // below. An unknown id has already returned and does nothing.
  OpenFile file = std::move(it->second);
  files_.erase(it);
  file.dir.reset();
  // This must run while `fd` is open, since the identity of the opened object is read from it.
  if (file.delete_pending) remove_if_unchanged(file);
  file.fd.reset();
  if (file.written) forget_apple_double(file);
}

// Unlinking works by name, and the name may have been given to another object since the open. The
// parent is therefore resolved anew, and the object is removed if the name still has the device
// and inode numbers of the open descriptor.
void NixRdpdrBackend::remove_if_unchanged(const OpenFile& file) {
  ConfinedRoot* dir = confined(file.device_id);
  if (dir == nullptr) return;
  auto parent = dir->parent(file.path.rel);
  if (!parent || parent->name.empty()) {
    log().warn("Delete on close skipped: the object is gone or is the drive's root");
    return;
  }
  struct stat opened {
  }, named{};
  // Links are not followed, so a symbolic link now standing at the name is compared by its own
  // inode and not by its target's.
  if (::fstat(file.fd.get(), &opened) != 0 ||
      ::fstatat(parent->dir.get(), parent->name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) {
    log().warn("Delete on close skipped: the name now leads to another object");
    return;
  }
  // `unlinkat` removes a directory when given this flag and a file without it. A directory that
  // still has entries makes the call fail, and it stays.
  const int flags = S_ISDIR(named.st_mode) ? AT_REMOVEDIR : 0;
  if (::unlinkat(parent->dir.get(), parent->name.c_str(), flags) != 0) {
    log().warn("Remove file error error={}", detail::os_error(errno));
    return;
  }
  if (log().should_log(spdlog::level::debug)) log().debug("Removed at close path={}", file.path.host);
}

void NixRdpdrBackend::forget_apple_double(const OpenFile& file) {
  ConfinedRoot* dir = confined(file.device_id);
  if (dir == nullptr) return;
  auto parent = dir->parent(file.path.rel);
  if (!parent || parent->name.empty()) return;
  // The type is asked of the parent's descriptor, as the file's own one is closed by now.
  const std::string type = options_.fs_type(parent->dir.get());
  static constexpr std::array<std::string_view, 8> kKeepCompanions = {"msdos",   "exfat", "ntfs", "ntfs3",
                                                                      "fuseblk", "smb2",  "cifs", "smbfs"};
  // An unknown type is an empty string and is not in the list, so the companion is left alone
  // there. "smbfs" can come from a supplied `fs_type` function; the built-in table does not return
  // it.
  if (std::find(kKeepCompanions.begin(), kKeepCompanions.end(), type) == kKeepCompanions.end()) return;
  // For "report.txt" the companion in the same folder is "._report.txt".
  const std::string companion = "._" + parent->name;
  // A missing companion is an ordinary outcome and is not logged; other errors appear at debug
  // level and do not affect the close.
  if (::unlinkat(parent->dir.get(), companion.c_str(), 0) == 0) {
    if (log().should_log(spdlog::level::debug)) log().debug("Removed AppleDouble companion path={}", file.path.host);
  } else if (errno != ENOENT && log().should_log(spdlog::level::debug)) {
    log().debug("AppleDouble companion stays error={} path={}", detail::os_error(errno), file.path.host);
  }
}

pdu::PduResult<Messages> NixRdpdrBackend::handle_drive_io_request(const ServerDriveIoRequest& request) {
  // The names are picked by the variant's index, so their order must match its alternatives, and a
  // new alternative needs its name at the same position.
  static constexpr std::array<const char*, 14> kKinds = {"Create",
                                                         "Close",
                                                         "Read",
                                                         "Write",
                                                         "QueryInformation",
                                                         "SetInformation",
                                                         "FlushBuffers",
                                                         "QueryVolumeInformation",
                                                         "QueryDirectory",
                                                         "NotifyChangeDirectory",
                                                         "DeviceControl",
                                                         "LockControl",
                                                         "QuerySecurity",
                                                         "SetSecurity"};
  const bool debug = log().should_log(spdlog::level::debug);
  if (debug) log().debug("handle_drive_io_request:{}", request.debug());
  auto out = dispatch(request);
  // The count is logged for successful requests; an error goes back to the caller unchanged.
  if (out && debug) log().debug("drive IRP handled kind={} responses={}", kKinds[request.value.index()], out->size());
  return out;
}

}  // namespace tessel::rdpdr_native
