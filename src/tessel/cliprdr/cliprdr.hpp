// The clipboard static virtual channel "cliprdr": the channel record `Cliprdr` with its state and
// its answers to the server, its messages (pdu/), the back-end interface (backend.hpp), the
// handling of remote file names (file_names.hpp) and the wrapping of every message it sends.
//
// `Cliprdr` is stepped with whole channel messages and returns the messages to send; it does no
// I/O, reads no clock but its back end's and holds no lock: its owner, the session task of the
// connection, calls it one operation at a time. The back end is called synchronously and must not
// call back into the record.
//
// It logs under "tessel_cliprdr": nothing the user copies at info level or above; debug and trace
// give format ids, lengths, counts and stream ids only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "tessel/cliprdr/backend.hpp"
#include "tessel/cliprdr/file_names.hpp"
#include "tessel/cliprdr/pdu/clipboard_pdu.hpp"
#include "tessel/svc/svc.hpp"

namespace tessel::cliprdr {

inline constexpr std::string_view kChannelName = "cliprdr";

// One clipboard message as an outgoing channel message, marked SHOW_PROTOCOL (the channel layer
// adds each chunk's own flags).
svc::SvcMessage into_cliprdr_message(ClipboardPdu pdu);

enum class CliprdrState : std::uint8_t { Initialization, Ready };

// An outgoing lock is active until the server's next Format List marks it expired.
struct LockState {
  std::optional<std::uint64_t> expired_at_ms;  // none: active
  bool is_active() const { return !expired_at_ms; }
  bool operator==(const LockState&) const = default;
};

// A lock the client holds on the server's clipboard.
struct OutgoingLock {
  LockState state;
  std::uint64_t created_at_ms = 0;
  std::uint64_t last_used_at_ms = 0;
};

// A file-contents request sent to the server and not answered yet.
struct FileTransferState {
  std::size_t file_index = 0;
  FileContentsFlags flags;
  std::uint64_t sent_at_ms = 0;
};

class Cliprdr final : public svc::SvcProcessor {
 public:
  using Duration = std::chrono::nanoseconds;
  static constexpr std::size_t kMaxOutgoingLocks = 100;
  static constexpr std::size_t kMaxLockedFileLists = 100;
  static constexpr std::uint32_t kDropEffectValue = 1;  // DROPEFFECT_COPY

  // Asks the back end for its capability flags once. The connection builder passes 60 s, 7200 s
  // and 60 s.
  static std::unique_ptr<Cliprdr> with_all_config(std::unique_ptr<CliprdrBackend> backend,
                                                  Duration lock_inactivity_timeout, Duration lock_max_lifetime,
                                                  Duration transfer_timeout);
  Cliprdr(std::unique_ptr<CliprdrBackend> backend, Duration lock_inactivity_timeout, Duration lock_max_lifetime,
          Duration transfer_timeout);

  std::string fmt() const override;
  svc::ChannelName channel_name() const override { return svc::ChannelName(kChannelName); }
  svc::CompressionCondition compression_condition() const override {
    return svc::CompressionCondition::WhenRdpDataIsCompressed;
  }
  // Nothing: the server opens the exchange.
  pdu::PduResult<std::vector<svc::SvcMessage>> start() override;
  // One whole server message; returns the answers in order. Errors: a Decode error when the message
  // or the formats of a Format List cannot be read; an Encode error when the stored file list
  // cannot be sent. Changes made before the failure stay; the record stays usable.
  pdu::PduResult<std::vector<svc::SvcMessage>> process(core::Bytes payload) override;

  // The local side's operations. Each returns the messages to send, in order, or an error of kind
  // Other whose context is the operation's name ("clipboard channel is not in Ready state" and the
  // texts named below); a refused operation changes nothing and sends nothing.

  // Announces the local clipboard and withdraws any local file offer. Before the server accepted
  // a format list, the Capabilities and Temporary Directory messages go first, every time. Errors:
  // an Encode error when the temporary directory or the format list cannot be built.
  pdu::PduResult<std::vector<svc::SvcMessage>> initiate_copy(std::span<const ClipboardFormat> formats);
  // Asks the server for its data of one format. Errors: not Ready.
  pdu::PduResult<std::vector<svc::SvcMessage>> initiate_paste(ClipboardFormatId format);
  // Offers local files: descriptors with an empty name, a wire name longer than 259 UTF-16 units or
  // (when the server asks for no paths) an absolute path are left out; every outgoing lock is
  // released first. Errors: not Ready; "CB_STREAM_FILECLIP_ENABLED not negotiated - server does
  // not support file transfer"; an Encode error when the format list cannot be built.
  pdu::PduResult<std::vector<svc::SvcMessage>> initiate_file_copy(std::vector<FileDescriptor> files);
  // The back end's answers to the server's requests, sent as they are. Errors: not Ready.
  pdu::PduResult<std::vector<svc::SvcMessage>> submit_format_data(FormatDataResponse response);
  pdu::PduResult<std::vector<svc::SvcMessage>> submit_file_contents(FileContentsResponse response);
  // Asks the server for the size or a range of one of its files and records the request until it
  // is answered or times out. A request without a clip data id takes the current lock's. Errors,
  // in this order: not Ready; STREAM_FILECLIP_ENABLED not negotiated; bad flags, size or position
  // of a SIZE request; a negative index; with a remote file list, an index beyond it, an empty or
  // out-of-bounds RANGE, or a position from 2 GiB on without HUGE_FILE_SUPPORT_ENABLED; 1000
  // requests pending.
  pdu::PduResult<std::vector<svc::SvcMessage>> request_file_contents(FileContentsRequest request);
  // Releases expired outgoing locks unused for the inactivity time-out or older than the lifetime
  // (Unlock messages), fails requests unanswered for the transfer time-out towards the back end and
  // drops pinned file lists the server has not read from for as long (`on_unlock`). A time is due
  // once the clock reaches it. Never fails.
  pdu::PduResult<std::vector<svc::SvcMessage>> drive_timeouts();

  // The ids the channel offers local files under.
  static constexpr ClipboardFormatId kFileListFormatId{0xC0FE};
  static constexpr ClipboardFormatId kFileContentsFormatId{0xC0FC};
  static constexpr ClipboardFormatId kDropEffectFormatId{0xC0FD};
  // Longest offered wire name ("path\name") in UTF-16 units, leaving room for the terminator.
  static constexpr std::size_t kMaxWireNameUnits = 259;
  static constexpr std::uint64_t kLargePosition = 0x80000000;
  static constexpr std::size_t kMaxPendingFileContentsRequests = 1000;

  CliprdrBackend& backend() { return *backend_; }
  const Capabilities& capabilities() const { return capabilities_; }
  CliprdrState state() const { return state_; }
  const std::optional<PackedFileList>& remote_file_list() const { return remote_file_list_; }
  std::optional<ClipboardFormatId> remote_file_list_format_id() const { return remote_file_list_format_id_; }
  std::optional<std::uint32_t> current_lock_id() const { return current_lock_id_; }
  const std::unordered_map<std::uint32_t, OutgoingLock>& outgoing_locks() const { return outgoing_locks_; }
  const std::unordered_map<std::uint32_t, PackedFileList>& locked_file_lists() const { return locked_file_lists_; }
  const std::optional<PackedFileList>& local_file_list() const { return local_file_list_; }
  std::optional<ClipboardFormatId> pending_format_data_request() const { return pending_format_data_request_; }
  const std::unordered_map<std::uint32_t, FileTransferState>& sent_file_contents_requests() const {
    return sent_file_contents_requests_;
  }

 private:
  using Messages = std::vector<svc::SvcMessage>;

  ClipboardGeneralCapabilityFlags negotiated() const { return capabilities_.flags(); }
  pdu::PduResult<Messages> on_format_list(const FormatList& list);
  void on_format_list_response(FormatListResponse response);
  pdu::PduResult<Messages> on_format_data_request(FormatDataRequest request);
  void on_format_data_response(FormatDataResponse response);
  Messages on_file_contents_request(const FileContentsRequest& request);
  void on_file_contents_response(FileContentsResponse response);
  void on_lock(LockDataId id);
  void on_unlock(LockDataId id);
  // The next free clip data id for an outgoing lock (never 0).
  std::uint32_t next_lock_id();
  // Unlock messages for every outgoing lock, which are forgotten.
  Messages release_outgoing_locks();

  std::unique_ptr<CliprdrBackend> backend_;
  Capabilities capabilities_;
  CliprdrState state_ = CliprdrState::Initialization;
  std::optional<ClipboardFormatId> pending_format_data_request_;
  std::optional<PackedFileList> local_file_list_;
  std::optional<ClipboardFormatId> local_file_list_format_id_;
  std::optional<ClipboardFormatId> local_drop_effect_format_id_;
  std::optional<PackedFileList> remote_file_list_;
  std::optional<ClipboardFormatId> remote_file_list_format_id_;
  std::unordered_map<std::uint32_t, FileTransferState> sent_file_contents_requests_;
  std::unordered_map<std::uint32_t, OutgoingLock> outgoing_locks_;
  std::optional<std::uint32_t> current_lock_id_;
  std::uint32_t next_clip_data_id_ = 1;
  Duration lock_inactivity_timeout_;
  Duration lock_max_lifetime_;
  std::unordered_map<std::uint32_t, PackedFileList> locked_file_lists_;
  std::unordered_map<std::uint32_t, std::uint64_t> locked_file_list_activity_;
  Duration transfer_timeout_;
};

}  // namespace tessel::cliprdr
