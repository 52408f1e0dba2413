// What a session start needs of the session runner, the text clipboard and the drive sharing, as
// interfaces: the start takes them from a `StartSeams` record, so that tests can script a runner
// and record what the start asked of the back ends.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tessel/client/config.hpp"
#include "tessel/client/input_channel.hpp"
#include "tessel/client/output_channel.hpp"
#include "tessel/viewer/cli.hpp"
#include "tessel/viewer/drives.hpp"

namespace orvex {

// One session runner, created for one start. The session thread runs it once; releasing it
// releases the output sender (which closes the output queue) and the input receivers.
class SessionRunner {
 public:
  virtual ~SessionRunner() = default;
  virtual tessel::client::RdpInputSender input_sender() const = 0;
  // Changed rectangles instead of whole frames; set before `run`.
  virtual void enable_region_updates() = 0;
  // The clipboard back ends of every connection come from `factory`; set before `run`.
  virtual void set_clipboard_backend_factory(std::unique_ptr<tessel::cliprdr::CliprdrBackendFactory> factory) = 0;
  // The drive back ends of every connection come from `factory`; set before `run`.
  virtual void set_rdpdr_backend_factory(std::unique_ptr<tessel::rdpdr::RdpdrBackendFactory> factory) = 0;
  // Runs the whole session and returns when it has ended for good. Runs on a strand of the
  // session's two-thread runtime.
  virtual boost::asio::awaitable<void> run() = 0;
};

using RunnerFactory =
    std::function<std::unique_ptr<SessionRunner>(tessel::client::Config, tessel::client::OutputEventSender)>;

// What the text clipboard reports to the host: remote text, download progress or failure (a JSON
// text), downloaded files ready (a JSON text).
struct ClipboardEvent {
  enum class Kind : std::uint8_t { RemoteText = 0, Progress = 1, FilesReady = 2 };
  Kind kind;
  std::string text;
};
using ClipboardNotifier = std::function<void(const ClipboardEvent&)>;

// The session's text clipboard, kept by the handle.
class TextClipboard {
 public:
  virtual ~TextClipboard() = default;
  virtual void replace_local(std::string text) = 0;
  virtual void set_local_files(std::vector<std::string> paths) = 0;
};

struct Volume {
  std::string name;
  std::string path;
  bool shared = false;
};

// The session's control over removable volumes, kept by the handle.
class VolumeControl {
 public:
  virtual ~VolumeControl() = default;
  virtual std::vector<Volume> list() = 0;
  virtual std::expected<void, std::string> set_shared(const std::string& path, bool shared) = 0;
  virtual void set_share_on_insert(bool enabled) = 0;
};

struct StartSeams {
  RunnerFactory runner;
  // Attaches drive sharing to the runner; given a specification (possibly empty) or none. The
  // result holds the removable volumes to watch, if any. Errors: the specification's refusal.
  std::function<std::expected<std::optional<tessel::viewer::VolumeWatcher>, std::string>(
      SessionRunner&, const std::optional<std::string>& spec)>
      attach_drives;
  // The text clipboard, whose factory it hands to the runner; none when unavailable.
  std::function<std::unique_ptr<TextClipboard>(SessionRunner&, tessel::client::RdpInputSender, bool files,
                                               ClipboardNotifier)>
      text_clipboard;
  // Starts watching the removable volumes `attach_drives` left. Errors: "unable to start the
  // volume watcher", "unable to start the eject approval thread".
  std::function<std::expected<std::unique_ptr<VolumeControl>, std::string>(tessel::viewer::VolumeWatcher,
                                                                           tessel::client::RdpInputSender)>
      volume_watcher;
  // Asks for what the options left out; a session of the host asks on the terminal.
  std::function<std::unique_ptr<tessel::viewer::Prompter>()> prompter;
};

// The seams of a real session: volumes as the system lists them, or from `volumes`.
StartSeams default_seams();
StartSeams default_seams(std::shared_ptr<const tessel::viewer::VolumeSource> volumes);

}  // namespace orvex
