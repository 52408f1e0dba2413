// Paths confined to a folder: one directory descriptor per root, and every path resolved beneath
// it in the same step as the call that uses it.
//
// `open` resolves and opens in one call with openat2(RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS); where
// the kernel has no openat2 (ENOSYS), or refuses a path only because a link in it is absolute
// (EXDEV), a component walk takes over: each component is opened with openat(O_PATH | O_NOFOLLOW)
// from the descriptor of the one before, ".." pops the walk's own stack and never climbs above the
// root, and a symbolic link is read and spliced into the rest of the path; an absolute target
// counts only when it lies under the root's canonical path. The final object is opened with
// O_NOFOLLOW from its folder's descriptor. `parent` gives the folder of a path's last component and
// that component, for the calls that must not follow it (mkdirat, unlinkat, renameat2, fstatat).
//
// Errors are errno values; EXDEV means "outside the root".
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>

namespace tessel::rdpdr_native {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// A path's last component and the folder that holds it; an empty name means the folder itself is
// the object (the root, or a path ending in "..").
struct Resolved {
  UniqueFd dir;
  std::string name;
};

class ConfinedRoot {
 public:
  ConfinedRoot() = default;
  // Opens the root folder itself (links in the root's own path are the user's choice and followed).
  static std::expected<ConfinedRoot, int> open_root(const std::string& root, bool use_openat2);

  bool valid() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }

  // `rel` beneath the root ("" and "." are the root), opened with `flags` (O_CLOEXEC added).
  std::expected<UniqueFd, int> open(std::string_view rel, int flags, mode_t mode = 0) const;
  // The folder of `rel`'s last component, as an O_PATH descriptor, and that component unfollowed.
  std::expected<Resolved, int> parent(std::string_view rel) const;

  // The same resolution without openat2, whatever the kernel offers (for tests of the walk).
  std::expected<Resolved, int> walk(std::string_view rel, bool follow_last) const;

 private:
  UniqueFd fd_;
  std::string canonical_;
  bool use_openat2_ = true;
};

// "a/b/c" → {"a/b", "c"}; "c" → {"", "c"}; trailing slashes are dropped first.
std::pair<std::string_view, std::string_view> split_last(std::string_view rel);

}  // namespace tessel::rdpdr_native
