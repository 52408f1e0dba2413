// The local end of a pipe proxy: a Unix-domain stream socket at the pipe's path, served to one
// client at a time, and only to a client of the expected user.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>

namespace tessel::dvc_pipe_proxy {

// The socket operations the worker uses.
class OsPipe {
 public:
  virtual ~OsPipe() = default;
  // Bytes read (0 = end of stream), or the error; EAGAIN on a non-blocking socket with no data.
  virtual std::expected<std::size_t, std::error_code> read(std::span<std::uint8_t> buffer) = 0;
  // Writes every byte; a write that accepts none fails with `std::errc::io_error`.
  virtual std::expected<void, std::error_code> write_all(std::span<const std::uint8_t> bytes) = 0;
};

// A listening socket at a path. The path is looked at without following links: a stale socket is
// replaced, anything else (a regular file, a link, a folder) is left alone and refused. The socket
// file is made 0600 before it listens.
class UnixListener {
 public:
  static std::expected<UnixListener, std::error_code> bind(const std::string& path);
  UnixListener(UnixListener&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UnixListener& operator=(UnixListener&&) = delete;
  ~UnixListener();
  int fd() const { return fd_; }

 private:
  explicit UnixListener(int fd) : fd_(fd) {}
  int fd_;
};

// One accepted connection.
class UnixPipe final : public OsPipe {
 public:
  explicit UnixPipe(int fd) : fd_(fd) {}
  UnixPipe(UnixPipe&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UnixPipe& operator=(UnixPipe&&) = delete;
  ~UnixPipe() override;

  // Binds at the path, then waits for and accepts one client of `expected_uid`.
  static std::expected<UnixPipe, std::error_code> connect(const std::string& path, uid_t expected_uid);
  // Accepts one waiting connection. A client of another user is closed with a warning (none is
  // returned); so is nothing waiting.
  static std::expected<std::optional<UnixPipe>, std::error_code> accept_one(const UnixListener& listener,
                                                                            uid_t expected_uid);

  std::expected<std::size_t, std::error_code> read(std::span<std::uint8_t> buffer) override;
  std::expected<void, std::error_code> write_all(std::span<const std::uint8_t> bytes) override;
  // One non-blocking write attempt: bytes written, 0 when the socket would block.
  std::expected<std::size_t, std::error_code> write_some(std::span<const std::uint8_t> bytes);
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The uid of the peer of a connected Unix-domain socket.
std::expected<uid_t, std::error_code> peer_uid(int fd);

}  // namespace tessel::dvc_pipe_proxy
