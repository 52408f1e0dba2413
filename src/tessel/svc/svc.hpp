// Static virtual channels: the handler interface, the messages handlers send, chunking of outgoing
// messages and reassembly of incoming ones, and the set of channels of one connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

#include "tessel/core/as_any.hpp"
#include "tessel/core/encode.hpp"
#include "tessel/core/error.hpp"
#include "tessel/pdu/error.hpp"
#include "tessel/pdu/gcc/network_data.hpp"
#include "tessel/pdu/rdp/vc.hpp"

namespace tessel::svc {

using pdu::ChannelDef;
using pdu::ChannelFlags;
using pdu::ChannelName;
using pdu::ChannelOptions;
using pdu::PduResult;

// Holds any encodable record behind the encoding interface.
template <core::Encode T>
class EncodeBox : public core::DynEncode {
 public:
  explicit EncodeBox(T value) : value_(std::move(value)) {}
  core::EncodeResult<void> encode(core::WriteCursor& c) const override { return value_.encode(c); }
  const char* name() const override { return value_.name(); }
  std::size_t size() const override { return value_.size(); }

 private:
  T value_;
};

// A record whose storage is kept, when it is destroyed, for the next record of its type boxed on
// the same thread: a handler that answers every message of a steady stream (a frame
// acknowledgement) allocates a box once rather than per answer. One block per type and thread is
// kept.
template <core::Encode T>
class RecycledBox final : public EncodeBox<T> {
 public:
  using EncodeBox<T>::EncodeBox;

  static void* operator new(std::size_t size) {
    if (void* block = std::exchange(spare().block, nullptr)) return block;
    return ::operator new(size);
  }
  static void operator delete(void* block) noexcept {
    if (block == nullptr) return;
    Spare& kept = spare();
    if (kept.block == nullptr)
      kept.block = block;
    else
      ::operator delete(block);
  }

 private:
  struct Spare {
    void* block = nullptr;
    ~Spare() { ::operator delete(block); }
  };
  static Spare& spare() {
    thread_local Spare kept;
    return kept;
  }
};

// One outgoing channel message; `flags` are OR-ed into the header of each of its chunks.
struct SvcMessage {
  std::unique_ptr<core::DynEncode> pdu;
  ChannelFlags flags;

  template <core::Encode T>
  requires(!std::is_same_v<std::decay_t<T>, SvcMessage>) SvcMessage(T record)
      : pdu(std::make_unique<EncodeBox<T>>(std::move(record))) {}  // NOLINT: implicit by design
  // The record in a box of the kind `RecycledBox` describes.
  template <core::Encode T>
  static SvcMessage recycled(T record, ChannelFlags flags = {}) {
    return SvcMessage(std::make_unique<RecycledBox<T>>(std::move(record)), flags);
  }

  SvcMessage with_flags(ChannelFlags extra) && {
    flags |= extra;
    return std::move(*this);
  }
  // The record's bytes, without channel header or chunking.
  core::EncodeResult<std::vector<std::uint8_t>> encode_unframed_pdu() const;
  std::string debug() const;

 private:
  SvcMessage(std::unique_ptr<core::DynEncode> boxed, ChannelFlags extra) : pdu(std::move(boxed)), flags(extra) {}
};

enum class CompressionCondition : std::uint8_t { Never = 0, WhenRdpDataIsCompressed = 1 };

// A static channel handler.
class SvcProcessor : public core::AsAny {
 public:
  virtual std::string fmt() const = 0;
  virtual ChannelName channel_name() const = 0;
  virtual CompressionCondition compression_condition() const { return CompressionCondition::Never; }
  virtual ChannelOptions channel_options() const {
    return compression_condition() == CompressionCondition::WhenRdpDataIsCompressed ? ChannelOptions::COMPRESS_RDP
                                                                                    : ChannelOptions();
  }
  // Messages to send once the channel is joined.
  virtual PduResult<std::vector<SvcMessage>> start() { return std::vector<SvcMessage>{}; }
  // One complete message received; returns the answers.
  virtual PduResult<std::vector<SvcMessage>> process(core::Bytes payload) = 0;
  // The same, appending the answers to `out`, a list the caller keeps from message to message (and
  // empties between them) so that its storage is reused. The answers are encoded before the
  // handler's next call and may view storage the handler keeps until then. On a failure what was
  // appended is the caller's to drop. By default it appends what `process` returns; a handler on
  // a busy channel overrides it to build no list of its own.
  virtual PduResult<void> process_into(core::Bytes payload, std::vector<SvcMessage>& out);
};

// Messages tagged with the handler type that produced them, so that its channel id can be found.
template <class Processor>
struct SvcProcessorMessages {
  std::vector<SvcMessage> messages;
  operator std::vector<SvcMessage>() && { return std::move(messages); }  // NOLINT: implicit by design
};

// What the reassembly buffers of all channels of one connection may hold together, counted by
// the lengths their messages announce, so that a server filling several channels at once cannot
// make the client hold more than one channel may.
class ReassemblyBudget {
 public:
  static constexpr std::size_t kDefaultLimit = std::size_t{256} << 20;

  explicit ReassemblyBudget(std::size_t limit = kDefaultLimit) : limit_(limit) {}

  // Counts `bytes` more as held; false (nothing counted) when that would pass the limit.
  bool take(std::size_t bytes) {
    if (bytes > limit_ - held_) return false;
    held_ += bytes;
    return true;
  }
  void give_back(std::size_t bytes) { held_ -= bytes; }
  std::size_t held() const { return held_; }
  std::size_t limit() const { return limit_; }
  std::size_t available() const { return limit_ - held_; }

 private:
  std::size_t limit_;
  std::size_t held_ = 0;
};

// Reassembly state of one channel.
class ChunkProcessor {
 public:
  static constexpr std::size_t kMinChunkLength = 1600;
  static constexpr std::size_t kMaxChunkLength = 16256;
  // Largest message this client reassembles; the protocol's 32-bit length is not a bound.
  static constexpr std::size_t kMaxMessageLength = std::size_t{256} << 20;

  // Without a shared budget, the processor keeps one of its own.
  ChunkProcessor() : budget_(std::make_shared<ReassemblyBudget>()) {}
  ChunkProcessor(ChunkProcessor&& other) noexcept;
  ChunkProcessor& operator=(ChunkProcessor&& other) noexcept;
  ~ChunkProcessor();

  // Counts this channel's buffer against `budget` from now on (a partial message is dropped).
  void share_budget(std::shared_ptr<ReassemblyBudget> budget);

  // Splits each message into chunks of at most `max_chunk_len` data bytes, each with its header.
  static core::EncodeResult<std::vector<std::vector<std::uint8_t>>> chunkify(std::vector<SvcMessage> messages,
                                                                             std::size_t max_chunk_len);
  // Feeds one received chunk (header and data); returns a complete message, or none while one is
  // still incomplete.
  // The first chunk sizes the message's buffer to the length it announces, counted against the
  // shared budget. A message announced over kMaxMessageLength or beyond what the budget has left,
  // or whose chunks pass the announced length, fails with an `InvalidField` error on "length" and
  // its partial bytes are dropped.
  core::DecodeResult<std::optional<std::vector<std::uint8_t>>> dechunkify(core::Bytes chunk);
  // As `dechunkify`, without a copy: a message whole in one chunk is viewed where it is in `chunk`;
  // a reassembled one is viewed in the channel's buffer, which holds it until the next call or
  // `release_delivered`.
  core::DecodeResult<std::optional<core::Bytes>> dechunkify_view(core::Bytes chunk);
  // Frees the last reassembled message `dechunkify_view` handed out.
  void release_delivered() { std::vector<std::uint8_t>().swap(delivered_); }

  bool in_progress() const { return expected_length_.has_value(); }

 private:
  void reset();
  // Makes the empty buffer hold `length` bytes and charges them to the budget; false (nothing
  // made) when the budget cannot cover them.
  bool reserve(std::size_t length);
  void release();

  std::vector<std::uint8_t> chunked_pdu_;
  // The last reassembled message handed out as a view.
  std::vector<std::uint8_t> delivered_;
  std::optional<std::uint32_t> expected_length_;
  std::shared_ptr<ReassemblyBudget> budget_;
  // The bytes of `budget_` this channel holds: the announced length its buffer was made for.
  std::size_t charged_ = 0;
};

struct StaticVirtualChannel {
  std::unique_ptr<SvcProcessor> channel_processor;
  ChunkProcessor chunk_processor;

  explicit StaticVirtualChannel(std::unique_ptr<SvcProcessor> processor) : channel_processor(std::move(processor)) {}
  // Feeds the user data of one received channel PDU; an empty list while a message is incomplete.
  PduResult<std::vector<SvcMessage>> process(core::Bytes chunk);
  // The same, appending the answers to `out` as `SvcProcessor::process_into` does.
  PduResult<void> process_into(core::Bytes chunk, std::vector<SvcMessage>& out);
};

using StaticChannelKey = std::type_index;

// The channels of one connection, at most one per handler type, kept in insertion order so that
// the declared channels and the ids the server returns pair up the same way every time.
class StaticChannelSet {
 public:
  static constexpr std::size_t kMaxChannels = pdu::ClientNetworkData::kMaxChannels;
  static constexpr std::size_t kDefaultChunkSize = ChunkProcessor::kMinChunkLength;

  StaticChannelSet() : StaticChannelSet(ReassemblyBudget::kDefaultLimit) {}
  // `reassembly_limit`: what the partial messages of all channels may hold together.
  explicit StaticChannelSet(std::size_t reassembly_limit)
      : budget_(std::make_shared<ReassemblyBudget>(reassembly_limit)) {}

  struct Entry {
    StaticChannelKey key;
    StaticVirtualChannel channel;
  };

  // Replaces and returns the channel of the same handler type; a new type beyond the limit is dropped.
  std::optional<StaticVirtualChannel> insert(std::unique_ptr<SvcProcessor> processor);
  template <class T>
  std::optional<StaticVirtualChannel> insert(std::unique_ptr<T> processor) {
    return insert(std::unique_ptr<SvcProcessor>(std::move(processor)));
  }

  StaticVirtualChannel* get_by_type_id(StaticChannelKey key);
  const StaticVirtualChannel* get_by_type_id(StaticChannelKey key) const;
  StaticVirtualChannel* get_by_type_id_mut(StaticChannelKey key) { return get_by_type_id(key); }
  template <class T>
  T* get_by_type() {
    StaticVirtualChannel* ch = get_by_type_id(typeid(T));
    return ch ? ch->channel_processor->as<T>() : nullptr;
  }
  StaticVirtualChannel* get_by_channel_id_mut(std::uint16_t channel_id);
  std::optional<std::pair<StaticChannelKey, StaticVirtualChannel*>> get_by_channel_name_key(const ChannelName& name);

  std::optional<std::uint16_t> get_channel_id_by_type_id(StaticChannelKey key) const;
  template <class T>
  std::optional<std::uint16_t> get_channel_id_by_type() const {
    return get_channel_id_by_type_id(typeid(T));
  }
  std::optional<std::uint16_t> get_channel_id_by_channel_name(const ChannelName& name) const;
  // Records key <-> id; returns the key's previous id. No effect for a key without a channel.
  std::optional<std::uint16_t> attach_channel_id_by_key(StaticChannelKey key, std::uint16_t channel_id);

  bool set_maximum_chunk_size(std::size_t size);
  std::size_t maximum_chunk_size() const { return maximum_chunk_size_; }

  std::vector<Entry>& channels() { return channels_; }
  const std::vector<Entry>& channels() const { return channels_; }
  std::size_t size() const { return channels_.size(); }
  const ReassemblyBudget& reassembly_budget() const { return *budget_; }

 private:
  StaticVirtualChannel make_channel(std::unique_ptr<SvcProcessor> processor);

  std::shared_ptr<ReassemblyBudget> budget_;
  std::vector<Entry> channels_;
  std::map<StaticChannelKey, std::uint16_t> to_channel_id_;
  std::map<std::uint16_t, StaticChannelKey> to_channel_key_;
  std::size_t maximum_chunk_size_ = kDefaultChunkSize;
};

ChannelDef make_channel_definition(const StaticVirtualChannel& channel);

// Chunks the messages and frames each chunk as an MCS Send Data Request (client) or Indication.
core::EncodeResult<std::vector<std::uint8_t>> encode_svc_messages(std::vector<SvcMessage> messages,
                                                                  std::uint16_t channel_id, std::uint16_t initiator_id,
                                                                  bool client, std::size_t max_chunk_len);
// As `encode_svc_messages`, appending the frames to `out`; `scratch` is a work buffer the caller
// keeps, so that a steady stream of answers allocates nothing.
core::EncodeResult<void> encode_svc_messages_into(const std::vector<SvcMessage>& messages, std::uint16_t channel_id,
                                                  std::uint16_t initiator_id, bool client, std::size_t max_chunk_len,
                                                  std::vector<std::uint8_t>& scratch, std::vector<std::uint8_t>& out);
core::EncodeResult<std::vector<std::uint8_t>> client_encode_svc_messages_with_max_chunk_len(
    std::vector<SvcMessage> messages, std::uint16_t channel_id, std::uint16_t initiator_id, std::size_t max_chunk_len);

}  // namespace tessel::svc
