/*
 * Turns version-1 datagrams into bytes and back. V1Datagram::decode reads the FEC header first,
 * and the flags in it decide which part decoders then run, one after another on the same cursor.
 * V1Datagram::encode goes the other way: wire_flags derives the flag word from the parts that are
 * set, and the parts follow in the same order. No part carries a tag of its own, so the two
 * sequences and size() must stay in step. A failed call may leave the cursor moved or the output
 * partly written, because some checks run after earlier fields have been handled.
 */
#include "tessel/rdpeudp/pdu/v1.hpp"

#include <algorithm>

namespace tessel::rdpeudp {

using core::DecodeError;
using core::EncodeError;

namespace {

// The error type is a template parameter so that decoding and encoding share one range check. Both
// bounds are allowed: 1132 and 1232 pass, 1131 and 1233 fail. The offset is that of the MTU field
// itself, not of the payload's start.
template <core::CodecError E>
std::expected<void, E> check_mtu(const char* field, std::uint16_t mtu, core::Offset offset) {
  if (mtu < kMinMtu || mtu > kMaxMtu)
    return std::unexpected(
        core::invalid_field_err<E>("RDPUDP_SYNDATA_PAYLOAD", field, "mtu must be in 1132..=1232", offset));
  return {};
}

// An element takes one byte, so this limit in bytes and kMaxElements are the same number.
constexpr const char* kAckVectorTooLong = "ack vector must not exceed 2048 bytes";

}  // namespace

DecodeResult<FecHeader> FecHeader::decode(core::ReadCursor& cursor) {
  TESSEL_TRY(core::require_remaining("RDPUDP_FEC_HEADER", cursor, kSize));
  FecHeader h;
  h.sn_source_ack = cursor.read_u32_be();
  h.receive_window_size = cursor.read_u16_be();
  h.flags = FecFlags(cursor.read_u16_be() & kKnownFlags);
  return h;
}

EncodeResult<void> FecHeader::encode(core::WriteCursor& cursor) const {
  TESSEL_TRY(core::require_remaining(name(), cursor, kSize));
  cursor.write_u32_be(sn_source_ack);
  cursor.write_u16_be(receive_window_size);
  cursor.write_u16_be(flags.bits);
  return {};
}

DecodeResult<SynDataPayload> SynDataPayload::decode(core::ReadCursor& cursor) {
  TESSEL_TRY(core::require_remaining("RDPUDP_SYNDATA_PAYLOAD", cursor, kSize));
  // Taken before the reads so that an error can point at its field: the sequence number fills the
  // first 4 bytes, which puts the two MTUs at +4 and +6.
  const std::size_t start = cursor.pos();
  SynDataPayload p;
  p.initial_sequence_number = cursor.read_u32_be();
  p.up_stream_mtu = cursor.read_u16_be();
  p.down_stream_mtu = cursor.read_u16_be();
  TESSEL_TRY(check_mtu<DecodeError>("uUpStreamMtu", p.up_stream_mtu, start + 4));
  TESSEL_TRY(check_mtu<DecodeError>("uDownStreamMtu", p.down_stream_mtu, start + 6));
  return p;
}

EncodeResult<void> SynDataPayload::encode(core::WriteCursor& cursor) const {
  // Both MTUs are checked before the space, so a bad one is reported as such even in a short
  // buffer, and none of this payload is written.
  TESSEL_TRY(check_mtu<EncodeError>("uUpStreamMtu", up_stream_mtu, cursor.pos() + 4));
  TESSEL_TRY(check_mtu<EncodeError>("uDownStreamMtu", down_stream_mtu, cursor.pos() + 6));
  TESSEL_TRY(core::require_remaining(name(), cursor, kSize));
  cursor.write_u32_be(initial_sequence_number);
  cursor.write_u16_be(up_stream_mtu);
  cursor.write_u16_be(down_stream_mtu);
  return {};
}

DecodeResult<SynDataExPayload> SynDataExPayload::decode_fixed_part(core::ReadCursor& cursor) {
  TESSEL_TRY(core::require_remaining("RDPUDP_SYNDATAEX_PAYLOAD", cursor, kFixedSize));
  SynDataExPayload p;
  // The version is read whether or not this bit is set, and decode_directional goes by the version
  // alone.
  p.flags = cursor.read_u16_be() & kVersionInfoValid;
  p.version = cursor.read_u16_be();
  return p;
}

DecodeResult<SynDataExPayload> SynDataExPayload::decode_directional(core::ReadCursor& cursor,
                                                                    bool client_to_server_syn) {
  SynDataExPayload p = TESSEL_TRY(decode_fixed_part(cursor));
  if (client_to_server_syn && p.version == kUdpVersion3) {
    TESSEL_TRY(core::require_remaining("RDPUDP_SYNDATAEX_PAYLOAD", cursor, 32));
    p.cookie_hash = cursor.read_array<32>();
  }
  return p;
}

EncodeResult<void> SynDataExPayload::encode(core::WriteCursor& cursor) const {
  // The direction isn't known here, so only the version can be checked. A version 3 payload
  // without a hash passes; V1Datagram::encode decides whether the hash is required.
  if (cookie_hash && version != kUdpVersion3)
    return std::unexpected(core::invalid_field_err<EncodeError>(
        name(), "cookieHash", "is only carried when uUdpVer is version 3", cursor.pos() + kFixedSize));
  TESSEL_TRY(core::require_remaining(name(), cursor, size()));
  cursor.write_u16_be(flags);
  cursor.write_u16_be(version);
  if (cookie_hash) cursor.write_array(*cookie_hash);
  return {};
}

DecodeResult<V1AckVectorHeader> V1AckVectorHeader::decode(core::ReadCursor& cursor) {
  TESSEL_TRY(core::require_remaining("RDPUDP_ACK_VECTOR_HEADER", cursor, 2));
  const std::size_t count = cursor.read_u16_be();
  // Tested before the space, so an oversized count is reported as an invalid field even when the
  // buffer is short. The count has already been read, hence the step back of 2 in the offset.
  if (count > kMaxElements)
    return std::unexpected(core::invalid_field_err<DecodeError>("RDPUDP_ACK_VECTOR_HEADER", "uAckVectorSize",
                                                                kAckVectorTooLong, cursor.pos() - 2));
  // Covers the elements and the padding at once, so the slice and the advance below need no
  // further check. With 3 elements, count and elements take 5 bytes, the padding is 3, and 6 more
  // bytes must remain.
  TESSEL_TRY(core::require_remaining("RDPUDP_ACK_VECTOR_HEADER", cursor, count + padding_for(count)));
  V1AckVectorHeader h;
  for (std::uint8_t byte : cursor.read_slice(count)) {
    // For example, 0xC2 gives state 3 and length 2.
    h.elements.push_back(V1AckElement{static_cast<std::uint8_t>(byte >> 6), static_cast<std::uint8_t>(byte & 0x3F)});
  }
  cursor.advance(padding_for(count));
  return h;
}

EncodeResult<void> V1AckVectorHeader::encode(core::WriteCursor& cursor) const {
  if (elements.size() > kMaxElements)
    return std::unexpected(
        core::invalid_field_err<EncodeError>(name(), "uAckVectorSize", kAckVectorTooLong, cursor.pos()));
  TESSEL_TRY(core::require_remaining(name(), cursor, size()));
  cursor.write_u16_be(static_cast<std::uint16_t>(elements.size()));
  // Only two bits of state and six of length fit in the byte, so keeping state within 0..3 and
  // length within 0..63 is up to the caller.
  for (const V1AckElement& e : elements) cursor.write_u8(static_cast<std::uint8_t>((e.state << 6) | (e.length & 0x3F)));
  cursor.write_zeros(padding_for(elements.size()));
  return {};
}

DecodeResult<V1AckOfAcksHeader> V1AckOfAcksHeader::decode(core::ReadCursor& cursor) {
  TESSEL_TRY(core::require_remaining("RDPUDP_ACK_OF_ACKVECTOR_HEADER", cursor, kSize));
  return V1AckOfAcksHeader{cursor.read_u32_be()};
}

EncodeResult<void> V1AckOfAcksHeader::encode(core::WriteCursor& cursor) const {
  TESSEL_TRY(core::require_remaining(name(), cursor, kSize));
  cursor.write_u32_be(ack_of_acks_seq_num);
  return {};
}

DecodeResult<CorrelationIdPayload> CorrelationIdPayload::decode(core::ReadCursor& cursor) {
  TESSEL_TRY(core::require_remaining("RDPUDP_CORRELATION_ID_PAYLOAD", cursor, kSize));
  CorrelationIdPayload p{cursor.read_array<16>()};
  // The kSize check above already counted these reserved bytes; their content is not looked at.
  cursor.advance(16);
  return p;
}

EncodeResult<void> CorrelationIdPayload::encode(core::WriteCursor& cursor) const {
  TESSEL_TRY(core::require_remaining(name(), cursor, kSize));
  cursor.write_array(correlation_id);
  cursor.write_zeros(16);
  return {};
}

DecodeResult<SourcePayloadHeader> SourcePayloadHeader::decode(core::ReadCursor& cursor) {
  TESSEL_TRY(core::require_remaining("RDPUDP_SOURCE_PAYLOAD_HEADER", cursor, kSize));
  SourcePayloadHeader h;
  h.sn_coded = cursor.read_u32_be();
  h.sn_source_start = cursor.read_u32_be();
  return h;
}

EncodeResult<void> SourcePayloadHeader::encode(core::WriteCursor& cursor) const {
  TESSEL_TRY(core::require_remaining(name(), cursor, kSize));
  cursor.write_u32_be(sn_coded);
  cursor.write_u32_be(sn_source_start);
  return {};
}

// Written by hand because a span has no equality operator. It compares the payload bytes, not
// their addresses, and V1Datagram's defaulted comparison relies on it.
bool operator==(const V1Data& a, const V1Data& b) {
  return a.header == b.header && std::ranges::equal(a.payload, b.payload);
}

DecodeResult<V1Datagram> V1Datagram::decode(core::ReadCursor& cursor) {
  const std::size_t start = cursor.pos();
  const FecHeader header = TESSEL_TRY(FecHeader::decode(cursor));
  const FecFlags f = header.flags;
  // The flags sit after the 4-byte acknowledgement number and the 2-byte window, hence offset 6.
  if (f.contains(FecFlags::kFec))
    return std::unexpected(core::invalid_field_err<DecodeError>(
        "V1 Datagram", "flags", "lossy-transport FEC payloads are not supported", start + 6));

  V1Datagram d;
  d.sn_source_ack = header.sn_source_ack;
  d.receive_window_size = header.receive_window_size;
  d.flags = f;
  // In a SYN+ACK, such as flags 0x1005, ACK announces no vector; reading one there would consume
  // the start of the SYN data.
  if (f.contains(FecFlags::kAck) && !f.contains(FecFlags::kSyn))
    d.ack_vector = TESSEL_TRY(V1AckVectorHeader::decode(cursor));
  if (f.contains(FecFlags::kAckOfAcks))
    d.ack_of_acks = TESSEL_TRY(V1AckOfAcksHeader::decode(cursor)).ack_of_acks_seq_num;
  if (f.contains(FecFlags::kSyn)) d.syn_data = TESSEL_TRY(SynDataPayload::decode(cursor));
  if (f.contains(FecFlags::kCorrelationId))
    d.correlation_id = TESSEL_TRY(CorrelationIdPayload::decode(cursor)).correlation_id;
  if (f.contains(FecFlags::kSynEx))
    d.syn_data_ex = TESSEL_TRY(SynDataExPayload::decode_directional(cursor, is_client_to_server_syn(f)));
  if (f.contains(FecFlags::kData)) {
    V1Data data;
    data.header = TESSEL_TRY(SourcePayloadHeader::decode(cursor));
    // Takes everything left in the buffer, so this part has to stay last. The cursor must
    // therefore end where the datagram ends.
    data.payload = cursor.read_remaining();
    d.data = data;
  }
  return d;
}

// Caller bits outside kCallerFlags are dropped, so a flag can't announce a part that isn't there.
// ACK set by the caller with neither a vector nor SYN data disappears.
FecFlags V1Datagram::wire_flags() const {
  FecFlags f(flags.bits & kCallerFlags);
  if (ack_vector) f |= FecFlags::kAck;
  // A SYN+ACK has no vector to derive ACK from, so here the caller's bit counts: ACK with syn_data
  // and syn_data_ex gives 0x1005.
  if (syn_data) f |= FecFlags::kSyn | (flags & FecFlags::kAck);
  if (ack_of_acks) f |= FecFlags::kAckOfAcks;
  if (correlation_id) f |= FecFlags::kCorrelationId;
  if (syn_data_ex) f |= FecFlags::kSynEx;
  if (data) f |= FecFlags::kData;
  return f;
}

// Must count exactly what encode writes, since encode checks the space against it. A two-element
// vector and 5 payload bytes make 8 + 4 + 8 + 5 = 25.
std::size_t V1Datagram::size() const {
  std::size_t n = FecHeader::kSize;
  if (ack_vector) n += ack_vector->size();
  if (ack_of_acks) n += V1AckOfAcksHeader::kSize;
  if (syn_data) n += SynDataPayload::kSize;
  if (correlation_id) n += CorrelationIdPayload::kSize;
  if (syn_data_ex) n += syn_data_ex->size();
  if (data) n += SourcePayloadHeader::kSize + data->payload.size();
  return n;
}

EncodeResult<void> V1Datagram::encode(core::WriteCursor& cursor) const {
  // Both together would set SYN and ACK, and decode would then take the vector's bytes for SYN
  // data.
  if (ack_vector && syn_data)
    return std::unexpected(core::invalid_field_err<EncodeError>(
        name(), "ack_vector", "a SYN datagram cannot carry an ACK vector", cursor.pos()));
  const FecFlags f = wire_flags();
  if (syn_data_ex) {
    // Uses the derived flags, the same word a decoder will judge by. A version 3 SYN (0x1001)
    // needs the hash, its SYN+ACK (0x1005) must not have one; the comparison catches both a
    // missing and a surplus hash.
    const bool hash_expected = is_client_to_server_syn(f) && syn_data_ex->version == kUdpVersion3;
    if (syn_data_ex->cookie_hash.has_value() != hash_expected)
      return std::unexpected(core::invalid_field_err<EncodeError>(
          name(), "syn_data_ex", "cookieHash must be present if and only if this is a version 3 client-to-server SYN",
          cursor.pos()));
  }
  TESSEL_TRY(core::require_remaining(name(), cursor, size()));

  // The extra parentheses keep the commas inside the braces from splitting the macro's argument.
  TESSEL_TRY((FecHeader{sn_source_ack, receive_window_size, f}.encode(cursor)));
  if (ack_vector) TESSEL_TRY(ack_vector->encode(cursor));
  if (ack_of_acks) TESSEL_TRY(V1AckOfAcksHeader{*ack_of_acks}.encode(cursor));
  if (syn_data) TESSEL_TRY(syn_data->encode(cursor));
  if (correlation_id) TESSEL_TRY(CorrelationIdPayload{*correlation_id}.encode(cursor));
  if (syn_data_ex) TESSEL_TRY(syn_data_ex->encode(cursor));
  if (data) {
    TESSEL_TRY(data->header.encode(cursor));
    // Relies on the check of the whole size() above, which includes the payload.
    cursor.write_slice(data->payload);
  }
  return {};
}

}  // namespace tessel::rdpeudp
