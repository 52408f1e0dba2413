// Network auto-detection requests and responses of the message channel.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"
#include "tessel/pdu/rdp/security_header.hpp"

namespace tessel::pdu {

// Decoded from codes 0x0001 and 0x1001; request_type keeps which one it was.
struct RttRequest {
  std::uint16_t sequence_number = 0;
  std::uint16_t request_type = 0;
  bool operator==(const RttRequest&) const = default;
};
// Decoded from 0x0014, 0x0114 or 0x1014, again kept in request_type.
struct BandwidthMeasureStart {
  std::uint16_t sequence_number = 0;
  std::uint16_t request_type = 0;
  bool operator==(const BandwidthMeasureStart&) const = default;
};
// Needs no request_type, since 0x0002 is the one code that decodes to it.
struct BandwidthMeasurePayload {
  std::uint16_t sequence_number = 0;
  std::vector<std::uint8_t> payload;
  bool operator==(const BandwidthMeasurePayload&) const = default;
};
// A stop with 0x0429 or 0x0629 has no payload at all, which is not the same as an empty one.
struct BandwidthMeasureStop {
  std::uint16_t sequence_number = 0;
  std::uint16_t request_type = 0;
  std::optional<std::vector<std::uint8_t>> payload;  // present for 0x002B only
  bool operator==(const BandwidthMeasureStop&) const = default;
};
// request_type tells which optional is set: 0x0840 the base RTT, 0x0880 the bandwidth, 0x08C0
// both. The average is read for all three.
struct NetworkCharacteristicsResult {
  std::uint16_t sequence_number = 0;
  std::uint16_t request_type = 0;
  std::optional<std::uint32_t> base_rtt_ms;
  std::optional<std::uint32_t> bandwidth_kbps;
  std::uint32_t average_rtt_ms = 0;
  bool operator==(const NetworkCharacteristicsResult&) const = default;
};

struct AutoDetectRequest {
  std::variant<RttRequest, BandwidthMeasureStart, BandwidthMeasurePayload, BandwidthMeasureStop,
               NetworkCharacteristicsResult>
      value;

  // Advances the cursor as it reads and does not rewind it on failure.
  static core::DecodeResult<AutoDetectRequest> decode(core::ReadCursor& c);
  bool operator==(const AutoDetectRequest&) const = default;
};

// TS_AUTODETECT_REQ_PDU behind its basic security header.
struct AutoDetectReqPdu {
  // The flags as received, which may hold more than the AUTODETECT_REQ bit that decode insists on.
  BasicSecurityHeaderFlags security_header;
  AutoDetectRequest request;

  static core::DecodeResult<AutoDetectReqPdu> decode(core::ReadCursor& c);
};

// encode supplies the fixed type 0x0000. The caller copies the sequence number from the request
// being answered, so that the server can pair them.
struct RttResponse {
  std::uint16_t sequence_number = 0;
  bool operator==(const RttResponse&) const = default;
};
// response_type is written unchanged, so the caller must set it; the default 0 is the code of an
// RTT reply.
struct BandwidthResults {
  std::uint16_t sequence_number = 0;
  std::uint16_t response_type = 0;
  std::uint32_t time_delta = 0;
  std::uint32_t byte_count = 0;
  bool operator==(const BandwidthResults&) const = default;
};
// Encoded with the fixed type 0x0018, bandwidth before RTT.
struct NetworkCharacteristicsSync {
  std::uint16_t sequence_number = 0;
  std::uint32_t bandwidth_kbps = 0;
  std::uint32_t rtt_ms = 0;
  bool operator==(const NetworkCharacteristicsSync&) const = default;
};

struct AutoDetectResponse {
  std::variant<RttResponse, BandwidthResults, NetworkCharacteristicsSync> value;

  core::EncodeResult<void> encode(core::WriteCursor& c) const;
  const char* name() const { return "AutoDetectResponse"; }
  // encode writes the same 6 or 14 as the header length from its own constants, so a new variant
  // or field needs both places changed.
  std::size_t size() const { return std::holds_alternative<RttResponse>(value) ? 6 : 14; }
};

// TS_AUTODETECT_RSP_PDU: the client sets AUTODETECT_RSP in the security header.
struct AutoDetectRspPdu {
  // Written as it stands; encode adds no flag of its own.
  BasicSecurityHeaderFlags security_header;
  AutoDetectResponse response;

  core::EncodeResult<void> encode(core::WriteCursor& c) const;
  const char* name() const { return "AutoDetectRspPdu"; }
  std::size_t size() const { return BasicSecurityHeader::kSize + response.size(); }
};

}  // namespace tessel::pdu
