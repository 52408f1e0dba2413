// The local side of the text clipboard (what the host offers and how it is served) and the remote
// side's text. Downloads of remote files are in text_clipboard_download.cpp.
#include "orvex/text_clipboard.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <expected>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>

#include "orvex/session_config.hpp"
#include "tessel/cliprdr/cliprdr.hpp"
#include "tessel/cliprdr/file_names.hpp"
#include "tessel/logging/logging.hpp"
#include "tessel/pdu/utils.hpp"

namespace orvex::text_clipboard {

namespace cliprdr = tessel::cliprdr;

// Keeps what the host copied in the shared state, offers it to the server and answers the server's
// requests from it. New content enters through replace_local; advertise turns it into a format
// list or file list, and the format-data and file-contents requests are then served from that same
// stored value. Files are flattened by describe into two parallel lists, so a request needs only
// an index to find its path. In the other direction a remote copy clears the local content and
// asks for either the file list or the text, and arriving text is converted and handed to the
// notifier.
spdlog::logger& clipboard_log() {
  static const std::shared_ptr<spdlog::logger> logger = tessel::logging::module_logger("orvex_core::text_clipboard");
  return *logger;
}

namespace {

// 1970-01-01 in FILETIME units, which are 100 ns ticks counted from 1601-01-01.
constexpr std::uint64_t kFileTimeOf1970 = 116444736000000000ULL;
constexpr cliprdr::ClipboardFormatId kUnicodeText = cliprdr::ClipboardFormatId::CF_UNICODETEXT;

// Invalid UTF-8 in a name or message is replaced by U+FFFD; with the default handler dump would
// throw.
std::string compact(const nlohmann::json& value) {
  // Members come out sorted by name, which is the order of every text here.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Converts the modification time to 100 ns ticks: 1 s and 500 ns after 1970 gives
// 116444736000000000 + 10000000 + 5. A time before 1970 is reported as absent.
std::optional<std::uint64_t> file_time(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  return kFileTimeOf1970 + static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 10000000ULL +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 100;
}

// What the channel would leave out of a file offer: keeping the offer to what it keeps lets a
// list index name the same item on both sides. Whether the server takes paths is not known here,
// so absolute names are left out in any case.
bool channel_keeps(const FileDescriptor& d) {
  return cliprdr::offer_refusal(d, /*no_file_paths=*/true) == cliprdr::OfferRefusal::kNone;
}

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

}  // namespace

// Compacts in place: `out` never runs ahead of `in`, so no unread byte is overwritten. "a\r\nb\r"
// becomes "a\nb\r", and "\r\r\n" becomes "\r\n" because only the CR directly before the LF is
// dropped.
std::string to_local_line_ends(std::string text) {
  std::size_t out = 0;
  for (std::size_t in = 0; in < text.size(); ++in) {
    if (text[in] == '\r' && in + 1 < text.size() && text[in + 1] == '\n') continue;
    text[out++] = text[in];
  }
  text.resize(out);
  return text;
}

std::string progress_json(std::uint64_t done, const std::optional<std::string>& name, std::uint64_t total) {
  nlohmann::json j = nlohmann::json::object();
  j["done"] = done;
  // A missing name is written as null, which stays distinct from an empty string.
  j["name"] = name ? nlohmann::json(*name) : nlohmann::json(nullptr);
  j["total"] = total;
  return compact(j);
}

std::string error_json(const std::string& message) { return compact(nlohmann::json{{"error", message}}); }

std::string files_json(std::span<const std::string> paths) {
  // Created as an array explicitly, so that no paths gives "files":[] and not null.
  nlohmann::json list = nlohmann::json::array();
  for (const auto& p : paths) list.push_back(p);
  return compact(nlohmann::json{{"files", std::move(list)}});
}

void describe(const std::filesystem::path& given, const std::optional<std::string>& relative, LocalFiles& out) {
  std::filesystem::path path = given;
  // The slash has to go before lstat, which would otherwise follow a link to a folder instead of
  // reporting the link itself.
  if (path.filename().empty() && path.has_relative_path()) path = path.parent_path();  // "a/b/"
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  // Regular files and folders only: a link could lead out of what the user copied, and reading a
  // pipe or a device could block or never end.
  const bool is_dir = S_ISDIR(st.st_mode);
  if (!is_dir && !S_ISREG(st.st_mode)) return;
  const std::string raw_name = path.filename().string();
  // The root "/" ends here, since it has no file name, as does a path whose last part is "..".
  if (raw_name.empty() || raw_name == "." || raw_name == "..") return;
  const std::string name = utf8_lossy(raw_name);

  const std::uint64_t size = is_dir ? 0 : static_cast<std::uint64_t>(st.st_size);
  FileDescriptor d;
  d.attributes = is_dir ? cliprdr::ClipboardFileAttributes::DIRECTORY : cliprdr::ClipboardFileAttributes::ARCHIVE;
  d.last_write_time = file_time(st);
  d.file_size = size;
  d.name = name;
  d.relative_path = relative;
  // The entry keeps the path's raw bytes for opening the file later, while the descriptor carries
  // the lossy UTF-8 name. Both lists must grow together, because a request's index is used for
  // both.
  out.entries.push_back(LocalEntry{path.string(), size, is_dir});
  out.descriptors.push_back(std::move(d));
  if (!is_dir) return;

  // The wire format joins folders with backslashes. For a copied folder "a" holding "b", the
  // children of "a" get "a" and the children of "b" get "a\b".
  const std::string children_relative = relative ? *relative + "\\" + name : name;
  std::error_code ec;
  std::filesystem::directory_iterator it(path, ec);
  // A folder that cannot be listed has already been added above, so it is offered as an empty one.
  if (ec) return;
  std::vector<std::string> children;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    children.push_back(it->path().filename().string());
  }
  // Directory order is arbitrary; sorting makes the offered order, and so the indexes, repeatable.
  std::sort(children.begin(), children.end());
  for (const auto& child : children) {
    if (child == ".DS_Store") continue;
    describe(path / child, children_relative, out);
  }
}

void Fields::send(ClipboardMessage message) const {
  if (!input_sender.send_clipboard(std::move(message)))
    clipboard_log().warn("Clipboard message dropped: the session is closed");
}

void Fields::advertise() const {
  ClipboardMessage message;
  {
    std::lock_guard lock(shared->mutex);
    const Local& local = shared->state.local;
    if (std::holds_alternative<Local::Text>(local.value)) {
      message.value = ClipboardMessage::InitiateCopy{{cliprdr::ClipboardFormat{kUnicodeText, std::nullopt}}};
    } else if (const auto* files = std::get_if<Local::Files>(&local.value)) {
      message.value = ClipboardMessage::InitiateFileCopy{files->files->descriptors};
    } else {
      // With nothing to offer, an empty format list goes out.
      message.value = ClipboardMessage::InitiateCopy{};
    }
  }
  send(std::move(message));
}

TextClipboard::TextClipboard(tessel::client::RdpInputSender input_sender, bool clipboard_files,
                             ClipboardNotifier notifier)
    : TextClipboard(std::move(input_sender), clipboard_files, std::move(notifier), download_root()) {}

TextClipboard::TextClipboard(tessel::client::RdpInputSender input_sender, bool clipboard_files,
                             ClipboardNotifier notifier, std::optional<std::filesystem::path> root)
    : fields_{std::make_shared<Shared>(), std::move(input_sender), std::move(notifier), clipboard_files} {
  if (root) remove_stale_sessions(*root, std::chrono::system_clock::now());
  // No lock is taken, since nothing else holds the new Shared yet. Without a root the session
  // still works, but session_folder fails with ENOENT when a download starts.
  fields_.shared->state.root = std::move(root);
}

// The factory gets its own copy of the fields, but the pointer inside leads to the same Shared, so
// its back ends see later calls to replace_local.
std::unique_ptr<cliprdr::CliprdrBackendFactory> TextClipboard::factory() const {
  return std::make_unique<Factory>(fields_);
}

std::filesystem::path TextClipboard::download_dir() const {
  std::lock_guard lock(fields_.shared->mutex);
  return fields_.shared->state.session_dir;
}

void TextClipboard::replace_local(Local local) {
  bool ready = false;
  {
    std::lock_guard lock(fields_.shared->mutex);
    fields_.shared->state.local = std::move(local);
    // Read under the same lock as the store: a file set is either offered here or found by
    // on_ready, which sets the flag and looks at the content in one locked step.
    ready = fields_.shared->state.ready;
  }
  if (ready) fields_.advertise();
}

void TextClipboard::set_local_files(std::vector<std::string> paths) {
  LocalFiles described;
  for (const auto& p : paths) {
    const std::filesystem::path path(p);
    // Relative paths are skipped, as they would depend on the process's working directory.
    if (!path.is_absolute()) continue;
    describe(path, std::nullopt, described);
  }
  // The filtered set is built by moving entry and descriptor as a pair. If item 1 of 0, 1, 2 is
  // refused, item 2 becomes index 1 in both lists. Once published the set is const, so lock
  // snapshots can share it.
  auto kept = std::make_shared<LocalFiles>();
  for (std::size_t i = 0; i < described.descriptors.size(); ++i) {
    if (!channel_keeps(described.descriptors[i])) continue;
    kept->entries.push_back(std::move(described.entries[i]));
    kept->descriptors.push_back(std::move(described.descriptors[i]));
  }
  if (kept->descriptors.empty()) return;
  clipboard_log().info("Local files offered to Windows count={}", kept->descriptors.size());
  replace_local(Local{Local::Files{std::move(kept)}});
}

std::unique_ptr<cliprdr::CliprdrBackend> Factory::build_cliprdr_backend() {
  {
    std::lock_guard lock(fields_.shared->mutex);
    State& s = fields_.shared->state;
    // Holds back offers from replace_local until the new channel reports ready. The local content
    // is kept, so the new connection can offer it again.
    s.ready = false;
    s.drop_download();
    s.locked.clear();  // locks belong to the connection that took them
  }
  return std::make_unique<Backend>(fields_);
}

void Backend::on_ready() {
  bool files = false;
  {
    std::lock_guard lock(fields_.shared->mutex);
    fields_.shared->state.ready = true;
    // Only files are offered at this point; text is left to on_request_format_list.
    files = std::holds_alternative<Local::Files>(fields_.shared->state.local.value);
  }
  if (files) fields_.advertise();
}

void Backend::on_request_format_list() {
  bool text = false;
  {
    std::lock_guard lock(fields_.shared->mutex);
    text = std::holds_alternative<Local::Text>(fields_.shared->state.local.value);
  }
  // Files wait for the server to accept this first list (`on_ready`).
  if (text)
    fields_.advertise();
  else
    fields_.send(ClipboardMessage{ClipboardMessage::InitiateCopy{}});
}

void Backend::on_process_negotiated_capabilities(Flags capabilities) {
  clipboard_log().debug("Clipboard capabilities capabilities={}", capabilities.debug());
}

void Backend::on_remote_copy(std::span<const cliprdr::ClipboardFormat> formats) {
  std::optional<cliprdr::ClipboardFormatId> file_list;
  for (const auto& f : formats) {
    // Matched by name because the id of a registered format is chosen by the sending side; the id
    // found here is what the paste request must quote.
    if (f.name && f.name->value == "FileGroupDescriptorW") {
      file_list = f.id;
      break;
    }
  }
  // With file copying switched off, a list that also holds text falls through to the text branch.
  const bool files = file_list && fields_.clipboard_files;
  {
    std::lock_guard lock(fields_.shared->mutex);
    // The remote side now owns the clipboard, so later text requests get an error. Sets pinned in
    // `locked` stay readable.
    fields_.shared->state.local = Local{};
    // Set before the paste request is queued, so that on_format_data_response already knows the
    // answer is not text.
    fields_.shared->state.remote_files_pending = files;
  }
  if (files) {
    fields_.send(ClipboardMessage{ClipboardMessage::InitiatePaste{*file_list}});
  } else if (std::any_of(formats.begin(), formats.end(), [](const auto& f) { return f.id == kUnicodeText; })) {
    fields_.send(ClipboardMessage{ClipboardMessage::InitiatePaste{kUnicodeText}});
  }
}

void Backend::on_format_data_request(cliprdr::FormatDataRequest request) {
  // Starts as an error so that a request for another format, or one arriving when no text is held,
  // still gets an answer.
  cliprdr::FormatDataResponse answer = cliprdr::FormatDataResponse::new_error();
  {
    std::lock_guard lock(fields_.shared->mutex);
    const auto* text = std::get_if<Local::Text>(&fields_.shared->state.local.value);
    if (request.format == kUnicodeText && text != nullptr)
      answer = cliprdr::FormatDataResponse::new_unicode_string(text->text);
  }
  fields_.send(ClipboardMessage{ClipboardMessage::FormatData{std::move(answer)}});
}

void Backend::on_format_data_response(cliprdr::FormatDataResponse response) {
  if (response.is_error) return;
  {
    std::lock_guard lock(fields_.shared->mutex);
    // This answer carries the file list, which on_remote_file_list handles; decoding it as text
    // would hand the host garbage.
    if (fields_.shared->state.remote_files_pending) return;
  }
  auto text = response.to_unicode_string();
  if (!text) {
    clipboard_log().warn("Clipboard text from Windows is not readable error={}", text.error().to_string());
    return;
  }
  std::string value = std::move(*text);
  while (!value.empty() && value.back() == '\0') value.pop_back();
  // Counted after the trailing NULs are gone, so the difference logged below is exactly the number
  // of CR LF pairs: "a\r\nb\r\n" is 6 bytes before and 4 after, giving 2.
  const std::size_t received = value.size();
  value = to_local_line_ends(std::move(value));
  clipboard_log().debug("Clipboard text from Windows bytes={} crlf_line_ends={}", received, received - value.size());
  fields_.notifier(ClipboardEvent{ClipboardEvent::Kind::RemoteText, std::move(value)});
}

namespace {

// Reads up to `count` bytes at `position` of a regular file; a link, a pipe or a device is
// refused without being read.
std::expected<std::vector<std::uint8_t>, int> read_range(const std::string& path, std::uint64_t position,
                                                         std::uint32_t count) {
  // The path may have changed since it was described, so it is checked anew. O_NOFOLLOW makes a
  // link in the last part fail, and O_NONBLOCK keeps the open of a pipe from waiting for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Checks the open descriptor and not the path, so the file examined is the one that gets read.
  if (::fstat(fd, &st) != 0) return std::unexpected(errno);
  if (!S_ISREG(st.st_mode)) return std::unexpected(EINVAL);
  // Such a position does not fit off_t and lies past the end of any file, so it is answered like a
  // read at the end, with no bytes.
  if (position > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return std::vector<std::uint8_t>{};
  std::vector<std::uint8_t> data(count);
  std::size_t got = 0;
  // pread may return less than asked, so it repeats until the range is full or the file ends. A
  // 100-byte file read at 90 for 50 bytes gives 10. An error partway discards what was read.
  while (got < count) {
    const ssize_t n = ::pread(fd, data.data() + got, count - got, static_cast<off_t>(position + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  data.resize(got);
  return data;
}

}  // namespace

void Backend::on_file_contents_request(cliprdr::FileContentsRequest request) {
  clipboard_log().debug("Windows reads a local file stream={} index={} flags={} position={} size={}", request.stream_id,
                        request.index, request.flags.debug(), request.position, request.requested_size);
  // Copied out under the lock so that the disk read below runs without it.
  std::optional<LocalEntry> entry;
  {
    std::lock_guard lock(fields_.shared->mutex);
    const State& s = fields_.shared->state;
    std::shared_ptr<const LocalFiles> files;
    // A read under a lock the channel pinned serves the pinned set, as the channel's list does.
    if (request.data_id) {
      if (auto it = s.locked.find(*request.data_id); it != s.locked.end()) files = it->second;
    }
    // Reached without a lock id and also with an id that pinned nothing; both are served from the
    // current offer.
    if (!files) {
      if (const auto* current = std::get_if<Local::Files>(&s.local.value)) files = current->files;
    }
    // The index is signed and comes from the server. A negative one, or one past the end, leaves
    // `entry` empty, and the error prepared below is sent.
    if (files && request.index >= 0 && static_cast<std::size_t>(request.index) < files->entries.size())
      entry = files->entries[static_cast<std::size_t>(request.index)];
  }

  using cliprdr::FileContentsFlags;
  using cliprdr::FileContentsResponse;
  FileContentsResponse answer = FileContentsResponse::new_error(request.stream_id);
  if (!entry) {
  } else if (request.flags.contains(FileContentsFlags::SIZE)) {
    // The size noted when the file was described, not its present one; a folder answers 0.
    answer = FileContentsResponse::new_size_response(request.stream_id, entry->size);
  } else if (request.flags.contains(FileContentsFlags::RANGE) && !entry->is_dir) {
    // The cap also bounds the buffer that read_range allocates up front, at 8 MiB whatever size
    // was requested.
    auto data = read_range(entry->path, request.position, std::min(request.requested_size, kLargestAnswer));
    if (data) {
      answer = FileContentsResponse{false, request.stream_id, tessel::pdu::MaybeOwnedBytes::owned(std::move(*data))};
    } else {
      clipboard_log().warn("Local file not readable for Windows error={}", errno_text(data.error()));
      clipboard_log().debug("Unreadable local file path={}", entry->path);
    }
  }
  fields_.send(ClipboardMessage{ClipboardMessage::FileContentsResponse{std::move(answer)}});
}

void Backend::on_lock(cliprdr::LockDataId data_id) {
  clipboard_log().debug("Clipboard lock data_id={}", data_id.value);
  std::lock_guard lock(fields_.shared->mutex);
  State& s = fields_.shared->state;
  // Pins the set by sharing its pointer, so a later copy on the host replaces the current offer
  // without touching it. When no files are offered, an older pin under a reused id is removed, so
  // it cannot serve outdated files.
  if (const auto* files = std::get_if<Local::Files>(&s.local.value))
    s.locked[data_id.value] = files->files;
  else
    s.locked.erase(data_id.value);
}

void Backend::on_unlock(cliprdr::LockDataId data_id) {
  clipboard_log().debug("Clipboard unlock data_id={}", data_id.value);
  std::lock_guard lock(fields_.shared->mutex);
  // An unknown id is ignored. The set is freed once neither the current offer nor another lock
  // refers to it.
  fields_.shared->state.locked.erase(data_id.value);
}

}  // namespace orvex::text_clipboard
