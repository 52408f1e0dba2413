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

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "orvex/input_glue.hpp"
#include "orvex/orvex.h"
#include "orvex/seams.hpp"
#include "tessel/client/input_channel.hpp"
#include "tessel/input/input.hpp"

namespace boost::asio {
class thread_pool;
}

namespace orvex {

// The latest resize that found the input queue full. A task on the session's runtime offers it
// again whenever the queue may have room; a later resize replaces it, so a burst ends at the last
// size asked for. Shared with that task, which may outlive the handle.
struct HeldResize {
  std::mutex mutex;
  std::optional<tessel::client::RdpInputEvent::Resize> size;
  bool waiting = false;  // the task is running
};

}  // namespace orvex

struct OrvexSession {
  OrvexSession(std::shared_ptr<boost::asio::thread_pool> session_runtime, tessel::client::RdpInputSender input_sender)
      : runtime(std::move(session_runtime)), sender(std::move(input_sender)) {}

  // Applies `ops` to the input state in one locked pass, then queues the resulting events as one
  // batch without waiting; a full or closed queue drops the batch with a warning.
  void send(std::span<const tessel::input::Operation> ops);
  void send(const tessel::input::Operation& op) { send(std::span<const tessel::input::Operation>(&op, 1)); }
  // Releases everything held, as one batch; dropped without a word when it does not fit.
  void release_all();
  // Clamps and queues a desktop size without waiting. A full queue does not drop it: the size is
  // held and sent as soon as there is room, and a newer size replaces one still held. Dropped
  // with a warning once the session has ended.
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
  std::shared_ptr<orvex::HeldResize> held_resize = std::make_shared<orvex::HeldResize>();
  std::unique_ptr<orvex::TextClipboard> clipboard;
};

namespace orvex {

// orvex_session_start with the given seams.
OrvexSession* start_session(const char* config_json, const char* password, char** error_out,
                            const OrvexCallbacks& callbacks, const StartSeams& seams);

}  // namespace orvex
