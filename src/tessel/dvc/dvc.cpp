/*
 * Cuts outgoing channel messages into data PDUs and joins incoming data PDUs into whole messages.
 * Both encoders send a message shorter than kDataChunkSize as one data PDU and a longer one as a
 * first PDU announcing the total, followed by the rest in order; empty messages send nothing. On
 * the way in, CompleteData collects one message at a time and hands out a view that lasts until
 * the next call or release. Its storage is counted against a budget that channels can share, so
 * each charge must be returned exactly once. DvcMessageBatch checks that finished messages are all
 * data for one channel.
 */
#include "tessel/dvc/dvc.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "tessel/core/decode.hpp"
#include "tessel/core/int.hpp"

namespace tessel::dvc {

using core::DecodeError;
using core::EncodeError;

// ---- handlers ----

pdu::PduResult<void> DvcProcessor::process_into(std::uint32_t channel_id, core::Bytes payload, DvcMessages& replies) {
  // Serves processors that implement just process. A failure returns here, before `replies` is
  // touched; on success the answers go behind whatever the list already holds.
  DvcMessages answers = TESSEL_TRY(process(channel_id, payload));
  for (DvcMessage& answer : answers) replies.push_back(std::move(answer));
  return {};
}

// ---- chunking ----

core::EncodeResult<std::vector<svc::SvcMessage>> encode_dvc_messages(std::uint32_t channel_id,
                                                                     const DvcMessages& messages,
                                                                     svc::ChannelFlags flags) {
  static constexpr const char* kCtx = "encode_dvc_messages";
  std::vector<svc::SvcMessage> out;
  std::size_t pdus = 0;
  // Rounds up: were the chunk size 1000, a message of 2500 bytes would count 3 PDUs, one of 2000
  // would count 2 and an empty one 0.
  for (const DvcMessage& message : messages) pdus += (message->size() + kDataChunkSize - 1) / kDataChunkSize;
  out.reserve(pdus);

  for (const DvcMessage& message : messages) {
    // The PDUs of one message share ownership of its encoded bytes, so chunks are cut without
    // copying and the buffer lives as long as the last of them.
    auto buffer = std::make_shared<const std::vector<std::uint8_t>>(TESSEL_TRY(core::encode_vec(*message)));
    const std::size_t total = buffer->size();
    if (total == 0) continue;
    // Strictly less: a message of exactly kDataChunkSize goes out as a first PDU announcing its
    // own size, and the loop below adds nothing. process_data takes such a PDU as a complete
    // message.
    if (total < kDataChunkSize) {
      out.emplace_back(DataPdu::make(channel_id, DataBytes::shared(std::move(buffer), 0, total)));
      out.back().flags = flags;
      continue;
    }
    // The announced length is a 32-bit field, so a larger total is an error rather than a
    // truncated number.
    const auto length = core::try_narrow<std::uint32_t>(total);
    if (!length)
      return core::fail(core::invalid_field_err_with_source<EncodeError>(kCtx, "total_length", "too many elements",
                                                                         std::nullopt, length.error()));
    out.emplace_back(DataFirstPdu::make(channel_id, *length, DataBytes::shared(buffer, 0, kDataChunkSize)));
    out.back().flags = flags;
    for (std::size_t offset = kDataChunkSize; offset < total; offset += kDataChunkSize) {
      const std::size_t n = total - offset < kDataChunkSize ? total - offset : kDataChunkSize;
      out.emplace_back(DataPdu::make(channel_id, DataBytes::shared(buffer, offset, n)));
      out.back().flags = flags;
    }
  }
  return out;
}

// Does the same chunking into storage the caller reuses. The PDUs appended to `out` borrow from
// `buffer`, so it must stay alive and unchanged until they have been sent. An error can leave PDUs
// of earlier messages in `out`.
core::EncodeResult<void> encode_dvc_messages_into(std::uint32_t channel_id, const DvcMessages& messages,
                                                  svc::ChannelFlags flags, std::vector<std::uint8_t>& buffer,
                                                  std::vector<svc::SvcMessage>& out) {
  static constexpr const char* kCtx = "encode_dvc_messages";
  std::size_t room = 0;
  for (const DvcMessage& message : messages) room += message->size();
  // May move the storage, so PDUs from an earlier call on this buffer must be gone by now.
  buffer.resize(room);
  // All messages are encoded before the first PDU views the buffer.
  std::size_t at = 0;
  for (const DvcMessage& message : messages) {
    const std::size_t size = message->size();
    TESSEL_TRY(core::encode_into(*message, core::MutBytes(buffer.data() + at, size)));
    at += size;
  }
  // The second pass finds each message by adding up the same sizes, which relies on size() giving
  // the same answer both times.
  at = 0;
  for (const DvcMessage& message : messages) {
    const std::size_t total = message->size();
    const core::Bytes encoded(buffer.data() + at, total);
    at += total;
    if (total == 0) continue;
    if (total < kDataChunkSize) {
      out.push_back(svc::SvcMessage::recycled(DataPdu::make(channel_id, DataBytes::borrowed(encoded)), flags));
      continue;
    }
    const auto length = core::try_narrow<std::uint32_t>(total);
    if (!length)
      return core::fail(core::invalid_field_err_with_source<EncodeError>(kCtx, "total_length", "too many elements",
                                                                         std::nullopt, length.error()));
    out.push_back(svc::SvcMessage::recycled(
        DataFirstPdu::make(channel_id, *length, DataBytes::borrowed(encoded.first(kDataChunkSize))), flags));
    for (std::size_t offset = kDataChunkSize; offset < total; offset += kDataChunkSize) {
      const std::size_t n = std::min(total - offset, kDataChunkSize);
      out.push_back(
          svc::SvcMessage::recycled(DataPdu::make(channel_id, DataBytes::borrowed(encoded.subspan(offset, n))), flags));
    }
  }
  return {};
}

// ---- reassembly ----
//
// The budget counts capacity, not bytes: a buffer's capacity is covered by what it keeps as
// retained, and the rest is charged as held until its message is dropped or let go. A message's
// buffer is made once, as long as its DataFirst announces, and never grows: growing would hold the
// old and the new storage at once.

CompleteData::CompleteData(CompleteData&& other) noexcept
    : collected_(std::exchange(other.collected_, {})),
      total_(std::exchange(other.total_, 0)),
      delivered_(std::exchange(other.delivered_, false)),
      retained_(std::exchange(other.retained_, 0)),
      charged_(std::exchange(other.charged_, 0)),
      budget_(std::move(other.budget_)) {}

// What this object holds is returned to its own budget before the other's budget pointer replaces
// it; later, the amounts would go back to the wrong one. The source is left empty with nothing
// charged, so its destructor returns nothing twice.
CompleteData& CompleteData::operator=(CompleteData&& other) noexcept {
  if (this != &other) {
    drop_pending();
    // With the capacity gone, the call below returns everything still counted as retained.
    std::vector<std::uint8_t>().swap(collected_);
    retain_or_free();
    collected_ = std::exchange(other.collected_, {});
    total_ = std::exchange(other.total_, 0);
    delivered_ = std::exchange(other.delivered_, false);
    retained_ = std::exchange(other.retained_, 0);
    charged_ = std::exchange(other.charged_, 0);
    budget_ = std::move(other.budget_);
  }
  return *this;
}

CompleteData::~CompleteData() {
  drop_pending();
  std::vector<std::uint8_t>().swap(collected_);
  retain_or_free();
}

// Ends the current message, whether partial or delivered, and makes its view invalid. The charge
// is returned first, so that the storage can then be counted as retained instead of held.
void CompleteData::drop_pending() {
  if (budget_) budget_->give_back(charged_);
  charged_ = 0;
  collected_.clear();
  retain_or_free();
  total_ = 0;
  delivered_ = false;
}

// Lets go of a message already handed out; one still being collected is left alone.
void CompleteData::release_delivered() {
  if (delivered_) drop_pending();
}

// Settles the retained count with the buffer's real capacity. With 100 retained and a capacity of
// 300 it asks for 200 more; if that is refused the buffer is freed and the 100 go back. The
// contents may be lost, so call it only when they are no longer needed.
void CompleteData::retain_or_free() {
  const std::size_t capacity = collected_.capacity();
  const bool keep = capacity <= kRetainedCapacity &&
                    (budget_ == nullptr || capacity <= retained_ || budget_->try_retain(capacity - retained_));
  if (!keep) std::vector<std::uint8_t>().swap(collected_);
  const std::size_t now = collected_.capacity();
  if (budget_ && now < retained_) budget_->release_retained(retained_ - now);
  retained_ = now;
}

// Without a budget there is no shared limit and every charge succeeds.
bool CompleteData::charge(std::size_t n) { return budget_ == nullptr || budget_->try_take(n); }

// Makes room for a whole message and may discard the contents, so no message may be pending. A
// buffer already large enough costs nothing, since its capacity is counted as retained.
bool CompleteData::reserve(std::size_t length) {
  if (length <= collected_.capacity()) return true;
  // A buffer kept from an earlier message is too small: it goes before the new one is made.
  std::vector<std::uint8_t>().swap(collected_);
  retain_or_free();
  if (!charge(length)) return false;
  // Recorded after the budget agreed, so a refused charge is not given back later.
  charged_ = length;
  collected_.reserve(length);
  return true;
}

// Returns a whole message, or nothing while more is expected or after a message was dropped. The
// view points into the PDU if the message came in one piece, else into this object's buffer.
core::DecodeResult<std::optional<core::Bytes>> CompleteData::process_data(const DrdynvcDataPdu& pdu) {
  static constexpr const char* kCtx = "DVC message";
  if (delivered_) drop_pending();
  const core::Bytes data = pdu.data();

  // Surplus data is not an error to the caller: the message is logged and dropped, and the channel
  // can start on the next one.
  auto overflow = [&] {
    spdlog::error("Actual DVC message size is grater than expected total DVC message size");
    drop_pending();
    return std::optional<core::Bytes>();
  };

  if (const auto* first = std::get_if<DataFirstPdu>(&pdu.value)) {
    if (!is_idle()) {
      spdlog::error("Incomplete DVC message, it will be skipped");
      drop_pending();
    }
    // A first PDU that already carries everything is passed through without a copy or a charge,
    // ahead of the limit check.
    if (first->length == data.size()) return std::optional<core::Bytes>(data);
    if (first->length > kMaxMessageLength)
      return core::fail(core::invalid_field_err<DecodeError>(kCtx, "length", "DVC message exceeds the reassembly limit",
                                                             std::nullopt));
    if (data.size() > first->length) return overflow();
    // The budget counts the whole announced length, so that announcing large messages on many
    // channels holds no more than the limit either.
    if (!reserve(first->length)) {
      drop_pending();
      return core::fail(core::invalid_field_err<DecodeError>(
          kCtx, "data", "DVC messages held across channels exceed the reassembly limit", std::nullopt));
    }
    collected_.insert(collected_.end(), data.begin(), data.end());
    total_ = first->length;
    return std::optional<core::Bytes>();
  }

  // Data with no message pending is a complete message by itself.
  if (is_idle()) return std::optional<core::Bytes>(data);
  // The buffer holds `total_` bytes: more than that is refused, never made room for.
  if (data.size() > total_ - collected_.size()) return overflow();
  collected_.insert(collected_.end(), data.begin(), data.end());
  const std::size_t size = collected_.size();
  if (size < total_) return std::optional<core::Bytes>();
  // Complete: handed out, and still counted until it is let go.
  total_ = 0;
  // Keeps the buffer for the view returned below; the next call, a release or destruction lets it
  // go.
  delivered_ = true;
  return std::optional<core::Bytes>(core::Bytes(collected_));
}

// ---- batches ----

pdu::PduResult<DvcMessageBatch> DvcMessageBatch::try_new(std::uint32_t channel_id,
                                                         std::vector<svc::SvcMessage> messages) {
  static constexpr const char* kCtx = "DvcMessageBatch::try_new";
  // Each message is encoded and decoded again to see what it would be on the wire, and the first
  // bad one fails the whole batch. The messages are then stored as they came, and an empty list is
  // accepted.
  for (const svc::SvcMessage& message : messages) {
    auto bytes = message.encode_unframed_pdu();
    if (!bytes) return std::unexpected(pdu::pdu_encode_err(kCtx, std::move(bytes).error()));
    auto decoded = core::decode<DrdynvcClientPdu>(*bytes);
    if (!decoded) return std::unexpected(pdu::pdu_decode_err(kCtx, std::move(decoded).error()));
    const auto* data = std::get_if<DrdynvcDataPdu>(&decoded->value);
    if (data == nullptr) return std::unexpected(pdu::pdu_other_err(kCtx, "DVC message batch contains a non-data PDU"));
    if (data->channel_id() != channel_id)
      return std::unexpected(pdu::pdu_other_err(kCtx, "DVC message channel ID does not match its batch"));
  }
  return DvcMessageBatch{std::move(messages), channel_id};
}

}  // namespace tessel::dvc
