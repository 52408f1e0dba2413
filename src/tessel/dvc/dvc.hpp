// Dynamic virtual channels: the interface a channel handler implements, the messages it returns,
// their chunking into data PDUs, the reassembly of received data PDUs into whole messages, and the
// checked batches of encoded data PDUs that the session sends on "drdynvc" or over a tunnel.
//
// A handler (`DvcProcessor`) sees whole messages only: `DrdynvcClient` (client.hpp) reassembles
// what the server sends and chunks what the handler answers into PDUs of at most 1590 data bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tessel/core/as_any.hpp"
#include "tessel/core/encode.hpp"
#include "tessel/dvc/pdu.hpp"
#include "tessel/pdu/error.hpp"
#include "tessel/svc/svc.hpp"

namespace tessel::dvc {

// An outgoing channel message: any encodable record, owned, movable between threads.
using DvcEncode = core::DynEncode;
using DvcMessage = std::unique_ptr<DvcEncode>;
using DvcMessages = std::vector<DvcMessage>;

template <core::Encode T>
DvcMessage make_dvc_message(T record) {
  return std::make_unique<svc::EncodeBox<T>>(std::move(record));
}

// A message whose storage is kept, when it is destroyed, for the next message of its type made on
// the same thread (see `svc::RecycledBox`).
template <core::Encode T>
using RecycledMessage = svc::RecycledBox<T>;

template <core::Encode T>
DvcMessage make_recycled_dvc_message(T record) {
  return std::make_unique<RecycledMessage<T>>(std::move(record));
}

template <core::Encode... T>
DvcMessages dvc_messages(T... records) {
  DvcMessages out;
  out.reserve(sizeof...(T));
  (out.push_back(make_dvc_message(std::move(records))), ...);
  return out;
}

// The handler of one dynamic channel.
class DvcProcessor : public core::AsAny {
 public:
  // The channel name it serves; read once, at registration.
  virtual std::string channel_name() const = 0;
  // Called once after the server's Create Request was accepted; the messages follow the Create
  // Response. A failure is answered NO_LISTENER and the channel is not opened.
  virtual pdu::PduResult<DvcMessages> start(std::uint32_t channel_id) = 0;
  // One complete message of the channel; returns the answers.
  virtual pdu::PduResult<DvcMessages> process(std::uint32_t channel_id, core::Bytes payload) = 0;
  // The same, appending the answers to `replies`, a list the caller keeps from message to message
  // (and empties between them) so that its storage is reused. On a failure what was appended is
  // the caller's to drop. By default it appends what `process` returns; a handler on a busy
  // channel overrides it to build no list of its own.
  virtual pdu::PduResult<void> process_into(std::uint32_t channel_id, core::Bytes payload, DvcMessages& replies);
  // Called once when a started channel ends (server Close, id reused, end of the session).
  virtual void close(std::uint32_t channel_id) { (void)channel_id; }
};

// The client side of the same interface: the registry holds processors as this type.
using DvcClientProcessor = DvcProcessor;

// Data bytes in one data PDU; larger messages start with a DataFirst.
inline constexpr std::size_t kDataChunkSize = 1590;

// Encodes each message and splits it into DataFirst and Data PDUs of channel `channel_id`, each
// wrapped in an `SvcMessage` with `flags`. A message of size 0 yields no PDU. Fails with the
// message's own encode error, or invalid field "total_length" for a message above 2^32 - 1 bytes.
// The messages stay the caller's.
core::EncodeResult<std::vector<svc::SvcMessage>> encode_dvc_messages(std::uint32_t channel_id,
                                                                     const DvcMessages& messages,
                                                                     svc::ChannelFlags flags);
// As `encode_dvc_messages`, appending to `out`, with no allocation once warm: the messages are
// encoded into `buffer`, which the caller keeps, and the PDUs view it, so they must be encoded
// before `buffer` changes.
core::EncodeResult<void> encode_dvc_messages_into(std::uint32_t channel_id, const DvcMessages& messages,
                                                  svc::ChannelFlags flags, std::vector<std::uint8_t>& buffer,
                                                  std::vector<svc::SvcMessage>& out);

// Memory of reassembly across the channels of one client, counted by the capacity of the
// buffers: those of partly collected messages, and those kept after a message for the channel's
// next one.
class ReassemblyBudget {
 public:
  static constexpr std::size_t kDefaultRetainedLimit = std::size_t{64} << 20;

  explicit ReassemblyBudget(std::size_t limit, std::size_t retained_limit = kDefaultRetainedLimit)
      : limit_(limit), retained_limit_(retained_limit) {}
  bool try_take(std::size_t n) { return take(held_, limit_, n); }
  void give_back(std::size_t n) { held_ -= n <= held_ ? n : held_; }
  std::size_t held() const { return held_; }
  std::size_t available() const { return limit_ - held_; }

  bool try_retain(std::size_t n) { return take(retained_, retained_limit_, n); }
  void release_retained(std::size_t n) { retained_ -= n <= retained_ ? n : retained_; }
  std::size_t retained() const { return retained_; }

 private:
  static bool take(std::size_t& counter, std::size_t limit, std::size_t n) {
    if (n > limit - counter) return false;
    counter += n;
    return true;
  }

  std::size_t limit_;
  std::size_t retained_limit_;
  std::size_t held_ = 0;
  std::size_t retained_ = 0;
};

// Reassembly of the data PDUs of one channel into whole messages.
class CompleteData {
 public:
  // Largest message collected, as for static channels; the wire's 32-bit Length is not a bound.
  static constexpr std::size_t kMaxMessageLength = std::size_t{256} << 20;
  // Capacity a channel keeps for its next message, within the budget's retained limit.
  static constexpr std::size_t kRetainedCapacity = std::size_t{16} << 20;

  CompleteData() = default;
  // Charges the collected bytes to `budget`, shared with the client's other channels.
  explicit CompleteData(std::shared_ptr<ReassemblyBudget> budget) : budget_(std::move(budget)) {}
  CompleteData(CompleteData&& other) noexcept;
  CompleteData& operator=(CompleteData&& other) noexcept;
  ~CompleteData();

  // Feeds one data PDU. Returns the complete message, or none while one is being collected (or a
  // malformed sequence was dropped, which is logged). The bytes are the PDU's own or held here;
  // either way they stay valid until the next call or the PDU's input goes away.
  //
  // A DataFirst makes the buffer for the whole length it announces; data past that length drops
  // the message (logged).
  //
  // Fails with invalid field (context "DVC message"): "length" when a message is announced above
  // `kMaxMessageLength`; "data" when the announced length does not fit in what the budget has left
  // besides the client's other channels. A failure leaves the channel idle.
  core::DecodeResult<std::optional<core::Bytes>> process_data(const DrdynvcDataPdu& pdu);
  // Lets go of a message handed out once its bytes have been used: its buffer is kept for the
  // next message or freed now rather than at the next call.
  void release_delivered();

  bool is_idle() const { return total_ == 0 && (delivered_ || collected_.empty()); }

 private:
  void drop_pending();
  // Keeps the emptied buffer's capacity for the next message, or frees it.
  void retain_or_free();
  bool charge(std::size_t n);
  // Makes the empty `collected_` hold `length` bytes, in the buffer kept from the last message
  // when it is large enough, else in a new one charged to the budget; false when the budget
  // cannot cover it.
  bool reserve(std::size_t length);

  std::vector<std::uint8_t> collected_;
  std::size_t total_ = 0;
  // A message was handed out from `collected_`; it is forgotten at the next call.
  bool delivered_ = false;
  // Capacity of `collected_` charged to the budget as retained.
  std::size_t retained_ = 0;
  // Capacity of `collected_` beyond `retained_`, charged to the budget as held.
  std::size_t charged_ = 0;
  std::shared_ptr<ReassemblyBudget> budget_;
};

// Encoded data PDUs of one channel, ready to send on "drdynvc" or over a Soft-Sync tunnel.
struct DvcMessageBatch {
  std::vector<svc::SvcMessage> messages;
  std::uint32_t channel_id = 0;

  // Checks that every message is a DataFirst or Data PDU of `channel_id`. Fails with kind Encode or
  // Decode (the message does not encode, or not as a client PDU), or Other "DVC message batch
  // contains a non-data PDU" / "DVC message channel ID does not match its batch".
  static pdu::PduResult<DvcMessageBatch> try_new(std::uint32_t channel_id, std::vector<svc::SvcMessage> messages);
};

}  // namespace tessel::dvc
