// The prompters: none for a host program, the controlling terminal for a terminal program.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tessel/viewer/cli.hpp"

namespace tessel::viewer {

namespace {

// Answers questions either by refusing, when there is no terminal to use, or by asking on the
// controlling terminal through a Tty opened for that one question. ask_for picks the plain or the
// hidden way and puts the question's own failure text around the cause. Errors are built from
// errno, so os_error has to run before another call can change it.
ViewerError os_error(const char* what) {
  const int code = errno;
  return ViewerError(std::string(what) + ": " + std::strerror(code) + " (os error " + std::to_string(code) + ")");
}

class Tty {
 public:
  // Opening /dev/tty reaches the user even when standard input and output are redirected.
  Tty() : fd_(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC)) {}
  ~Tty() {
    if (fd_ >= 0) ::close(fd_);
  }
  Tty(const Tty&) = delete;
  Tty& operator=(const Tty&) = delete;

  bool open() const { return fd_ >= 0; }

  bool write(std::string_view text) {
    // A write may take part of the text or be interrupted by a signal, so it goes on with what is
    // left.
    while (!text.empty()) {
      const ssize_t n = ::write(fd_, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // One line without its end; fails at the end of input before a line end.
  ViewerResult<std::string> read_line() {
    std::string line;
    for (;;) {
      char c = 0;
      // Reading single bytes leaves what follows the line end for the next reader.
      const ssize_t n = ::read(fd_, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // The partial line may be the start of a secret, so it is wiped before the error is
        // returned.
        auth::wipe(line);
        return std::unexpected(os_error("reading from the terminal"));
      }
      if (n == 0) {
        auth::wipe(line);
        return std::unexpected(ViewerError("unexpected end of input"));
      }
      if (c == '\n') break;
      line += c;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }

  int fd() const { return fd_; }

 private:
  int fd_;
};

ViewerError no_terminal() { return ViewerError("no terminal to ask on"); }

}  // namespace

ViewerResult<std::string> NoPrompter::text(std::string_view) { return std::unexpected(no_terminal()); }
ViewerResult<auth::SecretString> NoPrompter::secret(std::string_view) { return std::unexpected(no_terminal()); }

ViewerResult<std::string> TerminalPrompter::text(std::string_view prompt) {
  Tty tty;
  if (!tty.open()) return std::unexpected(os_error("opening the terminal"));
  if (!tty.write(prompt) || !tty.write(" ")) return std::unexpected(os_error("writing to the terminal"));
  return tty.read_line();
}

ViewerResult<auth::SecretString> TerminalPrompter::secret(std::string_view prompt) {
  Tty tty;
  if (!tty.open()) return std::unexpected(os_error("opening the terminal"));
  termios saved{};
  if (::tcgetattr(tty.fd(), &saved) != 0) return std::unexpected(os_error("reading the terminal settings"));
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // With echo off, ECHONL still shows the line end, so later output starts on a new line.
  quiet.c_lflag |= ECHONL;
  if (!tty.write(prompt) || !tty.write(" ")) return std::unexpected(os_error("writing to the terminal"));
  // TCSAFLUSH also discards what was typed before echo went off.
  if (::tcsetattr(tty.fd(), TCSAFLUSH, &quiet) != 0) return std::unexpected(os_error("hiding the input"));
  // The result is kept until the settings are restored, so a failed read does not leave the
  // terminal without echo.
  ViewerResult<std::string> line = tty.read_line();
  ::tcsetattr(tty.fd(), TCSAFLUSH, &saved);
  if (!line) return std::unexpected(std::move(line).error());
  auth::SecretString secret(std::move(*line));
  return secret;
}

ViewerResult<auth::SecretString> ask_for(Prompter& prompter, const Ask& ask, bool dumping) {
  // When dumping, a secret is not asked for and a placeholder stands in; plain questions are still
  // asked.
  if (ask.secret && dumping) return auth::SecretString(kStripped);
  if (ask.secret) {
    auto answer = prompter.secret(ask.prompt);
    if (!answer) return std::unexpected(ViewerError(ask.failure).with_source(std::move(answer).error()));
    return std::move(*answer);
  }
  auto answer = prompter.text(ask.prompt);
  if (!answer) return std::unexpected(ViewerError(ask.failure).with_source(std::move(answer).error()));
  return auth::SecretString(std::move(*answer));
}

}  // namespace tessel::viewer
