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

std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

std::expected<UnixListener, std::error_code> UnixListener::bind(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(addr.sun_path))
    return std::unexpected(make_error_code(std::errc::filename_too_long));
  std::memcpy(addr.sun_path, path.data(), path.size());

  // Never follow a link at the path, and never remove anything but a socket.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    spdlog::debug("DVC pipe already exists, removing stale file pipe_name={}", path);
    if (!S_ISSOCK(st.st_mode)) {
      spdlog::error("Path {} is not a socket", path);
      return std::unexpected(make_error_code(std::errc::invalid_argument));
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(last_error());
  } else if (errno == ENOENT) {
    spdlog::trace("DVC pipe does not exist, creating it pipe_name={}", path);
  } else {
    return std::unexpected(last_error());
  }

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(last_error());
  UnixListener listener(fd);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) return std::unexpected(last_error());
  // Only this user may connect; the peer's uid is checked again on every accept.
  if (::chmod(path.c_str(), 0600) != 0) return std::unexpected(last_error());
  if (::listen(fd, 1) != 0) return std::unexpected(last_error());
  return listener;
}

UnixListener::~UnixListener() {
  if (fd_ >= 0) ::close(fd_);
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
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR) return std::nullopt;
    return std::unexpected(last_error());
  }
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
    bytes = bytes.subspan(*n);
  }
  return {};
}

}  // namespace tessel::dvc_pipe_proxy
