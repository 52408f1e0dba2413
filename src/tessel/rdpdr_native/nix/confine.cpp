/*
 * Keeps every lookup below one root descriptor. ConfinedRoot::open and parent try openat2 first
 * and turn to walk only on ENOSYS or EXDEV; other errors go straight back to the caller. walk
 * holds the names still to visit in a queue and the folders already entered in a stack of
 * descriptors, and hands back a folder plus the name left in it. open_root has to succeed first,
 * because lookups start from its descriptor and absolute links are compared with the path it
 * recorded.
 */
#include "tessel/rdpdr_native/nix/confine.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <deque>
#include <vector>

namespace tessel::rdpdr_native {
namespace {

// Set once a kernel has answered ENOSYS: later resolutions go straight to the walk.
std::atomic<bool> g_openat2_missing{false};

// Symbolic links followed in one resolution, as the kernel allows.
constexpr int kMaxLinks = 40;

int openat2_beneath(int dir, const char* path, int flags, mode_t mode) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  // openat2 answers EINVAL to a non-zero mode without a creating flag, where openat would ignore
  // it.
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  // Nine calls at most; after that EAGAIN goes back to the caller as an ordinary error.
  for (int attempt = 0;; ++attempt) {
    const long fd = syscall(SYS_openat2, dir, path, &how, sizeof how);
    // EAGAIN: a rename or mount raced the lookup; the kernel asks for another try.
    if (fd >= 0 || errno != EAGAIN || attempt == 8) return static_cast<int>(fd);
  }
}

std::unexpected<int> fail(int e) { return std::unexpected(e); }

UniqueFd dup_fd(int fd) { return UniqueFd(fcntl(fd, F_DUPFD_CLOEXEC, 0)); }

// Puts the parts of `path` ahead of what is still pending, in their own order, so a link's target
// is walked before the names that followed the link. With "c" pending, "a//./b" gives a, b, c.
// ".." is kept, since only walk knows which folder it leaves.
void push_components(std::deque<std::string>& pending, std::string_view path) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view part = path.substr(at, slash - at);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    at = slash + 1;
  }
  pending.insert(pending.begin(), parts.begin(), parts.end());
}

// The kernel answers ENOENT to an empty path, so the root is spelled ".".
std::string path_text(std::string_view rel) { return rel.empty() ? std::string(".") : std::string(rel); }

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// Both views point into the caller's text and live no longer than it. "a//b/" gives {"a", "b"},
// and "/" gives two empty views.
std::pair<std::string_view, std::string_view> split_last(std::string_view rel) {
  while (!rel.empty() && rel.back() == '/') rel.remove_suffix(1);
  const std::size_t slash = rel.rfind('/');
  if (slash == std::string_view::npos) return {std::string_view{}, rel};
  std::string_view dir = rel.substr(0, slash);
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  return {dir, rel.substr(slash + 1)};
}

std::expected<ConfinedRoot, int> ConfinedRoot::open_root(const std::string& root, bool use_openat2) {
  if (root.empty()) return fail(ENOENT);
  ConfinedRoot out;
  // O_PATH is enough for a starting point of lookups and needs no read permission on the folder.
  out.fd_.reset(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!out.fd_.valid()) return fail(errno);
  // The canonical path of the folder actually opened, for absolute links that point into it.
  char buf[PATH_MAX];
  const std::string proc = "/proc/self/fd/" + std::to_string(out.fd_.get());
  const ssize_t n = ::readlink(proc.c_str(), buf, sizeof buf);
  // A result that fills the buffer may have been cut short, so it is not used and realpath is
  // asked instead.
  if (n > 0 && static_cast<std::size_t>(n) < sizeof buf && buf[0] == '/') {
    out.canonical_.assign(buf, static_cast<std::size_t>(n));
  } else if (char* real = ::realpath(root.c_str(), nullptr)) {
    out.canonical_ = real;
    std::free(real);
  } else {
    return fail(errno);
  }
  out.use_openat2_ = use_openat2;
  return out;
}

std::expected<Resolved, int> ConfinedRoot::walk(std::string_view rel, bool follow_last) const {
  std::deque<std::string> pending;
  push_components(pending, rel);
  std::vector<UniqueFd> stack;  // folders below the root, innermost last
  const auto top = [&] { return stack.empty() ? fd_.get() : stack.back().get(); };
  // Moves the innermost folder out of the stack, so it is called only when the walk is about to
  // return. At the root it duplicates, because fd_ has to stay open for later lookups.
  const auto take_top = [&] {
    if (stack.empty()) return dup_fd(fd_.get());
    UniqueFd fd = std::move(stack.back());
    return fd;
  };
  int links = 0;
  while (!pending.empty()) {
    const std::string name = std::move(pending.front());
    pending.pop_front();
    // Worked out anew for each name: when a link in the last place is spliced in, the last part of
    // its target takes over the role.
    const bool last = pending.empty();
    if (name == "..") {
      // "a/.." comes back to the root and is fine; "a/../.." finds the stack empty and is refused.
      if (stack.empty()) return fail(EXDEV);
      stack.pop_back();
      continue;
    }
    // The name is not looked up here, so it may be missing or be a link.
    if (last && !follow_last) return Resolved{take_top(), name};
    UniqueFd fd(::openat(top(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
      const int e = errno;
      // A missing last name is still a result, so that an open with O_CREAT can make it; a missing
      // folder on the way is an error.
      if (e == ENOENT && last) return Resolved{take_top(), name};
      return fail(e);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(errno);
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return fail(ELOOP);
      char target[PATH_MAX];
      // The empty path reads the link already open on `fd`, the same object that fstat just
      // described.
      const ssize_t n = ::readlinkat(fd.get(), "", target, sizeof target);
      if (n < 0) return fail(errno);
      if (n == 0 || static_cast<std::size_t>(n) >= sizeof target) return fail(ENOENT);
      std::string_view link(target, static_cast<std::size_t>(n));
      if (link.front() == '/') {
        // Absolute: only a target under the root's own path stays inside, and it restarts there.
        const bool root_is_slash = canonical_ == "/";
        if (!root_is_slash) {
          if (!link.starts_with(canonical_)) return fail(EXDEV);
          link.remove_prefix(canonical_.size());
          // The match has to end at a component: with the root at /srv/share, "/srv/share/x"
          // leaves "/x", while "/srv/share2/x" leaves "2/x" and is refused.
          if (!link.empty() && link.front() != '/') return fail(EXDEV);
        }
        stack.clear();
      }
      push_components(pending, link);
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      stack.push_back(std::move(fd));
      continue;
    }
    if (last) return Resolved{take_top(), name};
    return fail(ENOTDIR);
  }
  // The names ran out on a folder, or there were none, so the folder itself is the object.
  UniqueFd dir = take_top();
  if (!dir.valid()) return fail(errno);
  return Resolved{std::move(dir), std::string()};
}

std::expected<UniqueFd, int> ConfinedRoot::open(std::string_view rel, int flags, mode_t mode) const {
  const bool exclusive = (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL);
  if (use_openat2_ && !g_openat2_missing.load(std::memory_order_relaxed)) {
    const int fd = openat2_beneath(fd_.get(), path_text(rel).c_str(), flags, mode);
    if (fd >= 0) return UniqueFd(fd);
    const int e = errno;
    if (e == ENOSYS) {
      g_openat2_missing.store(true, std::memory_order_relaxed);
    } else if (e != EXDEV) {
      return fail(e);
    }
  }
  // An exclusive create never follows a link in the last place: the link itself is the name that
  // exists.
  auto resolved = walk(rel, !exclusive);
  if (!resolved) return fail(resolved.error());
  int fd = -1;
  // The walk's descriptor may be O_PATH only; opening "." from it gives one with the flags asked
  // for.
  if (resolved->name.empty()) {
    fd = ::openat(resolved->dir.get(), ".", flags | O_CLOEXEC, mode);
  } else {
    // Unless `flags` has O_PATH, a link put under this name since the walk makes the open fail
    // with ELOOP.
    fd = ::openat(resolved->dir.get(), resolved->name.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode);
  }
  if (fd < 0) return fail(errno);
  return UniqueFd(fd);
}

std::expected<Resolved, int> ConfinedRoot::parent(std::string_view rel) const {
  const auto [dir, name] = split_last(rel);
  // Such a path has no name to act on in a parent folder, so all of it is opened and the name
  // comes back empty. "a/b" opens "a" and returns "b"; "a/.." opens the root.
  const bool whole = name.empty() || name == "." || name == "..";
  if (use_openat2_ && !g_openat2_missing.load(std::memory_order_relaxed)) {
    const std::string path = whole ? path_text(rel) : path_text(dir);
    const int fd = openat2_beneath(fd_.get(), path.c_str(), O_PATH | O_DIRECTORY, 0);
    if (fd >= 0) return Resolved{UniqueFd(fd), whole ? std::string() : std::string(name)};
    const int e = errno;
    if (e == ENOSYS) {
      g_openat2_missing.store(true, std::memory_order_relaxed);
    } else if (e != EXDEV) {
      return fail(e);
    }
  }
  return walk(rel, false);
}

}  // namespace tessel::rdpdr_native
