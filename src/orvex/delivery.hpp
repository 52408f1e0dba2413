// Delivery of a session's output events to the host's callbacks.
//
// `deliver_events` runs on the session's runtime from the start of the session until its output
// channel is finished: it takes queued events before slot values (frame, pointer appearance,
// pointer position), chooses among ready slots from a random start so that none is starved, and
// hands each event to `deliver`. Exactly one end event (code 3 or 4) reaches the host: the first
// terminal event, or, when the channel finishes without one, code 3 "user initiated disconnect"
// (code 4 naming an internal error when the session thread recorded a fault).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "orvex/callbacks.hpp"
#include "tessel/client/output_channel.hpp"

namespace orvex {

// The text for the user of a session that ended with a reason (the reason's display text).
std::string session_end_text(std::string_view reason);

// Sets the fourth byte of every pixel to 0xFF.
void make_opaque(std::span<std::uint32_t> pixels);

// The text of the end event of a session that a fault stopped.
std::string internal_error_text(std::string_view what);

// A fault of the session thread, recorded before the runner lets go of the output channel.
class SessionFault {
 public:
  void set(std::string what) {
    std::lock_guard lock(mutex_);
    if (!what_) what_ = std::move(what);
  }
  std::optional<std::string> get() const {
    std::lock_guard lock(mutex_);
    return what_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> what_;
};

// Turns one output event into its callback; true for an event that ends the session (a
// connection failure or the session's end). A region's pixels are made opaque in place.
bool deliver(const Callbacks& callbacks, tessel::client::RdpOutputEvent& event);

// The delivery task. `stop_session` asks the runner to close when a delivery faults.
boost::asio::awaitable<void> deliver_events(tessel::client::OutputEventReceiver receiver, Callbacks callbacks,
                                            std::shared_ptr<const SessionFault> fault,
                                            std::function<void()> stop_session);

}  // namespace orvex
