// Information about an open file and its volume, and the changes the server may make to it: end of
// file, deletion, rename and allocation.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "tessel/rdpdr_native/nix/backend.hpp"
#include "tessel/rdpdr_native/nix/internal.hpp"
#include "tessel/rdpdr_native/nix/rules.hpp"

namespace tessel::rdpdr_native {

using namespace rdpdr;
using detail::log;
using detail::one;

namespace {

// The same label and file-system name for every drive, whatever holds it.
constexpr const char* kVolumeLabel = "TESSEL";
constexpr const char* kFileSystemName = "FAT32";

// Turns the errno of a failed removal check into the status for the server; values not listed
// become STATUS_UNSUCCESSFUL.
NtStatus remove_status(int e) {
  switch (e) {
    case ENOENT:
      return NtStatus::STATUS_OBJECT_NAME_NOT_FOUND;
    case EACCES:
    case EPERM:
      return NtStatus::STATUS_ACCESS_DENIED;
    case ENOTEMPTY:
      return NtStatus::STATUS_DIRECTORY_NOT_EMPTY;
    default:
      return NtStatus::STATUS_UNSUCCESSFUL;
  }
}

// Whether the folder open on `fd` holds anything besides "." and "..".
std::expected<bool, int> folder_is_empty(int fd) {
  // Opening "." anew gives a separate read position. A duplicate would share the caller's, and
  // reading here would move it; closedir would also close `fd` itself if that were handed over.
  const int own = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return std::unexpected(errno);
  DIR* dir = ::fdopendir(own);
  if (dir == nullptr) {
    // Saved first, because close may overwrite errno.
    const int e = errno;
    ::close(own);
    return std::unexpected(e);
  }
  bool empty = true;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") {
      empty = false;
      break;
    }
  }
  ::closedir(dir);
  return empty;
}

// Caps instead of cutting off high bits: 0x100000000 becomes 0xFFFFFFFF, where a plain cast would
// give 0.
std::uint32_t clamp32(std::uint64_t value) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, 0xFFFFFFFF));
}

}  // namespace

// Asks the open descriptor, not the path, so the answer stays about the object that was opened
// even if its name has since been moved or removed on the host.
Messages NixRdpdrBackend::query_information(const ServerDriveQueryInformationRequest& request) {
  const DeviceIoRequest& header = request.device_io_request;
  const auto answer = [&](NtStatus status, std::optional<FileInformationClass> info = std::nullopt) {
    return one(
        RdpdrPdu{ClientDriveQueryInformationResponse{DeviceIoResponse::for_request(header, status), std::move(info)}});
  };
  const auto it = files_.find(header.file_id);
  if (it == files_.end()) {
    log().warn("no such file");
    return answer(NtStatus::STATUS_NO_SUCH_FILE);
  }
  const OpenFile& file = it->second;
  struct stat st {};
  if (::fstat(file.fd.get(), &st) != 0) {
    log().warn("Get file metadata error error={}", detail::os_error(errno));
    return answer(NtStatus::STATUS_UNSUCCESSFUL);
  }
  // The name comes from the stored path, which rename keeps up to date.
  const FileAttributes attributes = host_attributes(st.st_mode, last_component(file.path.host));
  switch (request.file_info_class_lvl.value) {
    case FileInformationClassLevel::FILE_BASIC_INFORMATION: {
      // Sent as both the first and the last time of the record, since struct stat has no creation
      // time.
      const std::int64_t change = filetime(st.st_ctim.tv_sec);
      return answer(NtStatus::STATUS_SUCCESS,
                    FileInformationClass{FileBasicInformation{change, filetime(st.st_atim.tv_sec),
                                                              filetime(st.st_mtim.tv_sec), change, attributes}});
    }
    case FileInformationClassLevel::FILE_STANDARD_INFORMATION:
      // st_size stands for both sizes, and the delete flag is the one set_disposition last stored.
      return answer(NtStatus::STATUS_SUCCESS, FileInformationClass{FileStandardInformation{
                                                  st.st_size, st.st_size, static_cast<std::uint32_t>(st.st_nlink),
                                                  Boolean{file.delete_pending}, Boolean{S_ISDIR(st.st_mode)}}});
    case FileInformationClassLevel::FILE_ATTRIBUTE_TAG_INFORMATION:
      return answer(NtStatus::STATUS_SUCCESS, FileInformationClass{FileAttributeTagInformation{attributes, 0}});
    default:
      log().warn("unsupported file class class={}", request.file_info_class_lvl.value);
      return answer(NtStatus::STATUS_UNSUCCESSFUL);
  }
}

Messages NixRdpdrBackend::query_volume_information(const ServerDriveQueryVolumeInformationRequest& request) {
  const DeviceIoRequest& header = request.device_io_request;
  const auto answer = [&](NtStatus status, std::optional<FileSystemInformationClass> info = std::nullopt) {
    return one(RdpdrPdu{
        ClientDriveQueryVolumeInformationResponse{DeviceIoResponse::for_request(header, status), std::move(info)}});
  };
  const auto it = files_.find(header.file_id);
  struct statvfs vfs {};
  // The order matters: the iterator may be followed only once it is known not to be the end. A
  // failing fstatvfs gets the same answer as an unknown id.
  if (it == files_.end() || ::fstatvfs(it->second.fd.get(), &vfs) != 0) {
    log().warn("no such file");
    return answer(NtStatus::STATUS_NO_SUCH_FILE);
  }
  const auto blocks = static_cast<std::int64_t>(vfs.f_blocks);
  // f_bavail leaves out the blocks reserved for privileged users, so the server sees what an
  // ordinary user can fill.
  const auto available = static_cast<std::int64_t>(vfs.f_bavail);
  // statvfs counts blocks in units of f_frsize, not f_bsize. The size records send it with a
  // factor of 1, so 1000 blocks of 4096 make 4096000 bytes.
  const std::uint32_t unit = clamp32(vfs.f_frsize);
  switch (request.fs_info_class_lvl.value) {
    case FileSystemInformationClassLevel::FILE_FS_VOLUME_INFORMATION: {
      // statvfs carries no time, so the record takes the status-change time of the open file.
      struct stat st {};
      if (::fstat(it->second.fd.get(), &st) != 0) {
        log().warn("Get file metadata error error={}", detail::os_error(errno));
        return answer(NtStatus::STATUS_UNSUCCESSFUL);
      }
      // The file system's id, folded to the 32 bits the record has.
      const auto fsid = static_cast<std::uint64_t>(vfs.f_fsid);
      // The high half is mixed into the low one and the cast drops the rest: 0x0000000100000002
      // gives 2 ^ 1 = 3.
      const auto serial = static_cast<std::uint32_t>(fsid ^ (fsid >> 32));
      return answer(NtStatus::STATUS_SUCCESS, FileSystemInformationClass{FileFsVolumeInformation{
                                                  filetime(st.st_ctim.tv_sec), serial, Boolean{false}, kVolumeLabel}});
    }
    case FileSystemInformationClassLevel::FILE_FS_SIZE_INFORMATION:
      return answer(NtStatus::STATUS_SUCCESS,
                    FileSystemInformationClass{FileFsSizeInformation{blocks, available, unit, 1}});
    case FileSystemInformationClassLevel::FILE_FS_ATTRIBUTE_INFORMATION:
      return answer(NtStatus::STATUS_SUCCESS,
                    FileSystemInformationClass{FileFsAttributeInformation{
                        FileSystemAttributes::FILE_CASE_PRESERVED_NAMES | FileSystemAttributes::FILE_UNICODE_ON_DISK,
                        260, kFileSystemName}});
    // Both free-space fields get the same f_bavail count, so reserved blocks are not shown as free
    // in either.
    case FileSystemInformationClassLevel::FILE_FS_FULL_SIZE_INFORMATION:
      return answer(NtStatus::STATUS_SUCCESS,
                    FileSystemInformationClass{FileFsFullSizeInformation{blocks, available, available, unit, 1}});
    default:
      log().warn("unsupported volume class class={}", request.fs_info_class_lvl.value);
      return answer(NtStatus::STATUS_UNSUCCESSFUL);
  }
}

// Host failures travel to the server as a status in the response. The error side of the result is
// used only when the response itself cannot be built from the request.
pdu::PduResult<Messages> NixRdpdrBackend::set_information(const ServerDriveSetInformationRequest& request) {
  const DeviceIoRequest& header = request.device_io_request;
  const auto answer = [&](NtStatus status) -> pdu::PduResult<Messages> {
    auto response = ClientDriveSetInformationResponse::make(request, status);
    if (!response)
      return std::unexpected(
          pdu::pdu_encode_err("tessel_rdpdr_native::nix::backend::set_information", std::move(response).error()));
    return one(RdpdrPdu{*response});
  };
  const auto it = files_.find(header.file_id);
  if (it == files_.end()) {
    log().warn("no such file");
    return answer(NtStatus::STATUS_NO_SUCH_FILE);
  }
  OpenFile& file = it->second;
  // The kind of record held in the request picks the branch at compile time; kinds without a
  // branch of their own fall to the last one and are answered with success.
  return std::visit(
      [&](const auto& info) -> pdu::PduResult<Messages> {
        using T = std::decay_t<decltype(info)>;
        if constexpr (std::is_same_v<T, FileEndOfFileInformation>) {
          // Works in both directions: a smaller value cuts the file, a larger one extends it with
          // bytes that read as zero.
          if (::ftruncate(file.fd.get(), static_cast<off_t>(info.end_of_file)) != 0) {
            log().warn("Failed to set end of file error={}", errno);
            return answer(NtStatus::STATUS_UNSUCCESSFUL);
          }
          return answer(NtStatus::STATUS_SUCCESS);
        } else if constexpr (std::is_same_v<T, FileDispositionInformation>) {
          return answer(set_disposition(header.file_id, file, info.delete_pending != 0));
        } else if constexpr (std::is_same_v<T, FileRenameInformation>) {
          return answer(rename(file, info));
        } else if constexpr (std::is_same_v<T, FileAllocationInformation>) {
          struct stat st {};
          // A negative size counts as 0, since ftruncate would refuse it.
          const std::int64_t size = std::max<std::int64_t>(info.allocation_size, 0);
          // An allocation only ever shortens a regular file. With 5000 bytes on disk, 4096 cuts it
          // to 4096, while 8192 changes nothing and is still answered with success; so is a folder
          // or a failed fstat.
          if (::fstat(file.fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > size &&
              ::ftruncate(file.fd.get(), static_cast<off_t>(size)) != 0) {
            log().warn("Failed to cut the file to its new allocation error={}", detail::os_error(errno));
            return answer(NtStatus::STATUS_ACCESS_DENIED);
          }
          return answer(NtStatus::STATUS_SUCCESS);
        } else {
          return answer(NtStatus::STATUS_SUCCESS);  // times and attributes stay as the host keeps them
        }
      },
      request.set_buffer.value);
}

// Deletion happens at close, and only when the name then still leads to the object opened: a
// delete must never take whatever has been put in the file's place since.
NtStatus NixRdpdrBackend::set_disposition(std::uint32_t /*file_id*/, OpenFile& file, bool delete_pending) {
  // Taking back a deletion needs no look at the host; the checks below are for setting the mark.
  if (!delete_pending) {
    file.delete_pending = false;
    return NtStatus::STATUS_SUCCESS;
  }
  ConfinedRoot* root = confined(file.device_id);
  if (root == nullptr) return NtStatus::STATUS_ACCESS_DENIED;
  // parent leaves the last component unfollowed, so the checks below look at the name itself and
  // not at what a link there points to.
  auto parent = root->parent(file.path.rel);
  if (!parent) {
    log().warn("Remove file error error={}", detail::os_error(parent.error()));
    return parent.error() == EXDEV ? NtStatus::STATUS_ACCESS_DENIED : remove_status(parent.error());
  }
  if (parent->name.empty()) {
    log().warn("Delete of the drive's root refused");
    return NtStatus::STATUS_ACCESS_DENIED;
  }
  struct stat named {
  }, opened{};
  if (::fstatat(parent->dir.get(), parent->name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    log().warn("Remove file error error={}", detail::os_error(errno));
    return remove_status(errno);
  }
  // Device and inode together identify an object. A symbolic link has an inode of its own, so a
  // name that is a link does not match a descriptor opened on its target, and the mark is refused.
  if (::fstat(file.fd.get(), &opened) != 0 || opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) {
    log().warn("Remove file error error={}", detail::os_error(ENOENT));
    return NtStatus::STATUS_OBJECT_NAME_NOT_FOUND;
  }
  // Removing a name takes write and search permission on the folder that holds it, not on the
  // file. Testing now lets the server hear of a refusal in this answer, before the close.
  // AT_EACCESS tests the effective ids, the ones a removal is judged by.
  if (::faccessat(parent->dir.get(), ".", W_OK | X_OK, AT_EACCESS) != 0) {
    log().warn("Remove file error error={}", detail::os_error(errno));
    return remove_status(errno);
  }
  if (S_ISDIR(named.st_mode)) {
    // The descriptor has just been shown to be the object under the name, so the folder examined
    // is the one that would go.
    auto empty = folder_is_empty(file.fd.get());
    // An error has to be ruled out before the value is read; both cases then end in one errno,
    // ENOTEMPTY standing for a folder with entries.
    if (!empty || !*empty) {
      const int e = empty ? ENOTEMPTY : empty.error();
      log().warn("Remove file error error={}", detail::os_error(e));
      return remove_status(e);
    }
  }
  // Set only after all the checks have passed; an earlier return leaves the mark as it was.
  file.delete_pending = true;
  return NtStatus::STATUS_SUCCESS;
}

// Reduces both ends to a folder descriptor and an unfollowed name, renames between them, and moves
// the stored path along only on success.
NtStatus NixRdpdrBackend::rename(OpenFile& file, const FileRenameInformation& info) {
  auto target_name = strip_default_stream(info.file_name);
  if (!target_name) return NtStatus::STATUS_ACCESS_DENIED;
  auto target = path_under_root(file.device_id, *target_name);
  ConfinedRoot* root = target ? confined(file.device_id) : nullptr;
  if (root == nullptr) return NtStatus::STATUS_ACCESS_DENIED;
  // The old name may be a link; renaming it moves the link and not its target.
  auto from = root->parent(file.path.rel);
  if (!from) {
    log().warn("Rename file error error={}", detail::os_error(from.error()));
    return from.error() == EXDEV ? NtStatus::STATUS_ACCESS_DENIED : NtStatus::STATUS_UNSUCCESSFUL;
  }
  auto to = root->parent(target->rel);
  if (!to) {
    if (to.error() == EXDEV) detail::refused_outside(*target_name);
    return NtStatus::STATUS_ACCESS_DENIED;
  }
  // An empty name means that the path stands for a folder itself, which leaves no entry to rename.
  if (from->name.empty() || to->name.empty()) {
    log().warn("Rename of or onto the drive's root refused");
    return NtStatus::STATUS_ACCESS_DENIED;
  }
  const bool replace = info.replace_if_exists.value;
  // With RENAME_NOREPLACE the kernel checks for an existing target and renames in one step,
  // failing with EEXIST if the name is taken. Without the flag an existing target may be replaced.
  int rc =
      ::renameat2(from->dir.get(), from->name.c_str(), to->dir.get(), to->name.c_str(), replace ? 0 : RENAME_NOREPLACE);
  // EINVAL also comes from moving a folder below itself. The plain rename then fails in the same
  // way, and that error reaches the answer.
  if (rc != 0 && errno == EINVAL && !replace) {
    // A file system without RENAME_NOREPLACE: look before renaming (a narrow race, where the flag
    // would have none).
    struct stat st {};
    if (::fstatat(to->dir.get(), to->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      // rc is still -1 here, so setting errno is enough to reach the collision status below.
      errno = EEXIST;
    } else {
      rc = ::renameat(from->dir.get(), from->name.c_str(), to->dir.get(), to->name.c_str());
    }
  }
  if (rc != 0) {
    // Kept before logging, which may change errno; the status below depends on it.
    const int e = errno;
    log().warn("Rename file error error={}", detail::os_error(e));
    return e == EEXIST ? NtStatus::STATUS_OBJECT_NAME_COLLISION : NtStatus::STATUS_UNSUCCESSFUL;
  }
  // Later requests on this file id start from this path. With the old one, set_disposition would
  // look up a name that is gone and refuse the deletion.
  file.path = std::move(*target);
  file.written = true;
  return NtStatus::STATUS_SUCCESS;
}

}  // namespace tessel::rdpdr_native
