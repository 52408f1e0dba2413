// Downloads of remote files and the folder they land in.
//
// Every session gets a private folder made by mkdtemp below the user's cache
// ("$XDG_CACHE_HOME/Orvex Client/clipboard", mode 0700, checked to be the user's own and no link).
// Each remote file list then gets a numbered batch folder inside it. Folders and files are made
// relative to the batch folder's descriptor, never through a link and never over something that
// is already there, so nothing planted in these folders can redirect a write.
//
// A download runs one request at a time: each file of the list is created, asked for its size
// when the list gave none, and fetched in ranges of at most 1 MiB. Only the answer to the one
// outstanding request is taken; anything else (an answer to a replaced download) is dropped.
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <limits>
#include <map>
#include <set>
#include <system_error>

#include "orvex/session_config.hpp"
#include "orvex/text_clipboard.hpp"
#include "tessel/cliprdr/file_names.hpp"

namespace orvex::text_clipboard {

namespace cliprdr = tessel::cliprdr;
spdlog::logger& clipboard_log();

namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kMaxIndex = 0x7FFFFFFF;
constexpr const char* kSessionPrefix = "session-";
constexpr std::size_t kSessionNameLength = 14;  // the prefix and mkdtemp's six characters
const char* const kNoSpace = "Нет места для копирования: ";
const char* const kNotSaved = "Не удалось сохранить файл: ";
const char* const kNotGiven = "Windows не отдала файл: его удалили или он занят.";

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Session folders in use by the clipboards of this process; the clean-up leaves them.
std::mutex live_mutex;
std::set<std::string>& live_sessions() {
  static std::set<std::string> live;
  return live;
}

std::expected<Fd, int> open_dir_at(int parent, const char* name) {
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  return Fd(fd);
}

// A folder of ours: no link (the open refuses one), a folder, owned by this user.
std::expected<Fd, int> open_own_dir(const std::filesystem::path& path) {
  auto fd = open_dir_at(AT_FDCWD, path.c_str());
  if (!fd) return fd;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(errno);
  if (st.st_uid != ::geteuid()) return std::unexpected(EPERM);
  return fd;
}

// The root, made when missing, the user's own and closed to others.
std::expected<Fd, int> open_root(const std::filesystem::path& root) {
  std::error_code ec;
  std::filesystem::create_directories(root.parent_path(), ec);
  if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno);
  auto fd = open_own_dir(root);
  if (!fd) return fd;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(errno);
  if ((st.st_mode & 077) != 0 && ::fchmod(fd->get(), 0700) != 0) return std::unexpected(errno);
  return fd;
}

// The session folder, made on first use.
std::expected<int, int> session_folder(State& s) {
  if (s.session_fd >= 0) return s.session_fd;
  if (!s.root) return std::unexpected(ENOENT);
  auto root = open_root(*s.root);
  if (!root) return std::unexpected(root.error());
  std::string name = (*s.root / (std::string(kSessionPrefix) + "XXXXXX")).string();
  if (::mkdtemp(name.data()) == nullptr) return std::unexpected(errno);
  auto fd = open_own_dir(name);
  if (!fd) return std::unexpected(fd.error());
  {
    std::lock_guard lock(live_mutex);
    live_sessions().insert(name);
  }
  s.session_dir = name;
  s.session_fd = fd->release();  // the state closes it
  return s.session_fd;
}

// Makes (or enters) each folder of `parts` below `base`; never through a link.
std::expected<Fd, int> make_dirs(int base, std::span<const std::string> parts) {
  Fd current;
  int at = base;
  for (const auto& part : parts) {
    if (::mkdirat(at, part.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno);
    auto next = open_dir_at(at, part.c_str());
    if (!next) return next;
    current = std::move(*next);
    at = current.get();
  }
  if (!current) {
    const int fd = ::fcntl(base, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(errno);
    current = Fd(fd);
  }
  return current;
}

void remove_tree(int parent, const char* name, int depth) {
  // Below this a tree is left as it is rather than risk the stack.
  if (depth > 256) return;
  auto dir = open_dir_at(parent, name);
  if (!dir) return;
  const int listing = ::fcntl(dir->get(), F_DUPFD_CLOEXEC, 0);
  if (listing < 0) return;
  DIR* d = ::fdopendir(listing);
  if (d == nullptr) {
    ::close(listing);
    return;
  }
  std::vector<std::pair<std::string, bool>> children;
  while (const dirent* e = ::readdir(d)) {
    const std::string child = e->d_name;
    if (child == "." || child == "..") continue;
    struct stat st {};
    if (::fstatat(dir->get(), child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    children.emplace_back(child, S_ISDIR(st.st_mode));
  }
  ::closedir(d);
  for (const auto& [child, is_dir] : children) {
    if (is_dir)
      remove_tree(dir->get(), child.c_str(), depth + 1);
    else
      ::unlinkat(dir->get(), child.c_str(), 0);
  }
  ::unlinkat(parent, name, AT_REMOVEDIR);
}

bool is_session_name(const std::string& name) {
  if (name.size() != kSessionNameLength || name.rfind(kSessionPrefix, 0) != 0) return false;
  for (std::size_t i = std::strlen(kSessionPrefix); i < name.size(); ++i) {
    const char c = name[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kMaxU64 - b ? kMaxU64 : a + b; }

std::uint64_t percent(std::uint64_t done, std::uint64_t total) {
  if (total == 0) return 100;
  if (total <= kMaxU64 / 100) return done * 100 / total;
  return done / (total / 100);
}

// The remote name cut into the parts of a relative path, or none when it is not safe here.
std::optional<std::vector<std::string>> safe_parts(const FileDescriptor& d) {
  const std::string wire = (d.relative_path && !d.relative_path->empty()) ? *d.relative_path + "\\" + d.name : d.name;
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= wire.size(); ++i) {
    if (i < wire.size() && wire[i] != '\\' && wire[i] != '/') continue;
    std::string part = wire.substr(start, i - start);
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string::npos ||
        part.find(':') != std::string::npos || cliprdr::is_windows_device_name(part))
      return std::nullopt;
    parts.push_back(std::move(part));
    start = i + 1;
  }
  return parts;
}

}  // namespace

std::optional<std::filesystem::path> download_root() {
  std::filesystem::path cache;
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] == '/') {
    cache = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    cache = std::filesystem::path(home) / ".cache";
  } else {
    return std::nullopt;
  }
  return cache / "Orvex Client" / "clipboard";
}

void remove_stale_sessions(const std::filesystem::path& root, std::chrono::system_clock::time_point now) {
  auto fd = open_own_dir(root);
  if (!fd) return;
  const int listing = ::fcntl(fd->get(), F_DUPFD_CLOEXEC, 0);
  if (listing < 0) return;
  DIR* d = ::fdopendir(listing);
  if (d == nullptr) {
    ::close(listing);
    return;
  }
  std::vector<std::string> stale;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (!is_session_name(name)) continue;
    struct stat st {};
    if (::fstatat(fd->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    const auto modified =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (modified > now || now - modified <= std::chrono::hours(24)) continue;
    stale.push_back(name);
  }
  ::closedir(d);
  std::lock_guard lock(live_mutex);
  for (const auto& name : stale) {
    if (live_sessions().contains((root / name).string())) continue;
    remove_tree(fd->get(), name.c_str(), 0);
  }
}

struct RemoteEntry {
  std::vector<std::string> parts;  // below the batch folder
  std::filesystem::path path;
  std::optional<std::uint64_t> size;  // none: asked for before the contents
  std::uint32_t index = 0;
  bool is_dir = false;
  bool top_level = false;
};

namespace {

std::string key_of(std::span<const std::string> parts) {
  std::string key;
  for (const auto& part : parts) (key += part) += '/';
  return key;
}

// The longest name a Linux file system takes, in bytes.
constexpr std::size_t kMaxNameBytes = 255;

// "stem (n).ext", with the stem cut at a character boundary where the whole would not fit in a
// name. The extension stays whole unless it alone leaves no room; then the name is cut as one.
std::string numbered_name(const std::string& stem, const std::string& ext, std::uint64_t n) {
  const std::string number = " (" + std::to_string(n) + ")";
  std::string head = stem;
  std::string tail = ext;
  if (number.size() + tail.size() >= kMaxNameBytes) {
    head += tail;
    tail.clear();
  }
  const std::size_t room = kMaxNameBytes - number.size() - tail.size();
  if (head.size() > room) {
    std::size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(head[cut]) & 0xC0) == 0x80) --cut;
    head.resize(cut);
  }
  return head + number + tail;
}

// A remote list can name one local file twice: a file listed twice, files of different folders
// listed side by side, or names that sanitising made equal. Which of them it is cannot be told
// from the list, so rather than stop the batch on the second (the files are created exclusively)
// or drop one, every later file of a name already in use gets "name (2).ext", "name (3).ext" and
// so on, a name that nothing else in the list uses (shortened where it would grow past the name
// limit, which would stop the batch just the same). Folders listed twice are simply merged.
void rename_duplicates(std::vector<RemoteEntry>& entries) {
  std::set<std::string> folders;  // every listed folder and every folder above an entry
  std::set<std::string> listed;   // every file's name as the server gave it
  for (const auto& e : entries) {
    const std::span<const std::string> parts(e.parts);
    for (std::size_t n = 1; n < parts.size(); ++n) folders.insert(key_of(parts.first(n)));
    (e.is_dir ? folders : listed).insert(key_of(parts));
  }
  std::set<std::string> placed;
  std::map<std::string, std::uint64_t> next_number;
  for (auto& e : entries) {
    if (e.is_dir) continue;
    const std::string key = key_of(e.parts);
    if (!folders.contains(key) && placed.insert(key).second) continue;
    const std::string& name = e.parts.back();
    const std::size_t dot = name.rfind('.');
    const bool has_ext = dot != std::string::npos && dot > 0;
    const std::string stem = has_ext ? name.substr(0, dot) : name;
    const std::string ext = has_ext ? name.substr(dot) : std::string();
    const std::string parent = key.substr(0, key.size() - name.size() - 1);
    std::uint64_t& n = next_number.try_emplace(key, 2).first->second;
    std::string candidate;
    for (;; ++n) {
      candidate = numbered_name(stem, ext, n);
      const std::string candidate_key = parent + candidate + "/";
      if (!folders.contains(candidate_key) && !listed.contains(candidate_key) && placed.insert(candidate_key).second)
        break;
    }
    ++n;
    clipboard_log().warn("Clipboard file with a name already in the list saved under another name");
    clipboard_log().debug("Duplicate clipboard file name={} saved_as={}", name, candidate);
    e.parts.back() = std::move(candidate);
  }
}

}  // namespace

struct Download {
  std::vector<RemoteEntry> entries;
  std::size_t next_entry = 0;
  std::uint64_t position = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t done_bytes = 0;
  std::uint64_t last_percent = 0;
  Fd batch;
  Fd file;
  // The one request waiting for its answer.
  std::optional<std::uint32_t> outstanding;
  bool outstanding_size = false;
  std::uint32_t requested = 0;
};

State::State() = default;
void State::drop_download() { download.reset(); }
State::~State() {
  if (session_fd >= 0) ::close(session_fd);
  if (!session_dir.empty()) {
    std::lock_guard lock(live_mutex);
    live_sessions().erase(session_dir.string());
  }
}

void Backend::on_remote_file_list(std::span<const FileDescriptor> files, std::optional<std::uint32_t>) {
  std::uint32_t batch = 0;
  bool in_progress = false;
  {
    std::lock_guard lock(fields_.shared->mutex);
    State& s = fields_.shared->state;
    batch = s.next_batch++;
    in_progress = s.download != nullptr;
  }
  if (in_progress) clipboard_log().info("New files from Windows replace the copy in progress");

  auto download = std::make_unique<Download>();
  for (std::size_t i = 0; i < files.size(); ++i) {
    const FileDescriptor& d = files[i];
    auto parts = safe_parts(d);
    if (!parts) {
      clipboard_log().warn("Clipboard file with an unsafe name skipped");
      clipboard_log().debug("Unsafe clipboard file name={}", d.name);
      continue;
    }
    RemoteEntry e;
    e.is_dir = d.attributes && d.attributes->contains(cliprdr::ClipboardFileAttributes::DIRECTORY);
    e.size = e.is_dir ? std::optional<std::uint64_t>(0) : d.file_size;
    e.index = static_cast<std::uint32_t>(std::min<std::size_t>(i, kMaxIndex));
    e.top_level = !d.relative_path || d.relative_path->empty();
    e.parts = std::move(*parts);
    download->total_bytes = saturating_add(download->total_bytes, e.size.value_or(0));
    download->entries.push_back(std::move(e));
  }
  if (download->entries.empty()) return;
  rename_duplicates(download->entries);
  for (auto& e : download->entries)
    for (const auto& p : e.parts) e.path /= p;

  std::optional<std::string> failure;
  {
    std::lock_guard lock(fields_.shared->mutex);
    State& s = fields_.shared->state;
    auto session = session_folder(s);
    const std::string name = std::to_string(batch);
    if (!session) {
      failure = errno_text(session.error());
    } else if (::mkdirat(*session, name.c_str(), 0700) != 0) {
      failure = errno_text(errno);
    } else if (auto fd = open_dir_at(*session, name.c_str()); !fd) {
      failure = errno_text(fd.error());
    } else {
      download->batch = std::move(*fd);
      const std::filesystem::path base = s.session_dir / name;
      for (auto& e : download->entries) e.path = base / e.path;
    }
  }
  if (failure) {
    fields_.notifier(ClipboardEvent{ClipboardEvent::Kind::Progress, error_json(kNoSpace + *failure)});
    return;
  }
  const std::uint64_t total = download->total_bytes;
  clipboard_log().info("Copying files from Windows count={} bytes={}", download->entries.size(), total);
  {
    std::lock_guard lock(fields_.shared->mutex);
    fields_.shared->state.download = std::move(download);
  }
  fields_.notifier(ClipboardEvent{ClipboardEvent::Kind::Progress, progress_json(0, std::string(), total)});
  continue_download();
}

void Backend::continue_download() {
  std::optional<cliprdr::FileContentsRequest> request;
  std::optional<std::string> failure;
  std::vector<std::string> finished;
  {
    std::lock_guard lock(fields_.shared->mutex);
    State& s = fields_.shared->state;
    Download* d = s.download.get();
    if (d == nullptr) return;
    while (!request && !failure && d->next_entry < d->entries.size()) {
      RemoteEntry& e = d->entries[d->next_entry];
      if (e.is_dir) {
        if (auto made = make_dirs(d->batch.get(), e.parts); !made)
          clipboard_log().warn("Clipboard folder not created error={}", errno_text(made.error()));
        ++d->next_entry;
        continue;
      }
      if (!d->file) {
        const std::span<const std::string> parts(e.parts);
        auto parent = make_dirs(d->batch.get(), parts.first(parts.size() - 1));
        const int fd = parent ? ::openat(parent->get(), parts.back().c_str(),
                                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)
                              : -1;
        if (fd < 0) {
          const std::string reason = errno_text(parent ? errno : parent.error());
          clipboard_log().warn("Clipboard file not created error={}", reason);
          failure = kNotSaved + reason;
          break;
        }
        d->file = Fd(fd);
        d->position = 0;
      }
      if (!e.size) {
        d->outstanding_size = true;
        d->requested = 8;
        request = cliprdr::FileContentsRequest{
            s.next_stream_id, static_cast<std::int32_t>(e.index), cliprdr::FileContentsFlags::SIZE, 0, 8, {}};
      } else if (d->position < *e.size) {
        d->outstanding_size = false;
        d->requested = static_cast<std::uint32_t>(std::min<std::uint64_t>(*e.size - d->position, kLargestRange));
        request = cliprdr::FileContentsRequest{s.next_stream_id,
                                               static_cast<std::int32_t>(e.index),
                                               cliprdr::FileContentsFlags::RANGE,
                                               d->position,
                                               d->requested,
                                               {}};
      } else {
        d->file.reset();
        ++d->next_entry;
      }
    }
    if (request) {
      d->outstanding = s.next_stream_id;
      s.next_stream_id = s.next_stream_id == std::numeric_limits<std::uint32_t>::max() ? 1 : s.next_stream_id + 1;
    } else if (failure) {
      s.download.reset();
    } else {
      // A folder listed twice is offered once.
      std::set<std::filesystem::path> offered;
      for (const auto& e : d->entries)
        if (e.top_level && offered.insert(e.path).second) finished.push_back(utf8_lossy(e.path.string()));
      clipboard_log().info("Files from Windows copied count={} bytes={}", d->entries.size(), d->total_bytes);
      s.download.reset();
    }
  }
  if (request) {
    fields_.send(ClipboardMessage{ClipboardMessage::FileContentsRequest{*request}});
  } else if (failure) {
    fields_.notifier(ClipboardEvent{ClipboardEvent::Kind::Progress, error_json(*failure)});
  } else {
    fields_.notifier(ClipboardEvent{ClipboardEvent::Kind::FilesReady, files_json(finished)});
  }
}

void Backend::on_file_contents_response(cliprdr::FileContentsResponse response) {
  std::optional<std::string> failure;
  std::optional<std::string> progress;
  {
    std::lock_guard lock(fields_.shared->mutex);
    State& s = fields_.shared->state;
    Download* d = s.download.get();
    // Only the answer to the request in flight counts: an answer of a replaced download, or a
    // second answer, must not land in the current file.
    if (d == nullptr || d->outstanding != response.stream_id) {
      clipboard_log().debug("Clipboard file answer dropped stream={}", response.stream_id);
      return;
    }
    d->outstanding.reset();
    RemoteEntry& e = d->entries[d->next_entry];
    const auto data = response.data.bytes();
    if (response.is_error) {
      failure = kNotGiven;
    } else if (d->outstanding_size) {
      if (data.size() != 8) {
        failure = kNotGiven;
      } else {
        std::uint64_t size = 0;
        for (std::size_t i = 0; i < 8; ++i) size |= static_cast<std::uint64_t>(data[i]) << (8 * i);
        e.size = size;
        d->total_bytes = saturating_add(d->total_bytes, size);
      }
    } else if (data.empty()) {
      // Asked only while bytes were missing: the file ended before its announced size.
      failure = kNotGiven;
    } else {
      const auto n = std::min<std::size_t>(data.size(), d->requested);
      std::size_t written = 0;
      while (written < n) {
        const ssize_t w = ::write(d->file.get(), data.data() + written, n - written);
        if (w < 0) {
          if (errno == EINTR) continue;
          failure = kNotSaved + errno_text(errno);
          break;
        }
        written += static_cast<std::size_t>(w);
      }
      if (!failure) {
        d->position += n;
        d->done_bytes = saturating_add(d->done_bytes, n);
        const std::uint64_t p = percent(d->done_bytes, d->total_bytes);
        if (p >= d->last_percent + 2) {
          d->last_percent = p;
          progress = progress_json(d->done_bytes, e.parts.back(), d->total_bytes);
        }
      }
    }
    if (failure) s.download.reset();
  }
  if (failure) {
    fields_.notifier(ClipboardEvent{ClipboardEvent::Kind::Progress, error_json(*failure)});
    return;
  }
  if (progress) fields_.notifier(ClipboardEvent{ClipboardEvent::Kind::Progress, std::move(*progress)});
  continue_download();
}

}  // namespace orvex::text_clipboard
