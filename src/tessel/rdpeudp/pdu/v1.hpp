// The version-1 datagram of the reliable UDP transport and the parts it is built from. The
// three-way handshake always uses it, and so does all traffic of a connection that settles on
// protocol version 1 or 2. Every field is big-endian.
//
// Decoding works in place: a decoded datagram's payload is a span into the caller's buffer and is
// valid only as long as that buffer; the caller copies what it keeps. The lossy (FEC) variant is
// not supported and a datagram announcing it is refused before anything else is read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"
#include "tessel/core/flags.hpp"
#include "tessel/core/small_vector.hpp"

namespace tessel::rdpeudp {

using core::DecodeResult;
using core::EncodeResult;

// uFlags of the FEC header.
struct FecFlags : core::Flags<FecFlags, std::uint16_t> {
  using Flags::Flags;
  static const FecFlags kSyn, kFin, kAck, kData, kFec, kCn, kCwr, kSackOption, kAckOfAcks, kSynLossy, kAckDelayed,
      kCorrelationId, kSynEx;
};
inline constexpr FecFlags FecFlags::kSyn{0x0001};
inline constexpr FecFlags FecFlags::kFin{0x0002};
inline constexpr FecFlags FecFlags::kAck{0x0004};
inline constexpr FecFlags FecFlags::kData{0x0008};
inline constexpr FecFlags FecFlags::kFec{0x0010};
inline constexpr FecFlags FecFlags::kCn{0x0020};
inline constexpr FecFlags FecFlags::kCwr{0x0040};
inline constexpr FecFlags FecFlags::kSackOption{0x0080};
inline constexpr FecFlags FecFlags::kAckOfAcks{0x0100};
inline constexpr FecFlags FecFlags::kSynLossy{0x0200};
inline constexpr FecFlags FecFlags::kAckDelayed{0x0400};
inline constexpr FecFlags FecFlags::kCorrelationId{0x0800};
inline constexpr FecFlags FecFlags::kSynEx{0x1000};

// The protocol versions of uUdpVer.
inline constexpr std::uint16_t kUdpVersion1 = 0x0001;
inline constexpr std::uint16_t kUdpVersion2 = 0x0002;
inline constexpr std::uint16_t kUdpVersion3 = 0x0101;

// The MTU range both sides must offer.
inline constexpr std::uint16_t kMinMtu = 1132;
inline constexpr std::uint16_t kMaxMtu = 1232;

using CookieHash = std::array<std::uint8_t, 32>;
using CorrelationId = std::array<std::uint8_t, 16>;

// RDPUDP_FEC_HEADER, the 8 bytes that open every version-1 datagram.
struct FecHeader {
  static constexpr std::size_t kSize = 8;
  // Bits 13-15 are dropped on decode.
  static constexpr std::uint16_t kKnownFlags = 0x1FFF;

  std::uint32_t sn_source_ack = 0;  // 0xFFFFFFFF in the first SYN
  std::uint16_t receive_window_size = 0;
  FecFlags flags;

  // Errors: NotEnoughBytes.
  static DecodeResult<FecHeader> decode(core::ReadCursor& cursor);
  // Writes the flags unchanged. Errors: NotEnoughBytes.
  EncodeResult<void> encode(core::WriteCursor& cursor) const;
  const char* name() const { return "RDPUDP_FEC_HEADER"; }
  std::size_t size() const { return kSize; }
  bool operator==(const FecHeader&) const = default;
};

// RDPUDP_SYNDATA_PAYLOAD.
struct SynDataPayload {
  static constexpr std::size_t kSize = 8;

  std::uint32_t initial_sequence_number = 0;
  std::uint16_t up_stream_mtu = kMaxMtu;
  std::uint16_t down_stream_mtu = kMaxMtu;

  // Errors: NotEnoughBytes; InvalidField "uUpStreamMtu" or "uDownStreamMtu" (checked in that order)
  // when an MTU lies outside 1132..=1232. The same on encode.
  static DecodeResult<SynDataPayload> decode(core::ReadCursor& cursor);
  EncodeResult<void> encode(core::WriteCursor& cursor) const;
  const char* name() const { return "RDPUDP_SYNDATA_PAYLOAD"; }
  std::size_t size() const { return kSize; }
  bool operator==(const SynDataPayload&) const = default;
};

// RDPUDP_SYNDATAEX_PAYLOAD: 4 bytes, or 36 with the cookie hash. The hash travels only in a
// client-to-server SYN (SYN set, ACK clear) of version 3, so whether to read it depends on the
// enclosing datagram.
struct SynDataExPayload {
  static constexpr std::size_t kFixedSize = 4;
  static constexpr std::uint16_t kVersionInfoValid = 0x0001;

  std::uint16_t flags = kVersionInfoValid;  // only kVersionInfoValid is kept on decode
  std::uint16_t version = kUdpVersion3;
  std::optional<CookieHash> cookie_hash;

  // The 4 fixed bytes, never a hash. Errors: NotEnoughBytes.
  static DecodeResult<SynDataExPayload> decode_fixed_part(core::ReadCursor& cursor);
  static DecodeResult<SynDataExPayload> decode(core::ReadCursor& cursor) { return decode_fixed_part(cursor); }
  // The fixed bytes, then the hash when `client_to_server_syn` holds and the version is 3; any
  // other bytes that follow are left alone. Errors: NotEnoughBytes.
  static DecodeResult<SynDataExPayload> decode_directional(core::ReadCursor& cursor, bool client_to_server_syn);
  // Errors: InvalidField "cookieHash" when a hash comes with a version other than 3; NotEnoughBytes.
  EncodeResult<void> encode(core::WriteCursor& cursor) const;
  const char* name() const { return "RDPUDP_SYNDATAEX_PAYLOAD"; }
  std::size_t size() const { return kFixedSize + (cookie_hash ? 32 : 0); }
  bool operator==(const SynDataExPayload&) const = default;
};

// One element of a version-1 ack vector: State in bits 7-6, Length in bits 5-0 of its byte.
struct V1AckElement {
  static constexpr std::uint8_t kReceived = 0;
  static constexpr std::uint8_t kNotReceived = 3;

  std::uint8_t state = kReceived;
  std::uint8_t length = 0;
  bool operator==(const V1AckElement&) const = default;
};

// RDPUDP_ACK_VECTOR_HEADER: a count, the element bytes, then zero padding to a multiple of 4.
struct V1AckVectorHeader {
  static constexpr std::size_t kMaxElements = 2048;

  // The engine sends at most 32 elements; longer vectors from a peer move to the heap, bounded by
  // kMaxElements.
  core::SmallVector<V1AckElement, 64> elements;

  static constexpr std::size_t padding_for(std::size_t count) { return (4 - (2 + count) % 4) % 4; }

  // Skips the padding, which must be present. Errors: InvalidField "uAckVectorSize" above 2048
  // elements; NotEnoughBytes.
  static DecodeResult<V1AckVectorHeader> decode(core::ReadCursor& cursor);
  // Errors: InvalidField "uAckVectorSize" above 2048 elements; NotEnoughBytes.
  EncodeResult<void> encode(core::WriteCursor& cursor) const;
  const char* name() const { return "RDPUDP_ACK_VECTOR_HEADER"; }
  std::size_t size() const { return 2 + elements.size() + padding_for(elements.size()); }
  bool operator==(const V1AckVectorHeader&) const = default;
};

// RDPUDP_ACK_OF_ACKVECTOR_HEADER.
struct V1AckOfAcksHeader {
  static constexpr std::size_t kSize = 4;

  std::uint32_t ack_of_acks_seq_num = 0;

  static DecodeResult<V1AckOfAcksHeader> decode(core::ReadCursor& cursor);
  EncodeResult<void> encode(core::WriteCursor& cursor) const;
  const char* name() const { return "RDPUDP_ACK_OF_ACKVECTOR_HEADER"; }
  std::size_t size() const { return kSize; }
  bool operator==(const V1AckOfAcksHeader&) const = default;
};

// RDPUDP_CORRELATION_ID_PAYLOAD: the id and 16 reserved bytes (zeros, skipped on decode).
struct CorrelationIdPayload {
  static constexpr std::size_t kSize = 32;

  CorrelationId correlation_id{};

  static DecodeResult<CorrelationIdPayload> decode(core::ReadCursor& cursor);
  EncodeResult<void> encode(core::WriteCursor& cursor) const;
  const char* name() const { return "RDPUDP_CORRELATION_ID_PAYLOAD"; }
  std::size_t size() const { return kSize; }
  bool operator==(const CorrelationIdPayload&) const = default;
};

// RDPUDP_SOURCE_PAYLOAD_HEADER.
struct SourcePayloadHeader {
  static constexpr std::size_t kSize = 8;

  std::uint32_t sn_coded = 0;
  std::uint32_t sn_source_start = 0;

  static DecodeResult<SourcePayloadHeader> decode(core::ReadCursor& cursor);
  EncodeResult<void> encode(core::WriteCursor& cursor) const;
  const char* name() const { return "RDPUDP_SOURCE_PAYLOAD_HEADER"; }
  std::size_t size() const { return kSize; }
  bool operator==(const SourcePayloadHeader&) const = default;
};

// The data part of a datagram: its source payload header and the payload, borrowed from the
// decoded buffer (or from the caller's chunk when encoding).
struct V1Data {
  SourcePayloadHeader header;
  core::Bytes payload;

  friend bool operator==(const V1Data& a, const V1Data& b);
};

// One version-1 datagram. Parts are present as their flags announce (decode) or as the caller set
// them (encode), in this wire order: FEC header, ack vector (ACK set, SYN clear), ack of acks
// (ACK_OF_ACKS), syn data (SYN), correlation id (CORRELATION_ID), syn data ex (SYNEX), data (DATA:
// the source payload header, then every remaining byte as payload).
struct V1Datagram {
  // The caller's flags kept on encode: FIN, CN, CWR, SACK_OPTION, SYNLOSSY and ACKDELAYED. The
  // others follow from the parts present (and ACK also from the caller for a SYN+ACK).
  static constexpr std::uint16_t kCallerFlags = 0x06E2;

  std::uint32_t sn_source_ack = 0;
  std::uint16_t receive_window_size = 0;
  FecFlags flags;

  std::optional<V1AckVectorHeader> ack_vector;
  std::optional<std::uint32_t> ack_of_acks;
  std::optional<SynDataPayload> syn_data;
  std::optional<CorrelationId> correlation_id;
  std::optional<SynDataExPayload> syn_data_ex;
  std::optional<V1Data> data;

  // Whether this is a client-to-server SYN (SYN set, ACK clear), the one datagram that carries the
  // cookie hash.
  static bool is_client_to_server_syn(FecFlags flags) {
    return flags.contains(FecFlags::kSyn) && !flags.contains(FecFlags::kAck);
  }

  // Reads the announced parts; bytes after the last one are ignored unless DATA takes them as
  // payload. The payload borrows from the cursor's buffer.
  // Errors: InvalidField "flags" when FEC is set (before any optional part is read); the errors of
  // the parts (an MTU outside its range, an ack vector above 2048 elements); NotEnoughBytes.
  static DecodeResult<V1Datagram> decode(core::ReadCursor& cursor);

  // The flag word the encoder writes: derived from the parts present (see kCallerFlags).
  FecFlags wire_flags() const;

  // Checks, in this order, before writing anything: InvalidField "ack_vector" for an ack vector in
  // a SYN; InvalidField "syn_data_ex" when the cookie hash is present other than exactly in a
  // version-3 client-to-server SYN; NotEnoughBytes for the whole size. Then the errors of the parts
  // as they are written (an MTU outside its range, an ack vector above 2048 elements).
  EncodeResult<void> encode(core::WriteCursor& cursor) const;
  const char* name() const { return "V1 Datagram"; }
  std::size_t size() const;
  bool operator==(const V1Datagram&) const = default;
};

}  // namespace tessel::rdpeudp
