// The text and file clipboard: joins the host's clipboard, as the C interface hands it over, to the
// session's clipboard channel. Text and file lists copied on the host are offered to the remote
// side and served when it pastes; text copied there reaches the host as an event, files copied
// there are downloaded into a folder of this session's own.
//
// `TextClipboard` (kept by the session handle), its `Factory` (kept by the session runner) and one
// `Backend` per connection share one `State` behind one mutex. The lock is never held while a
// message is queued to the runner or the notifier runs. Nothing the user copies (text, names,
// paths) is logged at info level or above.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "orvex/seams.hpp"
#include "tessel/client/input_channel.hpp"
#include "tessel/cliprdr/backend.hpp"

namespace orvex::text_clipboard {

using tessel::cliprdr::ClipboardMessage;
using tessel::cliprdr::FileDescriptor;

// One offered local file or folder.
struct LocalEntry {
  std::string path;
  std::uint64_t size = 0;  // when it was described; 0 for a folder
  bool is_dir = false;
  bool operator==(const LocalEntry&) const = default;
};

// An offered set: element i of both lists names the same item.
struct LocalFiles {
  std::vector<LocalEntry> entries;
  std::vector<FileDescriptor> descriptors;
};

// What the host offers to the remote side.
struct Local {
  struct None {};
  struct Text {
    std::string text;
  };
  struct Files {
    std::shared_ptr<const LocalFiles> files;  // shared with the lock snapshots
  };
  std::variant<None, Text, Files> value;
};

// Text from the server with each CR LF turned into LF, the line end of the local clipboard. A lone
// CR or LF is kept.
std::string to_local_line_ends(std::string text);

// Texts of the events the host receives; compact JSON, non-ASCII text unescaped.
std::string progress_json(std::uint64_t done, const std::optional<std::string>& name, std::uint64_t total);
std::string error_json(const std::string& message);
std::string files_json(std::span<const std::string> paths);

// Appends `path` and, for a folder, everything below it in depth-first pre-order (children sorted
// by name bytes) to `out`. Symbolic links, special files, ".DS_Store" below a folder and whatever
// cannot be read are left out in silence.
void describe(const std::filesystem::path& path, const std::optional<std::string>& relative, LocalFiles& out);

// The root of every session's download folder: "$XDG_CACHE_HOME/Orvex Client/clipboard" (an unset
// or relative XDG_CACHE_HOME means "$HOME/.cache"). None without a home.
std::optional<std::filesystem::path> download_root();

// Removes the session folders below `root` that were last modified more than a day before `now`
// and that no clipboard of this process uses. Anything else (plain files, links, foreign names) is
// left; a root that is a link or not the user's is not touched. Never follows links.
void remove_stale_sessions(const std::filesystem::path& root, std::chrono::system_clock::time_point now);

struct Download;

struct State {
  std::optional<std::filesystem::path> root;
  std::filesystem::path session_dir;  // empty until the first download makes it
  int session_fd = -1;
  std::unique_ptr<Download> download;
  Local local;
  // The offered set of each accepted server lock, so that a read under a lock serves the set the
  // lock pinned, not a newer one.
  std::map<std::uint32_t, std::shared_ptr<const LocalFiles>> locked;
  bool remote_files_pending = false;
  std::uint32_t next_stream_id = 1;
  std::uint32_t next_batch = 1;
  bool ready = false;

  State();
  ~State();
  // Forgets the download in progress; what it wrote stays on disk.
  void drop_download();
  State(const State&) = delete;
  State& operator=(const State&) = delete;
};

struct Shared {
  std::mutex mutex;
  State state;
};

// The four fields every holder keeps.
struct Fields {
  std::shared_ptr<Shared> shared;
  tessel::client::RdpInputSender input_sender;
  ClipboardNotifier notifier;
  bool clipboard_files = false;

  // Queues a message to the runner; a closed session drops it with a warning.
  void send(ClipboardMessage message) const;
  // Offers the current local content.
  void advertise() const;
};

class TextClipboard final : public orvex::TextClipboard {
 public:
  // Clears stale session folders of the download root; creates nothing.
  TextClipboard(tessel::client::RdpInputSender input_sender, bool clipboard_files, ClipboardNotifier notifier);
  // The same with the download root given (tests).
  TextClipboard(tessel::client::RdpInputSender input_sender, bool clipboard_files, ClipboardNotifier notifier,
                std::optional<std::filesystem::path> root);

  std::unique_ptr<tessel::cliprdr::CliprdrBackendFactory> factory() const;

  void replace_local(Local local);
  void replace_local(std::string text) override { replace_local(Local{Local::Text{std::move(text)}}); }
  // Absolute paths the user copied; nothing describable keeps the previous offer.
  void set_local_files(std::vector<std::string> paths) override;
  void advertise() const { fields_.advertise(); }
  void send(ClipboardMessage message) const { fields_.send(std::move(message)); }

  // This session's download folder, empty until the first download.
  std::filesystem::path download_dir() const;

 private:
  Fields fields_;
};

class Factory final : public tessel::cliprdr::CliprdrBackendFactory {
 public:
  explicit Factory(Fields fields) : fields_(std::move(fields)) {}
  // A back end for a new connection; a download in progress is dropped without an event.
  std::unique_ptr<tessel::cliprdr::CliprdrBackend> build_cliprdr_backend() override;

 private:
  Fields fields_;
};

class Backend final : public tessel::cliprdr::CliprdrBackend {
 public:
  using Flags = tessel::cliprdr::ClipboardGeneralCapabilityFlags;
  static constexpr std::uint32_t kLargestRange = 1 << 20;
  // The most one answer to the server carries; a shorter answer is legal.
  static constexpr std::uint32_t kLargestAnswer = 8 << 20;

  explicit Backend(Fields fields) : fields_(std::move(fields)) {}

  std::string debug() const override { return "TextClipboardBackend"; }
  std::string_view temporary_directory() override { return ".cliprdr"; }
  Flags client_capabilities() override { return Flags{0x3E}; }
  void on_ready() override;
  void on_request_format_list() override;
  void on_process_negotiated_capabilities(Flags capabilities) override;
  void on_remote_copy(std::span<const tessel::cliprdr::ClipboardFormat> formats) override;
  void on_format_data_request(tessel::cliprdr::FormatDataRequest request) override;
  void on_format_data_response(tessel::cliprdr::FormatDataResponse response) override;
  void on_file_contents_request(tessel::cliprdr::FileContentsRequest request) override;
  void on_file_contents_response(tessel::cliprdr::FileContentsResponse response) override;
  void on_lock(tessel::cliprdr::LockDataId data_id) override;
  void on_unlock(tessel::cliprdr::LockDataId data_id) override;
  void on_remote_file_list(std::span<const FileDescriptor> files, std::optional<std::uint32_t> clip_data_id) override;

  // The next step of the download: folders and files made, the next request sent, or the end.
  void continue_download();

 private:
  Fields fields_;
};

}  // namespace orvex::text_clipboard
