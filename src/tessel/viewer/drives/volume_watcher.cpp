// The "volume-watcher" thread and the threads' lifetime. The thread sleeps for the poll interval on
// a condition variable, so that the control's destructor wakes it at once, then polls under the
// `Volumes` mutex. It ends when the control goes, when a send finds the session closed, or when
// the session's input queue has closed while it slept; ending, it asks the eject-approval thread
// to end too. The control's destructor joins both.
#include <pthread.h>

#include <condition_variable>
#include <system_error>
#include <thread>

#include "tessel/logging/logging.hpp"
#include "tessel/viewer/drives.hpp"
#include "tessel/viewer/drives/eject_approval.hpp"

namespace tessel::viewer {

struct VolumeControl::Threads {
  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;
  std::optional<eject_approval::Thread> eject;
  std::thread poll;

  ~Threads() {
    {
      std::lock_guard lock(mutex);
      stop = true;
    }
    wake.notify_all();
    if (eject) eject->request_stop();
    if (poll.joinable()) poll.join();
    eject.reset();
  }

  void poll_loop(const std::shared_ptr<GuardedVolumes>& volumes, const client::RdpInputSender& sender,
                 std::chrono::milliseconds interval) {
    pthread_setname_np(pthread_self(), "volume-watcher");
    while (true) {
      {
        std::unique_lock lock(mutex);
        if (wake.wait_for(lock, interval, [this] { return stop; })) break;
      }
      if (sender.is_closed()) break;
      std::lock_guard lock(volumes->mutex);
      if (!poll_volumes(volumes->state, sender)) break;
    }
    if (eject) eject->request_stop();
  }
};

VolumeControl::VolumeControl(std::shared_ptr<GuardedVolumes> volumes, client::RdpInputSender sender,
                             std::unique_ptr<Threads> threads)
    : volumes_(std::move(volumes)), sender_(std::move(sender)), threads_(std::move(threads)) {}
VolumeControl::VolumeControl(std::shared_ptr<GuardedVolumes> volumes, client::RdpInputSender sender)
    : VolumeControl(std::move(volumes), std::move(sender), nullptr) {}
VolumeControl::VolumeControl(VolumeControl&&) noexcept = default;
VolumeControl& VolumeControl::operator=(VolumeControl&&) noexcept = default;
VolumeControl::~VolumeControl() = default;

std::expected<VolumeControl, std::string> VolumeWatcher::spawn(client::RdpInputSender sender,
                                                               std::chrono::milliseconds interval) && {
  auto threads = std::make_unique<VolumeControl::Threads>();
  auto eject = eject_approval::spawn(eject_approval::EjectHandler{volumes, drives, sender});
  if (!eject) return std::unexpected(std::move(eject.error()));
  threads->eject.emplace(std::move(*eject));
  try {
    threads->poll = std::thread([threads = threads.get(), volumes = volumes, sender, interval] {
      threads->poll_loop(volumes, sender, interval);
    });
  } catch (const std::system_error& e) {
    logging::module_logger("tessel_viewer::drives")->error("unable to start the volume watcher cause={}", e.what());
    return std::unexpected(std::string("unable to start the volume watcher"));
  }
  return VolumeControl(std::move(volumes), std::move(sender), std::move(threads));
}

}  // namespace tessel::viewer
