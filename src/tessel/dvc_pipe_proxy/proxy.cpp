/*
 * Carries a dynamic channel's bytes between the server and one local program at a time. start()
 * checks the pipe name, prepares the folder, binds the socket and launches two detached threads.
 * process() puts server payloads into a bounded queue, the bridge thread moves them to an
 * unbounded one, and the worker writes them to the socket; the worker also reads the program's
 * chunks and hands them, encoded, to the write callback. They all share one SharedQueues, whose
 * byte count limits how much may wait. The destructor signals abort and waits a short time for
 * both threads.
 */
#include "tessel/dvc_pipe_proxy/proxy.hpp"

#include <poll.h>
#include <pthread.h>
#include <spdlog/spdlog.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "tessel/dvc_pipe_proxy/message.hpp"
#include "tessel/dvc_pipe_proxy/platform/unix.hpp"

namespace tessel::dvc_pipe_proxy {

using Payload = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

std::string DvcPipeProxyError::debug() const {
  if (const auto* io = std::get_if<std::error_code>(&value)) return "Io(" + io->message() + ")";
  return "EncodeDvcMessage(" + std::get<core::EncodeError>(value).to_string() + ")";
}

namespace {

// A readiness flag a thread can wait on with poll(); it stays set until drained.
class EventFd {
 public:
  EventFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~EventFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time.
  EventFd(const EventFd&) = delete;
  EventFd& operator=(const EventFd&) = delete;
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void notify() const {
    const std::uint64_t one = 1;
    // The write adds to a counter, so several calls before one drain() make a single wake-up. The
    // result can be ignored: a full counter rejects the write but is already readable.
    [[maybe_unused]] auto n = ::write(fd_, &one, sizeof(one));
  }
  void drain() const {
    std::uint64_t v;
    // One read resets the whole counter to zero. On a flag that is not set it fails at once
    // instead of blocking, as the descriptor is non-blocking.
    [[maybe_unused]] auto n = ::read(fd_, &v, sizeof(v));
  }

 private:
  int fd_;
};

// Linux keeps 15 bytes of a thread name.
void name_thread(const std::string& name) {
  // pthread_setname_np() rejects a longer name instead of shortening it.
  const std::string cut = name.substr(0, 15);
  pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace

// The queues between `process` (bounded, 100 payloads), the bridge thread and the worker
// (unbounded), the abort signal, and the count of server bytes not yet written to the socket.
struct SharedQueues {
  // Guards the bounded queue and the two closed flags. Code that needs both queue locks takes
  // worker_mutex first, as Worker::finish() does; the opposite order could deadlock with it.
  std::mutex mutex;
  std::condition_variable space;  // the bounded queue has room, or its receiver went away
  std::condition_variable items;  // the bounded queue has a payload, or its sender went away
  std::deque<Payload> bounded;
  bool sender_closed = false;
  bool receiver_closed = false;

  // Guards the unbounded queue and bridge_ended.
  std::mutex worker_mutex;
  std::deque<Payload> unbounded;
  // Set by whichever side leaves first: the bridge when it has nothing more to move, or the worker
  // in finish(), after which the bridge drops what it holds.
  bool bridge_ended = false;
  EventFd worker_ready;  // the unbounded queue changed

  EventFd abort;  // given once, never drained
  std::atomic<std::size_t> pending_bytes{0};

  // Give back exactly what process() added, once per payload: a surplus would wrap the unsigned
  // count to a huge value and make process() refuse everything. Relaxed order is enough because
  // the count guards no other data.
  void release(std::size_t n) { pending_bytes.fetch_sub(n, std::memory_order_relaxed); }

  // The worker and bridge threads still running. The proxy's destructor waits a bounded time for
  // them, so that a thread never outlives the process's static objects (the logger among them) when
  // the proxy goes away at exit.
  std::mutex threads_mutex;
  std::condition_variable threads_done;
  int running_threads = 0;

  // Called by the thread that spawns, before it spawns, so the destructor cannot see a count of
  // zero while a thread is about to start.
  void thread_started() {
    std::lock_guard lock(threads_mutex);
    ++running_threads;
  }
  void thread_ended() {
    {
      std::lock_guard lock(threads_mutex);
      --running_threads;
    }
    threads_done.notify_all();
  }
};

namespace {
// Marks the end of a thread's body, after everything it logs.
struct ThreadEnd {
  // A plain reference is enough: the thread's closure holds a shared_ptr to the queues and
  // outlives this local object.
  SharedQueues& q;
  ~ThreadEnd() { q.thread_ended(); }
};
}  // namespace

namespace {

// Moves payloads on without waiting for the socket, so that process() is seldom held up by a slow
// local program. It takes the two mutexes one after the other, never together.
void bridge(std::shared_ptr<SharedQueues> q) {
  for (;;) {
    Payload p;
    {
      std::unique_lock lock(q->mutex);
      q->items.wait(lock, [&] { return !q->bounded.empty() || q->sender_closed; });
      // Empty here means that the sender has closed. Payloads queued before the closing are moved
      // first.
      if (q->bounded.empty()) break;
      p = std::move(q->bounded.front());
      q->bounded.pop_front();
    }
    q->space.notify_one();
    {
      std::lock_guard lock(q->worker_mutex);
      if (q->bridge_ended) {  // the worker is gone
        q->release(p.size());
        break;
      }
      q->unbounded.push_back(std::move(p));
    }
    q->worker_ready.notify();
  }
  std::lock_guard lock(q->worker_mutex);
  // Set under the lock and then signalled, so that a worker waiting in poll() wakes and can see
  // it.
  q->bridge_ended = true;
  q->worker_ready.notify();
}

// Stop ends the worker, Reconnect takes the next client at once, and Error waits for the retry
// delay first.
enum class Outcome { Stop, Reconnect, Error };

class Worker {
 public:
  explicit Worker(BridgedWorkerCtx ctx) : ctx_(std::move(ctx)), q_(*ctx_.queues) {}

  void run() {
    // Grows with each failure and falls back only on Reconnect, that is, after a client was
    // accepted and its connection ended.
    auto delay = ctx_.options.initial_retry;
    for (;;) {
      std::optional<DvcPipeProxyError> error;
      switch (process_client(error)) {
        case Outcome::Stop:
          spdlog::debug("Abort DVC proxy worker thread channel_name={} pipe_name={}", ctx_.channel_name,
                        ctx_.pipe_name);
          return finish();
        case Outcome::Reconnect:
          delay = ctx_.options.initial_retry;
          spdlog::debug("Reconnect to DVC pipe channel_name={} pipe_name={}", ctx_.channel_name, ctx_.pipe_name);
          continue;
        case Outcome::Error:
          spdlog::error(
              "DVC pipe proxy connection failed; retrying channel_name={} pipe_name={} error={} "
              "retry_delay_ms={}",
              ctx_.channel_name, ctx_.pipe_name, error ? error->debug() : "", delay.count());
          // The wait ends early on abort, so that a destroyed proxy stops promptly.
          if (wait_abort(static_cast<int>(delay.count()))) return finish();
          // Doubles up to the limit: starting at 100 ms with a limit of 300 ms, the waits are 100,
          // 200, 300, 300.
          delay = std::min(delay * 2, ctx_.options.max_retry);
          continue;
      }
    }
  }

 private:
  bool wait_abort(int timeout_ms) {
    pollfd pfd{q_.abort.fd(), POLLIN, 0};
    // The abort flag is never drained, so one given before this call ends the wait at once. A
    // timeout yields 0 and an interrupted wait -1, and both count as no abort.
    return ::poll(&pfd, 1, timeout_ms) > 0;
  }

  // Drops whatever still waits for the socket, and lets the bridge end.
  void finish() {
    std::lock_guard lock(q_.worker_mutex);
    // Dropped payloads will never reach the socket, so their bytes leave the count here.
    for (const auto& p : q_.unbounded) q_.release(p.size());
    q_.unbounded.clear();
    q_.bridge_ended = true;
    {
      std::lock_guard b(q_.mutex);
      // Wakes a process() call blocked on a full queue and makes it and later calls fail, instead
      // of waiting for room that nobody will make.
      q_.receiver_closed = true;
      for (const auto& p : q_.bounded) q_.release(p.size());
      q_.bounded.clear();
    }
    q_.space.notify_all();
    q_.items.notify_all();
  }

  // One round: get a listener, wait for a client of the expected user, then serve it until the
  // connection ends. The result tells run() how to go on.
  Outcome process_client(std::optional<DvcPipeProxyError>& error) {
    // The first round listens on the socket bound at start.
    auto bound = ctx_.listener ? std::expected<UnixListener, std::error_code>(std::move(*ctx_.listener))
                               : UnixListener::bind(ctx_.pipe_path);
    // Empties the slot, so that later rounds bind the path again.
    ctx_.listener.reset();
    spdlog::debug("DVC proxy worker thread has started channel_name={} pipe_name={}", ctx_.channel_name,
                  ctx_.pipe_name);
    if (!bound) {
      error = DvcPipeProxyError{bound.error()};
      return Outcome::Error;
    }
    std::optional<UnixListener> listener(std::move(*bound));
    std::optional<UnixPipe> pipe;
    while (!pipe) {
      // revents starts at 0, so after an interrupted poll() neither test below fires and the loop
      // waits again.
      pollfd fds[2] = {{q_.abort.fd(), POLLIN, 0}, {listener->fd(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
        error = DvcPipeProxyError{std::error_code(errno, std::system_category())};
        return Outcome::Error;
      }
      if (fds[0].revents) {
        spdlog::debug("DVC proxy worker thread has been aborted channel_name={} pipe_name={}", ctx_.channel_name,
                      ctx_.pipe_name);
        return Outcome::Stop;
      }
      if (fds[1].revents) {
        auto accepted = UnixPipe::accept_one(*listener, ctx_.options.expected_uid);
        if (!accepted) {
          error = DvcPipeProxyError{accepted.error()};
          return Outcome::Error;
        }
        // An empty result means that the client was refused or has gone; the same listener keeps
        // waiting.
        if (*accepted) pipe.emplace(std::move(**accepted));
      }
    }
    // This also removes the socket file, without which the next round's bind() would find the path
    // taken.
    listener.reset();  // one client at a time: nobody else may connect while this one is served
    return serve(*pipe, error);
  }

  // Serves both directions from a single poll() loop. At most one server payload (out) and one
  // refused chunk (held) are in hand at a time, which keeps the bytes in order each way.
  Outcome serve(UnixPipe& pipe, std::optional<DvcPipeProxyError>& error) {
    buffer_.assign(65536, 0);
    Payload out;  // the server payload being written
    std::size_t out_pos = 0;
    std::optional<Payload> held;  // a chunk the write callback refused
    Clock::time_point first_refusal{};
    Clock::time_point next_try{};

    for (;;) {
      const bool writing = out_pos < out.size();
      int timeout = -1;
      if (held) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_try - Clock::now()).count();
        // Clamped at 0 because poll() takes a negative timeout as no limit, while a retry that is
        // overdue must run now.
        timeout = static_cast<int>(std::max<long long>(left, 0));
      }
      // While a chunk is held nothing more is read, so the socket's buffer fills and the local
      // program is slowed down instead of memory growing here.
      short pipe_events = static_cast<short>((held ? 0 : POLLIN) | (writing ? POLLOUT : 0));
      pollfd fds[3] = {{q_.abort.fd(), POLLIN, 0}, {pipe.fd(), pipe_events, 0}, {q_.worker_ready.fd(), POLLIN, 0}};
      // During a write worker_ready is left out of the poll: it stays readable until drained and
      // would make the loop spin while the socket is full.
      const int nfds = writing ? 2 : 3;
      if (::poll(fds, static_cast<nfds_t>(nfds), timeout) < 0 && errno != EINTR) {
        error = DvcPipeProxyError{std::error_code(errno, std::system_category())};
        return Outcome::Error;
      }
      if (fds[0].revents) {
        spdlog::debug("Received abort signal for DVC proxy worker thread channel_name={} pipe_name={}",
                      ctx_.channel_name, ctx_.pipe_name);
        q_.release(out.size());
        return Outcome::Stop;
      }

      // Server payloads to the socket, one whole payload after another.
      if (writing && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
        auto n = pipe.write_some(std::span(out).subspan(out_pos));
        // Zero bytes alone only means that the socket is full; together with an error or hang-up
        // it means that the peer is gone.
        if (!n || (*n == 0 && (fds[1].revents & (POLLERR | POLLHUP)))) {
          spdlog::error("Failed to write to DVC pipe channel_name={} pipe_name={} error={}", ctx_.channel_name,
                        ctx_.pipe_name, n ? "connection closed" : n.error().message());
          q_.release(out.size());
          return Outcome::Reconnect;
        }
        out_pos += *n;
        if (out_pos == out.size()) {
          // The payload counts in full until its last byte is written: with 4 of 10 bytes taken,
          // out_pos is 4 and all 10 are still pending.
          q_.release(out.size());
          out.clear();
          out_pos = 0;
        }
      } else if (!writing && fds[2].revents) {
        std::lock_guard lock(q_.worker_mutex);
        // Drained under the lock and before looking at the queue: a payload pushed earlier is seen
        // below, and one pushed later sets the flag again.
        q_.worker_ready.drain();
        if (!q_.unbounded.empty()) {
          out = std::move(q_.unbounded.front());
          q_.unbounded.pop_front();
          out_pos = 0;
          // The drain wiped the signals of all queued payloads but only one was taken, so the flag
          // is set again for the rest.
          if (!q_.unbounded.empty()) q_.worker_ready.notify();
        } else if (q_.bridge_ended) {
          spdlog::debug("DVC mpsc channel returned EOF channel_name={} pipe_name={}", ctx_.channel_name,
                        ctx_.pipe_name);
          return Outcome::Stop;
        }
      }

      // The local program's bytes to the server.
      if (held) {
        // poll() may have returned for another reason, such as room to write, before the retry is
        // due.
        if (Clock::now() < next_try) continue;
        if (send_chunk(*held, error)) {
          held.reset();
        } else if (error) {
          // The chunk failed to encode, and trying the same bytes again would not change that.
          return Outcome::Error;
        } else if (Clock::now() - first_refusal >= ctx_.options.callback_give_up) {
          // The stream must not lose a chunk: break the connection so that the program sees it.
          spdlog::error(
              "DVC pipe proxy write callback kept failing; closing the local connection channel_name={} "
              "pipe_name={}",
              ctx_.channel_name, ctx_.pipe_name);
          error = DvcPipeProxyError{make_error_code(std::errc::broken_pipe)};
          requeue(out, out_pos);
          return Outcome::Error;
        } else {
          // first_refusal stays as it was, so the limit covers all tries together: with a retry
          // every 100 ms and a limit of 1 s, the first refusal at or after 1 s closes the
          // connection.
          next_try = Clock::now() + ctx_.options.callback_retry;
        }
        // Skips the read below, so that no newer chunk can overtake the held one.
        continue;
      }
      // A hang-up also goes through read(), which returns the bytes the program sent before
      // closing and only then 0.
      if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
        auto n = pipe.read(buffer_);
        if (!n) {
          if (n.error() == std::errc::resource_unavailable_try_again) continue;
          error = DvcPipeProxyError{n.error()};
          requeue(out, out_pos);
          return Outcome::Error;
        }
        if (*n == 0) {
          spdlog::debug("DVC proxy pipe returned EOF channel_name={} pipe_name={}", ctx_.channel_name, ctx_.pipe_name);
          requeue(out, out_pos);
          return Outcome::Reconnect;
        }
        // Only the bytes just read: 300 bytes in the 65536-byte buffer make a chunk of 300.
        Payload chunk(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(*n));
        if (!send_chunk(chunk, error)) {
          if (error) return Outcome::Error;
          held = std::move(chunk);
          // Starts the time limit for this chunk; each newly refused chunk gets its own.
          first_refusal = Clock::now();
          next_try = first_refusal + ctx_.options.callback_retry;
        }
      }
    }
  }

  // A payload not yet begun goes back to the front for the next client; one partly written is lost
  // with the connection.
  void requeue(Payload& out, std::size_t out_pos) {
    if (out.empty()) return;
    if (out_pos == 0) {
      std::lock_guard lock(q_.worker_mutex);
      // At the front it stays ahead of later payloads. Its bytes remain counted, as they are still
      // to be written.
      q_.unbounded.push_front(std::move(out));
    } else {
      q_.release(out.size());
    }
    out.clear();
  }

  // True when the callback took the chunk; false with `error` set when it does not encode, false
  // alone when the callback refused it.
  bool send_chunk(const Payload& chunk, std::optional<DvcPipeProxyError>& error) {
    // Encoded anew on each try, because the messages are moved into the callback; the caller keeps
    // the raw chunk for a retry.
    auto encoded = encode_chunk(ctx_.channel_id, chunk);
    if (!encoded) {
      error = DvcPipeProxyError{std::move(encoded).error()};
      return false;
    }
    auto sent = ctx_.callback(ctx_.channel_id, std::move(*encoded));
    if (!sent) {
      spdlog::error("DVC pipe proxy write callback failed channel_name={} pipe_name={} error={}", ctx_.channel_name,
                    ctx_.pipe_name, sent.error().to_string());
      return false;
    }
    return true;
  }

  // Must be declared before q_, which the constructor binds to the queues that ctx_ owns.
  BridgedWorkerCtx ctx_;
  SharedQueues& q_;
  std::vector<std::uint8_t> buffer_;
};

}  // namespace

// Wraps the chunk as one message and leaves the cutting into PDUs to encode_dvc_messages(). The
// worker never passes an empty chunk, since it treats a read of 0 bytes as the end of the stream.
core::EncodeResult<std::vector<svc::SvcMessage>> encode_chunk(std::uint32_t channel_id,
                                                              std::span<const std::uint8_t> chunk) {
  dvc::DvcMessages messages;
  messages.push_back(dvc::make_dvc_message(RawDataDvcMessage{Payload(chunk.begin(), chunk.end())}));
  return dvc::encode_dvc_messages(channel_id, std::move(messages), svc::ChannelFlags());
}

// Starts the worker thread, which starts the bridge, and blocks until the worker has reported
// success or an error through the future.
std::expected<void, std::error_code> run_worker(BridgedWorkerCtx ctx) {
  const std::string name = "tessel-dvc-pipe-" + std::to_string(ctx.channel_id);
  auto started = std::make_shared<std::promise<std::error_code>>();
  auto result = started->get_future();
  // Taken before ctx is moved into the thread, because the count must still be reachable if the
  // thread cannot be created.
  auto threads = ctx.queues;
  threads->thread_started();
  try {
    std::thread([ctx = std::move(ctx), started, name, threads]() mutable {
      const ThreadEnd end{*threads};
      name_thread(name);
      spdlog::debug("Starting DVC pipe proxy worker thread channel_name={} pipe_name={}", ctx.channel_name,
                    ctx.pipe_name);
      auto queues = ctx.queues;
      if (!queues->worker_ready.ok() || !queues->abort.ok()) {
        const std::error_code e(errno, std::system_category());
        spdlog::error("Failed to initialize DVC pipe proxy worker thread channel_name={} pipe_name={} error={}",
                      ctx.channel_name, ctx.pipe_name, e.message());
        started->set_value(e);
        return;
      }
      // The worker counts the bridge while it is itself still counted, so the total cannot touch
      // zero in between.
      queues->thread_started();
      try {
        std::thread([queues, name]() {
          const ThreadEnd end{*queues};
          name_thread(name + "-bridge");
          bridge(queues);
        }).detach();
      } catch (const std::system_error& e) {
        // No thread was created, so no ThreadEnd will undo the count.
        queues->thread_ended();
        spdlog::error("Failed to start DVC pipe proxy bridge thread channel_name={} pipe_name={} error={}",
                      ctx.channel_name, ctx.pipe_name, e.what());
        started->set_value(e.code());
        return;
      }
      // Reported before run(), which returns only when the worker stops; the caller of start()
      // would otherwise block for that long.
      started->set_value({});
      spdlog::debug("Started DVC pipe proxy worker thread channel_name={} pipe_name={}", ctx.channel_name,
                    ctx.pipe_name);
      Worker(std::move(ctx)).run();
    }).detach();
  } catch (const std::system_error& e) {
    threads->thread_ended();
    return std::unexpected(e.code());
  }
  std::error_code e;
  try {
    e = result.get();
  } catch (const std::future_error&) {
    return std::unexpected(make_error_code(std::errc::interrupted));  // stopped before start-up completed
  }
  if (e) return std::unexpected(e);
  return {};
}

DvcNamedPipeProxy::DvcNamedPipeProxy(std::string channel_name, std::string named_pipe_name, WriteCallback callback,
                                     PipeProxyOptions options)
    : channel_name_(std::move(channel_name)),
      named_pipe_name_(std::move(named_pipe_name)),
      callback_(std::move(callback)),
      options_(options) {}

DvcNamedPipeProxy::~DvcNamedPipeProxy() {
  if (!worker_) return;
  spdlog::debug("Dropping DVC named pipe proxy channel_name={} pipe_name={}", channel_name_, named_pipe_name_);
  auto& q = *worker_->queues;
  // Wakes the worker from whichever poll() it is in, including the wait between retries.
  q.abort.notify();
  {
    std::lock_guard lock(q.mutex);
    // Changed under the mutex, so that the bridge cannot miss it between testing its condition and
    // going to sleep.
    q.sender_closed = true;
  }
  q.items.notify_all();
  std::unique_lock lock(q.threads_mutex);
  // A thread may outlast the two seconds, for instance inside a slow write callback. It can go on
  // using the queues, since it shares their ownership.
  q.threads_done.wait_for(lock, std::chrono::seconds(2), [&] { return q.running_threads == 0; });
}

pdu::PduResult<dvc::DvcMessages> DvcNamedPipeProxy::start(std::uint32_t channel_id) {
  spdlog::debug("Starting DVC named pipe proxy self.channel_name={} self.named_pipe_name={}", channel_name_,
                named_pipe_name_);
  // An empty callback doubles as the mark of an earlier start, because the callback is moved out
  // below. A refused name, folder or bind comes before that and leaves start() callable again.
  if (!callback_)
    return std::unexpected(pdu::pdu_other_err("DvcNamedPipeProxy", "DvcProcessor::start called multiple times"));
  if (auto name = check_pipe_name(named_pipe_name_); !name) {
    spdlog::error("DVC pipe proxy refused its pipe name channel_name={} error={}", channel_name_, name.error());
    return std::unexpected(pdu::pdu_other_err("DvcNamedPipeProxy", name.error()));
  }
  auto folder = ensure_pipe_folder(pipe_folder_path(std::getenv("XDG_RUNTIME_DIR"), ::geteuid()), ::geteuid());
  if (!folder) {
    spdlog::error("DVC pipe proxy cannot use its pipe folder channel_name={} error={}", channel_name_,
                  folder.error().text());
    return std::unexpected(pdu::pdu_other_err("DvcNamedPipeProxy", "DVC pipe folder is not usable"));
  }
  const std::string path = (*folder / named_pipe_name_).string();
  // Bound here and not in the worker, so that a path already taken makes start() fail instead of
  // only being logged and retried.
  auto listener = UnixListener::bind(path);
  if (!listener) {
    spdlog::error("DVC pipe proxy cannot bind its socket channel_name={} pipe_path={} error={}", channel_name_, path,
                  listener.error().message());
    return std::unexpected(pdu::pdu_other_err("DvcNamedPipeProxy", "DVC pipe socket cannot be bound"));
  }
  auto queues = std::make_shared<SharedQueues>();
  auto started = run_worker(BridgedWorkerCtx{named_pipe_name_, path, std::move(*listener), channel_name_,
                                             std::exchange(callback_, nullptr), queues, channel_id, options_});
  if (!started) {
    spdlog::error("Failed to start DVC pipe proxy worker thread channel_name={} pipe_name={} worker_error={}",
                  channel_name_, named_pipe_name_, started.error().message());
    return std::unexpected(pdu::pdu_other_err("DvcNamedPipeProxy", "start DVC pipe proxy worker"));
  }
  // Set only after success: process() and the destructor take an empty worker_ to mean that
  // nothing is running.
  worker_ = WorkerControlCtx{std::move(queues)};
  return dvc::DvcMessages{};
}

pdu::PduResult<dvc::DvcMessages> DvcNamedPipeProxy::process(std::uint32_t, core::Bytes payload) {
  if (!worker_) {
    spdlog::debug("Attempt to process DVC packet on non-initialized DVC pipe proxy.");
    return dvc::DvcMessages{};
  }
  auto& q = *worker_->queues;
  // Refuse rather than grow: a local program that stops reading must not make the session hold
  // the server's data without limit.
  const std::size_t before = q.pending_bytes.fetch_add(payload.size(), std::memory_order_relaxed);
  if (before + payload.size() > options_.max_pending_bytes) {
    q.release(payload.size());
    return std::unexpected(pdu::pdu_other_err("DvcNamedPipeProxy", "DVC pipe proxy buffer is full"));
  }
  {
    std::unique_lock lock(q.mutex);
    // Blocks the caller while the bounded queue is full, until the bridge takes a payload or the
    // worker finishes.
    q.space.wait(lock, [&] { return q.bounded.size() < kQueueCapacity || q.receiver_closed; });
    if (q.receiver_closed) {
      lock.unlock();
      q.release(payload.size());
      return std::unexpected(pdu::pdu_other_err("DvcNamedPipeProxy", "DVC pipe proxy channel is closed"));
    }
    // Copied into a vector of its own, because the payload is written by another thread after this
    // call has returned.
    q.bounded.emplace_back(payload.begin(), payload.end());
  }
  q.items.notify_one();
  return dvc::DvcMessages{};
}

}  // namespace tessel::dvc_pipe_proxy
