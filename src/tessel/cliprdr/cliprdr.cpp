/*
 * Runs the client side of the clipboard channel: each payload is decoded into one PDU, which
 * updates the channel's state, calls the back end and may yield messages to send. A server Format
 * List replaces what is known of the remote clipboard and decides whether a later Format Data
 * Response is read as a file list. Requests from the server are answered from the stored local
 * file list where possible and otherwise go to the back end, whose answer comes later. The channel
 * becomes ready when the server first accepts the client's format list, and it takes locks of its
 * own only after that.
 */
#include "tessel/cliprdr/cliprdr.hpp"

#include <fmt/format.h>

#include <utility>

#include "tessel/core/decode.hpp"
#include "tessel/logging/logging.hpp"

namespace tessel::cliprdr {
namespace {

// The static pointer keeps the logger alive, so the returned reference stays valid, and the lookup
// by name is done once.
spdlog::logger& log() {
  static const std::shared_ptr<spdlog::logger> logger = logging::module_logger("tessel_cliprdr");
  return *logger;
}

// The cast drops the fraction, so 1999 ms is logged as 1.
std::uint64_t whole_seconds(Cliprdr::Duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

std::string optional_debug(const auto& v) {
  if (!v) return "None";
  return fmt::format("Some({})", *v);
}

}  // namespace

// Messages built in the functions below pass through here, so they carry the SHOW_PROTOCOL flag
// alike.
svc::SvcMessage into_cliprdr_message(ClipboardPdu pdu) {
  return svc::SvcMessage(std::move(pdu)).with_flags(svc::ChannelFlags::SHOW_PROTOCOL);
}

std::unique_ptr<Cliprdr> Cliprdr::with_all_config(std::unique_ptr<CliprdrBackend> backend,
                                                  Duration lock_inactivity_timeout, Duration lock_max_lifetime,
                                                  Duration transfer_timeout) {
  return std::make_unique<Cliprdr>(std::move(backend), lock_inactivity_timeout, lock_max_lifetime, transfer_timeout);
}

Cliprdr::Cliprdr(std::unique_ptr<CliprdrBackend> backend, Duration lock_inactivity_timeout, Duration lock_max_lifetime,
                 Duration transfer_timeout)
    : backend_(std::move(backend)),
      lock_inactivity_timeout_(lock_inactivity_timeout),
      lock_max_lifetime_(lock_max_lifetime),
      transfer_timeout_(transfer_timeout) {
  // Set in the body, when backend_ already holds the back end; the parameter is empty after the
  // move. The back end must not be null, since it is asked for its flags right here.
  capabilities_ =
      Capabilities::new_(ClipboardProtocolVersion::V2,
                         backend_->client_capabilities() | ClipboardGeneralCapabilityFlags::USE_LONG_FORMAT_NAMES);
}

// The method shares its name with the formatting library, yet `fmt::format` in its body still
// finds the library, because a name before `::` is looked up among namespaces and types only. The
// arguments must stay in the order of the labels in the format string.
std::string Cliprdr::fmt() const {
  // Ids, flags and counts only: the file lists hold the user's file names.
  return fmt::format(
      "Cliprdr {{ backend: {}, capabilities: {}, state: {}, pending_format_data_request: {}, local_file_list: {}, "
      "local_file_list_format_id: {}, local_drop_effect_format_id: {}, remote_file_list: {}, "
      "remote_file_list_format_id: {}, sent_file_contents_requests: {}, outgoing_locks: {}, current_lock_id: {}, "
      "next_clip_data_id: {}, lock_inactivity_timeout: {}ms, lock_max_lifetime: {}ms, locked_file_lists: {}, "
      "locked_file_list_activity: {}, transfer_timeout: {}ms, _marker: Client }}",
      backend_->debug(), capabilities_.debug(), state_ == CliprdrState::Ready ? "Ready" : "Initialization",
      optional_debug(pending_format_data_request_.transform([](auto id) { return id.value; })),
      local_file_list_ ? local_file_list_->debug() : "None",
      optional_debug(local_file_list_format_id_.transform([](auto id) { return id.value; })),
      optional_debug(local_drop_effect_format_id_.transform([](auto id) { return id.value; })),
      remote_file_list_ ? remote_file_list_->debug() : "None",
      optional_debug(remote_file_list_format_id_.transform([](auto id) { return id.value; })),
      sent_file_contents_requests_.size(), outgoing_locks_.size(), optional_debug(current_lock_id_), next_clip_data_id_,
      std::chrono::duration_cast<std::chrono::milliseconds>(lock_inactivity_timeout_).count(),
      std::chrono::duration_cast<std::chrono::milliseconds>(lock_max_lifetime_).count(), locked_file_lists_.size(),
      locked_file_list_activity_.size(),
      std::chrono::duration_cast<std::chrono::milliseconds>(transfer_timeout_).count());
}

// Sends nothing in either state: the exchange begins when the server's Monitor Ready reaches
// process(). A call in the wrong state is only logged and still succeeds.
pdu::PduResult<std::vector<svc::SvcMessage>> Cliprdr::start() {
  if (state_ != CliprdrState::Initialization)
    log().error("Attempted to start clipboard static virtual channel in invalid state");
  return Messages{};
}

pdu::PduResult<std::vector<svc::SvcMessage>> Cliprdr::process(core::Bytes payload) {
  constexpr const char* kContext = "Cliprdr::process";
  auto decoded = core::decode<ClipboardPdu>(payload);
  // A payload that does not decode ends here, before any state has changed or the back end has
  // been called.
  if (!decoded) return std::unexpected(pdu::pdu_decode_err(kContext, std::move(decoded).error()));
  ClipboardPdu& pdu = *decoded;
  Messages out;
  if (std::holds_alternative<MonitorReady>(pdu.value)) {
    // No format list is returned from here; the back end queues one as a message, which the runner
    // applies after this call.
    backend_->on_request_format_list();
  } else if (const auto* list = pdu.get<FormatList>()) {
    return on_format_list(*list);
  } else if (const auto* response = pdu.get<FormatListResponse>()) {
    on_format_list_response(*response);
  } else if (const auto* request = pdu.get<FormatDataRequest>()) {
    return on_format_data_request(*request);
  } else if (auto* data = std::get_if<FormatDataResponse>(&pdu.value)) {
    // The decoded PDU may still point into the payload, which is only lent for this call, so the
    // bytes are made its own before the back end gets them. That needs a mutable pointer, hence
    // std::get_if here.
    on_format_data_response(std::move(*data).into_owned());
  } else if (const auto* caps = pdu.get<Capabilities>()) {
    // The downgrade comes first so that the back end is told the reduced set of flags and not the
    // one the client announced.
    capabilities_.downgrade(*caps);
    backend_->on_process_negotiated_capabilities(negotiated());
  } else if (const auto* contents = pdu.get<FileContentsRequest>()) {
    return on_file_contents_request(*contents);
  } else if (auto* answer = std::get_if<FileContentsResponse>(&pdu.value)) {
    on_file_contents_response(std::move(*answer).into_owned());
  } else if (const auto* lock = pdu.get<LockClipdata>()) {
    on_lock(lock->id);
  } else if (const auto* unlock = pdu.get<UnlockClipdata>()) {
    on_unlock(unlock->id);
  }
  // A Temporary Directory from the server is ignored.
  return out;
}

pdu::PduResult<Cliprdr::Messages> Cliprdr::on_format_list(const FormatList& list) {
  // These three describe the server's previous clipboard. They are cleared before the new list is
  // parsed, so nothing stale survives a parse error. A response still on its way for the old
  // request then goes to the back end as plain data and is not read as a file list.
  remote_file_list_.reset();
  remote_file_list_format_id_.reset();
  pending_format_data_request_.reset();

  std::size_t active = 0;
  for (const auto& [id, lock] : outgoing_locks_) active += lock.state.is_active() ? 1 : 0;
  if (active != 0)
    log().debug("Expiring active locks due to clipboard change (new FormatList received) count={}", active);
  if (!outgoing_locks_.empty()) {
    const std::uint64_t now = backend_->now_ms();
    std::vector<std::uint32_t> changed;
    for (auto& [id, lock] : outgoing_locks_) {
      if (!lock.state.is_active()) continue;
      // An expired lock is only marked and stays in the map, so its id remains taken and it still
      // counts towards the limit below. Locks that had expired earlier are skipped and keep their
      // first expiry time.
      lock.state.expired_at_ms = now;
      changed.push_back(id);
    }
    current_lock_id_.reset();
    if (!changed.empty()) {
      log().debug("Expiring locks due to clipboard change count={} inactivity_timeout_secs={} max_lifetime_secs={}",
                  changed.size(), whole_seconds(lock_inactivity_timeout_), whole_seconds(lock_max_lifetime_));
      backend_->on_locks_expired(changed);
    }
  }

  // The layout of the names in the PDU depends on this flag, so the list must be read with the
  // negotiated setting. On failure the error goes up and no Format List Response is made; the old
  // locks have expired by then.
  auto formats = list.get_formats(negotiated().contains(ClipboardGeneralCapabilityFlags::USE_LONG_FORMAT_NAMES));
  if (!formats) return std::unexpected(std::move(formats).error());
  backend_->on_remote_copy(*formats);

  const ClipboardFormatName file_list = ClipboardFormatName::file_list();
  // The file list is found by its name because its id is chosen by the server and may differ from
  // one list to the next. The first match wins.
  for (const ClipboardFormat& format : *formats) {
    if (format.name && *format.name == file_list) {
      remote_file_list_format_id_ = format.id;
      log().trace("FileGroupDescriptorW format available in FormatList format_id={}", format.id.value);
      break;
    }
  }

  Messages out;
  out.push_back(into_cliprdr_message(FormatListResponse::Ok));
  // The lock follows the Ok response in the output. It is taken only when the list offers files,
  // the channel is ready and locking was negotiated, so a list that arrives during initialization
  // gets the response alone.
  if (remote_file_list_format_id_ && state_ == CliprdrState::Ready &&
      negotiated().contains(ClipboardGeneralCapabilityFlags::CAN_LOCK_CLIPDATA)) {
    // This check must come before next_lock_id(), whose search counts on a bounded number of held
    // ids. At the limit the new list is still accepted, just without a lock.
    if (outgoing_locks_.size() >= kMaxOutgoingLocks) {
      log().warn("Too many outgoing locks, skipping automatic lock current_locks={} max={}", outgoing_locks_.size(),
                 kMaxOutgoingLocks);
    } else {
      if (current_lock_id_) {
        log().debug("Detached previous lock (kept for active transfers) clip_data_id={}", *current_lock_id_);
        current_lock_id_.reset();
      }
      const std::uint32_t id = next_lock_id();
      const std::uint64_t now = backend_->now_ms();
      // The lock starts out active, with both of its times set to the same reading.
      outgoing_locks_[id] = OutgoingLock{LockState{}, now, now};
      current_lock_id_ = id;
      log().trace("Sent clipboard lock clip_data_id={}", id);
      out.push_back(into_cliprdr_message(LockClipdata{LockDataId{id}}));
    }
  }
  return out;
}

std::uint32_t Cliprdr::next_lock_id() {
  // With fewer than 100 locks held, one of the next 102 candidates is free.
  for (int tries = 0; tries < 102; ++tries) {
    const std::uint32_t candidate = next_clip_data_id_;
    // The counter moves on even when the candidate is taken, and it steps over 0 when it wraps:
    // 0xFFFFFFFF is followed by 1. If 7 is held and is next, the loop skips it, returns 8 and
    // leaves 9 for the next call.
    next_clip_data_id_ = candidate == 0xFFFFFFFF ? 1 : candidate + 1;
    if (candidate != 0 && !outgoing_locks_.contains(candidate)) return candidate;
  }
  return next_clip_data_id_;  // not reached while the lock count is checked first
}

void Cliprdr::on_format_list_response(FormatListResponse response) {
  if (response == FormatListResponse::Fail) {
    log().warn("Remote rejected our format list, clearing local clipboard state");
    // The list and both format ids go together. With the ids empty, a later request for one of
    // those formats no longer matches here and is passed to the back end.
    local_file_list_.reset();
    local_file_list_format_id_.reset();
    local_drop_effect_format_id_.reset();
    if (!sent_file_contents_requests_.empty()) {
      log().debug("Clearing pending file contents requests due to FormatListResponse::Fail count={}",
                  sent_file_contents_requests_.size());
      // Every outstanding request gets a made-up failure, so the back end is not left waiting. The
      // map can be walked during these calls because a back end never calls the channel, and it is
      // emptied afterwards; a real answer that still arrives is then dropped as unknown.
      for (const auto& [stream_id, request] : sent_file_contents_requests_)
        backend_->on_file_contents_response(FileContentsResponse::new_error(stream_id));
      sent_file_contents_requests_.clear();
    }
  } else if (state_ == CliprdrState::Initialization) {
    log().debug("Clipboard virtual channel initialized");
    // Only the first acceptance gets here. A rejection during initialization leaves the state as
    // it is, so a later accepted list can still make the channel ready.
    state_ = CliprdrState::Ready;
    backend_->on_ready();
  } else {
    log().trace("Remote accepted format list");
  }
  // Comes after on_ready(), so on the first acceptance the back end hears that the channel is
  // ready before it gets the result.
  backend_->on_format_list_response(response == FormatListResponse::Ok);
}

pdu::PduResult<Cliprdr::Messages> Cliprdr::on_format_data_request(FormatDataRequest request) {
  Messages out;
  // An empty optional equals no format, so without an offered drop effect this test fails. The
  // answer is a four-byte value with its low byte first.
  if (local_drop_effect_format_id_ == request.format) {
    std::vector<std::uint8_t> value{kDropEffectValue, 0, 0, 0};
    out.push_back(into_cliprdr_message(FormatDataResponse{false, pdu::MaybeOwnedBytes::owned(std::move(value))}));
    return out;
  }
  if (local_file_list_format_id_ == request.format) {
    if (local_file_list_) {
      log().debug("Responding to FileGroupDescriptorW request with stored file list format_id={} file_count={}",
                  request.format.value, local_file_list_->files.size());
      auto response = FormatDataResponse::new_file_list(*local_file_list_);
      // An encoding failure is returned as an error; neither a response nor a call to the back end
      // follows.
      if (!response) return std::unexpected(pdu::pdu_encode_err("Cliprdr::process", std::move(response).error()));
      out.push_back(into_cliprdr_message(std::move(*response)));
      return out;
    }
    // The id is known but the list is gone, so the request falls through to the back end, which
    // has to answer it.
    log().warn("Received FormatDataRequest for file list format but no file list stored");
  }
  backend_->on_format_data_request(request);
  return out;
}

void Cliprdr::on_format_data_response(FormatDataResponse response) {
  // Taken out before any branch, so each response uses up the pending request, whichever way it
  // goes.
  const std::optional<ClipboardFormatId> requested = std::exchange(pending_format_data_request_, std::nullopt);
  // Only the answer to a request for the remote file list format is parsed here. If the list has
  // id 49406 and the pending request was for 13, the response goes to the back end unchanged, as
  // does one that nobody is waiting for.
  if (!requested || !remote_file_list_format_id_ || *requested != *remote_file_list_format_id_) {
    backend_->on_format_data_response(std::move(response));
    return;
  }
  if (response.is_error) {
    log().warn("FileGroupDescriptorW request failed requested_format={}", requested->value);
    backend_->on_format_data_response(std::move(response));
    return;
  }
  auto list = response.to_file_list();
  // Like a failed response, an unreadable list is handed over raw, so the back end still sees its
  // request end; on_remote_file_list() is not called then.
  if (!list) {
    log().error("Failed to parse FileGroupDescriptorW from FormatDataResponse err={}", list.error().to_string());
    backend_->on_format_data_response(std::move(response));
    return;
  }
  // Names stay out of the log: only their lengths are given.
  for (FileDescriptor& file : list->files) {
    auto safe = sanitize_file_path(file.name);
    if (!safe) {
      log().warn("Rejecting file with invalid name from remote original_len={}", file.name.size());
      // The entry is renamed and not removed, because files are requested by their index in the
      // list and a removal would shift all that follow.
      file.name = "unnamed_file";
      file.relative_path.reset();
      continue;
    }
    // Compares and logs the lengths before the moves below, which take the strings out of `safe`.
    if (safe->name != file.name || safe->path != file.relative_path)
      log().warn(
          "Sanitized potentially dangerous file path from remote original_len={} sanitized_name_len={} "
          "sanitized_path_len={}",
          file.name.size(), safe->name.size(), safe->path ? safe->path->size() : 0);
    file.name = std::move(safe->name);
    file.relative_path = std::move(safe->path);
  }
  log().debug("Received FileGroupDescriptorW from remote file_count={}", list->files.size());
  // The back end is lent the files before the list is moved into the member. The lock id is empty
  // when no lock is current.
  backend_->on_remote_file_list(list->files, current_lock_id_);
  remote_file_list_ = std::move(*list);
}

Cliprdr::Messages Cliprdr::on_file_contents_request(const FileContentsRequest& request) {
  Messages out;
  // Moves the collected messages out, so it can serve only as the last step of a return.
  auto fail = [&] {
    out.push_back(into_cliprdr_message(FileContentsResponse::new_error(request.stream_id)));
    return std::move(out);
  };
  if (!negotiated().contains(ClipboardGeneralCapabilityFlags::STREAM_FILECLIP_ENABLED)) {
    log().warn("Received FileContentsRequest but CB_STREAM_FILECLIP_ENABLED not negotiated stream_id={}",
               request.stream_id);
    return fail();
  }
  const PackedFileList* list = local_file_list_ ? &*local_file_list_ : nullptr;
  // A snapshot pinned under the given id takes precedence over the current list, so a transfer
  // goes on with the files it began with even after the local clipboard has changed. Each such use
  // renews the time of last activity. Without a snapshot the current list is used.
  if (request.data_id) {
    if (auto it = locked_file_lists_.find(*request.data_id); it != locked_file_lists_.end()) {
      locked_file_list_activity_[*request.data_id] = backend_->now_ms();
      log().debug("Using locked file list snapshot for FileContentsRequest stream_id={} clip_data_id={}",
                  request.stream_id, *request.data_id);
      list = &it->second;
    } else {
      log().debug("Locked file list snapshot expired, falling back to local file list stream_id={} clip_data_id={}",
                  request.stream_id, *request.data_id);
    }
  }
  if (list == nullptr) {
    log().warn("Received FileContentsRequest but no file list available stream_id={}", request.stream_id);
    return fail();
  }
  // The index is signed, so negative values are turned away before the cast. With 3 files, 0 to 2
  // pass, while -1 and 3 get an error response.
  if (request.index < 0 || static_cast<std::size_t>(request.index) >= list->files.size()) {
    log().warn(
        "Received FileContentsRequest with index out of bounds stream_id={} index={} file_count={} "
        "clip_data_id={}",
        request.stream_id, request.index, list->files.size(), optional_debug(request.data_id));
    return fail();
  }
  log().debug("Processing FileContentsRequest stream_id={} index={} flags={}", request.stream_id, request.index,
              request.flags.debug());
  // Nothing is returned on success: the back end queues its answer as a message once it has the
  // data.
  backend_->on_file_contents_request(request);
  return out;
}

void Cliprdr::on_file_contents_response(FileContentsResponse response) {
  const auto it = sent_file_contents_requests_.find(response.stream_id);
  if (it == sent_file_contents_requests_.end()) {
    log().warn("Received FileContentsResponse for unknown streamId (no matching request sent); dropping stream_id={}",
               response.stream_id);
    return;
  }
  // Copied because the erase makes the iterator invalid. Erasing at once also means that a second
  // response with the same stream id is dropped as unknown.
  const FileTransferState sent = it->second;
  sent_file_contents_requests_.erase(it);
  log().debug("Received FileContentsResponse stream_id={} file_index={} is_error={} data_len={}", response.stream_id,
              sent.file_index, response.is_error, response.data.size());
  if (response.is_error) {
    log().warn("FileContentsResponse indicates failure (CB_RESPONSE_FAIL) stream_id={}", response.stream_id);
    if (response.data.size() != 0)
      log().warn("Sanitizing error response: clearing non-empty data per MS-RDPECLIP 2.2.5.4 stream_id={} data_len={}",
                 response.stream_id, response.data.size());
    response = FileContentsResponse::new_error(response.stream_id);
  } else if (sent.flags.contains(FileContentsFlags::SIZE) && response.data.size() != 8) {
    log().warn(
        "Converting malformed SIZE response to error: expected 8 bytes per MS-RDPECLIP 2.2.5.4 stream_id={} "
        "data_len={}",
        response.stream_id, response.data.size());
    response = FileContentsResponse::new_error(response.stream_id);
  }
  backend_->on_file_contents_response(std::move(response));
}

void Cliprdr::on_lock(LockDataId id) {
  // At the limit the request is dropped before the back end hears of it, even if its id is one
  // that is already held.
  if (locked_file_lists_.size() >= kMaxLockedFileLists) {
    log().warn("Too many locked file lists, rejecting new lock request clip_data_id={} current_locks={}", id.value,
               locked_file_lists_.size());
    return;
  }
  if (local_file_list_) {
    log().debug("Locking clipboard with file list snapshot clip_data_id={}", id.value);
    // A copy, so later changes of the local list do not touch it. Locking the same id again
    // replaces the snapshot and its time.
    locked_file_lists_[id.value] = *local_file_list_;
    locked_file_list_activity_[id.value] = backend_->now_ms();
  } else {
    log().debug("Received Lock PDU but no local file list available clip_data_id={}", id.value);
  }
  // The back end is told of the lock even when there was no file list to store, since it may have
  // other data to keep.
  backend_->on_lock(id);
}

void Cliprdr::on_unlock(LockDataId id) {
  if (locked_file_lists_.erase(id.value) != 0) {
    // Both maps hold the same ids: on_lock() fills them together, so they must be emptied
    // together.
    locked_file_list_activity_.erase(id.value);
    log().debug("Unlocking clipboard and releasing file list snapshot clip_data_id={}", id.value);
  } else {
    log().debug("Received Unlock PDU but no locked file list found clip_data_id={}", id.value);
  }
  // Passed on for unknown ids too, so the back end may get an unlock for a lock that was refused
  // at the limit and must cope with an id it has never seen.
  backend_->on_unlock(id);
}

}  // namespace tessel::cliprdr
