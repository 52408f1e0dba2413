// Drive sharing: which host folders and removable volumes the remote session sees as drives.
//
// A drive specification (comma-separated "NAME=PATH" folders and an optional "@volumes" mode)
// becomes a set of drives with device ids (folders 1 to 99 in order, volumes 100 upward) and a
// back-end factory that the runner calls at every connection; the factory announces the drives
// shared at that moment. When volumes are asked for, `VolumeWatcher::spawn` follows the removable
// volumes mounted under the user's media folders while the session runs, starts the eject
// approval, and hands back a `VolumeControl` through which the C interface lists volumes and
// applies the user's choices. Every change reaches the session as an AddDrive or RemoveDrive
// input event.
//
// Lock order: the `Volumes` mutex, then the drive table's locks, then the drive-name mutex. Paths
// and names are logged at debug level only; info lines carry device ids.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessel/client/input_channel.hpp"
#include "tessel/rdpdr/backend.hpp"
#include "tessel/rdpdr_native/nix/backend.hpp"

namespace tessel::client {
class RdpClient;
}

namespace tessel::viewer {

using rdpdr_native::DriveTable;

// Where volumes are read from: the running system, or a test's fixture.
struct VolumeSource {
  std::string mountinfo = "/proc/self/mountinfo";
  std::string sysfs = "/sys";
  // The type name of the file system holding a path, none when it cannot be asked.
  std::function<std::optional<std::string>(const std::string& path)> fs_type;
  // The folders whose direct children are the user's volumes (/media/$USER, /run/media/$USER).
  std::vector<std::string> media_folders;

  // /proc/self/mountinfo, /sys, statfs and the media folders of the process's user.
  static VolumeSource system();
};

// A removable volume that may be shared: its folder name and its mount point as listed.
struct MountedVolume {
  std::string name;
  std::string path;
  bool operator==(const MountedVolume&) const = default;
};

// The removable volumes under the media folders, sorted by name, then path. Never fails: whatever
// cannot be read is left out.
std::vector<MountedVolume> mounted_volumes(const VolumeSource& source);

// The drives of a session: device id → root in the drive table the back end reads, and device id →
// name, the list announced at the next connection. Copies share both.
class SharedDrives {
 public:
  SharedDrives();

  // Registers a drive under `path` without its trailing '/', replacing an earlier one of that id.
  void insert(std::uint32_t device_id, std::string name, std::string_view path) const;
  void remove(std::uint32_t device_id) const;
  // In ascending device id.
  std::vector<rdpdr::RdpdrDrive> drives() const;
  const std::shared_ptr<DriveTable>& table() const { return table_; }

 private:
  struct Names {
    std::mutex mutex;
    std::map<std::uint32_t, std::string> by_id;
  };
  std::shared_ptr<DriveTable> table_;
  std::shared_ptr<Names> names_;
};

// The back end of every connection and reconnection: the host drive back end over the shared
// table, announcing the drives shared at that moment.
class SharedDriveFactory final : public rdpdr::RdpdrBackendFactory {
 public:
  SharedDriveFactory(SharedDrives drives, bool volumes) : drives_(std::move(drives)), volumes_(volumes) {}
  std::expected<rdpdr::RdpdrBackendProduct, rdpdr::RdpdrBackendBuildError> build_rdpdr_backend() override;
  const SharedDrives& drives() const { return drives_; }

 private:
  SharedDrives drives_;
  bool volumes_;
};

// The state of volume sharing of one session. Every path is a volume path of `mounted_volumes`.
struct Volumes {
  using Clock = std::chrono::steady_clock;

  SharedDrives drives;
  std::shared_ptr<const VolumeSource> source;
  std::map<std::string, std::uint32_t> shared;
  // Volumes whose drive an approved eject removed: not shared again while mounted, for 15 s.
  std::map<std::string, Clock::time_point> eject_pending;
  std::set<std::string> seen;
  std::set<std::string> requested;  // asked for from the menu
  std::set<std::string> declined;   // never shared automatically
  std::uint32_t next_id = 100;
  bool share_on_insert = true;

  // The next volume id; ids are never given back and wrap to 100.
  std::uint32_t take_id();
  // Shares `volume` under a new id (not telling the session).
  std::uint32_t share(const MountedVolume& volume);
  // Forgets a shared volume's drive; nothing when it is not shared.
  void unshare(const std::string& path);
};

// `Volumes` and the mutex every reader and writer holds.
struct GuardedVolumes {
  explicit GuardedVolumes(Volumes v) : state(std::move(v)) {}
  std::mutex mutex;
  Volumes state;
};

class VolumeControl;

// What a specification with a volume entry leaves for `spawn`.
struct VolumeWatcher {
  std::shared_ptr<GuardedVolumes> volumes;
  SharedDrives drives;

  // Starts the eject approval, then the "volume-watcher" thread, which polls every `interval`
  // (2 s in a session) until the session ends or the control goes.
  // Errors: the eject approval's start error; "unable to start the volume watcher".
  std::expected<VolumeControl, std::string> spawn(client::RdpInputSender sender,
                                                  std::chrono::milliseconds interval = std::chrono::seconds(2)) &&;
};

// What a drive specification asks for: the factory to install (none without a specification) and
// the watcher when volumes are shared.
struct DriveSharing {
  std::unique_ptr<SharedDriveFactory> factory;
  std::optional<VolumeWatcher> watcher;
};

// Reads the specification (none: nothing is shared and no factory is made). Errors, in entry order:
// "TESSEL_DRIVE entries must look like NAME=PATH or @volumes", "TESSEL_DRIVE: <PATH> is not a
// directory", "TESSEL_DRIVE: too many shared folders".
std::expected<DriveSharing, std::string> share_drives(const std::optional<std::string>& spec,
                                                      std::shared_ptr<const VolumeSource> source);

// `share_drives` with the factory installed in `client`. Errors: those of `share_drives`.
std::expected<std::pair<client::RdpClient, std::optional<VolumeWatcher>>, std::string> attach_shared_drives(
    client::RdpClient client, const std::optional<std::string>& spec, std::shared_ptr<const VolumeSource> source);

// One polling step, with the `Volumes` mutex held: removes the drives of volumes gone, shares the
// new ones as the state says. False when the session is gone and polling must stop.
bool poll_volumes(Volumes& volumes, const client::RdpInputSender& sender);

struct VolumeInfo {
  std::string name;
  std::string path;
  bool shared = false;
  bool operator==(const VolumeInfo&) const = default;
};

// The C interface's hold on volume sharing. Destroying it stops the watcher and eject-approval
// threads and joins them (an eject in progress finishes its wait of at most 3 s first).
class VolumeControl {
 public:
  struct Threads;

  // Without threads of its own (`spawn` gives one with them).
  VolumeControl(std::shared_ptr<GuardedVolumes> volumes, client::RdpInputSender sender);
  VolumeControl(std::shared_ptr<GuardedVolumes> volumes, client::RdpInputSender sender,
                std::unique_ptr<Threads> threads);
  VolumeControl(VolumeControl&&) noexcept;
  VolumeControl& operator=(VolumeControl&&) noexcept;
  ~VolumeControl();

  // The mounted volumes in name order, each marked shared when it has a drive.
  std::vector<VolumeInfo> list() const;
  // Errors: "the volume is not mounted", "the session is busy or closed".
  std::expected<void, std::string> set_shared(const std::string& path, bool share);
  void set_share_on_insert(bool enabled);

 private:
  std::shared_ptr<GuardedVolumes> volumes_;
  client::RdpInputSender sender_;
  std::unique_ptr<Threads> threads_;
};

}  // namespace tessel::viewer
