#include "orvex/seams.hpp"

#include "orvex/log.hpp"
#include "tessel/connector/connector.hpp"

namespace orvex {

namespace {

// Stands in for the session runner until the core has one: every session fails to connect.
class UnavailableRunner final : public SessionRunner {
 public:
  explicit UnavailableRunner(tessel::client::OutputEventSender output)
      : output_(std::move(output)), channel_(tessel::client::RdpInputSender::channel_with_close_signal(128)) {}

  tessel::client::RdpInputSender input_sender() const override { return channel_.first; }
  void enable_region_updates() override {}
  boost::asio::awaitable<void> run() override {
    using tessel::client::RdpOutputEvent;
    // Made before the co_await: g++ 12 destroys some temporaries of an awaited expression twice.
    RdpOutputEvent failure{RdpOutputEvent::ConnectionFailure{
        tessel::connector::ConnectorErrorExt::general("the session runner is not available")}};
    (void)co_await output_.send(std::move(failure));
  }

 private:
  tessel::client::OutputEventSender output_;
  std::pair<tessel::client::RdpInputSender, tessel::client::InputReceivers> channel_;
};

}  // namespace

StartSeams default_seams() {
  StartSeams seams;
  seams.runner = [](tessel::client::Config,
                    tessel::client::OutputEventSender output) -> std::unique_ptr<SessionRunner> {
    return std::make_unique<UnavailableRunner>(std::move(output));
  };
  seams.attach_drives = [](SessionRunner&, const std::optional<std::string>& spec) -> std::expected<bool, std::string> {
    if (spec && !spec->empty()) core_log().warn("Drive sharing is not available: the drives are not shared");
    return false;
  };
  seams.text_clipboard = [](SessionRunner&, tessel::client::RdpInputSender, bool,
                            ClipboardNotifier) -> std::unique_ptr<TextClipboard> { return nullptr; };
  seams.volume_watcher =
      [](tessel::client::RdpInputSender) -> std::expected<std::unique_ptr<VolumeControl>, std::string> {
    return std::unexpected(std::string("unable to start the volume watcher"));
  };
  seams.prompter = [] { return std::make_unique<tessel::viewer::TerminalPrompter>(); };
  return seams;
}

}  // namespace orvex
