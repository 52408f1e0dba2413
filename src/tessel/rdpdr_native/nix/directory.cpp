// Listing a folder: one entry per request from a directory stream kept per file id, with the
// host's bookkeeping names left out.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "tessel/rdpdr_native/nix/backend.hpp"
#include "tessel/rdpdr_native/nix/internal.hpp"
#include "tessel/rdpdr_native/nix/rules.hpp"

namespace tessel::rdpdr_native {

using namespace rdpdr;
using detail::log;
using detail::one;

namespace {

// The next name that a listing shows; none at the end (a read error counts as the end). The text
// points into the stream's buffer until its next read.
std::optional<std::string_view> next_visible(DIR* dir) {
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) return std::nullopt;
    const std::string_view name(entry->d_name);
    if (!is_hidden_entry(name)) return name;
  }
}

// Builds the record for the information class asked for, or nothing for a class not listed here,
// which the caller answers with STATUS_NOT_SUPPORTED.
std::optional<FileInformationClass> entry_information(std::uint32_t info_class, const struct stat& st,
                                                      std::string_view name) {
  // struct stat has no creation time, so the status-change time fills both the first and the last
  // of the four time fields.
  const std::int64_t change = filetime(st.st_ctim.tv_sec);
  const std::int64_t access = filetime(st.st_atim.tv_sec);
  const std::int64_t write = filetime(st.st_mtim.tv_sec);
  // The one size goes into both size fields of a record; blocks really allocated on the host are
  // not looked at.
  const std::int64_t size = st.st_size;
  const FileAttributes attributes = host_attributes(st.st_mode, name);
  std::string text = lossy_utf8(name);
  switch (info_class) {
    case FileInformationClassLevel::FILE_DIRECTORY_INFORMATION:
      return FileInformationClass{
          FileDirectoryInformation{0, 0, change, access, write, change, size, size, attributes, std::move(text)}};
    case FileInformationClassLevel::FILE_FULL_DIRECTORY_INFORMATION:
      return FileInformationClass{FileFullDirectoryInformation{0, 0, change, access, write, change, size, size,
                                                               attributes, 0, std::move(text)}};
    case FileInformationClassLevel::FILE_BOTH_DIRECTORY_INFORMATION:
      return FileInformationClass{FileBothDirectoryInformation{
          0, 0, change, access, write, change, size, size, attributes, 0, 0, {}, std::move(text)}};
    case FileInformationClassLevel::FILE_NAMES_INFORMATION:
      return FileInformationClass{FileNamesInformation{0, 0, std::move(text)}};
    default:
      return std::nullopt;
  }
}

}  // namespace

// An initial query either looks up a single name and answers at once, or, for a path ending in
// '*', opens a stream, stores it in the open file and falls through to return its first entry.
// Later queries skip both branches and take the next entry from the stored stream.
Messages NixRdpdrBackend::query_directory(const ServerDriveQueryDirectoryRequest& request) {
  const DeviceIoRequest& header = request.device_io_request;
  const bool initial = request.initial_query != 0;
  // A first query that finds nothing says that nothing matched; a later one says that the listing
  // has come to its end.
  const NtStatus status_if_none = initial ? NtStatus::STATUS_NO_SUCH_FILE : NtStatus::STATUS_NO_MORE_FILES;
  const auto none = [&](NtStatus status) {
    return one(
        RdpdrPdu{ClientDriveQueryDirectoryResponse{DeviceIoResponse::for_request(header, status), std::nullopt}});
  };
  const auto entry = [&](const struct stat& st, std::string_view name) {
    auto info = entry_information(request.file_info_class_lvl.value, st, name);
    if (!info) {
      log().warn("unsupported file class for query directory class={}", request.file_info_class_lvl.value);
      return none(NtStatus::STATUS_NOT_SUPPORTED);
    }
    return one(RdpdrPdu{ClientDriveQueryDirectoryResponse{
        DeviceIoResponse::for_request(header, NtStatus::STATUS_SUCCESS), std::move(*info)}});
  };
  const auto metadata_error = [&](int e) {
    log().warn("Get metadata error error={}", detail::os_error(e));
    return none(status_if_none);
  };

  const auto it = files_.find(header.file_id);
  if (it == files_.end()) {
    log().warn("no file to query directory");
    return none(NtStatus::STATUS_NO_SUCH_FILE);
  }
  OpenFile& file = it->second;

  if (initial && !(!request.path.empty() && request.path.back() == '*')) {
    // A single name, looked up literally (a pattern such as *.txt included).
    auto target = path_under_root(header.device_id, request.path);
    ConfinedRoot* root = target ? confined(header.device_id) : nullptr;
    if (root == nullptr) return none(status_if_none);
    // O_PATH is enough for fstat and needs no read permission on the object. This branch leaves
    // file.dir as it was.
    auto object = root->open(target->rel, O_PATH);
    struct stat st {};
    if (!object) return metadata_error(object.error());
    if (::fstat(object->get(), &st) != 0) return metadata_error(errno);
    return entry(st, last_component(target->host));
  }

  if (initial) {
    // The branch above has taken empty paths and those without a final '*', so there is at least
    // one character to cut: "\docs\*" becomes "\docs\".
    auto folder = path_under_root(header.device_id, std::string_view(request.path).substr(0, request.path.size() - 1));
    ConfinedRoot* root = folder ? confined(header.device_id) : nullptr;
    if (root == nullptr) return none(status_if_none);
    // Reading entries needs a readable descriptor; an O_PATH one would not do for fdopendir.
    auto opened = root->open(folder->rel, O_RDONLY | O_DIRECTORY);
    if (!opened) {
      // The server gets the same status either way; only a path that leads outside the share is
      // reported on the host's side.
      if (opened.error() == EXDEV) detail::refused_outside(request.path);
      return none(status_if_none);
    }
    DIR* dir = ::fdopendir(opened->get());
    if (dir == nullptr) return none(status_if_none);
    // From here the stream owns the descriptor and closes it. Releasing only after fdopendir has
    // succeeded lets `opened` close it on the failure path, and keeps it from being closed twice.
    opened->release();
    DirStream stream;
    stream.dir.reset(dir);
    stream.folder = std::move(folder->host);
    stream.folder_rel = std::move(folder->rel);
    if (!stream.folder.empty() && stream.folder.back() != '/') stream.folder += '/';
    // Entry names are appended directly: "docs" becomes "docs/", giving "docs/a". An empty path
    // stays empty, so entries at the root give "a" and not "/a".
    if (!stream.folder_rel.empty() && stream.folder_rel.back() != '/') stream.folder_rel += '/';
    // Replaces any stream from an earlier initial query on this file id, so asking again starts
    // from the first entry.
    file.dir = std::move(stream);
  } else if (!file.dir) {
    // A follow-up query with no listing behind it, for instance after a lookup of a single name.
    return none(status_if_none);
  }

  DirStream& stream = *file.dir;
  // The view reaches to the end of d_name, so its data() is a terminated string for fstatat. It
  // has to be used before the stream is read again.
  const auto name = next_visible(stream.dir.get());
  if (!name) return none(status_if_none);
  // The entry itself, never what a link points at outside the share.
  struct stat st {};
  if (::fstatat(::dirfd(stream.dir.get()), name->data(), &st, AT_SYMLINK_NOFOLLOW) != 0) return metadata_error(errno);
  if (S_ISLNK(st.st_mode)) {
    // A link that stays inside the share shows what it points at.
    if (ConfinedRoot* root = confined(header.device_id)) {
      std::string rel = stream.folder_rel;
      rel += *name;
      struct stat target {};
      // If the link dangles or leads outside, open fails and `st` keeps describing the link
      // itself.
      if (auto object = root->open(rel, O_PATH); object && ::fstat(object->get(), &target) == 0) st = target;
    }
  }
  return entry(st, *name);
}

}  // namespace tessel::rdpdr_native
