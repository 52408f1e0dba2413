// What the local side starts on the clipboard channel (offers, pastes, answers, file requests) and
// the periodic clean-up of locks, unanswered requests and pinned file lists.
//
// Maps are walked in the order of their keys wherever ids are collected, so that the Unlock
// messages and the back-end calls come out the same way every time.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "tessel/cliprdr/cliprdr.hpp"
#include "tessel/logging/logging.hpp"
#include "tessel/pdu/utils.hpp"

namespace tessel::cliprdr {
namespace {

using Flags = ClipboardGeneralCapabilityFlags;
// Shared by the calls that refuse to run outside Ready. initiate_copy does not use it, since a
// copy is what opens the exchange.
constexpr const char* kNotReady = "clipboard channel is not in Ready state";

// The static shared_ptr holds the logger from first use onwards, so the returned reference stays
// valid between calls.
spdlog::logger& log() {
  static const std::shared_ptr<spdlog::logger> logger = logging::module_logger("tessel_cliprdr");
  return *logger;
}

// A negative duration becomes 0 instead of wrapping to a huge unsigned limit. The limits are
// compared with >=, so a timeout of 0 expires an entry on the next drive_timeouts call.
std::uint64_t to_ms(Cliprdr::Duration d) {
  if (d.count() <= 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Clamped at 0 so that a clock behind the stored time does not underflow: now 0 and since 61000
// give 0, not a value near 2^64 that would expire everything at once.
std::uint64_t age(std::uint64_t now, std::uint64_t since) { return now > since ? now - since : 0; }

// Returns a copy of the matching ids, which lets callers erase from the same map afterwards
// without disturbing a running iteration. The predicate sees the value, not the key.
template <class Map>
std::vector<std::uint32_t> sorted_keys_where(const Map& map, auto&& pred) {
  std::vector<std::uint32_t> ids;
  for (const auto& [id, value] : map)
    if (pred(value)) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace

// Allowed in any state. During Initialization the result is capabilities, temporary directory and
// format list, in that order; otherwise it is the format list alone. state_ is not changed here,
// so a second copy before the state moves on sends all three again.
pdu::PduResult<std::vector<svc::SvcMessage>> Cliprdr::initiate_copy(std::span<const ClipboardFormat> formats) {
  constexpr const char* kContext = "initiate_copy";
  // A plain copy withdraws an earlier file offer. This happens before anything is encoded, so the
  // offer is gone even when the call returns an error.
  local_file_list_.reset();
  local_file_list_format_id_.reset();
  local_drop_effect_format_id_.reset();

  Messages out;
  if (state_ == CliprdrState::Initialization) {
    auto directory = ClientTemporaryDirectory::new_(backend_->temporary_directory());
    if (!directory) return std::unexpected(pdu::pdu_encode_err(kContext, std::move(directory).error()));
    out.push_back(into_cliprdr_message(capabilities_));
    out.push_back(into_cliprdr_message(std::move(*directory)));
  } else {
    log().trace("User initiated copy, sending format list");
  }
  auto list = FormatList::new_unicode(formats, negotiated().contains(Flags::USE_LONG_FORMAT_NAMES));
  if (!list) return std::unexpected(pdu::pdu_encode_err(kContext, std::move(list).error()));
  out.push_back(into_cliprdr_message(std::move(*list)));
  return out;
}

// Remembers the requested format because the server's answer does not name one. There is a single
// slot: a second paste replaces the format recorded by the first.
pdu::PduResult<std::vector<svc::SvcMessage>> Cliprdr::initiate_paste(ClipboardFormatId format) {
  if (state_ != CliprdrState::Ready) return std::unexpected(pdu::pdu_other_err("initiate_paste", kNotReady));
  pending_format_data_request_ = format;
  // An unset optional compares unequal to any format, so nothing is logged when no remote file
  // list format is known.
  if (remote_file_list_format_id_ == format)
    log().trace("User initiated paste for FileGroupDescriptorW format_id={}", format.value);
  Messages out;
  out.push_back(into_cliprdr_message(FormatDataRequest{format}));
  return out;
}

// Unsuitable files are dropped with a warning rather than failing the call, and an offer is made
// even if none remain. The state and capability checks come first, so a refusal there leaves the
// previous offer and the locks as they were.
pdu::PduResult<std::vector<svc::SvcMessage>> Cliprdr::initiate_file_copy(std::vector<FileDescriptor> files) {
  constexpr const char* kContext = "initiate_file_copy";
  if (state_ != CliprdrState::Ready) return std::unexpected(pdu::pdu_other_err(kContext, kNotReady));
  if (!negotiated().contains(Flags::STREAM_FILECLIP_ENABLED))
    return std::unexpected(pdu::pdu_other_err(
        kContext, "CB_STREAM_FILECLIP_ENABLED not negotiated - server does not support file transfer"));

  // Lengths are counted in UTF-16 units, as the descriptor's name field holds them, so that every
  // name kept here also encodes when the server asks for the list. Names stay out of the log.
  const bool no_paths = negotiated().contains(Flags::FILECLIP_NO_FILE_PATHS);
  const std::size_t total = files.size();
  std::vector<FileDescriptor> kept;
  kept.reserve(total);
  for (FileDescriptor& file : files) {
    // An empty path counts as no path: it adds no separator to the length, and the name is used
    // for the absolute path test.
    const bool has_path = file.relative_path && !file.relative_path->empty();
    const std::size_t path_units = has_path ? pdu::utf16_len(*file.relative_path) : 0;
    const std::size_t name_units = pdu::utf16_len(file.name);
    // The extra unit is the separator between path and name. Path "d" with a 257-unit name gives
    // 257 + 1 + 1 = 259. Characters outside the basic plane take two units, so 130 emoji count as
    // 260.
    const std::size_t wire_length = name_units + (has_path ? path_units + 1 : 0);
    if (file.name.empty()) {
      log().warn("Skipping file with empty name");
      continue;
    }
    if (wire_length > kMaxWireNameUnits) {
      log().warn(
          "Skipping file with wire name exceeding maximum length name_len={} path_len={} wire_length={} "
          "max_length={}",
          name_units, path_units, wire_length, kMaxWireNameUnits);
      continue;
    }
    // When a path is present it alone is tested; otherwise the name is, so a bare name such as
    // "C:d" is skipped too.
    if (no_paths && is_absolute_path(has_path ? *file.relative_path : file.name)) {
      log().warn("Skipping file with absolute path (CB_FILECLIP_NO_FILE_PATHS is set) name_len={} path_len={}",
                 name_units, path_units);
      continue;
    }
    kept.push_back(std::move(file));
  }
  if (kept.size() < total)
    log().debug("File list validation completed with warnings total={} valid={}", total, kept.size());

  // The list and both format ids are kept so that later server requests for these formats can be
  // answered from here. They stay until the next offer replaces them or initiate_copy clears them.
  local_file_list_ = PackedFileList{std::move(kept)};
  local_file_list_format_id_ = kFileListFormatId;
  local_drop_effect_format_id_ = kDropEffectFormatId;
  const ClipboardFormat formats[] = {
      {kFileListFormatId, ClipboardFormatName::file_list()},
      {kFileContentsFormatId, ClipboardFormatName::file_contents()},
      {kDropEffectFormatId, ClipboardFormatName::drop_effect()},
  };
  auto list = FormatList::new_unicode(formats, negotiated().contains(Flags::USE_LONG_FORMAT_NAMES));
  if (!list) return std::unexpected(pdu::pdu_encode_err(kContext, std::move(list).error()));

  // Done only once the format list has been built. Releasing forgets the locks and informs the
  // back end immediately, so an error return after it would lose the Unlock messages. They go out
  // ahead of the new format list.
  Messages out = release_outgoing_locks();
  out.push_back(into_cliprdr_message(std::move(*list)));
  return out;
}

// Drops every outgoing lock, active or expired, and returns one Unlock for each. With no locks
// there is neither a message nor a back-end call.
Cliprdr::Messages Cliprdr::release_outgoing_locks() {
  Messages out;
  if (outgoing_locks_.empty()) return out;
  // The ids are copied out before the map is cleared, because the messages and the back-end call
  // below still need them.
  const std::vector<std::uint32_t> ids = sorted_keys_where(outgoing_locks_, [](const auto&) { return true; });
  outgoing_locks_.clear();
  current_lock_id_.reset();
  log().debug("Releasing outgoing locks before taking clipboard ownership count={}", ids.size());
  for (const std::uint32_t id : ids) out.push_back(into_cliprdr_message(UnlockClipdata{LockDataId{id}}));
  backend_->on_outgoing_locks_cleared(ids);
  return out;
}

// Sends the answer as given: it is not compared with any recorded request, so answering at the
// right moment is up to the caller.
pdu::PduResult<std::vector<svc::SvcMessage>> Cliprdr::submit_format_data(FormatDataResponse response) {
  if (state_ != CliprdrState::Ready) return std::unexpected(pdu::pdu_other_err("submit_format_data", kNotReady));
  Messages out;
  out.push_back(into_cliprdr_message(std::move(response)));
  return out;
}

// Like submit_format_data, this keeps no record and does not check that the stream id was ever
// asked for.
pdu::PduResult<std::vector<svc::SvcMessage>> Cliprdr::submit_file_contents(FileContentsResponse response) {
  if (state_ != CliprdrState::Ready) return std::unexpected(pdu::pdu_other_err("submit_file_contents", kNotReady));
  Messages out;
  out.push_back(into_cliprdr_message(std::move(response)));
  return out;
}

// Attaches a lock, checks the request, records it under its stream id and returns the message. The
// record is what drive_timeouts later uses to fail a request left unanswered.
pdu::PduResult<std::vector<svc::SvcMessage>> Cliprdr::request_file_contents(FileContentsRequest request) {
  constexpr const char* kContext = "request_file_contents";
  const auto refuse = [&](const char* description) {
    return std::unexpected(pdu::pdu_other_err(kContext, description));
  };
  if (state_ != CliprdrState::Ready) return refuse(kNotReady);
  if (!negotiated().contains(Flags::STREAM_FILECLIP_ENABLED))
    return refuse("CB_STREAM_FILECLIP_ENABLED not negotiated");

  // An id given by the caller is kept as it is. Otherwise the current lock is used, and with no
  // current lock the request goes out without one.
  if (!request.data_id) {
    if (current_lock_id_) {
      request.data_id = current_lock_id_;
    } else if (negotiated().contains(Flags::CAN_LOCK_CLIPDATA)) {
      log().debug(
          "File contents request proceeding without lock despite CAN_LOCK_CLIPDATA being negotiated "
          "stream_id={}",
          request.stream_id);
    }
  }
  // The lock counts as used even when a later check refuses the request.
  if (request.data_id) {
    // Refreshing the time postpones the inactivity limit in drive_timeouts but not the lifetime
    // limit. An id that is not tracked here is no reason to refuse.
    if (auto it = outgoing_locks_.find(*request.data_id); it != outgoing_locks_.end()) {
      it->second.last_used_at_ms = backend_->now_ms();
      log().trace("Updated lock activity timestamp clip_data_id={} stream_id={}", *request.data_id, request.stream_id);
    }
  }

  const bool size = request.flags.contains(FileContentsFlags::SIZE);
  const bool range = request.flags.contains(FileContentsFlags::RANGE);
  if (size && range) return refuse("SIZE and RANGE flags are mutually exclusive per MS-RDPECLIP 2.2.5.3");
  if (size && request.requested_size != 8) return refuse("SIZE request must have requested_size=8");
  if (size && request.position != 0) return refuse("SIZE request must have position=0");
  if (!size && !range) return refuse("exactly one of SIZE or RANGE must be set");
  // Must come before the casts to size_t below, where -1 would turn into the largest possible
  // index.
  if (request.index < 0) return refuse("file index is negative");

  // A missing list is only worth a warning. The index, range and large position checks in the
  // other branch are then skipped.
  if (!remote_file_list_) {
    log().warn("FileContentsRequest sent without remote file list");
  } else {
    const auto index = static_cast<std::size_t>(request.index);
    if (index >= remote_file_list_->files.size()) return refuse("file index out of bounds for remote file list");
    if (range) {
      if (request.requested_size == 0) return refuse("RANGE request must have requested_size > 0");
      const std::optional<std::uint64_t> file_size = remote_file_list_->files[index].file_size;
      // The sum saturates instead of wrapping. Position 0xFFFFFFFFFFFFFFF0 plus 0x20 would wrap to
      // 0x10 and seem to lie inside a 150-byte file.
      const std::uint64_t end = request.position > std::numeric_limits<std::uint64_t>::max() - request.requested_size
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : request.position + request.requested_size;
      // A range may end exactly at the file's end: 100 + 50 fits 150 bytes but not 149. A file of
      // unknown size is not checked.
      if (file_size && *file_size < end) return refuse("RANGE request exceeds file bounds");
    }
    if (!negotiated().contains(Flags::HUGE_FILE_SUPPORT_ENABLED) && request.position >= kLargePosition)
      return refuse("large file position requires CB_HUGE_FILE_SUPPORT_ENABLED capability");
  }

  // Tested before the duplicate check, so when the table is full even a repeated stream id is
  // refused.
  if (sent_file_contents_requests_.size() >= kMaxPendingFileContentsRequests)
    return refuse("too many pending file contents requests");
  if (sent_file_contents_requests_.contains(request.stream_id))
    log().warn("Overwriting pending request with same stream_id stream_id={}", request.stream_id);
  // Replacing an entry also restarts its timeout. This has to precede the move of the request into
  // the message below.
  sent_file_contents_requests_.insert_or_assign(
      request.stream_id, FileTransferState{static_cast<std::size_t>(request.index), request.flags, backend_->now_ms()});
  log().debug("Sending FileContentsRequest stream_id={} index={} flags={}", request.stream_id, request.index,
              request.flags.debug());
  Messages out;
  out.push_back(into_cliprdr_message(std::move(request)));
  return out;
}

// Meant to be called repeatedly. The clock is read once, so all three passes judge age against the
// same moment. Only the lock pass adds messages to the result; the other two report to the back
// end.
pdu::PduResult<std::vector<svc::SvcMessage>> Cliprdr::drive_timeouts() {
  const std::uint64_t now = backend_->now_ms();
  const std::uint64_t inactivity_limit = to_ms(lock_inactivity_timeout_);
  const std::uint64_t lifetime_limit = to_ms(lock_max_lifetime_);
  const std::uint64_t transfer_limit = to_ms(transfer_timeout_);
  Messages out;

  // Locks the server's newer clipboard made stale; active ones (current or detached) stay.
  const std::vector<std::uint32_t> released = sorted_keys_where(outgoing_locks_, [&](const OutgoingLock& lock) {
    if (lock.state.is_active()) return false;
    const std::uint64_t inactive = age(now, lock.last_used_at_ms);
    const std::uint64_t lifetime = age(now, lock.created_at_ms);
    // The limit itself counts as expired: with a 60 s limit, a lock last used at 10 s is released
    // at 70 s.
    if (inactive >= inactivity_limit) return true;
    // Catches a lock that regular requests keep fresh. One used every 50 s never reaches a 60 s
    // inactivity limit, yet still goes once its total age reaches the lifetime limit.
    if (lifetime >= lifetime_limit) return true;
    return false;
  });
  for (const std::uint32_t id : released) {
    // This reference points into the map, so everything read from the lock has to be read before
    // the erase below.
    const OutgoingLock& lock = outgoing_locks_.at(id);
    const std::uint64_t inactive = age(now, lock.last_used_at_ms);
    if (inactive >= inactivity_limit)
      log().debug("Lock inactive, sending Unlock PDU clip_data_id={} inactive_secs={}", id, inactive / 1000);
    else
      log().warn("Lock exceeded maximum lifetime, forcing cleanup clip_data_id={} lifetime_secs={}", id,
                 age(now, lock.created_at_ms) / 1000);
    outgoing_locks_.erase(id);
    log().debug("Removed expired lock from tracking clip_data_id={}", id);
    out.push_back(into_cliprdr_message(UnlockClipdata{LockDataId{id}}));
  }
  // The level is tested first to avoid walking the map when debug output is off.
  if (log().should_log(spdlog::level::debug)) {
    for (const auto& [id, lock] : outgoing_locks_)
      if (!lock.state.is_active())
        log().debug(
            "Expired lock still within timeout window clip_data_id={} time_since_activity_secs={} "
            "total_lifetime_secs={}",
            id, age(now, lock.last_used_at_ms) / 1000, age(now, lock.created_at_ms) / 1000);
  }
  if (!released.empty()) {
    log().debug("Automatic lock cleanup completed count={} clip_data_ids={}", released.size(), released);
    // If the current lock was among those released, it is forgotten, or request_file_contents
    // would attach an id the server is being told to unlock.
    if (current_lock_id_ && std::find(released.begin(), released.end(), *current_lock_id_) != released.end())
      current_lock_id_.reset();
    backend_->on_outgoing_locks_cleared(released);
  }

  // File requests the server never answered: the back end gets a failure, the server nothing.
  const std::vector<std::uint32_t> stale =
      sorted_keys_where(sent_file_contents_requests_,
                        [&](const FileTransferState& s) { return age(now, s.sent_at_ms) >= transfer_limit; });
  for (const std::uint32_t stream_id : stale) {
    // Erased before the back end is called, so the failure is reported once and the entry no
    // longer counts towards the pending limit.
    sent_file_contents_requests_.erase(stream_id);
    log().warn("File contents request timed out, sending synthetic error to backend stream_id={} timeout_secs={}",
               stream_id, transfer_limit / 1000);
    backend_->on_file_contents_response(FileContentsResponse::new_error(stream_id));
  }
  if (!stale.empty()) log().debug("Stale file contents request cleanup completed count={}", stale.size());

  // Pinned file lists the server stopped reading from are dropped as if it had unlocked them.
  const std::vector<std::uint32_t> idle =
      sorted_keys_where(locked_file_list_activity_, [&](std::uint64_t at) { return age(now, at) >= transfer_limit; });
  // The age must reach the same limit as for file requests, measured from the time stored for each
  // pinned list.
  for (const std::uint32_t id : idle) {
    // Both maps are keyed by the same id and must lose it together. An activity entry left behind
    // would trigger on_unlock again on the next call.
    locked_file_lists_.erase(id);
    locked_file_list_activity_.erase(id);
    log().warn(
        "Locked file list timed out due to upload inactivity, sending unlock to backend clip_data_id={} "
        "timeout_secs={}",
        id, transfer_limit / 1000);
    backend_->on_unlock(LockDataId{id});
  }
  if (!idle.empty()) log().debug("Upload inactivity cleanup completed count={}", idle.size());
  return out;
}

}  // namespace tessel::cliprdr
