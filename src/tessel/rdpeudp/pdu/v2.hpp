// The version-2 packet that carries data and acknowledgements once protocol version 3 is settled,
// and the parts it is built from. Every field is little-endian; "u24" fields are three bytes.
//
// A packet travels framed (see prefix.hpp). Decoding works in place: a decoded packet's data is a
// span into the caller's buffer and is valid only as long as that buffer. Element lists are held
// inline up to the largest count the wire allows (15 delay additions, 127 ack-vector elements), so
// neither decoding nor encoding allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"
#include "tessel/core/flags.hpp"
#include "tessel/core/small_vector.hpp"

namespace tessel::rdpeudp {

using core::DecodeResult;
using core::EncodeResult;

// The flags of the packet header (its low 12 bits).
struct V2Flags : core::Flags<V2Flags, std::uint16_t> {
  using Flags::Flags;
  static const V2Flags kAck, kData, kAckVec, kAoa, kOverheadSize, kDelayAckInfo;
};
inline constexpr V2Flags V2Flags::kAck{0x001};
inline constexpr V2Flags V2Flags::kData{0x004};
inline constexpr V2Flags V2Flags::kAckVec{0x008};
inline constexpr V2Flags V2Flags::kAoa{0x010};
inline constexpr V2Flags V2Flags::kOverheadSize{0x040};
inline constexpr V2Flags V2Flags::kDelayAckInfo{0x100};

// The packet header: flags in bits 0-11, the log window size in bits 12-15 (the receive window is
// 1 << log_window_size packets).
struct V2Header {
  static constexpr std::size_t kSize = 2;
  // Other flag bits are dropped on decode.
  static constexpr std::uint16_t kKnownFlags = 0x15D;
  static constexpr std::uint8_t kMaxLogWindowSize = 15;

  V2Flags flags;
  std::uint8_t log_window_size = 0;

  // Errors: InvalidField "flags" when ACK and ACKVEC are both set; NotEnoughBytes.
  static DecodeResult<V2Header> decode(core::ReadCursor& cursor);
  // Errors: InvalidField "flags" (ACK with ACKVEC), then "log_window_size" above 15; NotEnoughBytes.
  EncodeResult<void> encode(core::WriteCursor& cursor) const;
  const char* name() const { return "RDP-UDP2 Packet Header"; }
  std::size_t size() const { return kSize; }
  bool operator==(const V2Header&) const = default;
};

// An acknowledgement of one sequence number, with the delays of acknowledgements held back.
struct AckPayload {
  static constexpr std::size_t kFixedSize = 7;
  static constexpr std::size_t kMaxDelayedAcks = 15;

  std::uint16_t seq_num = 0;
  std::uint32_t received_ts = 0;          // u24, in the receiver's 4-microsecond units
  std::uint8_t send_ack_time_gap = 0;     // milliseconds between receiving and acknowledging
  std::uint8_t delay_ack_time_scale = 0;  // 4 bits
  core::SmallVector<std::uint8_t, kMaxDelayedAcks> delay_ack_time_additions;  // numDelayedAcks bytes

  // Errors: NotEnoughBytes.
  static DecodeResult<AckPayload> decode(core::ReadCursor& cursor);
  // Errors: InvalidField "numDelayedAcks" above 15 additions; NotEnoughBytes.
  EncodeResult<void> encode(core::WriteCursor& cursor) const;
  const char* name() const { return "AckPayload"; }
  std::size_t size() const { return kFixedSize + delay_ack_time_additions.size(); }
  bool operator==(const AckPayload&) const = default;
};

struct OverheadSizePayload {
  std::uint8_t overhead_size = 0;

  static DecodeResult<OverheadSizePayload> decode(core::ReadCursor& cursor);
  EncodeResult<void> encode(core::WriteCursor& cursor) const;
  const char* name() const { return "OverheadSizePayload"; }
  std::size_t size() const { return 1; }
  bool operator==(const OverheadSizePayload&) const = default;
};

struct DelayAckInfoPayload {
  std::uint8_t max_delayed_acks = 0;
  std::uint16_t delayed_ack_timeout_in_ms = 0;

  static DecodeResult<DelayAckInfoPayload> decode(core::ReadCursor& cursor);
  EncodeResult<void> encode(core::WriteCursor& cursor) const;
  const char* name() const { return "DelayAckInfoPayload"; }
  std::size_t size() const { return 3; }
  bool operator==(const DelayAckInfoPayload&) const = default;
};

struct AckOfAcksPayload {
  std::uint16_t ack_of_acks_seq_num = 0;

  static DecodeResult<AckOfAcksPayload> decode(core::ReadCursor& cursor);
  EncodeResult<void> encode(core::WriteCursor& cursor) const;
  const char* name() const { return "AckOfAcksPayload"; }
  std::size_t size() const { return 2; }
  bool operator==(const AckOfAcksPayload&) const = default;
};

struct DataHeader {
  std::uint16_t data_seq_num = 0;

  static DecodeResult<DataHeader> decode(core::ReadCursor& cursor);
  EncodeResult<void> encode(core::WriteCursor& cursor) const;
  const char* name() const { return "DataHeader"; }
  std::size_t size() const { return 2; }
  bool operator==(const DataHeader&) const = default;
};

// Ack-vector elements. A run-length element covers `length` (0..63) packets of one state; a state
// map holds the received flags of seven consecutive packets, bit 0 first.
struct RunLength {
  static constexpr std::uint8_t kNotReceived = 0;
  static constexpr std::uint8_t kReceived = 1;

  std::uint8_t state = kReceived;
  std::uint8_t length = 0;
  bool operator==(const RunLength&) const = default;
};

struct StateMap {
  std::uint8_t bitmap = 0;
  bool operator==(const StateMap&) const = default;
};

using AckVecElement = std::variant<RunLength, StateMap>;

// The received state of a range of packets from BaseSeqNum on, with an optional time stamp.
struct AckVectorPayload {
  static constexpr std::size_t kMaxEntries = 127;

  std::uint16_t base_seq_num = 0;
  // Held inline up to the wire's maximum; more can be set (and are refused on encode).
  core::SmallVector<AckVecElement, kMaxEntries> entries;
  std::optional<std::uint32_t> timestamp;  // u24
  std::optional<std::uint8_t> send_ack_time_gap_ms;

  // Errors: NotEnoughBytes.
  static DecodeResult<AckVectorPayload> decode(core::ReadCursor& cursor);
  // Checks, in this order: InvalidField "entries" for a state map above 0x7F or a run length of 64
  // or more; InvalidField "timestamp" when only one of the time stamp and the gap is present; then,
  // after BaseSeqNum is written, InvalidField "codedAckVecSize" for 128 or more entries;
  // NotEnoughBytes.
  EncodeResult<void> encode(core::WriteCursor& cursor) const;
  const char* name() const { return "AckVectorPayload"; }
  std::size_t size() const { return 3 + (timestamp ? 4 : 0) + entries.size(); }
  bool operator==(const AckVectorPayload&) const = default;
};

// The channel sequence number and the data, which on decode is every remaining byte of the packet.
// The data borrows from the decoded buffer (or from the caller's chunk when encoding).
struct DataBody {
  std::uint16_t channel_seq_num = 0;
  core::Bytes data;

  // Errors: NotEnoughBytes.
  static DecodeResult<DataBody> decode(core::ReadCursor& cursor);
  EncodeResult<void> encode(core::WriteCursor& cursor) const;
  const char* name() const { return "DataBody"; }
  std::size_t size() const { return 2 + data.size(); }
  friend bool operator==(const DataBody& a, const DataBody& b);
};

// One version-2 packet. Parts are present as the header's flags announce (decode) or as the
// caller set them (encode; stored flags are then ignored), in this wire order: header, ack (ACK),
// overhead size (OVERHEADSIZE), delay-ack info (DELAYACKINFO), ack of acks (AOA), data header
// (DATA), ack vector (ACKVEC), data body (DATA).
struct V2Packet {
  V2Flags flags;  // as decoded
  std::uint8_t log_window_size = 0;

  std::optional<AckPayload> ack;
  std::optional<std::uint8_t> overhead_size;
  std::optional<DelayAckInfoPayload> delay_ack_info;
  std::optional<std::uint16_t> ack_of_acks;
  std::optional<DataHeader> data_header;
  std::optional<AckVectorPayload> ack_vector;
  std::optional<DataBody> data_body;

  // Decodes the whole of the cursor's remaining bytes as one packet (the caller has cut the
  // framing off). Errors: the header's InvalidField "flags"; NotEnoughBytes.
  static DecodeResult<V2Packet> decode(core::ReadCursor& cursor);

  // The flags the encoder writes: one per part present.
  V2Flags wire_flags() const;

  // Checks, in this order, before writing anything: InvalidField "DATA" when only one of the data
  // header and data body is present; InvalidField "ACK/ACKVEC" for an ack together with an ack
  // vector; NotEnoughBytes for the whole size. Then the errors of the parts as they are written
  // (the log window size, the delay additions, the ack vector's checks).
  EncodeResult<void> encode(core::WriteCursor& cursor) const;
  const char* name() const { return "V2Packet"; }
  std::size_t size() const;
  bool operator==(const V2Packet&) const = default;
};

}  // namespace tessel::rdpeudp
