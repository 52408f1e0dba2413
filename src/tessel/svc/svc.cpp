/*
 * Cuts outgoing channel messages into chunks with headers, joins received chunks back into
 * messages, and keeps the set of channels that does this for one connection. A received chunk goes
 * through a channel's chunk processor, and only a complete message reaches its handler, whose
 * answers are later framed by the encoding functions at the end. Channels made by one set share a
 * reassembly budget, so a partial message on one leaves less room for the others. The set looks
 * handlers up by type, name or channel id; an id is found only after it has been attached to a
 * type that is already inserted.
 */
#include "tessel/svc/svc.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "tessel/core/int.hpp"
#include "tessel/pdu/mcs.hpp"

namespace tessel::svc {

using core::DecodeError;
using core::EncodeError;

// Needs a non-null `pdu`, so it cannot be called on a message that has been moved from. The buffer
// is made as long as the record says it is, then cut to what was really written, so a record that
// writes less than its size leaves no zero bytes at the end.
core::EncodeResult<std::vector<std::uint8_t>> SvcMessage::encode_unframed_pdu() const {
  std::vector<std::uint8_t> out(pdu->size());
  core::WriteCursor c(out);
  TESSEL_TRY(pdu->encode(c));
  out.resize(c.pos());
  return out;
}

std::string SvcMessage::debug() const {
  // Unlike encoding, this accepts a message whose `pdu` is null and prints "None" for it.
  return fmt::format("SvcMessage {{ pdu: {}, flags: 0x{:x} }}", pdu ? pdu->name() : "None", flags.bits);
}

// Outgoing chunks.

core::EncodeResult<std::vector<std::vector<std::uint8_t>>> ChunkProcessor::chunkify(std::vector<SvcMessage> messages,
                                                                                    std::size_t max_chunk_len) {
  // The lower bound also keeps the loop below moving: with a length of zero, `pos` would never
  // advance.
  if (max_chunk_len < kMinChunkLength || max_chunk_len > kMaxChunkLength)
    return core::fail(core::invalid_field_err<EncodeError>("tessel_svc::ChunkProcessor::chunkify", "max_chunk_len",
                                                           "static channel chunk length is outside the permitted range",
                                                           std::nullopt));
  std::vector<std::vector<std::uint8_t>> chunks;
  for (const SvcMessage& message : messages) {
    const std::vector<std::uint8_t> bytes = TESSEL_TRY(message.encode_unframed_pdu());
    // Each chunk header carries the length of the whole message, not of its chunk, so it is
    // narrowed once here, before any chunk is made.
    auto total = core::try_narrow<std::uint32_t>(bytes.size());
    if (!total)
      return core::fail(core::invalid_field_err_with_source<EncodeError>(
          "CHANNEL_PDU_HEADER", "length", "out of range integral type conversion", std::nullopt, total.error()));
    std::size_t pos = 0;
    // A do-while, so that an empty message still gives one chunk, a bare header with both FIRST
    // and LAST. With 4000 bytes and a limit of 1600, the chunks hold 1600, 1600 and 800 bytes,
    // flagged FIRST, neither and LAST.
    do {
      const std::size_t n = std::min(max_chunk_len, bytes.size() - pos);
      ChannelFlags flags = message.flags;
      if (pos == 0) flags |= ChannelFlags::FIRST;
      if (pos + n == bytes.size()) flags |= ChannelFlags::LAST;
      std::vector<std::uint8_t> chunk(pdu::ChannelPduHeader::kSize + n);
      core::WriteCursor c(chunk);
      TESSEL_TRY((pdu::ChannelPduHeader{*total, flags}.encode(c)));
      c.write_slice(core::Bytes(bytes).subspan(pos, n));
      chunks.push_back(std::move(chunk));
      pos += n;
    } while (pos < bytes.size());
  }
  return chunks;
}

// Incoming chunks.

ChunkProcessor::ChunkProcessor(ChunkProcessor&& other) noexcept
    : chunked_pdu_(std::move(other.chunked_pdu_)),
      delivered_(std::move(other.delivered_)),
      expected_length_(std::exchange(other.expected_length_, std::nullopt)),
      budget_(other.budget_),
      charged_(std::exchange(other.charged_, 0)) {}

// The old charge must go back before `budget_` is replaced, or it would stay counted in the old
// budget for good. Setting the source's `charged_` to zero keeps its destructor from giving the
// same bytes back a second time.
ChunkProcessor& ChunkProcessor::operator=(ChunkProcessor&& other) noexcept {
  if (this != &other) {
    release();
    chunked_pdu_ = std::move(other.chunked_pdu_);
    delivered_ = std::move(other.delivered_);
    expected_length_ = std::exchange(other.expected_length_, std::nullopt);
    // Copied rather than moved, so that the source still has a budget and can be fed again;
    // `reserve` uses the pointer without checking it.
    budget_ = other.budget_;
    charged_ = std::exchange(other.charged_, 0);
  }
  return *this;
}

ChunkProcessor::~ChunkProcessor() { release(); }

// The reset comes first, so that a partial message's charge returns to the budget it was taken
// from and not to the new one.
void ChunkProcessor::share_budget(std::shared_ptr<ReassemblyBudget> budget) {
  reset();
  budget_ = std::move(budget);
}

// Can be called repeatedly: once `charged_` is zero, nothing more is given back.
void ChunkProcessor::release() {
  if (charged_ != 0 && budget_) budget_->give_back(charged_);
  charged_ = 0;
}

void ChunkProcessor::reset() {
  // The charge goes back with the memory: a buffer kept for the next message would stay
  // allocated without counting against the budget.
  std::vector<std::uint8_t>().swap(chunked_pdu_);
  // An empty `expected_length_` is what marks the channel as idle, so the next chunk has to start
  // a message.
  expected_length_.reset();
  release();
}

// Call only with no message in progress: `charged_` is overwritten, not added to, so an earlier
// charge would be lost. The budget is asked before memory is allocated, so a refused length costs
// nothing.
bool ChunkProcessor::reserve(std::size_t length) {
  if (!budget_->take(length)) return false;
  charged_ = length;
  chunked_pdu_.reserve(length);
  return true;
}

core::DecodeResult<std::optional<std::vector<std::uint8_t>>> ChunkProcessor::dechunkify(core::Bytes chunk) {
  const std::optional<core::Bytes> message = TESSEL_TRY(dechunkify_view(chunk));
  if (!message) return std::nullopt;
  // A view into `delivered_` means the message was reassembled, so its storage is handed over
  // without a copy. A message that was whole in its chunk is viewed in the caller's bytes and has
  // to be copied below.
  if (!delivered_.empty() && message->data() == delivered_.data()) return std::exchange(delivered_, {});
  return std::vector<std::uint8_t>(message->begin(), message->end());
}

// Sorts a chunk into one of four cases: whole in itself, first of a message, continuation, or out
// of sequence. The length and sequence errors found past the header leave the channel idle, so the
// next message can start afresh.
core::DecodeResult<std::optional<core::Bytes>> ChunkProcessor::dechunkify_view(core::Bytes chunk) {
  static constexpr const char* kCtx = "tessel_svc::ChunkProcessor::dechunkify";
  static constexpr std::size_t kOffset = pdu::ChannelPduHeader::kSize;
  auto error = [&](const char* field, const char* reason) {
    return core::fail(core::invalid_field_err<DecodeError>(kCtx, field, reason, kOffset));
  };

  core::ReadCursor c(chunk);
  // A header that cannot be decoded returns here, before any state changes, so a message in
  // progress stays as it was.
  const pdu::ChannelPduHeader header = TESSEL_TRY(pdu::ChannelPduHeader::decode(c));
  const core::Bytes payload = c.read_remaining();
  const bool first = header.flags.contains(ChannelFlags::FIRST);
  const bool last = header.flags.contains(ChannelFlags::LAST);
  const bool compressed = header.flags.contains(ChannelFlags::COMPRESSED);
  // Ends the life of the view returned by the previous call, even if this chunk then fails.
  release_delivered();

  // A message whole in its chunk needs no buffer.
  if (first && last && !in_progress() && header.length <= kMaxMessageLength &&
      (compressed || payload.size() == header.length))
    return payload;
  // A chunk with both flags also lands here if its data does not match its length. With a declared
  // length of 100 and 80 uncompressed bytes, it is buffered and then refused by the terminal check
  // below.
  if (first) {
    if (in_progress()) {
      // Both are dropped, the partial message and the new chunk; the new one is not taken as a
      // fresh start.
      reset();
      return error("flags", "received an initial channel fragment before completing the previous sequence");
    }
    if (header.length > kMaxMessageLength) return error("length", "channel message exceeds the reassembly limit");
    // The buffer is made once, as long as the message says it is: a buffer grown with the chunks
    // holds its old and its new storage at once. The budget counts what the messages announce,
    // so that announcing large messages on many channels holds no more than the limit either.
    if (!reserve(header.length))
      return error("length", "channel messages exceed the reassembly limit of the connection");
    // From here on `in_progress()` is true, and later chunks must repeat this same length in their
    // headers.
    expected_length_ = header.length;
  } else if (!in_progress() && !last) {
    // A whole message without either flag.
    if (compressed || payload.size() == header.length) return payload;
    // No reset is needed, as nothing is in progress in this branch.
    return error("length", "unfragmented channel data does not match its declared length");
  } else if (!in_progress() || *expected_length_ != header.length) {
    // Reached by a LAST chunk with no message begun, or by a continuation whose header gives
    // another length than the first chunk did. The partial message, if there is one, is lost.
    reset();
    return error("length", "received a channel fragment without a matching initial fragment");
  }

  // Compressed chunks are no longer than the data they stand for, so they too stay within the
  // announced length.
  if (payload.size() > *expected_length_ - chunked_pdu_.size()) {
    reset();
    return error("length", "channel fragment sequence exceeds its declared length");
  }
  chunked_pdu_.insert(chunked_pdu_.end(), payload.begin(), payload.end());
  if (!last) return std::nullopt;
  // The COMPRESSED flag of the last chunk alone decides whether the full length is required; with
  // it set, a shorter total is accepted.
  if (!compressed && chunked_pdu_.size() != *expected_length_) {
    reset();
    return error("length", "terminal channel fragment does not match its declared length");
  }
  // The bytes move out before the reset, which would free them. The reset also returns the charge,
  // so a delivered message no longer counts against the budget while it waits to be released.
  delivered_ = std::move(chunked_pdu_);
  reset();
  return core::Bytes(delivered_);
}

// An empty `out` takes over the whole list, which saves moving the answers one by one. If
// `process` fails, `out` is left untouched.
PduResult<void> SvcProcessor::process_into(core::Bytes payload, std::vector<SvcMessage>& out) {
  std::vector<SvcMessage> messages = TESSEL_TRY(process(payload));
  if (out.empty()) {
    out = std::move(messages);
  } else {
    for (SvcMessage& message : messages) out.push_back(std::move(message));
  }
  return {};
}

// The handler runs only for a complete message. An empty list can therefore mean either that more
// chunks are needed or that the handler had no answer.
PduResult<std::vector<SvcMessage>> StaticVirtualChannel::process(core::Bytes chunk) {
  auto message = chunk_processor.dechunkify_view(chunk);
  if (!message)
    return std::unexpected(
        pdu::pdu_decode_err("tessel_svc::StaticVirtualChannel::process", std::move(message).error()));
  if (!*message) return std::vector<SvcMessage>{};
  // The payload is valid only during this call: it points into `chunk` or into the buffer freed
  // just below. Answers that outlive the call must not view it.
  auto answers = channel_processor->process(**message);
  // A large message would otherwise stay allocated until the channel's next chunk.
  chunk_processor.release_delivered();
  return answers;
}

PduResult<void> StaticVirtualChannel::process_into(core::Bytes chunk, std::vector<SvcMessage>& out) {
  auto message = chunk_processor.dechunkify_view(chunk);
  if (!message)
    return std::unexpected(
        pdu::pdu_decode_err("tessel_svc::StaticVirtualChannel::process", std::move(message).error()));
  if (!*message) return {};
  auto processed = channel_processor->process_into(**message, out);
  // Runs whether or not the handler succeeded, since its result is held in `processed` until the
  // buffer is gone.
  chunk_processor.release_delivered();
  return processed;
}

// The set.

std::optional<StaticVirtualChannel> StaticChannelSet::insert(std::unique_ptr<SvcProcessor> processor) {
  // `typeid` on a reference to a polymorphic object gives the type of the actual handler, so the
  // key is the derived class even when the caller passes a base pointer. `processor` must not be
  // null.
  const SvcProcessor& kind = *processor;
  const StaticChannelKey key(typeid(kind));
  for (Entry& entry : channels_) {
    if (entry.key == key) {
      // The new channel takes the old one's place in the order and, since ids are stored by type,
      // its attached channel id too. The old channel still shares the set's budget, so a partial
      // message in it stays counted until it is destroyed.
      StaticVirtualChannel old = std::move(entry.channel);
      entry.channel = make_channel(std::move(processor));
      return old;
    }
  }
  // At the limit the handler is destroyed with the parameter. The result is empty either way, so
  // only `size()` tells a caller whether it was added.
  if (channels_.size() < kMaxChannels) channels_.push_back(Entry{key, make_channel(std::move(processor))});
  return std::nullopt;
}

StaticVirtualChannel StaticChannelSet::make_channel(std::unique_ptr<SvcProcessor> processor) {
  // A set left empty by a move gets a budget of its own again.
  if (!budget_) budget_ = std::make_shared<ReassemblyBudget>();
  StaticVirtualChannel channel(std::move(processor));
  // Replaces the private budget the chunk processor was constructed with, so that the limit
  // applies to the channels of the set together.
  channel.chunk_processor.share_budget(budget_);
  return channel;
}

// The pointer leads into `channels_`, so a later `insert` that makes the vector grow invalidates
// it.
StaticVirtualChannel* StaticChannelSet::get_by_type_id(StaticChannelKey key) {
  for (Entry& entry : channels_)
    if (entry.key == key) return &entry.channel;
  return nullptr;
}

const StaticVirtualChannel* StaticChannelSet::get_by_type_id(StaticChannelKey key) const {
  for (const Entry& entry : channels_)
    if (entry.key == key) return &entry.channel;
  return nullptr;
}

// Goes from id to type and from type to channel. The map holds keys rather than pointers, so it
// stays valid when `channels_` moves its entries.
StaticVirtualChannel* StaticChannelSet::get_by_channel_id_mut(std::uint16_t channel_id) {
  auto it = to_channel_key_.find(channel_id);
  return it == to_channel_key_.end() ? nullptr : get_by_type_id(it->second);
}

// Names are not forced to be unique; if two handlers report the same one, the one inserted first
// is found.
std::optional<std::pair<StaticChannelKey, StaticVirtualChannel*>> StaticChannelSet::get_by_channel_name_key(
    const ChannelName& name) {
  for (Entry& entry : channels_)
    if (entry.channel.channel_processor->channel_name() == name)
      return std::pair<StaticChannelKey, StaticVirtualChannel*>{entry.key, &entry.channel};
  return std::nullopt;
}

std::optional<std::uint16_t> StaticChannelSet::get_channel_id_by_type_id(StaticChannelKey key) const {
  auto it = to_channel_id_.find(key);
  if (it == to_channel_id_.end()) return std::nullopt;
  return it->second;
}

// Empty both when no handler has the name and when the handler has no id attached yet.
std::optional<std::uint16_t> StaticChannelSet::get_channel_id_by_channel_name(const ChannelName& name) const {
  for (const Entry& entry : channels_)
    if (entry.channel.channel_processor->channel_name() == name) return get_channel_id_by_type_id(entry.key);
  return std::nullopt;
}

// Keeps the two maps exact inverses, so that a type has at most one id and an id at most one type.
// Take A at 1004 and B at 1005: attaching A to 1005 drops 1004, takes the id away from B, leaves
// only A at 1005 and returns 1004.
std::optional<std::uint16_t> StaticChannelSet::attach_channel_id_by_key(StaticChannelKey key,
                                                                        std::uint16_t channel_id) {
  if (get_by_type_id(key) == nullptr) return std::nullopt;
  std::optional<std::uint16_t> previous;
  if (auto it = to_channel_id_.find(key); it != to_channel_id_.end()) {
    previous = it->second;
    // Without this, the old id would still lead to this channel. When the same id is attached
    // again, its entry is kept.
    if (it->second != channel_id) to_channel_key_.erase(it->second);
    it->second = channel_id;
  } else {
    to_channel_id_.emplace(key, channel_id);
  }
  if (auto it = to_channel_key_.find(channel_id); it != to_channel_key_.end()) {
    // The id belonged to another type, which is now left without one until it is attached again.
    if (it->second != key) to_channel_id_.erase(it->second);
    it->second = key;
  } else {
    to_channel_key_.emplace(channel_id, key);
  }
  return previous;
}

// A refused size leaves the current one in place. The range is the one the encoding functions
// check, so an accepted size does not fail there.
bool StaticChannelSet::set_maximum_chunk_size(std::size_t size) {
  if (size < ChunkProcessor::kMinChunkLength || size > ChunkProcessor::kMaxChunkLength) return false;
  maximum_chunk_size_ = size;
  return true;
}

ChannelDef make_channel_definition(const StaticVirtualChannel& channel) {
  return ChannelDef{channel.channel_processor->channel_name(), channel.channel_processor->channel_options()};
}

// Framing.

namespace {

// Appends the frames of one message to `out`, with one copy of its data besides its encoding and
// no allocation per chunk. The message is encoded into the end of the room its frames take, and
// its chunks are framed front to back from there. A frame is longer than its chunk by its headers
// and the room longer than the message by all of them, so each frame ends before the chunks still
// to be framed begin; each chunk is first copied to `chunk`, which stays in cache, so that no frame
// is written from bytes it overlaps.
template <class SendData>
core::EncodeResult<void> append_frames(const SvcMessage& message, std::uint16_t channel_id, std::uint16_t initiator_id,
                                       std::size_t max_chunk_len, std::vector<std::uint8_t>& chunk,
                                       std::vector<std::uint8_t>& out) {
  // `chunk` must already have room for a channel header and `max_chunk_len` bytes; `frame_of`
  // borrows from it without resizing it.
  constexpr std::size_t kHeader = pdu::ChannelPduHeader::kSize;
  const auto frame_of = [&](std::size_t data_length) {
    return pdu::X224<SendData>{
        {initiator_id, channel_id, pdu::MaybeOwnedBytes::borrowed(core::Bytes(chunk.data(), kHeader + data_length))}};
  };
  // Adds up real frame sizes instead of multiplying, since the last frame may be shorter. For a
  // length of zero it still counts one frame, matching the loop that writes them.
  const auto room_for = [&](std::size_t length) {
    std::size_t room = 0, pos = 0;
    do {
      const std::size_t n = std::min(max_chunk_len, length - pos);
      room += frame_of(n).size();
      pos += n;
    } while (pos < length);
    return room;
  };

  // Positions are kept as offsets, not pointers, because the resize below may move the storage of
  // `out`.
  const std::size_t at = out.size();
  std::size_t length = message.pdu->size();
  std::size_t room = room_for(length);
  out.resize(at + room);
  core::WriteCursor encoding(core::MutBytes(out.data() + at + room - length, length));
  TESSEL_TRY(message.pdu->encode(encoding));
  if (encoding.pos() != length) {
    // A record that wrote less than its size said: its bytes move to the end of a smaller room.
    const std::size_t from = at + room - length;
    length = encoding.pos();
    room = room_for(length);
    // The old and new places can overlap, hence `memmove`. It has to come before the resize, which
    // could otherwise cut off the end of the message.
    std::memmove(out.data() + at + room - length, out.data() + from, length);
    out.resize(at + room);
  }
  const auto total = core::try_narrow<std::uint32_t>(length);
  if (!total)
    return core::fail(core::invalid_field_err_with_source<EncodeError>(
        "CHANNEL_PDU_HEADER", "length", "out of range integral type conversion", std::nullopt, total.error()));

  // The gap between `write` and the unread data starts as the headers of all frames and shrinks by
  // one frame's headers each round. With three frames it is two frames' headers after the first
  // and zero after the last, so unread data is never overwritten.
  const std::size_t source = at + room - length;
  std::size_t write = at;
  std::size_t pos = 0;
  do {
    const std::size_t n = std::min(max_chunk_len, length - pos);
    ChannelFlags flags = message.flags;
    if (pos == 0) flags |= ChannelFlags::FIRST;
    if (pos + n == length) flags |= ChannelFlags::LAST;
    core::WriteCursor header(chunk);
    TESSEL_TRY((pdu::ChannelPduHeader{*total, flags}.encode(header)));
    if (n != 0) std::memcpy(chunk.data() + kHeader, out.data() + source + pos, n);
    // Built after `chunk` is filled, and valid for this round only, because it views bytes that
    // the next round overwrites.
    const auto frame = frame_of(n);
    write += TESSEL_TRY(core::encode_into(frame, core::MutBytes(out.data() + write, frame.size())));
    pos += n;
  } while (pos < length);
  out.resize(write);
  return {};
}

}  // namespace

// Both buffers are local, so on failure the caller gets the error and no partial frames.
core::EncodeResult<std::vector<std::uint8_t>> encode_svc_messages(std::vector<SvcMessage> messages,
                                                                  std::uint16_t channel_id, std::uint16_t initiator_id,
                                                                  bool client, std::size_t max_chunk_len) {
  std::vector<std::uint8_t> scratch;
  std::vector<std::uint8_t> out;
  TESSEL_TRY(encode_svc_messages_into(messages, channel_id, initiator_id, client, max_chunk_len, scratch, out));
  return out;
}

// Frames go after whatever `out` already holds. A failure does not cut `out` back to its earlier
// size, so a caller that keeps using it has to remember that size. `scratch` and `out` must be
// different vectors.
core::EncodeResult<void> encode_svc_messages_into(const std::vector<SvcMessage>& messages, std::uint16_t channel_id,
                                                  std::uint16_t initiator_id, bool client, std::size_t max_chunk_len,
                                                  std::vector<std::uint8_t>& scratch, std::vector<std::uint8_t>& out) {
  if (max_chunk_len < ChunkProcessor::kMinChunkLength || max_chunk_len > ChunkProcessor::kMaxChunkLength)
    return core::fail(core::invalid_field_err<EncodeError>("tessel_svc::ChunkProcessor::chunkify", "max_chunk_len",
                                                           "static channel chunk length is outside the permitted range",
                                                           std::nullopt));
  // Comes after the range check, so a bad chunk length is reported even when there is nothing to
  // send.
  if (messages.empty()) return {};
  // Sized once for the longest chunk and shared by all messages; a caller that passes the same
  // vector again reuses its storage.
  scratch.resize(pdu::ChannelPduHeader::kSize + max_chunk_len);
  for (const SvcMessage& message : messages) {
    // The direction changes only the PDU type that wraps each chunk; chunking and flags are the
    // same for both.
    if (client) {
      TESSEL_TRY(append_frames<pdu::SendDataRequest>(message, channel_id, initiator_id, max_chunk_len, scratch, out));
    } else {
      TESSEL_TRY(
          append_frames<pdu::SendDataIndication>(message, channel_id, initiator_id, max_chunk_len, scratch, out));
    }
  }
  return {};
}

core::EncodeResult<std::vector<std::uint8_t>> client_encode_svc_messages_with_max_chunk_len(
    std::vector<SvcMessage> messages, std::uint16_t channel_id, std::uint16_t initiator_id, std::size_t max_chunk_len) {
  return encode_svc_messages(std::move(messages), channel_id, initiator_id, true, max_chunk_len);
}

}  // namespace tessel::svc
