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

  tessel::client::RdpInputSender input_sender() const override { return client_->input_sender(); }
  void enable_region_updates() override { client_.emplace(std::move(*client_).with_region_updates(true)); }
  void set_clipboard_backend_factory(std::unique_ptr<tessel::cliprdr::CliprdrBackendFactory> factory) override {
    client_.emplace(std::move(*client_).with_cliprdr_backend_factory(std::move(factory)));
  }
  boost::asio::awaitable<void> run() override {
    // The run takes the client and releases it (its output sender included) when it ends.
    tessel::client::RdpClient client = std::move(*client_);
    client_.reset();
    co_await std::move(client).run();
  }

 private:
  std::optional<tessel::client::RdpClient> client_;
};

}  // namespace

StartSeams default_seams() {
  StartSeams seams;
  seams.runner = [](tessel::client::Config config,
                    tessel::client::OutputEventSender output) -> std::unique_ptr<SessionRunner> {
    return std::make_unique<ClientRunner>(std::move(config), std::move(output));
  };
  seams.attach_drives = [](SessionRunner&, const std::optional<std::string>& spec) -> std::expected<bool, std::string> {
    if (spec && !spec->empty()) core_log().warn("Drive sharing is not available: the drives are not shared");
    return false;
  };
  seams.text_clipboard = [](SessionRunner& runner, tessel::client::RdpInputSender sender, bool files,
                            ClipboardNotifier notifier) -> std::unique_ptr<TextClipboard> {
    auto clipboard = std::make_unique<text_clipboard::TextClipboard>(std::move(sender), files, std::move(notifier));
    runner.set_clipboard_backend_factory(clipboard->factory());
    return clipboard;
  };
  seams.volume_watcher =
      [](tessel::client::RdpInputSender) -> std::expected<std::unique_ptr<VolumeControl>, std::string> {
    return std::unexpected(std::string("unable to start the volume watcher"));
  };
  seams.prompter = [] { return std::make_unique<tessel::viewer::TerminalPrompter>(); };
  return seams;
}

}  // namespace orvex
