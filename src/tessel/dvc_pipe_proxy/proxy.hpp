// A dynamic channel relayed to a local program over a Unix-domain socket.
//
// The pipe is named by the configuration and lives in the user's pipe folder (see
// platform/unix.hpp). When the server opens the channel the proxy checks the name, makes the
// folder where missing, binds the socket and starts a worker thread that listens there, serves one local client of this
// user at a time, writes every payload the server sends into the socket and hands every chunk the client writes to the
// write callback as channel data. Bytes flow as a plain stream both ways: no framing, no message boundaries. The worker
// and a bridge thread are detached: destroying the proxy signals them and returns at once.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "tessel/dvc/dvc.hpp"
#include "tessel/dvc_pipe_proxy/platform/unix.hpp"

namespace tessel::dvc_pipe_proxy {

using WriteCallback = std::function<pdu::PduResult<void>(std::uint32_t channel_id, std::vector<svc::SvcMessage>)>;

struct DvcPipeProxyError {
  std::variant<std::error_code, core::EncodeError> value;  // Io, EncodeDvcMessage
  std::string debug() const;
};

// Timings and bounds of a proxy; tests shorten the waits and move the expected uid.
struct PipeProxyOptions {
  std::chrono::milliseconds initial_retry{100};
  std::chrono::milliseconds max_retry{5000};
  // A refused chunk of the local program's stream is offered again after this wait, reading
  // nothing more meanwhile, until `callback_give_up` has passed since the first refusal.
  std::chrono::milliseconds callback_retry{20};
  std::chrono::milliseconds callback_give_up{3000};
  // Server bytes accepted by `process` and not yet written to the socket.
  std::size_t max_pending_bytes = std::size_t{64} << 20;
  uid_t expected_uid = ::getuid();
};

struct SharedQueues;

// What the proxy keeps of a running worker.
struct WorkerControlCtx {
  std::shared_ptr<SharedQueues> queues;
};

// What the worker owns while it runs.
struct BridgedWorkerCtx {
  std::string pipe_name;
  std::string pipe_path;                 // the socket's path in the pipe folder
  std::optional<UnixListener> listener;  // bound at start; the worker binds anew after a client leaves
  std::string channel_name;
  WriteCallback callback;
  std::shared_ptr<SharedQueues> queues;
  std::uint32_t channel_id = 0;
  PipeProxyOptions options;
};

// The messages that carry one chunk of the local program's stream to the server: the chunk as one
// message of the channel, cut into its DataFirst and Data PDUs (none for an empty chunk). Errors:
// the encoder's.
core::EncodeResult<std::vector<svc::SvcMessage>> encode_chunk(std::uint32_t channel_id,
                                                              std::span<const std::uint8_t> chunk);

// Starts the worker thread and waits for it to report its start-up.
std::expected<void, std::error_code> run_worker(BridgedWorkerCtx ctx);

class DvcNamedPipeProxy final : public dvc::DvcProcessor {
 public:
  static constexpr std::size_t kQueueCapacity = 100;

  // `named_pipe_name` is a name in the pipe folder, not a path.
  DvcNamedPipeProxy(std::string channel_name, std::string named_pipe_name, WriteCallback callback,
                    PipeProxyOptions options = {});
  ~DvcNamedPipeProxy() override;

  std::string channel_name() const override { return channel_name_; }
  // Binds the pipe's socket in the pipe folder and starts the worker; sends nothing. Errors: Other
  // with the name rule the pipe name breaks (see `check_pipe_name`), Other "DVC pipe folder is not
  // usable" (it cannot be made, or it is not the user's alone), Other "DVC pipe socket cannot be
  // bound" (something is at its path already, or the bind failed), Other "start DVC pipe proxy
  // worker" (the worker could not start), Other "DvcProcessor::start called multiple times". The
  // details go to the log.
  pdu::PduResult<dvc::DvcMessages> start(std::uint32_t channel_id) override;
  // Queues a copy of the payload for the socket; before a start it is discarded. Errors: Other "DVC
  // pipe proxy channel is closed" (the worker has ended), Other "DVC pipe proxy buffer is full"
  // (more server bytes wait for the socket than the bound allows; the payload is refused).
  pdu::PduResult<dvc::DvcMessages> process(std::uint32_t channel_id, core::Bytes payload) override;

 private:
  std::string channel_name_;
  std::string named_pipe_name_;
  WriteCallback callback_;
  PipeProxyOptions options_;
  std::optional<WorkerControlCtx> worker_;
};

}  // namespace tessel::dvc_pipe_proxy
