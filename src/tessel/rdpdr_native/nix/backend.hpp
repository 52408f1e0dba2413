// The host drive back end: folders of this machine served to the remote session as redirected
// drives, and the table of drive roots it shares with the drive-sharing side.
//
// Every file operation is confined to its drive's root: the back end keeps one directory
// descriptor per root and resolves each server path beneath it in the same call that opens,
// creates, renames or removes (see confine.hpp), so that "..", absolute names and symbolic links
// that leave the root (or dangle out of it) are refused, while links that stay inside work. Paths
// and file names are logged at debug level only.
//
// The back end runs on the session task, one call at a time, and holds no lock of its own. The
// `DriveTable` is shared with other threads: the drive-sharing side inserts and removes roots, the
// eject approval waits in `wait_released` while the session task runs `remove_drive`.
#pragma once

#include <dirent.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "tessel/rdpdr/backend.hpp"
#include "tessel/rdpdr_native/nix/confine.hpp"

namespace tessel::rdpdr_native {

// Device id → host root folder, with release marks. Each operation holds one of its two locks for
// its own step only; no operation holds both.
class DriveTable {
 public:
  // Clears a stale release mark of the id (so that it never satisfies a later wait), then sets the
  // root.
  void insert(std::uint32_t device_id, std::string root);
  // Release marks are left alone.
  void remove(std::uint32_t device_id);
  std::optional<std::string> root(std::uint32_t device_id) const;
  bool empty() const;

  // Marks the drive released (its files are closed) and wakes every waiter.
  void mark_released(std::uint32_t device_id);
  // Waits at most `timeout` for the drive's release mark, then consumes it. True when the mark was
  // there in time (also when it had been set before the call and not consumed since).
  bool wait_released(std::uint32_t device_id, std::chrono::nanoseconds timeout);

  // "DriveTable { roots: {1: …}, released: {…}, released_signal: Condvar }"
  std::string debug() const;

 private:
  mutable std::mutex roots_mutex_;
  std::map<std::uint32_t, std::string> roots_;
  mutable std::mutex released_mutex_;
  std::set<std::uint32_t> released_;
  std::condition_variable released_signal_;
};

// The file-system type name ("msdos", "exfat", "ntfs3", "fuseblk", "smb2", "cifs", "ext4", …) of
// the file system that holds an open descriptor; "" when it cannot be told.
using FsTypeProbe = std::function<std::string(int fd)>;
// The probe of this machine: fstatfs and the type's magic number.
std::string probe_fs_type(int fd);
// The name of a statfs f_type magic; "" for one this back end does not know.
std::string_view fs_type_name(std::uint64_t magic);

struct NixBackendOptions {
  // Tells the file systems on which closing a written file removes its "._" companion.
  FsTypeProbe fs_type = probe_fs_type;
  // Off: paths are resolved by the component walk alone, as on kernels without openat2.
  bool use_openat2 = true;
  // A root for every device while the table holds none; empty in the product.
  std::string file_base;
};

// Where a server path leads: the host path as text (the root followed by the server path with '/'
// for '\', unchanged otherwise; for bookkeeping and debug logs only) and the path relative to the
// root that every host call resolves beneath the root's descriptor.
struct HostPath {
  std::uint32_t device_id = 0;
  std::string host;
  std::string rel;
};

class NixRdpdrBackend final : public rdpdr::RdpdrBackend {
 public:
  explicit NixRdpdrBackend(std::shared_ptr<DriveTable> roots, NixBackendOptions options = {});
  ~NixRdpdrBackend() override;
  NixRdpdrBackend(const NixRdpdrBackend&) = delete;
  NixRdpdrBackend& operator=(const NixRdpdrBackend&) = delete;

  // One back end per connection, over the shared roots.
  static std::unique_ptr<NixRdpdrBackend> with_roots(std::shared_ptr<DriveTable> roots, NixBackendOptions options = {});

  std::string debug() const override;

  pdu::PduResult<void> restore_drive(std::uint32_t device_id) override;
  // Fails (kind other, "no local folder registered for the drive") when the table has no root for it.
  pdu::PduResult<void> add_drive(std::uint32_t device_id) override;
  // Closes the drive's files and its root descriptor, then marks the drive released. No messages.
  pdu::PduResult<rdpdr::Messages> remove_drive(std::uint32_t device_id) override;
  pdu::PduResult<void> handle_server_device_announce_response(std::uint32_t device_id,
                                                              std::uint32_t result_code) override;
  // Smart-card calls stay unanswered.
  pdu::PduResult<rdpdr::Messages> handle_scard_call(const rdpdr::DeviceControlRequest<rdpdr::ScardIoCtlCode>& request,
                                                    const rdpdr::ScardCall& call) override;
  // One response per request (none for a change notification). Fails only when a response cannot
  // be built (an encode error naming the operation); host failures are statuses.
  pdu::PduResult<rdpdr::Messages> handle_drive_io_request(const rdpdr::ServerDriveIoRequest& request) override;

  // The drive's root: the table's, else `file_base` while the table is empty.
  std::optional<std::string> root_of(std::uint32_t device_id) const;
  // The server path under the drive's root, or none when the drive has no root, the path's folder
  // does not exist, or the path leaves the root (logged at warning level, the path at debug level).
  std::optional<HostPath> path_under_root(std::uint32_t device_id, std::string_view server_path);
  // The name without a "::$DATA" suffix (any case) on its last component; none for any other ':'
  // in the last component (a named stream).
  static std::optional<std::string> strip_default_stream(std::string_view name);
  // Closes and forgets everything kept for the id: its descriptor, directory stream and delete mark
  // (removing the object when it is still the one opened), and the "._" companion of a written file
  // on the file systems that keep them.
  void forget_file(std::uint32_t file_id);

  std::size_t open_file_count() const { return files_.size(); }
  std::uint32_t next_file_id() const { return file_id_; }

 private:
  struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
  };
  // An enumeration of a folder, with the folder it enumerates (continuations name their entries
  // after it, whatever the id's own path is by then).
  struct DirStream {
    std::unique_ptr<DIR, DirCloser> dir;
    std::string folder;      // host text, ends in '/'
    std::string folder_rel;  // beneath the root, "" for the root
  };
  struct OpenFile {
    UniqueFd fd;
    std::uint32_t device_id = 0;
    HostPath path;
    // Opened with write intent, or moved by a rename while open: gets the "._" clean-up at close.
    bool written = false;
    // Removed at close, when the name still leads to the object opened.
    bool delete_pending = false;
    std::optional<DirStream> dir;
  };
  struct Root {
    std::string text;
    ConfinedRoot dir;
  };

  // The confined root of a device, opened on first use and kept until the drive is removed or its
  // table entry changes.
  ConfinedRoot* confined(std::uint32_t device_id);

  pdu::PduResult<rdpdr::Messages> dispatch(const rdpdr::ServerDriveIoRequest& request);
  rdpdr::Messages create(const rdpdr::DeviceCreateRequest& request);
  rdpdr::Messages close(const rdpdr::DeviceCloseRequest& request);
  rdpdr::Messages read(const rdpdr::DeviceReadRequest& request);
  rdpdr::Messages write(const rdpdr::DeviceWriteRequest& request);
  rdpdr::Messages flush(const rdpdr::DeviceFlushBuffersRequest& request);
  rdpdr::Messages query_directory(const rdpdr::ServerDriveQueryDirectoryRequest& request);
  rdpdr::Messages query_information(const rdpdr::ServerDriveQueryInformationRequest& request);
  rdpdr::Messages query_volume_information(const rdpdr::ServerDriveQueryVolumeInformationRequest& request);
  pdu::PduResult<rdpdr::Messages> set_information(const rdpdr::ServerDriveSetInformationRequest& request);
  rdpdr::NtStatus set_disposition(std::uint32_t file_id, OpenFile& file, bool delete_pending);
  rdpdr::NtStatus rename(OpenFile& file, const rdpdr::FileRenameInformation& info);
  void remove_if_unchanged(const OpenFile& file);
  void forget_apple_double(const OpenFile& file);

  std::uint32_t file_id_ = 0;
  std::shared_ptr<DriveTable> roots_;
  NixBackendOptions options_;
  std::unordered_map<std::uint32_t, Root> confined_;
  std::map<std::uint32_t, OpenFile> files_;
};

}  // namespace tessel::rdpdr_native
