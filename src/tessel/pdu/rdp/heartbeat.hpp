/*
 * Declares the heartbeat record as a comparable value type that is filled by decoding from a
 * cursor.
 */
#pragma once

#include <cstdint>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"
#include "tessel/pdu/rdp/security_header.hpp"

namespace tessel::pdu {

// TS_HEARTBEAT_PDU.
struct HeartbeatPdu {
  // Two flags bytes, two flagsHi, one reserved and three one-byte fields.
  static constexpr std::size_t kSize = 8;
  BasicSecurityHeaderFlags security_header;
  std::uint8_t period = 0;
  std::uint8_t count1 = 0;
  std::uint8_t count2 = 0;

  static core::DecodeResult<HeartbeatPdu> decode(core::ReadCursor& c);
  bool operator==(const HeartbeatPdu&) const = default;
};

}  // namespace tessel::pdu
