// One session of the C interface: the handle the host holds, the start sequence and the session
// thread.
//
// `start_session` reads the JSON record, sets up logging once per process, parses the argument
// vector (with the password appended) into the client configuration, creates the runner with its
// output channel, attaches drive sharing and the text clipboard, and starts the "orvex-session"
// thread, which runs the runner on a two-thread runtime while the delivery task feeds the
// callbacks, then calls on_closed. On any failure it renders the error, stores it through
// `error_out`, calls on_closed on the caller's thread and returns NULL: on_closed comes exactly
// once per start either way.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "orvex/input_glue.hpp"
#include "orvex/orvex.h"
#include "orvex/seams.hpp"
#include "tessel/client/input_channel.hpp"
#include "tessel/input/input.hpp"

namespace boost::asio {
class thread_pool;
}

namespace orvex {

// The most fast-path events held for a full input queue: 4096 events of 12 bytes, 48 KiB. Input
// of the host is held up to `kHeldInputEvents - kReleaseAllEvents`; past that only the releases of
// what is held, one per button or key at most (5 and 512), so that they and a release-all always
// fit.
inline constexpr std::size_t kHeldInputEvents = 4096;
inline constexpr std::size_t kReleaseAllEvents = 5 + 512;

// Input and the latest resize that found the input queue full, in the order they must go out. A
// task on the session's runtime offers them again whenever the queue may have room: the events
// first, in batches of at most one input PDU, then the size. While events are held, later input
// joins them rather than overtaking them (a plain move replacing a plain move held just before
// it) and a resize waits behind them; a later resize replaces a held one, so that a burst ends at
// the last size asked for. Shared with that task, which may outlive the handle.
struct HeldInput {
  std::mutex mutex;
  std::vector<tessel::pdu::input::FastPathInputEvent> events;  // at most kHeldInputEvents
  std::optional<tessel::client::RdpInputEvent::Resize> size;
  bool waiting = false;     // the task is running
  bool overflowed = false;  // input was refused since the events were last empty
};

}  // namespace orvex

struct OrvexSession {
  OrvexSession(std::shared_ptr<boost::asio::thread_pool> session_runtime, tessel::client::RdpInputSender input_sender)
      : runtime(std::move(session_runtime)), sender(std::move(input_sender)) {}

  // Applies `ops` to the input state in one locked pass and queues the resulting events as one
  // batch without waiting. A full queue does not drop them: they are held (see HeldInput) and
  // sent in order as soon as there is room. Past the held bound only what starts something is
  // dropped, with a warning: presses, moves and wheel steps. The release of a held key or button
  // still goes, within the room kept for a release-all, so that the server never keeps down what
  // the user let go. Once the session has ended the batch is dropped. What is dropped leaves the
  // input state as it was, so that it keeps matching what the server was told.
  void send(std::span<const tessel::input::Operation> ops);
  void send(const tessel::input::Operation& op) { send(std::span<const tessel::input::Operation>(&op, 1)); }
  // Releases everything held, as one batch queued or held like `send`'s, always within the held
  // bound; dropped without a word once the session has ended.
  void release_all();
  // Queues a Synchronize event with the lock key flags (ORVEX_LOCK_*), as one batch queued or held
  // like `release_all`'s; the active session repeats the last one after each reactivation.
  void locks(std::uint32_t flags);
  // Clamps and queues a desktop size without waiting. A full queue, or input still held, does not
  // drop it: the size is held and sent after the held input as soon as there is room, and a newer
  // size replaces one still held. Dropped with a warning once the session has ended.
  void resize(std::uint16_t width, std::uint16_t height, std::uint32_t scale_percent);

  // The session's runtime, stopped by the session thread when the session ends but kept until the
  // handle goes: a call of the host that wakes a task of the session (a close, a queued event)
  // still holds the runtime's work count when the woken session may already have ended. First,
  // so that it goes last.
  std::shared_ptr<boost::asio::thread_pool> runtime;
  std::unique_ptr<orvex::VolumeControl> volumes;
  std::mutex input_mutex;
  tessel::input::Database input;
  tessel::client::RdpInputSender sender;
  std::shared_ptr<orvex::HeldInput> held = std::make_shared<orvex::HeldInput>();
  std::unique_ptr<orvex::TextClipboard> clipboard;

 private:
  enum class Queued { Yes, Closed, OverBound };
  // Queues `batch`, or holds it within `limit` held events; else it is dropped. Called under
  // `input_mutex`; `start_task` is set when the held input needs its task started.
  Queued queue_input(tessel::input::EventBatch batch, std::size_t limit, bool warn_closed, bool& start_task);
  void warn_over_bound();
  void start_held_task();
};

namespace orvex {

// orvex_session_start with the given seams.
OrvexSession* start_session(const char* config_json, const char* password, char** error_out,
                            const OrvexCallbacks& callbacks, const StartSeams& seams);

}  // namespace orvex
