// A session runner that plays a script instead of connecting, for the tests and benchmarks of the
// C interface. It owns the output sender and the input channel as the real runner does; the
// bounded input queue's receiver is lent to a probe, so that a test can read what the input
// functions queued.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "orvex/seams.hpp"

namespace orvex::testing {

struct Emit {
  // Made when the step runs (events are not copyable).
  std::function<tessel::client::RdpOutputEvent()> make;
};
// Waits for a close or graceful-close request, then reports a user-initiated end without waiting.
struct AwaitClose {};
// Throws out of the runner.
struct Fault {
  std::string what;
};
using Step = std::variant<Emit, AwaitClose, Fault>;

// What the start gave the runner, and the input it queued.
class ScriptedProbe {
 public:
  // The events queued on the bounded input queue so far, taken.
  std::vector<tessel::client::RdpInputEvent> take_input();

  std::mutex mutex;
  std::optional<tessel::client::Config> config;
  bool region_updates = false;
  bool created = false;
  std::optional<tessel::client::QueueReceiver<tessel::client::RdpInputEvent>> input;
  // The clipboard queue's receiver and the clipboard back-end factory the start handed over.
  std::optional<tessel::client::QueueReceiver<tessel::client::RdpInputEvent>> clipboard_input;
  std::unique_ptr<tessel::cliprdr::CliprdrBackendFactory> clipboard_factory;
  // The drive back-end factory the drive sharing installed.
  std::unique_ptr<tessel::rdpdr::RdpdrBackendFactory> rdpdr_factory;
};

RunnerFactory scripted_runner(std::shared_ptr<ScriptedProbe> probe, std::vector<Step> steps);

// Seams around a scripted runner: the session's clipboard and drive sharing, every prompt refused.
StartSeams scripted_seams(std::shared_ptr<ScriptedProbe> probe, std::vector<Step> steps);

}  // namespace orvex::testing
