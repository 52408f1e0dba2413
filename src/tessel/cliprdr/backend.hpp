// The platform side of the clipboard channel: the back-end interface the channel calls, the
// factory that makes one back end per connection, and the messages a back end queues to the
// session runner.
//
// The channel owns its back end and calls it from the session runner's loop only, one call at a
// time; the back end never calls the channel. It acts on the channel by queueing
// `ClipboardMessage` values, which the runner applies later, one at a time in queue order, never
// inside the back-end call that queued them. No back-end operation returns an error: a back end
// that fails says so with `ClipboardMessage::BackendError` or by its own means.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tessel/cliprdr/pdu/clipboard_pdu.hpp"
#include "tessel/core/as_any.hpp"

namespace tessel::cliprdr {

// Milliseconds on the monotonic clock since a start instant taken once per process, at the first
// call; the largest u64 past its range.
std::uint64_t process_clock_ms();

class CliprdrBackend : public core::AsAny {
 public:
  ~CliprdrBackend() override = default;

  // The back end's debug form.
  virtual std::string debug() const = 0;

  // The folder announced in the client's Temporary Directory PDU; valid until the next call.
  virtual std::string_view temporary_directory() = 0;
  // The client's capability flags, asked once when the channel is built (the channel adds
  // USE_LONG_FORMAT_NAMES and announces them with version V2).
  virtual ClipboardGeneralCapabilityFlags client_capabilities() = 0;
  // The server accepted the client's first Format List.
  virtual void on_ready() = 0;
  // Monitor Ready: the server wants the client's format list.
  virtual void on_request_format_list() = 0;
  // Every Format List Response; `accepted` for CB_RESPONSE_OK.
  virtual void on_format_list_response(bool accepted) { (void)accepted; }
  // The flags negotiated from the server's Capabilities.
  virtual void on_process_negotiated_capabilities(ClipboardGeneralCapabilityFlags capabilities) = 0;
  // A server Format List; the formats are lent for the call.
  virtual void on_remote_copy(std::span<const ClipboardFormat> available_formats) = 0;
  // A Format Data Request the channel does not answer itself.
  virtual void on_format_data_request(FormatDataRequest request) = 0;
  // A Format Data Response that is not the awaited file list; handed over, owning its bytes.
  virtual void on_format_data_response(FormatDataResponse response) = 0;
  // A File Contents Request that passed the channel's checks.
  virtual void on_file_contents_request(FileContentsRequest request) = 0;
  // A File Contents Response, or the failure the channel makes for a request that timed out or
  // was cleared; handed over, owning its bytes.
  virtual void on_file_contents_response(FileContentsResponse response) = 0;
  // An accepted Lock Clipboard Data.
  virtual void on_lock(LockDataId data_id) = 0;
  // Unlock Clipboard Data, or a pinned file list dropped after upload inactivity.
  virtual void on_unlock(LockDataId data_id) = 0;
  // The awaited remote file list (names sanitised) and the channel's current lock.
  virtual void on_remote_file_list(std::span<const FileDescriptor> files, std::optional<std::uint32_t> clip_data_id) {
    (void)files;
    (void)clip_data_id;
  }
  // The channel released its own locks on the server's data.
  virtual void on_outgoing_locks_cleared(std::span<const std::uint32_t> clip_data_ids) { (void)clip_data_ids; }
  // A new server Format List marked these active outgoing locks expired.
  virtual void on_locks_expired(std::span<const std::uint32_t> clip_data_ids) { (void)clip_data_ids; }
  // The channel's only clock.
  virtual std::uint64_t now_ms() { return process_clock_ms(); }
  // now_ms() - since, 0 when `since` is later. Not called by the channel.
  virtual std::uint64_t elapsed_ms(std::uint64_t since) {
    const std::uint64_t now = now_ms();
    return now > since ? now - since : 0;
  }
};

// Makes a fresh back end for every connection of a session. The runner keeps the factory for the
// session's life and may use it on another thread than the one that made it.
class CliprdrBackendFactory {
 public:
  virtual ~CliprdrBackendFactory() = default;
  virtual std::unique_ptr<CliprdrBackend> build_cliprdr_backend() = 0;
};

// An error a back end reports through `ClipboardMessage::BackendError`; the runner logs its text.
class ClipboardError {
 public:
  virtual ~ClipboardError() = default;
  virtual std::string to_string() const = 0;
};

// One request of a back end to the runner, owned by the runner once queued.
struct ClipboardMessage {
  // Announce the local clipboard: `Cliprdr::initiate_copy`.
  struct InitiateCopy {
    std::vector<ClipboardFormat> formats;
  };
  // Answer a server Format Data Request: `Cliprdr::submit_format_data`.
  struct FormatData {
    FormatDataResponse response;  // owns its bytes
  };
  // Ask for the server's data of one format: `Cliprdr::initiate_paste`.
  struct InitiatePaste {
    ClipboardFormatId format;
  };
  // Ask for the size or a range of a remote file: `Cliprdr::request_file_contents`.
  struct FileContentsRequest {
    cliprdr::FileContentsRequest request;
  };
  // Answer a server File Contents Request: `Cliprdr::submit_file_contents`.
  struct FileContentsResponse {
    cliprdr::FileContentsResponse response;  // owns its bytes
  };
  // Offer local files: `Cliprdr::initiate_file_copy`.
  struct InitiateFileCopy {
    std::vector<FileDescriptor> files;
  };
  // Logged by the runner; nothing is sent.
  struct BackendError {
    std::unique_ptr<ClipboardError> error;
  };

  using Value = std::variant<InitiateCopy, FormatData, InitiatePaste, FileContentsRequest, FileContentsResponse,
                             InitiateFileCopy, BackendError>;
  Value value;

  // The variant's name with ids, lengths and counts; no content, format name or file name.
  std::string debug() const;
};

}  // namespace tessel::cliprdr
