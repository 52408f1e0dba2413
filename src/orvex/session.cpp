#include "orvex/session.hpp"

#include <openssl/crypto.h>
#include <pthread.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <exception>
#include <system_error>
#include <thread>
#include <variant>

#include "orvex/callbacks.hpp"
#include "orvex/delivery.hpp"
#include "orvex/log.hpp"
#include "orvex/session_config.hpp"
#include "tessel/client/output_channel.hpp"
#include "tessel/viewer/cli.hpp"

using tessel::client::RdpInputEvent;

namespace {

using tessel::pdu::input::FastPathInputEvent;

// The events are held by value: the bound's figure in bytes (see kHeldInputEvents) is 12 each.
static_assert(sizeof(FastPathInputEvent) == 12);

// Appends `batch` to `held`, a plain move replacing a plain move held just before it, and true;
// false, holding nothing, when that would hold more than `limit` events.
bool hold_events(std::vector<FastPathInputEvent>& held, const tessel::input::EventBatch& batch, std::size_t limit) {
  using tessel::client::FastPathInputBatcher;
  std::size_t size = held.size();
  bool after_move = !held.empty() && FastPathInputBatcher::is_plain_move(held.back());
  for (const auto& event : batch) {
    const bool move = FastPathInputBatcher::is_plain_move(event);
    if (!(move && after_move)) ++size;
    after_move = move;
  }
  if (size > limit) return false;
  for (const auto& event : batch) {
    if (FastPathInputBatcher::is_plain_move(event) && !held.empty() &&
        FastPathInputBatcher::is_plain_move(held.back())) {
      held.back() = event;
    } else {
      held.push_back(event);
    }
  }
  return true;
}

// Offers what is held to the queue, the events first; false while the queue is still full.
// Called under the held input's lock.
bool offer_held(orvex::HeldInput& held, const tessel::client::RdpInputSender& sender) {
  while (!held.events.empty()) {
    const auto count =
        static_cast<std::ptrdiff_t>(std::min(held.events.size(), tessel::pdu::input::FastPathInput::MAX_EVENTS));
    tessel::client::FastPathEvents batch;
    for (auto it = held.events.begin(); it != held.events.begin() + count; ++it) batch.push_back(*it);
    auto sent = sender.try_send(RdpInputEvent{RdpInputEvent::FastPath{std::move(batch)}});
    if (!sent && sent.error().full()) return false;
    if (sent) {
      held.events.erase(held.events.begin(), held.events.begin() + count);
    } else {
      orvex::core_log().warn("Input dropped: the session queue is full or closed");
      held.events.clear();
    }
  }
  held.overflowed = false;
  if (!held.size) return true;
  auto sent = sender.try_send(RdpInputEvent{*held.size});
  if (!sent && sent.error().full()) return false;
  if (!sent) orvex::core_log().warn("Resize dropped: the session queue is full or closed");
  held.size.reset();
  return true;
}

// Offers what is held each time the session takes an event off the queue, until all of it is
// sent or the queue has closed.
boost::asio::awaitable<void> send_when_room(std::shared_ptr<orvex::HeldInput> held,
                                            tessel::client::RdpInputSender sender) {
  for (;;) {
    co_await sender.bounded_writable();
    std::lock_guard lock(held->mutex);
    if (offer_held(*held, sender)) {
      held->waiting = false;
      co_return;
    }
  }
}

}  // namespace

OrvexSession::Queued OrvexSession::queue_input(tessel::input::EventBatch batch, std::size_t limit, bool warn_closed,
                                               bool& start_task) {
  std::lock_guard lock(held->mutex);
  if (held->events.empty()) {
    auto sent = sender.try_send(RdpInputEvent{RdpInputEvent::FastPath{std::move(batch)}});
    if (sent) return Queued::Yes;
    if (sent.error().closed()) {
      if (warn_closed) orvex::core_log().warn("Input dropped: the session queue is full or closed");
      return Queued::Closed;
    }
    batch = std::move(std::get<RdpInputEvent::FastPath>(sent.error().value.value).events);
  } else if (sender.is_closed()) {
    // Nothing held goes out any more: the session has ended.
    held->events.clear();
    if (warn_closed) orvex::core_log().warn("Input dropped: the session queue is full or closed");
    return Queued::Closed;
  }
  if (!hold_events(held->events, batch, limit)) return Queued::OverBound;
  if (!held->waiting) {
    held->waiting = true;
    start_task = true;
  }
  return Queued::Yes;
}

void OrvexSession::warn_over_bound() {
  std::lock_guard lock(held->mutex);
  if (!held->overflowed) orvex::core_log().warn("Input dropped: too much input is held for a full session queue");
  held->overflowed = true;
}

void OrvexSession::start_held_task() {
  // Started outside the locks: the task may begin on this thread when the host calls from a
  // callback.
  boost::asio::co_spawn(runtime->get_executor(), send_when_room(held, sender), boost::asio::detached);
}

void OrvexSession::send(std::span<const tessel::input::Operation> ops) {
  bool start_task = false;
  {
    // The state and the queue change under one lock, so that events reach the queue in the order
    // the state produced them.
    std::lock_guard lock(input_mutex);
    tessel::input::Database next = input;
    tessel::input::EventBatch batch;
    next.apply(ops, batch);
    if (batch.empty()) return;
    const std::size_t all = batch.size();
    switch (queue_input(std::move(batch), orvex::kHeldInputEvents - orvex::kReleaseAllEvents, true, start_task)) {
      case Queued::Yes:
        input = next;
        break;
      case Queued::Closed:
        break;
      case Queued::OverBound: {
        // Only the releases of what is held go, into the room kept for a release-all: it holds a
        // release for everything that can be down, and nothing can go down while the bound is
        // passed. A press dropped here leaves its key up in the state, so that its release is
        // dropped too.
        next = input;
        batch.clear();
        for (const tessel::input::Operation& op : ops) {
          if (std::holds_alternative<tessel::input::KeyReleased>(op) ||
              std::holds_alternative<tessel::input::ButtonReleased>(op))
            next.apply(op, batch);
        }
        const std::size_t kept = batch.size();
        const Queued releases =
            kept == 0 ? Queued::Yes : queue_input(std::move(batch), orvex::kHeldInputEvents, true, start_task);
        if (releases == Queued::Yes) input = next;
        if (releases == Queued::OverBound || kept < all) warn_over_bound();
        break;
      }
    }
  }
  if (start_task) start_held_task();
}

void OrvexSession::release_all() {
  bool start_task = false;
  {
    std::lock_guard lock(input_mutex);
    tessel::input::Database next = input;
    tessel::input::EventBatch batch;
    next.release_all(batch);
    if (batch.empty()) return;
    switch (queue_input(std::move(batch), orvex::kHeldInputEvents, false, start_task)) {
      case Queued::Yes:
        input = next;
        break;
      case Queued::Closed:
        break;
      case Queued::OverBound:
        warn_over_bound();
        break;
    }
  }
  if (start_task) start_held_task();
}

void OrvexSession::locks(std::uint32_t flags) {
  using tessel::pdu::input::FastPathInputEvent;
  tessel::input::EventBatch batch;
  batch.push_back(FastPathInputEvent{
      FastPathInputEvent::SyncEvent{tessel::pdu::input::fast_path::SynchronizeFlags{static_cast<std::uint8_t>(flags & 0x0F)}}});
  bool start_task = false;
  {
    std::lock_guard lock(input_mutex);
    if (queue_input(std::move(batch), orvex::kHeldInputEvents, false, start_task) == Queued::OverBound)
      warn_over_bound();
  }
  if (start_task) start_held_task();
}

void OrvexSession::resize(std::uint16_t width, std::uint16_t height, std::uint32_t scale_percent) {
  const orvex::ClampedResize size = orvex::clamp_resize(width, height, scale_percent);
  orvex::core_log().info("Desktop resize requested width={} height={} scale={}", size.width, size.height,
                         size.scale_percent);
  {
    std::lock_guard lock(held->mutex);
    held->size = RdpInputEvent::Resize{size.width, size.height, size.scale_percent, std::nullopt};
    if (offer_held(*held, sender) || held->waiting) return;
    held->waiting = true;
  }
  orvex::core_log().warn("Resize held: the session queue is full");
  start_held_task();
}

namespace orvex {

namespace {

constexpr std::size_t kOutputQueueCapacity = 64;
constexpr std::size_t kRuntimeThreads = 2;

// A failed step: the message, then its causes, joined by ": ".
struct StartFailure {
  std::string text;
};

StartFailure failure(std::string_view context, std::string_view cause) {
  return StartFailure{std::string(context) + ": " + std::string(cause)};
}

std::string rendered(const tessel::viewer::ViewerError& error) {
  std::string text = error.message();
  for (const tessel::error::Source* cause = error.source(); cause != nullptr; cause = cause->source()) {
    text += ": ";
    cause->write_text(text, false);
  }
  return text;
}

void wipe(std::string& text) {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

// The argument vector with the password, wiped when it goes.
struct Argv {
  std::vector<std::string> elements;
  ~Argv() {
    for (auto& element : elements) wipe(element);
  }
};

void name_this_thread() { pthread_setname_np(pthread_self(), "orvex-session"); }

// The body of the "orvex-session" thread.
void session_thread_main(std::shared_ptr<boost::asio::thread_pool> runtime, std::unique_ptr<SessionRunner> runner,
                         tessel::client::OutputEventReceiver receiver, Callbacks callbacks) {
  name_this_thread();
  auto fault = std::make_shared<SessionFault>();
  const tessel::client::RdpInputSender closer = runner->input_sender();
  auto delivery =
      boost::asio::co_spawn(boost::asio::make_strand(*runtime),
                            deliver_events(std::move(receiver), callbacks, fault, [closer] { closer.request_close(); }),
                            boost::asio::use_future);
  try {
    boost::asio::co_spawn(boost::asio::make_strand(*runtime), runner->run(), boost::asio::use_future).get();
  } catch (const std::exception& e) {
    log_panic(std::string("session runner: ") + e.what());
    fault->set(e.what());
  } catch (...) {
    log_panic("session runner: an exception of an unknown type");
    fault->set("an exception of an unknown type");
  }
  // The runner holds the only output sender: the output channel closes with it.
  runner.reset();
  core_log().info("Session loop ended");
  try {
    delivery.get();
  } catch (const std::exception& e) {
    log_panic(std::string("event delivery: ") + e.what());
  } catch (...) {
    log_panic("event delivery: an exception of an unknown type");
  }
  // Tasks still waiting (on a transport, say) are dropped; the runtime's threads have ended before
  // on_closed, so that a host may exit or unload the core once it has had on_closed.
  runtime->stop();
  runtime->join();
  callbacks.closed();
}

std::expected<OrvexSession*, StartFailure> start(const char* config_json, const char* password,
                                                 const OrvexCallbacks& record, const StartSeams& seams) {
  // 1-2. The record.
  auto config = SessionConfig::parse(config_json != nullptr ? config_json : "");
  if (!config) return std::unexpected(failure("session configuration", config.error()));

  // 3. Logging, once per process.
  setup_logging(config->log_file, config->log_filter);

  // 4-5. The argument vector and the client configuration.
  Argv argv{argument_vector(config->args, password != nullptr ? utf8_lossy(password) : std::string())};
  auto viewer = tessel::viewer::ViewerConfig::try_parse_from(argv.elements);
  if (!viewer) return std::unexpected(StartFailure{rendered(viewer.error())});
  auto prompter = seams.prompter();
  auto client_config = std::move(*viewer).into_config(*prompter);
  if (!client_config) return std::unexpected(StartFailure{rendered(client_config.error())});

  // 6-7. The runner and its output channel.
  auto [output_sender, output_receiver] = tessel::client::output_channel(kOutputQueueCapacity);
  std::unique_ptr<SessionRunner> runner = seams.runner(std::move(*client_config), std::move(output_sender));
  if (config->desktop_updates && record.on_region != nullptr) runner->enable_region_updates();

  // 8-9. Drives (an empty specification for file copy through the clipboard).
  const bool clipboard_off = clipboard_turned_off(config->args);
  auto watch_volumes = seams.attach_drives(*runner, drive_specification(*config, clipboard_off));
  if (!watch_volumes) return std::unexpected(StartFailure{watch_volumes.error()});

  // 10. The text clipboard.
  tessel::client::RdpInputSender input_sender = runner->input_sender();
  std::unique_ptr<TextClipboard> clipboard;
  if (!clipboard_off) {
    const Callbacks notifier_callbacks(record);
    ClipboardNotifier notifier = [notifier_callbacks](const ClipboardEvent& event) {
      switch (event.kind) {
        case ClipboardEvent::Kind::RemoteText:
          notifier_callbacks.event(ORVEX_EVENT_CLIPBOARD_TEXT, event.text);
          break;
        case ClipboardEvent::Kind::Progress:
          notifier_callbacks.event(ORVEX_EVENT_CLIPBOARD_PROGRESS, event.text);
          break;
        case ClipboardEvent::Kind::FilesReady:
          notifier_callbacks.event(ORVEX_EVENT_CLIPBOARD_FILES, event.text);
          break;
      }
    };
    clipboard = seams.text_clipboard(*runner, input_sender, config->clipboard_files, std::move(notifier));
  }

  // 11. Removable volumes.
  std::unique_ptr<VolumeControl> volumes;
  if (*watch_volumes) {
    auto control = seams.volume_watcher(std::move(**watch_volumes), input_sender);
    if (!control) return std::unexpected(StartFailure{control.error()});
    volumes = std::move(*control);
  }

  // 12. The runtime.
  std::shared_ptr<boost::asio::thread_pool> runtime;
  try {
    runtime = std::make_shared<boost::asio::thread_pool>(kRuntimeThreads);
  } catch (const std::system_error& e) {
    return std::unexpected(failure("asynchronous runtime", e.what()));
  }

  // 13. The session thread, which nobody joins.
  try {
    std::thread(session_thread_main, runtime, std::move(runner), std::move(output_receiver), Callbacks(record))
        .detach();
  } catch (const std::system_error& e) {
    return std::unexpected(failure("session thread", e.what()));
  }

  // 14-15.
  core_log().info("Session started");
  auto* session = new OrvexSession(std::move(runtime), std::move(input_sender));
  session->volumes = std::move(volumes);
  session->clipboard = std::move(clipboard);
  return session;
}

}  // namespace

OrvexSession* start_session(const char* config_json, const char* password, char** error_out,
                            const OrvexCallbacks& callbacks, const StartSeams& seams) {
  std::string text;
  try {
    auto started = start(config_json, password, callbacks, seams);
    if (started) return *started;
    text = std::move(started.error().text);
  } catch (const std::exception& e) {
    text = internal_error_text(e.what());
  } catch (...) {
    text = internal_error_text("an exception of an unknown type");
  }
  if (logging_was_set_up()) core_log().warn("Session did not start error={}", text);
  if (error_out != nullptr) *error_out = c_string_copy(text);
  Callbacks(callbacks).closed();
  return nullptr;
}

}  // namespace orvex
