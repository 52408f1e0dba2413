// Eject approval: when the desktop asks to unmount a volume the session shares, the drive leaves
// the session first and the unmount waits (at most 3 s) until the session has closed its files.
//
// The desktop's volume monitor (GIO, "mount-pre-unmount") only tells us that an unmount is about
// to happen; it cannot be refused. `EjectHandler::approve_unmount` holds the decision and its
// steps so that they are the same wherever they are called from: it removes the drive, waits for
// the release and answers true, or false only when the session's input queue is full (the drive
// then stays shared). The thread that listens to the monitor runs a GLib main context of its own.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "tessel/client/input_channel.hpp"
#include "tessel/viewer/drives.hpp"

namespace tessel::viewer::eject_approval {

struct EjectHandler {
  std::shared_ptr<GuardedVolumes> volumes;
  SharedDrives drives;
  client::RdpInputSender sender;
  std::chrono::nanoseconds release_wait = std::chrono::seconds(3);

  // True to let the unmount of the volume mounted at `path` (trailing '/' ignored) go ahead,
  // false to refuse it. Blocks for at most `release_wait` after the drive was removed.
  bool approve_unmount(std::string_view path) const;
};

// The "eject-approval" thread. Destroying it stops the thread and joins it.
class Thread {
 public:
  struct State;
  explicit Thread(std::shared_ptr<State> state);
  Thread(Thread&&) noexcept;
  Thread& operator=(Thread&&) noexcept;
  ~Thread();

  // Asks the thread to end; callable from any thread.
  void request_stop() const;

 private:
  std::shared_ptr<State> state_;
};

// Starts the "eject-approval" thread serving `handler`. Without a volume monitor on the desktop
// (no session bus) it logs a warning and ends at once. Errors: "unable to start the eject approval
// thread".
std::expected<Thread, std::string> spawn(EjectHandler handler);

// Whether the volume holding `path` is an internal, non-removable disk; false on any failure.
bool is_internal_fixed(const VolumeSource& source, std::string_view path);

}  // namespace tessel::viewer::eject_approval
