/*
 * Converts version-2 packets and their parts to and from little-endian bytes. V2Packet::decode
 * reads the header, then lets its flags choose which part decoders run on the same cursor, so the
 * order of the calls is the wire layout. V2Packet::encode goes the other way: it checks how the
 * parts combine and the total room, derives the flags from the parts present and writes them in
 * that same order. Part encoders check their own ranges as they are reached, so a failure there
 * can leave earlier bytes written.
 */
#include "tessel/rdpeudp/pdu/v2.hpp"

#include <algorithm>

namespace tessel::rdpeudp {

using core::DecodeError;
using core::EncodeError;

namespace {

// Reads the low 16 bits, then the high 8: bytes 56 34 12 give 0x123456. It does no room check, so
// callers must have made sure of three bytes.
std::uint32_t read_u24(core::ReadCursor& cursor) {
  const std::uint32_t lo = cursor.read_u16();
  return lo | (static_cast<std::uint32_t>(cursor.read_u8()) << 16);
}

// Mirrors read_u24: 0x123456 goes out as 56 34 12. Bits 24 to 31 have no place on the wire and are
// not written.
void write_u24(core::WriteCursor& cursor, std::uint32_t v) {
  cursor.write_u16(static_cast<std::uint16_t>(v));
  cursor.write_u8(static_cast<std::uint8_t>(v >> 16));
}

constexpr const char* kAckWithAckVec = "ACK and ACKVEC are mutually exclusive";

// Depends on contains() requiring both bits; if one were enough, a plain ACK packet would be
// refused.
bool ack_with_ack_vec(V2Flags flags) { return flags.contains(V2Flags::kAck | V2Flags::kAckVec); }

}  // namespace

DecodeResult<V2Header> V2Header::decode(core::ReadCursor& cursor) {
  TESSEL_TRY(core::require_remaining("RDP-UDP2 Packet Header", cursor, kSize));
  const std::uint16_t word = cursor.read_u16();
  // The mask clears the window bits as well as unknown flags: 0xA205 gives flags 0x005 (ACK and
  // DATA) and a log window size of 10.
  V2Header h{V2Flags(word & kKnownFlags), static_cast<std::uint8_t>(word >> 12)};
  // The word has already been read, so the error position goes back two bytes to its start.
  if (ack_with_ack_vec(h.flags))
    return std::unexpected(
        core::invalid_field_err<DecodeError>("RDP-UDP2 Packet Header", "flags", kAckWithAckVec, cursor.pos() - 2));
  return h;
}

EncodeResult<void> V2Header::encode(core::WriteCursor& cursor) const {
  if (ack_with_ack_vec(flags))
    return std::unexpected(core::invalid_field_err<EncodeError>(name(), "flags", kAckWithAckVec, cursor.pos()));
  // Must be refused before packing: 16 << 12 is 0x10000, which a 16-bit word would store as 0.
  if (log_window_size > kMaxLogWindowSize)
    return std::unexpected(
        core::invalid_field_err<EncodeError>(name(), "log_window_size", "exceeds 4-bit maximum (15)", cursor.pos()));
  TESSEL_TRY(core::require_remaining(name(), cursor, kSize));
  // The mask keeps flag bits out of the window's four bits. Unlike decode, it lets unknown flags
  // among the low 12 through.
  cursor.write_u16(static_cast<std::uint16_t>((log_window_size << 12) | (flags.bits & 0x0FFF)));
  return {};
}

DecodeResult<AckPayload> AckPayload::decode(core::ReadCursor& cursor) {
  TESSEL_TRY(core::require_remaining("AckPayload", cursor, kFixedSize));
  AckPayload p;
  p.seq_num = cursor.read_u16();
  p.received_ts = read_u24(cursor);
  p.send_ack_time_gap = cursor.read_u8();
  // One byte holds two numbers: 0x23 means scale 2 and three additions. Four bits limit the count
  // to 15, which is the inline capacity of the list.
  const std::uint8_t counts = cursor.read_u8();
  p.delay_ack_time_scale = counts >> 4;
  const std::size_t delayed = counts & 0x0F;
  // The second check is needed because the number of additions is known only after the fixed seven
  // bytes are read.
  TESSEL_TRY(core::require_remaining("AckPayload", cursor, delayed));
  for (std::uint8_t b : cursor.read_slice(delayed)) p.delay_ack_time_additions.push_back(b);
  return p;
}

EncodeResult<void> AckPayload::encode(core::WriteCursor& cursor) const {
  // Offset 6 is the shared count byte, after 2 bytes of sequence number, 3 of time stamp and 1 of
  // gap.
  if (delay_ack_time_additions.size() > kMaxDelayedAcks)
    return std::unexpected(
        core::invalid_field_err<EncodeError>(name(), "numDelayedAcks", "exceeds 4-bit maximum (15)", cursor.pos() + 6));
  TESSEL_TRY(core::require_remaining(name(), cursor, size()));
  cursor.write_u16(seq_num);
  write_u24(cursor, received_ts);
  cursor.write_u8(send_ack_time_gap);
  // The size was limited to 15 above, so it cannot run into the scale's upper four bits.
  cursor.write_u8(static_cast<std::uint8_t>((delay_ack_time_scale << 4) | delay_ack_time_additions.size()));
  cursor.write_slice(delay_ack_time_additions.span());
  return {};
}

DecodeResult<OverheadSizePayload> OverheadSizePayload::decode(core::ReadCursor& cursor) {
  TESSEL_TRY(core::require_remaining("OverheadSizePayload", cursor, 1));
  return OverheadSizePayload{cursor.read_u8()};
}

EncodeResult<void> OverheadSizePayload::encode(core::WriteCursor& cursor) const {
  TESSEL_TRY(core::require_remaining(name(), cursor, 1));
  cursor.write_u8(overhead_size);
  return {};
}

DecodeResult<DelayAckInfoPayload> DelayAckInfoPayload::decode(core::ReadCursor& cursor) {
  // The one check covers both fields, 1 + 2 bytes.
  TESSEL_TRY(core::require_remaining("DelayAckInfoPayload", cursor, 3));
  DelayAckInfoPayload p;
  p.max_delayed_acks = cursor.read_u8();
  p.delayed_ack_timeout_in_ms = cursor.read_u16();
  return p;
}

EncodeResult<void> DelayAckInfoPayload::encode(core::WriteCursor& cursor) const {
  TESSEL_TRY(core::require_remaining(name(), cursor, 3));
  cursor.write_u8(max_delayed_acks);
  cursor.write_u16(delayed_ack_timeout_in_ms);
  return {};
}

DecodeResult<AckOfAcksPayload> AckOfAcksPayload::decode(core::ReadCursor& cursor) {
  TESSEL_TRY(core::require_remaining("AckOfAcksPayload", cursor, 2));
  return AckOfAcksPayload{cursor.read_u16()};
}

EncodeResult<void> AckOfAcksPayload::encode(core::WriteCursor& cursor) const {
  TESSEL_TRY(core::require_remaining(name(), cursor, 2));
  cursor.write_u16(ack_of_acks_seq_num);
  return {};
}

// The data header and DataBody are separate parts because an ack vector may lie between them on
// the wire.
DecodeResult<DataHeader> DataHeader::decode(core::ReadCursor& cursor) {
  TESSEL_TRY(core::require_remaining("DataHeader", cursor, 2));
  return DataHeader{cursor.read_u16()};
}

EncodeResult<void> DataHeader::encode(core::WriteCursor& cursor) const {
  TESSEL_TRY(core::require_remaining(name(), cursor, 2));
  cursor.write_u16(data_seq_num);
  return {};
}

DecodeResult<AckVectorPayload> AckVectorPayload::decode(core::ReadCursor& cursor) {
  TESSEL_TRY(core::require_remaining("AckVectorPayload", cursor, 3));
  AckVectorPayload p;
  p.base_seq_num = cursor.read_u16();
  const std::uint8_t coded = cursor.read_u8();
  // The low seven bits count the entries and the top bit announces the time stamp: 0x85 means a
  // time stamp block and five entries.
  const std::size_t count = coded & 0x7F;
  if (coded & 0x80) {
    // Three bytes of time stamp and one of gap. They are set together or not at all, which is the
    // state encode demands.
    TESSEL_TRY(core::require_remaining("AckVectorPayload", cursor, 4));
    p.timestamp = read_u24(cursor);
    p.send_ack_time_gap_ms = cursor.read_u8();
  }
  TESSEL_TRY(core::require_remaining("AckVectorPayload", cursor, count));
  for (std::uint8_t b : cursor.read_slice(count)) {
    // The top bit selects the kind: 0xC5 is a run of state 1 and length 5, while 0x45 is a state
    // map with bitmap 0x45.
    if (b & 0x80) {
      p.entries.push_back(RunLength{static_cast<std::uint8_t>((b >> 6) & 1), static_cast<std::uint8_t>(b & 0x3F)});
    } else {
      p.entries.push_back(StateMap{b});
    }
  }
  return p;
}

EncodeResult<void> AckVectorPayload::encode(core::WriteCursor& cursor) const {
  for (const AckVecElement& e : entries) {
    // Bit 7 marks a run length on the wire, so a larger bitmap would be read back as the other
    // kind of element.
    if (const auto* map = std::get_if<StateMap>(&e); map && map->bitmap > 0x7F)
      return std::unexpected(core::invalid_field_err<EncodeError>(
          name(), "entries", "StateMap bitmap exceeds 7-bit maximum (0x7F)", cursor.pos()));
    // A length of 64 is 0x40, which is the state bit, so it does not fit beside the state.
    if (const auto* run = std::get_if<RunLength>(&e); run && run->length >= 64)
      return std::unexpected(core::invalid_field_err<EncodeError>(
          name(), "entries", "RunLength length exceeds 6-bit maximum (0x3F)", cursor.pos()));
  }
  // A single bit in the size byte announces both values, so one of them alone cannot be expressed.
  if (timestamp.has_value() != send_ack_time_gap_ms.has_value())
    return std::unexpected(core::invalid_field_err<EncodeError>(
        name(), "timestamp", "timestamp and send_ack_time_gap_ms must be both present or both absent", cursor.pos()));
  // Room is checked here for the base number only, so a buffer too short for it is reported ahead
  // of too many entries; on a count error those two bytes are already written.
  TESSEL_TRY(core::require_remaining(name(), cursor, 2));
  cursor.write_u16(base_seq_num);
  // This must stay ahead of the 127 limit, which would otherwise catch these sizes too: 300
  // entries give this reason, 200 the next one.
  if (entries.size() >= 256)
    return std::unexpected(
        core::invalid_field_err<EncodeError>(name(), "codedAckVecSize", "too many elements", cursor.pos()));
  if (entries.size() > kMaxEntries)
    return std::unexpected(
        core::invalid_field_err<EncodeError>(name(), "codedAckVecSize", "exceeds 7-bit maximum (127)", cursor.pos()));
  // The base number is already written, so its two bytes are taken off the total.
  TESSEL_TRY(core::require_remaining(name(), cursor, size() - 2));
  cursor.write_u8(static_cast<std::uint8_t>((timestamp ? 0x80 : 0x00) | entries.size()));
  if (timestamp) {
    write_u24(cursor, *timestamp);
    cursor.write_u8(*send_ack_time_gap_ms);
  }
  for (const AckVecElement& e : entries) {
    if (const auto* run = std::get_if<RunLength>(&e)) {
      // The reverse of decode: state 1 with length 5 gives 0x80 | 0x40 | 0x05 = 0xC5.
      cursor.write_u8(static_cast<std::uint8_t>(0x80 | (run->state << 6) | (run->length & 0x3F)));
    } else {
      cursor.write_u8(std::get<StateMap>(e).bitmap & 0x7F);
    }
  }
  return {};
}

DecodeResult<DataBody> DataBody::decode(core::ReadCursor& cursor) {
  TESSEL_TRY(core::require_remaining("DataBody", cursor, 2));
  DataBody b;
  b.channel_seq_num = cursor.read_u16();
  // Takes everything left, so no part can follow a body. The span points into the cursor's buffer;
  // with nothing left after the sequence number, the data is empty.
  b.data = cursor.read_remaining();
  return b;
}

EncodeResult<void> DataBody::encode(core::WriteCursor& cursor) const {
  TESSEL_TRY(core::require_remaining(name(), cursor, size()));
  cursor.write_u16(channel_seq_num);
  cursor.write_slice(data);
  return {};
}

// Compares the data by content, so bodies in different buffers can be equal. The defaulted
// comparison of V2Packet relies on this.
bool operator==(const DataBody& a, const DataBody& b) {
  return a.channel_seq_num == b.channel_seq_num && std::ranges::equal(a.data, b.data);
}

DecodeResult<V2Packet> V2Packet::decode(core::ReadCursor& cursor) {
  const V2Header header = TESSEL_TRY(V2Header::decode(cursor));
  const V2Flags f = header.flags;
  V2Packet p;
  p.flags = f;
  p.log_window_size = header.log_window_size;
  if (f.contains(V2Flags::kAck)) p.ack = TESSEL_TRY(AckPayload::decode(cursor));
  if (f.contains(V2Flags::kOverheadSize))
    p.overhead_size = TESSEL_TRY(OverheadSizePayload::decode(cursor)).overhead_size;
  if (f.contains(V2Flags::kDelayAckInfo)) p.delay_ack_info = TESSEL_TRY(DelayAckInfoPayload::decode(cursor));
  if (f.contains(V2Flags::kAoa)) p.ack_of_acks = TESSEL_TRY(AckOfAcksPayload::decode(cursor)).ack_of_acks_seq_num;
  // DATA drives two parts. The header comes before the ack vector and the body after it, since the
  // body would swallow the vector's bytes.
  if (f.contains(V2Flags::kData)) p.data_header = TESSEL_TRY(DataHeader::decode(cursor));
  if (f.contains(V2Flags::kAckVec)) p.ack_vector = TESSEL_TRY(AckVectorPayload::decode(cursor));
  if (f.contains(V2Flags::kData)) p.data_body = TESSEL_TRY(DataBody::decode(cursor));
  return p;
}

// Ignores the stored flags: a packet with an ack, a data header and a body yields 0x005 whatever
// was decoded into it. The data header stands for the body too, as encode insists on both.
V2Flags V2Packet::wire_flags() const {
  V2Flags f;
  if (ack) f |= V2Flags::kAck;
  if (overhead_size) f |= V2Flags::kOverheadSize;
  if (delay_ack_info) f |= V2Flags::kDelayAckInfo;
  if (ack_of_acks) f |= V2Flags::kAoa;
  if (data_header) f |= V2Flags::kData;
  if (ack_vector) f |= V2Flags::kAckVec;
  return f;
}

// Must agree with what encode writes, because the room check depends on it. The literals repeat
// the sizes of the small parts: header 2, plain ack 7, data header 2 and a body with 10 data bytes
// 12 make 23.
std::size_t V2Packet::size() const {
  std::size_t n = V2Header::kSize;
  if (ack) n += ack->size();
  if (overhead_size) n += 1;
  if (delay_ack_info) n += 3;
  if (ack_of_acks) n += 2;
  if (data_header) n += 2;
  if (ack_vector) n += ack_vector->size();
  if (data_body) n += data_body->size();
  return n;
}

EncodeResult<void> V2Packet::encode(core::WriteCursor& cursor) const {
  if (data_header.has_value() != data_body.has_value())
    return std::unexpected(core::invalid_field_err<EncodeError>(
        name(), "DATA", "data_header and data_body must be both present or both absent", cursor.pos()));
  // The header encoder would refuse this as well, but checking here puts it ahead of the room
  // check and names the two parts.
  if (ack && ack_vector)
    return std::unexpected(core::invalid_field_err<EncodeError>(name(), "ACK/ACKVEC", kAckWithAckVec, cursor.pos()));
  // Checking the whole size first means that a buffer that is too small is left untouched.
  TESSEL_TRY(core::require_remaining(name(), cursor, size()));
  // The extra parentheses are needed because the preprocessor would split the macro argument at
  // the comma inside the braces.
  TESSEL_TRY((V2Header{wire_flags(), log_window_size}.encode(cursor)));
  // The order from here on must match decode, as nothing on the wire marks where a part begins.
  if (ack) TESSEL_TRY(ack->encode(cursor));
  if (overhead_size) TESSEL_TRY(OverheadSizePayload{*overhead_size}.encode(cursor));
  if (delay_ack_info) TESSEL_TRY(delay_ack_info->encode(cursor));
  if (ack_of_acks) TESSEL_TRY(AckOfAcksPayload{*ack_of_acks}.encode(cursor));
  if (data_header) TESSEL_TRY(data_header->encode(cursor));
  if (ack_vector) TESSEL_TRY(ack_vector->encode(cursor));
  if (data_body) TESSEL_TRY(data_body->encode(cursor));
  return {};
}

}  // namespace tessel::rdpeudp
