/*
 * Connects a session start to the protocol client, the drive sharing, the volume control and the
 * text clipboard. `default_seams` fills the record with functions that a start calls in turn:
 * create the runner, attach drives, make the clipboard, and watch volumes if there are some to
 * watch. The drive and clipboard steps hand their factories to the runner, which must happen
 * before it runs, because running takes the client out of it. The adapter classes keep the
 * concrete types behind the interfaces.
 */
#include "orvex/seams.hpp"

#include "orvex/log.hpp"
#include "orvex/text_clipboard.hpp"
#include "tessel/client/rdp_client.hpp"

namespace orvex {

namespace {

// The protocol core's session runner.
class ClientRunner final : public SessionRunner {
 public:
  ClientRunner(tessel::client::Config config, tessel::client::OutputEventSender output)
      : client_(std::in_place, std::move(config), std::move(output)) {}

  // Needs the client still in place, so the session thread takes its sender before it starts the
  // run.
  tessel::client::RdpInputSender input_sender() const override { return client_->input_sender(); }
  // The `with_` call consumes the held client, and the result takes its place. The two factory
  // setters below work the same way.
  void enable_region_updates() override { client_.emplace(std::move(*client_).with_region_updates(true)); }
  void set_clipboard_backend_factory(std::unique_ptr<tessel::cliprdr::CliprdrBackendFactory> factory) override {
    client_.emplace(std::move(*client_).with_cliprdr_backend_factory(std::move(factory)));
  }
  void set_rdpdr_backend_factory(std::unique_ptr<tessel::rdpdr::RdpdrBackendFactory> factory) override {
    client_.emplace(std::move(*client_).with_rdpdr_backend_factory(std::move(factory)));
  }
  boost::asio::awaitable<void> run() override {
    // The run takes the client and releases it (its output sender included) when it ends.
    tessel::client::RdpClient client = std::move(*client_);
    // A moved-from optional still holds an object; the reset destroys it, so that only the
    // coroutine's local client remains.
    client_.reset();
    co_await std::move(client).run();
  }

 private:
  // Filled from construction until `run` starts and empty afterwards, so the other methods must
  // not be called from then on.
  std::optional<tessel::client::RdpClient> client_;
};

// The session's volume sharing behind the C interface's calls.
class SessionVolumes final : public VolumeControl {
 public:
  explicit SessionVolumes(tessel::viewer::VolumeControl control) : control_(std::move(control)) {}

  std::vector<Volume> list() override {
    std::vector<Volume> volumes;
    for (auto& info : control_.list()) volumes.push_back({std::move(info.name), std::move(info.path), info.shared});
    return volumes;
  }
  std::expected<void, std::string> set_shared(const std::string& path, bool shared) override {
    return control_.set_shared(path, shared);
  }
  void set_share_on_insert(bool enabled) override { control_.set_share_on_insert(enabled); }

 private:
  tessel::viewer::VolumeControl control_;
};

}  // namespace

StartSeams default_seams() { return default_seams(nullptr); }

// The functions capture the shared pointer by value, so the volume source lives as long as any
// copy of them.
StartSeams default_seams(std::shared_ptr<const tessel::viewer::VolumeSource> volumes) {
  StartSeams seams;
  seams.runner = [](tessel::client::Config config,
                    tessel::client::OutputEventSender output) -> std::unique_ptr<SessionRunner> {
    return std::make_unique<ClientRunner>(std::move(config), std::move(output));
  };
  // A refused specification ends the start with its error. Without a factory the runner is left as
  // it is, and without a watcher the start skips `volume_watcher`.
  seams.attach_drives = [volumes](SessionRunner& runner, const std::optional<std::string>& spec)
      -> std::expected<std::optional<tessel::viewer::VolumeWatcher>, std::string> {
    auto sharing = tessel::viewer::share_drives(spec, volumes);
    if (!sharing) return std::unexpected(std::move(sharing.error()));
    if (sharing->factory) runner.set_rdpdr_backend_factory(std::move(sharing->factory));
    // The explicit move is needed because a member of a local is not moved implicitly on return.
    return std::move(sharing->watcher);
  };
  seams.text_clipboard = [](SessionRunner& runner, tessel::client::RdpInputSender sender, bool files,
                            ClipboardNotifier notifier) -> std::unique_ptr<TextClipboard> {
    auto clipboard = std::make_unique<text_clipboard::TextClipboard>(std::move(sender), files, std::move(notifier));
    // Done while the concrete type is at hand, as the interface returned below has no `factory()`.
    runner.set_clipboard_backend_factory(clipboard->factory());
    return clipboard;
  };
  seams.volume_watcher =
      [](tessel::viewer::VolumeWatcher watcher,
         tessel::client::RdpInputSender sender) -> std::expected<std::unique_ptr<VolumeControl>, std::string> {
    // Spawning consumes the watcher; the control it yields is wrapped for the session handle, and
    // a failure is passed on as the start's error.
    auto control = std::move(watcher).spawn(std::move(sender));
    if (!control) return std::unexpected(std::move(control.error()));
    return std::make_unique<SessionVolumes>(std::move(*control));
  };
  seams.prompter = [] { return std::make_unique<tessel::viewer::TerminalPrompter>(); };
  return seams;
}

}  // namespace orvex
