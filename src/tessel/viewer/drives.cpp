/*
 * Turns a drive specification into local folders and mounted volumes that a remote desktop session
 * sees as drives, then keeps the volumes in step with what is mounted. share_drives parses the
 * text, fills one SharedDrives and hands copies of it to the backend factory and to the volume
 * state, so later changes reach both. poll_volumes compares a fresh mount listing with that state
 * and queues AddDrive and RemoveDrive events, while VolumeControl makes the same changes on
 * request. The sets keyed by path (seen, requested, declined, eject_pending) decide whether a
 * mounted volume is shared, and a failed send leaves the state so that it still matches the
 * session.
 */
#include "tessel/viewer/drives.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "tessel/client/rdp_client.hpp"
#include "tessel/logging/logging.hpp"
#include "tessel/viewer/drives/eject_approval.hpp"
#include "tessel/viewer/drives/mount_table.hpp"

namespace tessel::viewer {

namespace {

// The function-local static creates the logger on first use and keeps it alive, so the returned
// reference stays valid between calls.
spdlog::logger& log() {
  static const auto logger = logging::module_logger("tessel_viewer::drives");
  return *logger;
}

// Folders get ids 1 to 99 and volumes start at 100, so the two kinds can't collide. Raising the
// folder limit above the first volume id would let the ranges overlap.
constexpr std::uint32_t kFirstVolumeId = 100;
constexpr std::uint32_t kFolderIdLimit = 100;
constexpr auto kEjectPendingFor = std::chrono::seconds(15);

// The White_Space code points, as UTF-8.
constexpr std::array<std::string_view, 25> kWhiteSpace = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80"};

std::string_view trim(std::string_view text) {
  // Another pass runs after any removal, because the characters may be mixed in any order and each
  // table entry is tried just once per pass.
  for (bool again = true; again;) {
    again = false;
    for (std::string_view ws : kWhiteSpace) {
      if (text.starts_with(ws)) {
        text.remove_prefix(ws.size());
        again = true;
      }
      if (text.ends_with(ws)) {
        text.remove_suffix(ws.size());
        again = true;
      }
    }
  }
  return text;
}

std::string without_trailing_slashes(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

// stat follows symbolic links, so a link to a directory counts as one; a missing or unreachable
// path gives false.
bool is_directory(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Invalid UTF-8 sequences replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    // The lead byte gives the sequence length, with 0 for a stray continuation byte or an invalid
    // lead. The length is checked against the remaining input before any further byte is read.
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    bool ok = len != 0 && i + len <= bytes.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
    if (ok && len > 1) {
      // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for 2, 3 or 4 bytes.
      // E2 82 AC gives 0x2, then 0x82, then 0x20AC.
      std::uint32_t cp = b & (0xFF >> (len + 1));
      for (std::size_t k = 1; k < len; ++k) cp = cp << 6 | (static_cast<unsigned char>(bytes[i + k]) & 0x3F);
      static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      // Rejects overlong forms, values above U+10FFFF and surrogates, which have well-formed bytes
      // but aren't valid UTF-8. C0 80 decodes to 0, below the two-byte minimum of 0x80.
      ok = cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (ok) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      // Only one byte is skipped on failure, so a valid character right after a broken one is
      // still found. C0 80 therefore yields two replacement characters.
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

// An unknown type becomes "other" so that it differs from a failed statfs, whose nullopt makes
// mounted_volumes skip the mount.
std::optional<std::string> statfs_type_name(const std::string& path) {
  struct statfs fs {};
  if (::statfs(path.c_str(), &fs) != 0) return std::nullopt;
  const std::string_view name = rdpdr_native::fs_type_name(static_cast<std::uint64_t>(fs.f_type));
  return name.empty() ? std::string("other") : std::string(name);
}

// The volume id allocation without touching the state.
std::uint32_t after(std::uint32_t id) {
  const std::uint32_t next = id + 1;
  // Unsigned overflow is what this guards against: after 4294967295 comes 0, which is mapped back
  // to 100, clear of the folder ids. 100 itself is followed by 101.
  return next < kFirstVolumeId + 1 ? kFirstVolumeId : next;
}

}  // namespace

VolumeSource VolumeSource::system() {
  VolumeSource source;
  source.fs_type = statfs_type_name;
  // The desktop mounts volumes in a folder named after the account that runs it.
  std::string user;
  // The account of the effective user id comes first; the environment is consulted only when that
  // lookup gives no name.
  if (const passwd* account = ::getpwuid(::geteuid()); account != nullptr && account->pw_name != nullptr) {
    user = account->pw_name;
  } else if (const char* name = std::getenv("USER"); name != nullptr) {
    user = name;
  }
  // A slash in the name would make the result point to a different folder level, so such a name
  // leaves media_folders untouched.
  if (!user.empty() && user.find('/') == std::string::npos) {
    source.media_folders = {"/media/" + user, "/run/media/" + user};
  }
  return source;
}

// Lists the mounts that pass each filter below, sorted and without duplicates. A mount table that
// can't be read gives an empty list, as does a system with no matching mounts.
std::vector<MountedVolume> mounted_volumes(const VolumeSource& source) {
  std::vector<MountedVolume> volumes;
  auto mounts = mount_table::read(source.mountinfo);
  if (!mounts) return volumes;
  std::error_code ec;
  const std::optional<std::filesystem::path> system_root = [&]() -> std::optional<std::filesystem::path> {
    auto root = std::filesystem::canonical("/", ec);
    if (ec) return std::nullopt;
    return root;
  }();
  std::vector<std::string> folders;
  for (const auto& folder : source.media_folders) {
    // Slashes are trimmed because the parent taken from a mount point has none at its end and is
    // compared as plain text. A folder of only slashes becomes empty and is dropped.
    if (!without_trailing_slashes(folder).empty()) folders.push_back(without_trailing_slashes(folder));
  }
  for (const auto& mount : *mounts) {
    const std::size_t slash = mount.mount_point.rfind('/');
    if (slash == std::string::npos) continue;
    const std::string parent = mount.mount_point.substr(0, slash);
    const std::string entry = mount.mount_point.substr(slash + 1);
    // Only direct children of a media folder qualify: /media/ann/USB has the parent /media/ann and
    // the entry USB, while /media/ann/USB/sub has another parent and is skipped.
    if (std::find(folders.begin(), folders.end(), parent) == folders.end()) continue;
    if (entry.empty() || entry.starts_with('.')) continue;
    if (!mount.source.starts_with("/dev/")) continue;
    if (mount_table::has_option(mount.options, "x-gvfs-hide") || mount_table::is_remote_fs(mount.fs_type)) continue;
    // Resolving the path also proves that it still exists, since a volume can vanish after the
    // table was read. An error skips just this mount.
    const auto canonical = std::filesystem::canonical(mount.mount_point, ec);
    if (ec || !std::filesystem::is_directory(canonical, ec) || ec) continue;
    if (system_root && canonical == *system_root) continue;
    const std::string canonical_text = canonical.string();
    const auto fs_type = source.fs_type ? source.fs_type(canonical_text) : std::nullopt;
    // The type reported for the live path is checked as well as the one in the mount table. With
    // no fs_type callback set, no volume passes.
    if (!fs_type || mount_table::is_remote_fs(*fs_type)) continue;
    if (mount_table::is_internal_fixed_device(source.sysfs, mount.device)) continue;
    volumes.push_back({utf8_lossy(entry), utf8_lossy(mount.mount_point)});
  }
  // Ordering by name and then path puts equal entries side by side, which std::unique needs.
  std::stable_sort(volumes.begin(), volumes.end(), [](const MountedVolume& a, const MountedVolume& b) {
    return a.name != b.name ? a.name < b.name : a.path < b.path;
  });
  // A volume mounted twice at the same point (stacked mounts) is one entry.
  volumes.erase(std::unique(volumes.begin(), volumes.end()), volumes.end());
  return volumes;
}

// ---------------------------------------------------------------------------------------------
// SharedDrives, the factory, Volumes

SharedDrives::SharedDrives() : table_(std::make_shared<DriveTable>()), names_(std::make_shared<Names>()) {}

// Copies of SharedDrives point to the same table and names, which is why this can be const and
// still be seen by the other holders. The root goes in before the name, so a drive that drives()
// lists for the first time already has its root. The lock covers the names only.
void SharedDrives::insert(std::uint32_t device_id, std::string name, std::string_view path) const {
  table_->insert(device_id, without_trailing_slashes(path));
  std::lock_guard lock(names_->mutex);
  names_->by_id[device_id] = std::move(name);
}

void SharedDrives::remove(std::uint32_t device_id) const {
  table_->remove(device_id);
  std::lock_guard lock(names_->mutex);
  names_->by_id.erase(device_id);
}

std::vector<rdpdr::RdpdrDrive> SharedDrives::drives() const {
  std::vector<rdpdr::RdpdrDrive> drives;
  std::lock_guard lock(names_->mutex);
  drives.reserve(names_->by_id.size());
  for (const auto& [id, name] : names_->by_id) drives.push_back({name, id});
  return drives;
}

// The drive list is a snapshot taken at the call, whereas the backend is built on the shared
// table. A later call therefore lists the volumes shared by then.
std::expected<rdpdr::RdpdrBackendProduct, rdpdr::RdpdrBackendBuildError> SharedDriveFactory::build_rdpdr_backend() {
  rdpdr::RdpdrBackendProduct product;
  product.backend = rdpdr_native::NixRdpdrBackend::with_roots(drives_.table());
  product.drives = drives_.drives();
  product.dynamic_drives = volumes_;
  return product;
}

// Ids aren't given back by unshare, so a volume that is removed and mounted again gets a new one.
std::uint32_t Volumes::take_id() {
  const std::uint32_t id = next_id;
  next_id = after(next_id);
  return id;
}

// The path must not be shared already: a second call would overwrite its id in the map and leave
// the earlier drive registered with nothing to remove it by. The session isn't told here; callers
// queue AddDrive themselves.
std::uint32_t Volumes::share(const MountedVolume& volume) {
  const std::uint32_t id = take_id();
  drives.insert(id, volume.name, volume.path);
  shared[volume.path] = id;
  return id;
}

void Volumes::unshare(const std::string& path) {
  const auto it = shared.find(path);
  if (it == shared.end()) return;
  // The id is copied first because erasing the entry invalidates the iterator.
  const std::uint32_t id = it->second;
  shared.erase(it);
  drives.remove(id);
}

// ---------------------------------------------------------------------------------------------
// The specification

std::expected<DriveSharing, std::string> share_drives(const std::optional<std::string>& spec,
                                                      std::shared_ptr<const VolumeSource> source) {
  DriveSharing sharing;
  // Without a specification the factory stays null, which attach_shared_drives takes as nothing to
  // attach.
  if (!spec) return sharing;
  SharedDrives drives;
  std::uint32_t folder_id = 1;
  bool volumes_requested = false;
  bool share_at_start = true;
  bool share_on_insert = true;

  std::string_view rest = *spec;
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view entry = trim(rest.substr(0, comma));
    if (!entry.empty()) {
      if (entry.starts_with("@volumes")) {
        volumes_requested = true;
        // Both flags are set afresh by each @volumes entry, so the last one wins. Plain @volumes
        // turns both on, -insert only the second, -start only the first and -manual neither.
        share_at_start = entry != "@volumes-insert" && entry != "@volumes-manual";
        share_on_insert = entry != "@volumes-start" && entry != "@volumes-manual";
      } else {
        // The first equals sign splits the entry, so docs=/srv/a=b gives the name docs and the
        // path /srv/a=b. A path can't contain a comma, since that ends the entry.
        const std::size_t equals = entry.find('=');
        if (equals == std::string_view::npos) {
          return std::unexpected(std::string("TESSEL_DRIVE entries must look like NAME=PATH or @volumes"));
        }
        const std::string name(entry.substr(0, equals));
        const std::string path(entry.substr(equals + 1));
        if (!is_directory(path)) return std::unexpected("TESSEL_DRIVE: " + path + " is not a directory");
        if (folder_id >= kFolderIdLimit) return std::unexpected(std::string("TESSEL_DRIVE: too many shared folders"));
        log().info("sharing local folder as a drive device_id={}", folder_id);
        log().debug("shared folder device_id={} name={} path={}", folder_id, name, path);
        drives.insert(folder_id, name, path);
        ++folder_id;
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }

  if (volumes_requested) {
    if (!source) source = std::make_shared<const VolumeSource>(VolumeSource::system());
    Volumes volumes;
    volumes.drives = drives;
    volumes.source = source;
    volumes.share_on_insert = share_on_insert;
    for (const auto& volume : mounted_volumes(*source)) {
      // Volumes present at the start are marked as seen so that polling doesn't take them for new
      // insertions. Those not shared now are also declined, otherwise the first poll would share
      // them.
      volumes.seen.insert(volume.path);
      if (share_at_start) {
        const std::uint32_t id = volumes.share(volume);
        log().info("sharing volume as a drive device_id={}", id);
        log().debug("shared volume device_id={} name={} path={}", id, volume.name, volume.path);
      } else {
        volumes.declined.insert(volume.path);
      }
    }
    sharing.watcher = VolumeWatcher{std::make_shared<GuardedVolumes>(std::move(volumes)), drives};
  }
  sharing.factory = std::make_unique<SharedDriveFactory>(drives, volumes_requested);
  return sharing;
}

// The client is taken by value, so one moved in is gone if the specification is rejected.
std::expected<std::pair<client::RdpClient, std::optional<VolumeWatcher>>, std::string> attach_shared_drives(
    client::RdpClient client, const std::optional<std::string>& spec, std::shared_ptr<const VolumeSource> source) {
  auto sharing = share_drives(spec, std::move(source));
  if (!sharing) return std::unexpected(std::move(sharing.error()));
  if (sharing->factory) client = std::move(client).with_rdpdr_backend_factory(std::move(sharing->factory));
  return std::pair{std::move(client), std::move(sharing->watcher)};
}

// ---------------------------------------------------------------------------------------------
// Polling

bool poll_volumes(Volumes& volumes, const client::RdpInputSender& sender) {
  std::map<std::string, std::string> mounted;
  for (auto& volume : mounted_volumes(*volumes.source)) mounted.emplace(std::move(volume.path), std::move(volume.name));

  const auto now = Volumes::Clock::now();
  // A pending eject keeps a volume from being shared again while it is still mounted. The entry
  // goes when the volume does, or after 15 whole seconds: 14.9 is cut to 14 and still waits.
  std::erase_if(volumes.eject_pending, [&](const auto& entry) {
    return !mounted.contains(entry.first) ||
           std::chrono::duration_cast<std::chrono::seconds>(now - entry.second) >= kEjectPendingFor;
  });

  // Collected first because unshare erases from the map that is being walked.
  std::vector<std::pair<std::string, std::uint32_t>> gone;
  for (const auto& [path, id] : volumes.shared) {
    if (!mounted.contains(path)) gone.emplace_back(path, id);
  }
  for (const auto& [path, id] : gone) {
    // State is dropped only after the event is queued, so a removal that doesn't fit isn't
    // forgotten.
    auto sent = sender.try_send(client::RdpInputEvent{client::RdpInputEvent::RemoveDrive{id}});
    if (sent) {
      log().info("volume gone, removing the drive device_id={}", id);
      log().debug("volume gone device_id={} path={}", id, path);
      volumes.unshare(path);
    } else if (sent.error().closed()) {
      return false;
    }
    // Full: still shared; the next poll tries again.
  }

  // Forgetting unmounted paths makes a volume that returns count as new: an earlier refusal or
  // request no longer applies, and share_on_insert decides again.
  const auto keep_mounted = [&](std::set<std::string>& set) {
    std::erase_if(set, [&](const std::string& path) { return !mounted.contains(path); });
  };
  keep_mounted(volumes.seen);
  keep_mounted(volumes.requested);
  keep_mounted(volumes.declined);

  for (const auto& [path, name] : mounted) {
    if (volumes.shared.contains(path) || volumes.eject_pending.contains(path)) continue;
    // Recorded before the send, so when the queue is full the next poll finds the volume already
    // seen and not declined, and tries again even if share_on_insert was switched off meanwhile.
    const bool earlier = !volumes.seen.insert(path).second;
    if (!volumes.requested.contains(path)) {
      if (volumes.declined.contains(path)) continue;
      if (!earlier && !volumes.share_on_insert) {
        // The refusal is remembered, so turning share_on_insert on later doesn't share volumes
        // that were already passed over.
        volumes.declined.insert(path);
        continue;
      }
    }
    // Shared before the event is sent, so the root is registered by the time the session can act
    // on AddDrive. A failed send is rolled back, which uses up the id.
    const std::uint32_t id = volumes.share({name, path});
    auto sent = sender.try_send(client::RdpInputEvent{client::RdpInputEvent::AddDrive{name, id}});
    if (sent) {
      log().info("volume mounted, sharing it as a drive device_id={}", id);
      log().debug("volume mounted device_id={} name={} path={}", id, name, path);
    } else {
      volumes.unshare(path);
      if (sent.error().closed()) return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// VolumeControl

std::vector<VolumeInfo> VolumeControl::list() const {
  std::lock_guard lock(volumes_->mutex);
  const Volumes& state = volumes_->state;
  std::vector<VolumeInfo> list;
  for (auto& volume : mounted_volumes(*state.source)) {
    // Looked up before the path is moved into the result.
    const bool shared = state.shared.contains(volume.path);
    list.push_back({std::move(volume.name), std::move(volume.path), shared});
  }
  return list;
}

// Records the user's choice first and then tries to apply it at once, so the choice outlives a
// failed send and later polls respect it.
std::expected<void, std::string> VolumeControl::set_shared(const std::string& path, bool share) {
  std::lock_guard lock(volumes_->mutex);
  Volumes& state = volumes_->state;
  if (share) {
    state.declined.erase(path);
    // If the send below fails on a full queue, this entry makes the next poll share the volume
    // whatever share_on_insert says. For a path that isn't mounted, that poll drops it.
    state.requested.insert(path);
    if (state.shared.contains(path)) return {};
    const auto volumes = mounted_volumes(*state.source);
    const auto found =
        std::find_if(volumes.begin(), volumes.end(), [&](const MountedVolume& v) { return v.path == path; });
    if (found == volumes.end()) return std::unexpected(std::string("the volume is not mounted"));
    // An explicit request overrides a pending eject, but only once the volume is known to be
    // mounted.
    state.eject_pending.erase(path);
    const std::uint32_t id = state.share(*found);
    if (!sender_.try_send(client::RdpInputEvent{client::RdpInputEvent::AddDrive{found->name, id}})) {
      state.unshare(path);
      return std::unexpected(std::string("the session is busy or closed"));
    }
    log().info("volume shared from the menu device_id={}", id);
    log().debug("volume shared from the menu device_id={} name={} path={}", id, found->name, path);
    return {};
  }
  state.requested.erase(path);
  state.declined.insert(path);
  const auto it = state.shared.find(path);
  if (it == state.shared.end()) return {};
  const std::uint32_t id = it->second;
  // On failure the drive stays shared, and polling won't remove it while it is mounted, so the
  // caller has to ask again.
  if (!sender_.try_send(client::RdpInputEvent{client::RdpInputEvent::RemoveDrive{id}})) {
    return std::unexpected(std::string("the session is busy or closed"));
  }
  state.unshare(path);
  log().info("volume unshared from the menu device_id={}", id);
  log().debug("volume unshared from the menu device_id={} path={}", id, path);
  return {};
}

// Affects volumes that a later poll sees for the first time; existing shares and refusals stay as
// they are.
void VolumeControl::set_share_on_insert(bool enabled) {
  std::lock_guard lock(volumes_->mutex);
  volumes_->state.share_on_insert = enabled;
}

}  // namespace tessel::viewer
