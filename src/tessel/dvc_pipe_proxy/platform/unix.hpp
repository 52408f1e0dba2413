// The local end of a pipe proxy: a Unix-domain stream socket in a folder of the user's own,
// served to one client at a time, and only to a client of the expected user.
//
// A pipe's name comes from the connection's configuration, which a stranger may have written: it
// names a socket inside the pipe folder and nothing else. The folder is the user's and closed to
// everyone else, so no other user can place, replace or reach a socket there.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace tessel::dvc_pipe_proxy {

// Checks that a pipe name names a socket in the pipe folder: not empty, not "." or "..", and
// without "/" or a NUL byte. The error is a static text that says which rule it breaks.
std::expected<void, const char*> check_pipe_name(std::string_view name);

// Where the pipe folder is: "$XDG_RUNTIME_DIR/orvex/pipes", or "/tmp/orvex-<uid>/pipes" when the
// variable is unset, empty or not an absolute path (as the variable's definition asks).
std::filesystem::path pipe_folder_path(const char* xdg_runtime_dir, uid_t uid);

// A pipe folder that cannot be used, and why.
struct PipeFolderError {
  std::string path;
  const char* problem;   // static text
  std::error_code code;  // the system's error, where one caused it
  std::string text() const;
};

// Makes the pipe folder (and the "orvex" folder above it) where missing, with mode 0700, and
// checks both without following links: each must be a folder owned by `owner` that nobody else
// may enter. Errors: a PipeFolderError naming the folder and its problem (not a folder, owned by
// another user, open to others) or the system's error that kept it from being made or read.
std::expected<std::filesystem::path, PipeFolderError> ensure_pipe_folder(const std::filesystem::path& folder,
                                                                         uid_t owner);

// The socket operations the worker uses.
class OsPipe {
 public:
  virtual ~OsPipe() = default;
  // Bytes read (0 = end of stream), or the error; EAGAIN on a non-blocking socket with no data.
  virtual std::expected<std::size_t, std::error_code> read(std::span<std::uint8_t> buffer) = 0;
  // Writes every byte; a write that accepts none fails with `std::errc::io_error`.
  virtual std::expected<void, std::error_code> write_all(std::span<const std::uint8_t> bytes) = 0;
};

// A listening socket at a path. Nothing already at the path is removed or followed: a socket
// left there by another process (or an earlier run), a file, a link or a folder makes the bind fail
// with EADDRINUSE. The socket file is made 0600 before it listens, and the listener removes it when
// it closes, as long as the path still holds the socket it made.
class UnixListener {
 public:
  static std::expected<UnixListener, std::error_code> bind(const std::string& path);
  UnixListener(UnixListener&& o) noexcept
      : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)), dev_(o.dev_), ino_(o.ino_) {}
  UnixListener& operator=(UnixListener&&) = delete;
  ~UnixListener();
  int fd() const { return fd_; }

 private:
  explicit UnixListener(int fd) : fd_(fd) {}
  int fd_;
  std::string path_;  // of the socket file this listener made; empty once it is not ours to remove
  dev_t dev_ = 0;
  ino_t ino_ = 0;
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
