// The records of the multitransport tunnel, which binds a reliable UDP connection to its RDP
// connection and then carries RDP data over it inside TLS. Every record opens with a 4-byte tunnel
// header (action, payload length, header length) followed by optional sub-headers; all fields are
// little-endian.
//
// Decoded records own their bytes. Decoders check their input in a fixed order and report the
// first rule broken: short input is NotEnoughBytes, a reserved bit or a wrong length InvalidField,
// an unknown or unexpected action UnexpectedMessageType; the error's context names the record.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"

namespace tessel::rdpemt {

using core::DecodeResult;
using core::EncodeResult;

// The actions of the tunnel header.
inline constexpr std::uint8_t kActionCreateRequest = 0;
inline constexpr std::uint8_t kActionCreateResponse = 1;
inline constexpr std::uint8_t kActionData = 2;

inline constexpr std::size_t kMaxTunnelPayload = 65535;

using SecurityCookie = std::array<std::uint8_t, 16>;

// RDP_TUNNEL_SUBHEADER: SubHeaderLength u8 (2 + data), SubHeaderType u8, data.
struct TunnelSubHeader {
  static constexpr std::uint8_t kAutoDetectRequest = 0;
  static constexpr std::uint8_t kAutoDetectResponse = 1;

  std::uint8_t type = kAutoDetectRequest;
  std::vector<std::uint8_t> data;

  // Errors: NotEnoughBytes; InvalidField (SubHeaderLength below 2); UnexpectedMessageType (a type
  // above 1).
  static DecodeResult<TunnelSubHeader> decode(core::ReadCursor& cursor);
  // Errors: NotEnoughBytes; InvalidField (254 data bytes or more).
  EncodeResult<void> encode(core::WriteCursor& cursor) const;
  const char* name() const { return "RDP_TUNNEL_SUBHEADER"; }
  std::size_t size() const { return 2 + data.size(); }
  bool operator==(const TunnelSubHeader&) const = default;
};

// RDP_TUNNEL_HEADER: Action (low 4 bits) and Flags (high 4 bits, zero), PayloadLength u16,
// HeaderLength u8 (4 + sub-headers), then the sub-headers.
struct TunnelHeader {
  static constexpr std::size_t kFixedSize = 4;

  std::vector<TunnelSubHeader> sub_headers;
  std::uint16_t payload_length = 0;
  std::uint8_t action = kActionCreateRequest;
  // As read; encoding writes the length the sub-headers need.
  std::uint8_t header_length = kFixedSize;

  // Checks, in order: 4 bytes; flags zero; action 0 to 2; HeaderLength at least 4; the sub-headers
  // fill exactly HeaderLength - 4 bytes. Errors: NotEnoughBytes, InvalidField,
  // UnexpectedMessageType.
  static DecodeResult<TunnelHeader> decode(core::ReadCursor& cursor);
  // Errors: NotEnoughBytes; InvalidField (sub-headers that make the header 256 bytes or longer).
  EncodeResult<void> encode(core::WriteCursor& cursor) const;
  const char* name() const { return "RDP_TUNNEL_HEADER"; }
  std::size_t size() const;
  bool operator==(const TunnelHeader&) const = default;
};

// RDP_TUNNEL_CREATEREQUEST, 28 bytes: RequestID, Reserved (0), SecurityCookie.
struct TunnelCreateRequest {
  static constexpr std::size_t kSize = 28;
  static constexpr std::uint16_t kPayloadLength = 24;

  std::uint32_t request_id = 0;
  SecurityCookie security_cookie{};

  // Errors: those of the header; UnexpectedMessageType (action not 0); InvalidField (HeaderLength
  // not 4, PayloadLength not 24); NotEnoughBytes.
  static DecodeResult<TunnelCreateRequest> decode(core::ReadCursor& cursor);
  // Errors: NotEnoughBytes.
  EncodeResult<void> encode(core::WriteCursor& cursor) const;
  const char* name() const { return "RDP_TUNNEL_CREATEREQUEST"; }
  std::size_t size() const { return kSize; }
  bool operator==(const TunnelCreateRequest&) const = default;
};

// RDP_TUNNEL_CREATERESPONSE, 8 bytes: HrResponse, an HRESULT (negative: the server refuses).
struct TunnelCreateResponse {
  static constexpr std::size_t kSize = 8;
  static constexpr std::uint16_t kPayloadLength = 4;

  std::uint32_t hr_response = 0;

  bool accepted() const { return static_cast<std::int32_t>(hr_response) >= 0; }

  // Errors: those of the header; UnexpectedMessageType (action not 1); InvalidField (HeaderLength
  // not 4, PayloadLength not 4); NotEnoughBytes.
  static DecodeResult<TunnelCreateResponse> decode(core::ReadCursor& cursor);
  // Errors: NotEnoughBytes.
  EncodeResult<void> encode(core::WriteCursor& cursor) const;
  const char* name() const { return "RDP_TUNNEL_CREATERESPONSE"; }
  std::size_t size() const { return kSize; }
  bool operator==(const TunnelCreateResponse&) const = default;
};

// RDP_TUNNEL_DATA: a header with action 2 and its sub-headers, then PayloadLength bytes.
struct TunnelData {
  std::vector<TunnelSubHeader> sub_headers;
  std::vector<std::uint8_t> payload;

  // Takes exactly PayloadLength bytes; later bytes stay in the cursor. Errors: those of the
  // header; UnexpectedMessageType (action not 2); NotEnoughBytes.
  static DecodeResult<TunnelData> decode(core::ReadCursor& cursor);
  // Errors: NotEnoughBytes; InvalidField (a header of 256 bytes or more, a payload above 65535
  // bytes).
  EncodeResult<void> encode(core::WriteCursor& cursor) const;
  const char* name() const { return "RDP_TUNNEL_DATA"; }
  std::size_t size() const;
  bool operator==(const TunnelData&) const = default;
};

// Writes a Data PDU without sub-headers carrying `payload` into `out`, replacing what `out` held
// and reusing its storage. Errors: InvalidField (a payload above 65535 bytes); `out` is then left
// empty.
EncodeResult<void> encode_tunnel_data(core::Bytes payload, std::vector<std::uint8_t>& out);

// Any tunnel PDU, told apart by the action in the low bits of its first byte.
struct TunnelPdu {
  std::variant<TunnelCreateRequest, TunnelCreateResponse, TunnelData> value;

  // Errors: NotEnoughBytes (empty input); UnexpectedMessageType (an action above 2); those of the
  // record the action selects.
  static DecodeResult<TunnelPdu> decode(core::ReadCursor& cursor);
  EncodeResult<void> encode(core::WriteCursor& cursor) const;
  const char* name() const { return "TunnelPdu"; }
  std::size_t size() const;
  bool operator==(const TunnelPdu&) const = default;
};

}  // namespace tessel::rdpemt
