/*
 * Prepares a private folder, listens on a Unix socket inside it and moves bytes over a connection
 * accepted there. The folder functions come first, since UnixListener::bind() takes a finished
 * path and looks only at its length. The listener owns both its descriptor and its socket file;
 * UnixPipe::accept_one() turns a waiting connection into a UnixPipe once the peer's uid matches.
 * Both kinds of socket are non-blocking, so callers pair them with poll(), as connect() and
 * write_all() do.
 */
#include "tessel/dvc_pipe_proxy/platform/unix.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tessel::dvc_pipe_proxy {

namespace {

// Call it before anything else that may change errno, such as logging or the close() in a
// destructor.
std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

std::expected<void, const char*> check_pipe_name(std::string_view name) {
  if (name.empty()) return std::unexpected("pipe name is empty");
  // Joining "a/b" or "/x" to the folder would leave it: an absolute right-hand side even replaces
  // the folder altogether.
  if (name.find('/') != std::string_view::npos) return std::unexpected("pipe name contains '/'");
  // System calls read a path up to its first NUL, so "a\0b" would name the file "a".
  if (name.find('\0') != std::string_view::npos) return std::unexpected("pipe name contains a NUL byte");
  if (name == "." || name == "..") return std::unexpected("pipe name is '.' or '..'");
  return {};
}

std::filesystem::path pipe_folder_path(const char* xdg_runtime_dir, uid_t uid) {
  if (xdg_runtime_dir != nullptr && xdg_runtime_dir[0] == '/')
    return std::filesystem::path(xdg_runtime_dir) / "orvex" / "pipes";
  // The uid keeps users apart in the shared /tmp: uid 1000 gets /tmp/orvex-1000/pipes.
  return std::filesystem::path("/tmp") / ("orvex-" + std::to_string(uid)) / "pipes";
}

std::string PipeFolderError::text() const {
  std::string out = "pipe folder " + path + ": " + problem;
  if (code) out += " (" + code.message() + ")";
  return out;
}

namespace {

// Makes a folder of the owner's that nobody else may enter, or checks the one already there.
std::expected<void, PipeFolderError> ensure_private_folder(const std::filesystem::path& path, uid_t owner) {
  const std::string p = path.string();
  if (::mkdir(p.c_str(), 0700) == 0) {
    // The umask may have taken bits away; 0700 is what the checks below want.
    if (::chmod(p.c_str(), 0700) != 0) return std::unexpected(PipeFolderError{p, "cannot be made 0700", last_error()});
  } else if (errno != EEXIST) {
    // EEXIST is no failure here: a folder already there goes through the same checks as a new one.
    return std::unexpected(PipeFolderError{p, "cannot be made", last_error()});
  }
  struct stat st {};
  // lstat() reports a symbolic link as itself, so a link to a folder fails the next check.
  if (::lstat(p.c_str(), &st) != 0) return std::unexpected(PipeFolderError{p, "cannot be read", last_error()});
  if (!S_ISDIR(st.st_mode)) return std::unexpected(PipeFolderError{p, "is not a folder", {}});
  if (st.st_uid != owner) return std::unexpected(PipeFolderError{p, "is owned by another user", {}});
  // Any permission bit for group or others counts: 0755 & 077 is 055 and is refused, 0700 & 077 is
  // 0. An existing folder's mode is not corrected.
  if ((st.st_mode & 077) != 0) return std::unexpected(PipeFolderError{p, "is open to other users", {}});
  return {};
}

}  // namespace

std::expected<std::filesystem::path, PipeFolderError> ensure_pipe_folder(const std::filesystem::path& folder,
                                                                         uid_t owner) {
  // The parent goes first because mkdir() makes one level only, and because a closed parent keeps
  // others from swapping the folder below it. What lies above the parent must already exist.
  if (auto parent = ensure_private_folder(folder.parent_path(), owner); !parent)
    return std::unexpected(std::move(parent).error());
  if (auto own = ensure_private_folder(folder, owner); !own) return std::unexpected(std::move(own).error());
  return folder;
}

std::expected<UnixListener, std::error_code> UnixListener::bind(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // One byte stays free for the NUL that the zeroed addr supplies. An empty path is refused too,
  // as Linux reads a leading zero byte as an abstract name with no file.
  if (path.empty() || path.size() >= sizeof(addr.sun_path))
    return std::unexpected(make_error_code(std::errc::filename_too_long));
  std::memcpy(addr.sun_path, path.data(), path.size());

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(last_error());
  // From here each return closes the descriptor. path_ is still empty, so a failed bind() cannot
  // make the destructor unlink a file of someone else.
  UnixListener listener(fd);
  // bind() neither follows nor replaces anything at the path: whatever is there, it fails.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    const std::error_code e = last_error();
    if (e == std::errc::address_in_use)
      spdlog::error("DVC pipe path is taken by something this process did not make; it is left alone pipe_name={}",
                    path);
    return std::unexpected(e);
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(last_error());
  // Setting path_ lets the destructor remove the file, so a failing chmod() or listen() below does
  // not leave it behind.
  listener.path_ = path;
  listener.dev_ = st.st_dev;
  listener.ino_ = st.st_ino;
  // Only this user may connect; the peer's uid is checked again on every accept.
  if (::chmod(path.c_str(), 0600) != 0) return std::unexpected(last_error());
  // Connecting is refused until this call, so no client gets in under the mode that bind() gave
  // the file.
  if (::listen(fd, 1) != 0) return std::unexpected(last_error());
  return listener;
}

UnixListener::~UnixListener() {
  if (fd_ >= 0) ::close(fd_);
  if (path_.empty()) return;
  // Remove the socket file only while it is still the one this listener made.
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == dev_ && st.st_ino == ino_)
    ::unlink(path_.c_str());
}

UnixPipe::~UnixPipe() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<uid_t, std::error_code> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::unexpected(last_error());
  return cred.uid;
}

std::expected<std::optional<UnixPipe>, std::error_code> UnixPipe::accept_one(const UnixListener& listener,
                                                                             uid_t expected_uid) {
  const int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) {
    // Nothing is waiting any more, or the call was interrupted; the caller polls again.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR) return std::nullopt;
    return std::unexpected(last_error());
  }
  // Owns the descriptor at once, so the refusals below close the connection.
  UnixPipe pipe(fd);
  auto uid = peer_uid(fd);
  if (!uid) return std::unexpected(uid.error());
  if (*uid != expected_uid) {
    spdlog::warn("DVC pipe proxy refused a connection of another user uid={}", *uid);
    return std::nullopt;
  }
  return std::optional<UnixPipe>(std::move(pipe));
}

std::expected<UnixPipe, std::error_code> UnixPipe::connect(const std::string& path, uid_t expected_uid) {
  auto listener = UnixListener::bind(path);
  if (!listener) return std::unexpected(listener.error());
  for (;;) {
    pollfd pfd{listener->fd(), POLLIN, 0};
    if (::poll(&pfd, 1, -1) < 0 && errno != EINTR) return std::unexpected(last_error());
    auto accepted = accept_one(*listener, expected_uid);
    if (!accepted) return std::unexpected(accepted.error());
    // Leaving the function destroys the listener and its socket file; the accepted connection
    // lives on.
    if (*accepted) return std::move(**accepted);
  }
}

std::expected<std::size_t, std::error_code> UnixPipe::read(std::span<std::uint8_t> buffer) {
  for (;;) {
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

std::expected<std::size_t, std::error_code> UnixPipe::write_some(std::span<const std::uint8_t> bytes) {
  for (;;) {
    // Without MSG_NOSIGNAL, writing to a closed peer would raise SIGPIPE, which ends the process
    // by default; with it the call fails with EPIPE.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

std::expected<void, std::error_code> UnixPipe::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto n = write_some(bytes);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) {
      pollfd pfd{fd_, POLLOUT, 0};
      if (::poll(&pfd, 1, -1) < 0 && errno != EINTR) return std::unexpected(last_error());
      if (pfd.revents & (POLLERR | POLLHUP)) return std::unexpected(make_error_code(std::errc::io_error));
      continue;
    }
    // A short write is normal: if 4 of 10 bytes were taken, the next round offers the other 6.
    bytes = bytes.subspan(*n);
  }
  return {};
}

}  // namespace tessel::dvc_pipe_proxy
