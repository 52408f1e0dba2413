// The drive requests: the dispatch, and create, close, read, write, flush and the fixed answers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "tessel/rdpdr_native/nix/backend.hpp"
#include "tessel/rdpdr_native/nix/internal.hpp"

namespace tessel::rdpdr_native {

using namespace rdpdr;
using detail::log;
using detail::one;

namespace {

// A read answers at most this much; the server asks again for the rest.
constexpr std::uint64_t kMaxReadChunk = 1 << 20;
// Offsets from 2^63 on have no host file position.
constexpr std::uint64_t kMaxOffset = std::uint64_t{1} << 63;
// GENERIC_ALL, GENERIC_WRITE, FILE_WRITE_DATA, FILE_APPEND_DATA.
constexpr std::uint32_t kWriteAccess = 0x50000006;

// Picked from the disposition alone, whether or not the name existed before. FILE_SUPERSEDE,
// FILE_OPEN, FILE_CREATE and FILE_OVERWRITE all take the default.
Information create_information(std::uint32_t disposition) {
  switch (disposition) {
    case CreateDisposition::FILE_OPEN_IF:
      return Information::FILE_OPENED;
    case CreateDisposition::FILE_OVERWRITE_IF:
      return Information::FILE_OVERWRITTEN;
    default:
      return Information::FILE_SUPERSEDED;
  }
}

// Host open flags for a create disposition; none for a value outside the table.
std::optional<int> open_flags(std::uint32_t disposition, bool write_access) {
  // Only FILE_OPEN looks at write_access; the other dispositions open read-write. O_EXCL turns an
  // existing name into EEXIST, which create answers as a collision, and FILE_OVERWRITE lacks
  // O_CREAT, so a missing file ends in ENOENT instead of being made.
  switch (disposition) {
    case CreateDisposition::FILE_SUPERSEDE:
      return O_RDWR | O_CREAT | O_TRUNC;
    case CreateDisposition::FILE_OPEN:
      return write_access ? O_RDWR : O_RDONLY;
    case CreateDisposition::FILE_CREATE:
      return O_RDWR | O_CREAT | O_EXCL;
    case CreateDisposition::FILE_OPEN_IF:
      return O_RDWR | O_CREAT;
    case CreateDisposition::FILE_OVERWRITE:
      return O_RDWR | O_TRUNC;
    case CreateDisposition::FILE_OVERWRITE_IF:
      return O_RDWR | O_CREAT | O_TRUNC;
    default:
      return std::nullopt;
  }
}

}  // namespace

// Picks the handler at compile time from the type the request variant holds. An error comes back
// only when a response cannot be built; host failures travel as an NtStatus inside an ordinary
// answer.
pdu::PduResult<Messages> NixRdpdrBackend::dispatch(const ServerDriveIoRequest& request) {
  return std::visit(
      [&](const auto& r) -> pdu::PduResult<Messages> {
        using T = std::decay_t<decltype(r)>;
        const DeviceIoRequest& header = request.device_io_request();
        if constexpr (std::is_same_v<T, DeviceCreateRequest>) {
          return create(r);
        } else if constexpr (std::is_same_v<T, DeviceCloseRequest>) {
          return close(r);
        } else if constexpr (std::is_same_v<T, DeviceReadRequest>) {
          return read(r);
        } else if constexpr (std::is_same_v<T, DeviceWriteRequest>) {
          return write(r);
        } else if constexpr (std::is_same_v<T, DeviceFlushBuffersRequest>) {
          return flush(r);
        } else if constexpr (std::is_same_v<T, ServerDriveQueryDirectoryRequest>) {
          return query_directory(r);
        } else if constexpr (std::is_same_v<T, ServerDriveQueryInformationRequest>) {
          return query_information(r);
        } else if constexpr (std::is_same_v<T, ServerDriveQueryVolumeInformationRequest>) {
          return query_volume_information(r);
        } else if constexpr (std::is_same_v<T, ServerDriveSetInformationRequest>) {
          return set_information(r);
        } else if constexpr (std::is_same_v<T, ServerDriveNotifyChangeDirectoryRequest>) {
          return Messages{};  // never answered: nothing here watches folders
        } else if constexpr (std::is_same_v<T, DeviceControlRequest<AnyIoCtlCode>>) {
          // Answered with success and no output data, whatever the control code; the host is not
          // touched.
          return one(RdpdrPdu{
              DeviceControlResponse{DeviceIoResponse::for_request(header, NtStatus::STATUS_SUCCESS), nullptr}});
        } else if constexpr (std::is_same_v<T, ServerDriveLockControlRequest>) {
          // Success without taking any lock on the host file.
          return one(RdpdrPdu{
              ClientDriveLockControlResponse{DeviceIoResponse::for_request(header, NtStatus::STATUS_SUCCESS)}});
        } else if constexpr (std::is_same_v<T, ServerDriveQuerySecurityRequest>) {
          return one(RdpdrPdu{ClientDriveQuerySecurityResponse{
              DeviceIoResponse::for_request(header, NtStatus::STATUS_NOT_SUPPORTED), std::nullopt}});
        } else {
          // The last branch names its type, so a new alternative in the request variant stops the
          // build here until it gets a branch of its own.
          static_assert(std::is_same_v<T, ServerDriveSetSecurityRequest>);
          auto response = ClientDriveSetSecurityResponse::make(r, NtStatus::STATUS_NOT_SUPPORTED);
          if (!response)
            return std::unexpected(
                pdu::pdu_encode_err("tessel_rdpdr_native::nix::backend::set_security", std::move(response).error()));
          return one(RdpdrPdu{*response});
        }
      },
      request.value);
}

// Looks at the name first, settles conflicts between what is there and what was asked, then either
// makes a folder or opens what the name leads to. Only a fully successful run stores an entry in
// files_, so the id sent with a failed create matches nothing in later requests.
Messages NixRdpdrBackend::create(const DeviceCreateRequest& request) {
  const DeviceIoRequest& header = request.device_io_request;
  // Consumed whatever happens, so a failed create's answer carries it too.
  const std::uint32_t id = file_id_++;
  const auto answer = [&](NtStatus status, Information information = Information{}) {
    return one(RdpdrPdu{DeviceCreateResponse{DeviceIoResponse::for_request(header, status), id, information}});
  };
  const bool debug = log().should_log(spdlog::level::debug);
  const std::uint32_t disposition = request.create_disposition.value;

  auto name = strip_default_stream(request.path);
  if (!name) {
    if (debug) log().debug("NTFS stream refused: local folders have none path={}", request.path);
    return answer(NtStatus::STATUS_OBJECT_NAME_INVALID);
  }
  auto host = path_under_root(header.device_id, *name);
  // confined is asked only once the path has been accepted, and a null root covers both failures,
  // so host may be dereferenced from here on.
  ConfinedRoot* root = host ? confined(header.device_id) : nullptr;
  if (root == nullptr) return answer(NtStatus::STATUS_ACCESS_DENIED);

  const bool want_dir = request.create_options.contains(CreateOptions::FILE_DIRECTORY_FILE);
  const bool want_file = request.create_options.contains(CreateOptions::FILE_NON_DIRECTORY_FILE);

  // What is there now (links that stay inside followed).
  bool exists = false, is_dir = false, is_other = false;
  // O_PATH finds the object without opening it for I/O, so a pipe or device cannot block or react
  // here. Errors other than EXDEV leave exists false, and the mkdirat or open further down meets
  // them again and reports them.
  if (auto probe = root->open(host->rel, O_PATH)) {
    struct stat st {};
    exists = ::fstat(probe->get(), &st) == 0;
    is_dir = exists && S_ISDIR(st.st_mode);
    is_other = exists && !is_dir && !S_ISREG(st.st_mode);
  } else if (probe.error() == EXDEV) {
    // EXDEV is how the confined root reports a path that leads out of it, so it is refused before
    // anything is created or truncated.
    detail::refused_outside(*name);
    return answer(NtStatus::STATUS_ACCESS_DENIED);
  }

  OpenFile file;
  file.device_id = header.device_id;
  // Tested ahead of the type checks: FILE_CREATE with FILE_NON_DIRECTORY_FILE on an existing
  // folder is answered as a collision, not as STATUS_FILE_IS_A_DIRECTORY.
  if (exists && is_dir && disposition == CreateDisposition::FILE_CREATE) {
    if (debug) log().debug("Attempt to create directory, but it exists");
    return answer(NtStatus::STATUS_OBJECT_NAME_COLLISION);
  }
  if (exists && is_dir && want_file) {
    if (debug) log().debug("Attempt to create a file, but it is a directory");
    return answer(NtStatus::STATUS_FILE_IS_A_DIRECTORY);
  }
  if (exists && !is_dir && want_dir) {
    if (debug) log().debug("Attempt to create a directory, but it is a file");
    return answer(NtStatus::STATUS_NOT_A_DIRECTORY);
  }

  // Only a missing folder is made here. An existing one goes to the else branch and is opened like
  // a file, with directory flags.
  if (!exists && want_dir) {
    if (disposition != CreateDisposition::FILE_CREATE && disposition != CreateDisposition::FILE_OPEN_IF)
      return answer(NtStatus::STATUS_UNSUCCESSFUL);
    // The parent is held as a descriptor, and both mkdirat and openat work relative to it, so
    // renaming a folder higher up between the two calls cannot move them elsewhere. An empty name
    // leaves nothing to create.
    auto parent = root->parent(host->rel);
    if (!parent || parent->name.empty()) return answer(NtStatus::STATUS_UNSUCCESSFUL);
    if (::mkdirat(parent->dir.get(), parent->name.c_str(), 0777) != 0) {
      log().warn("Create directory error error={}", detail::os_error(errno));
      return answer(NtStatus::STATUS_UNSUCCESSFUL);
    }
    // O_NOFOLLOW makes this fail if a symbolic link has taken the new folder's name since mkdirat,
    // rather than opening the link's target.
    file.fd.reset(::openat(parent->dir.get(), parent->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!file.fd.valid()) {
      log().warn("Open file dir error error={}", detail::os_error(errno));
      return answer(NtStatus::STATUS_UNSUCCESSFUL);
    }
  } else {
    // A pipe, socket or device is no file the server can use: opening a pipe waits for a writer,
    // and reading a device can wait forever, with the channel's thread waiting too.
    const auto refuse_special = [&] {
      log().warn("Open refused: neither a file nor a folder");
      if (debug) log().debug("Open refused for path:{}", host->host);
      return answer(NtStatus::STATUS_ACCESS_DENIED);
    };
    // A create of a new file meets the existing name in the open below and answers a collision.
    if (is_other && disposition != CreateDisposition::FILE_CREATE) return refuse_special();
    // Any one of the four bits is enough. It matters for FILE_OPEN only, both in the flags below
    // and in file.written.
    const bool write_access = (request.desired_access.bits & kWriteAccess) != 0;
    // A folder is opened read-only whatever the disposition, since the host refuses to open one
    // for writing: FILE_OVERWRITE_IF on a folder just opens it. A disposition outside the table
    // gives no flags, which becomes EINVAL and so STATUS_UNSUCCESSFUL.
    std::optional<int> flags =
        is_dir ? std::optional<int>(O_RDONLY | O_DIRECTORY) : open_flags(disposition, write_access);
    // Without blocking, in case a pipe took the name's place since the look above.
    auto opened = flags ? root->open(host->rel, *flags | O_NONBLOCK, 0666)
                        : std::expected<UniqueFd, int>(std::unexpected(EINVAL));
    if (!opened) {
      const int e = opened.error();
      // Stays the answer for any errno not singled out below.
      NtStatus status = NtStatus::STATUS_UNSUCCESSFUL;
      if (e == EEXIST) {
        status = NtStatus::STATUS_OBJECT_NAME_COLLISION;
      } else if (e == EACCES || e == EPERM) {
        status = NtStatus::STATUS_ACCESS_DENIED;
      } else if (e == EXDEV) {
        // The probe above did not see this, so the path changed in between; the answer is the same
        // as there.
        detail::refused_outside(*name);
        return answer(NtStatus::STATUS_ACCESS_DENIED);
      } else if (e == ENOENT) {
        // ENOENT does not say which part of the path is missing, so the parent is looked up. For
        // a/b.txt, an existing a gives STATUS_NO_SUCH_FILE, and a missing a gives
        // STATUS_OBJECT_PATH_NOT_FOUND.
        auto parent = root->parent(host->rel);
        if (parent && !parent->name.empty()) {
          if (debug) log().debug("Open file: not found error={} path={}", detail::os_error(e), host->host);
          // xrdp takes only NO_SUCH_FILE as "missing" and turns any other status into an I/O error,
          // which makes every new file or folder in its mount fail; Windows reads both as
          // ERROR_FILE_NOT_FOUND.
          return answer(NtStatus::STATUS_NO_SUCH_FILE);
        }
        status = NtStatus::STATUS_OBJECT_PATH_NOT_FOUND;
      }
      log().warn("Open file error error={} status={}", detail::os_error(e), status.debug());
      if (debug) log().debug("Open file error for path:{}", host->host);
      return answer(status);
    }
    // Asks the open descriptor itself, not the name, so the answer holds for the very object that
    // later reads and writes will use.
    struct stat st {};
    if (::fstat(opened->get(), &st) != 0) {
      log().warn("Open file error error={}", detail::os_error(errno));
      return answer(NtStatus::STATUS_UNSUCCESSFUL);
    }
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return refuse_special();
    // O_NONBLOCK was wanted for the open only. The other status flags are read first and put back,
    // because F_SETFL replaces the whole set.
    const int status_flags = ::fcntl(opened->get(), F_GETFL);
    if (status_flags < 0 || ::fcntl(opened->get(), F_SETFL, status_flags & ~O_NONBLOCK) != 0) {
      log().warn("Open file error error={}", detail::os_error(errno));
      return answer(NtStatus::STATUS_UNSUCCESSFUL);
    }
    file.fd = std::move(*opened);
    // False only for FILE_OPEN without write access. Any other open counts, even if no write
    // request follows, because it may already have created or truncated the file.
    file.written = !(disposition == CreateDisposition::FILE_OPEN && !write_access);
  }

  if (debug) log().debug("create drive file_id:{},path:{}", id, host->host);
  // Only noted in the entry; create itself removes nothing.
  file.delete_pending = request.create_options.contains(CreateOptions::FILE_DELETE_ON_CLOSE);
  // Moves the path out of host, so the debug line that prints it has to come first.
  file.path = std::move(*host);
  files_.insert_or_assign(id, std::move(file));
  return answer(NtStatus::STATUS_SUCCESS, create_information(disposition));
}

// Answers success even for an id that is not in the table.
Messages NixRdpdrBackend::close(const DeviceCloseRequest& request) {
  forget_file(request.device_io_request.file_id);
  return one(RdpdrPdu{
      DeviceCloseResponse{DeviceIoResponse::for_request(request.device_io_request, NtStatus::STATUS_SUCCESS)}});
}

Messages NixRdpdrBackend::read(const DeviceReadRequest& request) {
  const DeviceIoRequest& header = request.device_io_request;
  const auto answer = [&](NtStatus status, std::vector<std::uint8_t> data = {}) {
    return one(RdpdrPdu{DeviceReadResponse{DeviceIoResponse::for_request(header, status), std::move(data)}});
  };
  const auto it = files_.find(header.file_id);
  if (it == files_.end()) return answer(NtStatus::STATUS_NO_SUCH_FILE);
  // Keeps the offset within what a signed 64-bit off_t can hold; a larger one would turn negative
  // in the cast for pread.
  if (request.offset >= kMaxOffset) {
    log().warn("Read refused: offset beyond any file offset=0x{:x}", request.offset);
    return answer(NtStatus::STATUS_INVALID_PARAMETER);
  }
  const int fd = it->second.fd.get();
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    log().warn("Read error error={}", detail::os_error(errno));
    return answer(NtStatus::STATUS_UNSUCCESSFUL);
  }
  // Never more than the file holds from the offset, nor more than one chunk.
  std::uint64_t want = std::min<std::uint64_t>(request.length, kMaxReadChunk);
  if (S_ISREG(st.st_mode)) {
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // With a 10-byte file, offset 4 and length 100 give 6. At offset 10 or beyond the result is 0,
    // so the loop is skipped and the answer is success with no data. The comparison guards the
    // unsigned subtraction against wrapping.
    want = std::min(want, size > request.offset ? size - request.offset : 0);
  }
  // Sized after both caps, so the length the server sends cannot force a large allocation.
  std::vector<std::uint8_t> data(want);
  std::size_t got = 0;
  // pread may return less than asked, so it is repeated until the buffer is full. An error partway
  // drops the bytes already read.
  while (got < data.size()) {
    const ssize_t n = ::pread(fd, data.data() + got, data.size() - got, static_cast<off_t>(request.offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      log().warn("Read error error={}", detail::os_error(errno));
      return answer(NtStatus::STATUS_UNSUCCESSFUL);
    }
    // The file got shorter after fstat; the buffer is cut to what was really read.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  data.resize(got);
  return answer(NtStatus::STATUS_SUCCESS, std::move(data));
}

Messages NixRdpdrBackend::write(const DeviceWriteRequest& request) {
  const DeviceIoRequest& header = request.device_io_request;
  const auto answer = [&](NtStatus status, std::uint32_t length = 0) {
    return one(RdpdrPdu{DeviceWriteResponse{DeviceIoResponse::for_request(header, status), length}});
  };
  const auto it = files_.find(header.file_id);
  if (it == files_.end()) return answer(NtStatus::STATUS_NO_SUCH_FILE);
  if (request.offset >= kMaxOffset) {
    log().warn("Write refused: offset beyond any file offset=0x{:x}", request.offset);
    return answer(NtStatus::STATUS_INVALID_PARAMETER);
  }
  const std::vector<std::uint8_t>& data = request.write_data;
  std::size_t done = 0;
  // Continues after short writes. A failure partway answers length 0, though the bytes written so
  // far stay in the file. Empty data skips the loop and succeeds.
  while (done < data.size()) {
    const ssize_t n = ::pwrite(it->second.fd.get(), data.data() + done, data.size() - done,
                               static_cast<off_t>(request.offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A result of 0 sets no errno, so it is reported as a full disk; treating it as progress
      // would loop forever.
      const int e = n < 0 ? errno : ENOSPC;
      log().warn("Write error error={} written={} given={}", detail::os_error(e), done, data.size());
      return answer(NtStatus::STATUS_UNSUCCESSFUL);
    }
    done += static_cast<std::size_t>(n);
  }
  // The record's Length is 32 bits and so is any data the request can carry.
  return answer(NtStatus::STATUS_SUCCESS, static_cast<std::uint32_t>(data.size()));
}

Messages NixRdpdrBackend::flush(const DeviceFlushBuffersRequest& request) {
  const DeviceIoRequest& header = request.device_io_request;
  const auto answer = [&](NtStatus status) {
    return one(RdpdrPdu{DeviceFlushBuffersResponse{DeviceIoResponse::for_request(header, status)}});
  };
  const auto it = files_.find(header.file_id);
  if (it == files_.end()) return answer(NtStatus::STATUS_NO_SUCH_FILE);
  // fsync waits for the host to store the file's data, so the channel's answer is held back until
  // then.
  if (::fsync(it->second.fd.get()) != 0) {
    log().warn("Flush error error={}", detail::os_error(errno));
    return answer(NtStatus::STATUS_UNSUCCESSFUL);
  }
  return answer(NtStatus::STATUS_SUCCESS);
}

}  // namespace tessel::rdpdr_native
