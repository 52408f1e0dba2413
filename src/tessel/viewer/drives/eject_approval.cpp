/*
 * Holds a desktop unmount back while the remote session lets go of the volume. `spawn` starts a
 * thread that turns a GLib main context and connects to the GIO volume monitor; its signal
 * callback calls `approve_unmount`, which queues the drive's removal and then waits for the
 * release. The decision is made under the `Volumes` mutex, the wait is not. To stop, a flag is
 * set, the context is woken and the thread is joined, and only then may the shared state go.
 */
#include "tessel/viewer/drives/eject_approval.hpp"

#include <gio/gio.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>

#include "tessel/logging/logging.hpp"
#include "tessel/viewer/drives/mount_table.hpp"

namespace tessel::viewer::eject_approval {

namespace {

spdlog::logger& log() {
  static const auto logger = logging::module_logger("tessel_viewer::drives::eject_approval");
  return *logger;
}

// Whether a session bus is there to reach the desktop's volume monitor. Checked before GIO is asked,
// so that GIO never launches a bus of its own for us.
bool session_bus_known() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address != nullptr && *address != '\0') {
    return true;
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  // The error code overload makes a missing or unreadable path count as no socket instead of
  // throwing.
  return runtime != nullptr && *runtime != '\0' &&
         std::filesystem::is_socket(std::filesystem::path(runtime) / "bus", ec);
}

// Blocks inside the signal for as long as `approve_unmount` waits, which is what delays the
// unmount. `data` is the handler owned by the running thread, so the signal must be disconnected
// before that thread's function returns. Both the root and the path are new references or
// allocations to release here; a mount without a local path is ignored.
void on_pre_unmount(GVolumeMonitor*, GMount* mount, gpointer data) {
  const auto* handler = static_cast<const EjectHandler*>(data);
  GFile* root = g_mount_get_root(mount);
  if (root == nullptr) return;
  if (char* path = g_file_get_path(root); path != nullptr) {
    // The monitor cannot be refused: a refusal leaves the drive shared and is logged.
    (void)handler->approve_unmount(path);
    g_free(path);
  }
  g_object_unref(root);
}

}  // namespace

struct Thread::State {
  std::atomic<bool> stop = false;
  GMainContext* context = nullptr;  // owned; made before the thread starts
  std::thread thread;

  ~State() {
    if (context != nullptr) g_main_context_unref(context);
  }
};

namespace {

void run(Thread::State& state, const EjectHandler& handler) {
  // Linux limits a thread name to 16 bytes with its terminator; this one takes 15.
  pthread_setname_np(pthread_self(), "eject-approval");
  g_main_context_push_thread_default(state.context);
  GDBusConnection* bus = nullptr;
  if (session_bus_known()) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  GVolumeMonitor* monitor = bus != nullptr ? g_volume_monitor_get() : nullptr;
  if (monitor == nullptr) {
    log().warn("GIO volume monitor unavailable, file manager eject is not held for the session");
  } else {
    const gulong connection =
        g_signal_connect(monitor, "mount-pre-unmount", G_CALLBACK(on_pre_unmount), const_cast<EjectHandler*>(&handler));
    while (!state.stop.load()) g_main_context_iteration(state.context, TRUE);
    g_signal_handler_disconnect(monitor, connection);
    g_object_unref(monitor);
  }
  if (bus != nullptr) g_object_unref(bus);
  g_main_context_pop_thread_default(state.context);
}

}  // namespace

Thread::Thread(std::shared_ptr<State> state) : state_(std::move(state)) {}
Thread::Thread(Thread&&) noexcept = default;
Thread& Thread::operator=(Thread&&) noexcept = default;

Thread::~Thread() {
  // A moved-from handle has no state and nothing to join.
  if (!state_) return;
  request_stop();
  if (state_->thread.joinable()) state_->thread.join();
}

void Thread::request_stop() const {
  if (!state_) return;
  // The flag goes first: woken before it was set, the loop could read false and block again. A
  // wakeup that comes before the loop blocks is not lost, since GLib makes the next iteration
  // return at once.
  state_->stop.store(true);
  g_main_context_wakeup(state_->context);
}

std::expected<Thread, std::string> spawn(EjectHandler handler) {
  auto state = std::make_shared<Thread::State>();
  state->context = g_main_context_new();
  try {
    // The thread borrows the state by reference and owns the handler, so the state must outlive
    // it; the join in `~Thread` sees to that.
    state->thread = std::thread([&state = *state, handler = std::move(handler)] { run(state, handler); });
  } catch (const std::system_error& e) {
    log().error("unable to start the eject approval thread cause={}", e.what());
    return std::unexpected(std::string("unable to start the eject approval thread"));
  }
  return Thread(std::move(state));
}

bool EjectHandler::approve_unmount(std::string_view reported) const {
  while (!reported.empty() && reported.back() == '/') reported.remove_suffix(1);
  const std::string path(reported);
  std::unique_lock lock(volumes->mutex);
  Volumes& state = volumes->state;
  const auto it = state.shared.find(path);
  if (it == state.shared.end()) return true;
  const std::uint32_t id = it->second;
  // Sent before anything is changed, so a full queue leaves the drive shared and a later eject can
  // try again.
  auto sent = sender.try_send(client::RdpInputEvent{client::RdpInputEvent::RemoveDrive{id}});
  if (!sent && sent.error().full()) {
    log().warn("session busy, eject refused device_id={}", id);
    log().debug("eject refused device_id={} path={}", id, path);
    return false;
  }
  state.unshare(path);
  if (!sent) return true;  // the session is gone
  // Recorded under the same lock as the removal, so that a poll cannot find the volume still
  // mounted but unshared and share it again.
  state.eject_pending[path] = Volumes::Clock::now();
  // Waiting with the mutex held would stall polling and the volume menu for up to `release_wait`.
  // A timeout only shows in the log: the answer is still true.
  lock.unlock();
  const bool released = drives.table()->wait_released(id, release_wait);
  log().info("eject requested, drive removed from the session device_id={} released={}", id, released);
  log().debug("eject requested device_id={} path={}", id, path);
  return true;
}

bool is_internal_fixed(const VolumeSource& source, std::string_view path) {
  auto mounts = mount_table::read(source.mountinfo);
  if (!mounts) return false;
  // The mount that holds the path: the last listed mount point that is a prefix of it, by component.
  const mount_table::Mount* holder = nullptr;
  for (const auto& mount : *mounts) {
    const std::string_view point = mount.mount_point;
    const bool prefix =
        point == "/" || (path.starts_with(point) && (path.size() == point.size() || path[point.size()] == '/'));
    // The longest matching mount point wins, and `>=` lets a later mount stacked on the same point
    // replace the earlier one. For /media/ana/Stick/docs, "/" (length 1) gives way to
    // /media/ana/Stick (length 16); for /media/ana/Sticky the character at index 16 is 'y', not
    // '/', so "/" stays.
    if (prefix && (holder == nullptr || point.size() >= holder->mount_point.size())) holder = &mount;
  }
  return holder != nullptr && mount_table::is_internal_fixed_device(source.sysfs, holder->device);
}

}  // namespace tessel::viewer::eject_approval
