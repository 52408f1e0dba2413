/*
 * Plays a list of steps in place of a real session and exposes the session's inputs through a
 * shared probe. The factory stores the configuration in the probe, then builds the runner, whose
 * constructor puts the receiving ends of the input queues there. run() then walks the steps in
 * order, sending output, waiting for a close request or throwing. The probe's mutex guards what
 * the runner and the test share, and the runner's destructor takes the receivers back.
 */
#include "orvex/testing/scripted_runner.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <stdexcept>

namespace orvex::testing {

namespace {

using tessel::client::OutputEventSender;
using tessel::client::RdpOutputEvent;

class ScriptedRunner final : public SessionRunner {
 public:
  ScriptedRunner(std::shared_ptr<ScriptedProbe> probe, std::vector<Step> steps, OutputEventSender output)
      : probe_(std::move(probe)), steps_(std::move(steps)), output_(std::move(output)) {
    auto [sender, receivers] = tessel::client::RdpInputSender::channel_with_close_signal(128);
    sender_.emplace(std::move(sender));
    close_.emplace(std::move(receivers.close));
    graceful_.emplace(std::move(receivers.graceful_close));
    std::lock_guard lock(probe_->mutex);
    probe_->input.emplace(std::move(receivers.bounded));
    probe_->clipboard_input.emplace(std::move(receivers.clipboard));
  }
  ~ScriptedRunner() override {
    // The receivers leave the probe with the runner, so input not taken by now is lost and
    // take_input() returns an empty list from here on.
    std::lock_guard lock(probe_->mutex);
    probe_->input.reset();
    probe_->clipboard_input.reset();
  }

  tessel::client::RdpInputSender input_sender() const override { return *sender_; }
  void enable_region_updates() override {
    std::lock_guard lock(probe_->mutex);
    probe_->region_updates = true;
  }
  void set_clipboard_backend_factory(std::unique_ptr<tessel::cliprdr::CliprdrBackendFactory> factory) override {
    std::lock_guard lock(probe_->mutex);
    probe_->clipboard_factory = std::move(factory);
  }
  void set_rdpdr_backend_factory(std::unique_ptr<tessel::rdpdr::RdpdrBackendFactory> factory) override {
    std::lock_guard lock(probe_->mutex);
    probe_->rdpdr_factory = std::move(factory);
  }

  boost::asio::awaitable<void> run() override {
    using namespace boost::asio::experimental::awaitable_operators;
    for (auto& step : steps_) {
      if (auto* emit = std::get_if<Emit>(&step)) {
        // split() decides the route: a latest payload goes out without suspending, while any other
        // event awaits send() and can hold up the steps behind it.
        auto parts = OutputEventSender::split(emit->make());
        if (auto* latest = std::get_if<tessel::client::LatestPayload>(&parts)) {
          output_.send_latest(std::move(*latest));
        } else {
          RdpOutputEvent queued = std::get<RdpOutputEvent>(std::move(parts));
          (void)co_await output_.send(std::move(queued));
        }
      } else if (std::holds_alternative<AwaitClose>(step)) {
        // Both signals are read before waiting, so a request made before this step ends it at
        // once. A change on either one only wakes the loop, which then reads the values again.
        while (!close_->borrow_and_update() && !graceful_->borrow_and_update()) {
          co_await (close_->changed() || graceful_->changed());
        }
        (void)output_.try_send(RdpOutputEvent{RdpOutputEvent::SessionEnded{
            tessel::session::GracefulDisconnectReason{tessel::session::GracefulDisconnectReason::UserInitiated{}}}});
      } else {
        // The exception leaves run(), so later steps are not played.
        throw std::runtime_error(std::get<Fault>(step).what);
      }
    }
  }

 private:
  std::shared_ptr<ScriptedProbe> probe_;
  std::vector<Step> steps_;
  OutputEventSender output_;
  std::optional<tessel::client::RdpInputSender> sender_;
  std::optional<tessel::client::SignalReceiver> close_;
  std::optional<tessel::client::SignalReceiver> graceful_;
};

}  // namespace

std::vector<tessel::client::RdpInputEvent> ScriptedProbe::take_input() {
  std::vector<tessel::client::RdpInputEvent> events;
  std::lock_guard lock(mutex);
  // Empty before a runner is constructed and after it is destroyed.
  if (!input) return events;
  while (auto event = input->try_recv()) events.push_back(std::move(*event));
  return events;
}

RunnerFactory scripted_runner(std::shared_ptr<ScriptedProbe> probe, std::vector<Step> steps) {
  // Shared by copies of the factory and moved out by the first call: a second runner from the same
  // factory would get no steps and its run() would finish at once.
  auto script = std::make_shared<std::vector<Step>>(std::move(steps));
  return [probe, script](tessel::client::Config config, OutputEventSender output) -> std::unique_ptr<SessionRunner> {
    {
      // The scope releases the mutex before the runner is built, because its constructor locks the
      // same non-recursive mutex and would deadlock.
      std::lock_guard lock(probe->mutex);
      probe->config.emplace(std::move(config));
      probe->created = true;
    }
    return std::make_unique<ScriptedRunner>(probe, std::move(*script), std::move(output));
  };
}

StartSeams scripted_seams(std::shared_ptr<ScriptedProbe> probe, std::vector<Step> steps) {
  // Starts from the defaults and replaces just the runner and the prompter, so the other seams
  // behave as in a normal start.
  StartSeams seams = default_seams();
  seams.runner = scripted_runner(std::move(probe), std::move(steps));
  seams.prompter = [] { return std::make_unique<tessel::viewer::NoPrompter>(); };
  return seams;
}

}  // namespace orvex::testing
