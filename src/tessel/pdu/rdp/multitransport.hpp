/*
 * Declares a request that can only be decoded and a response that can only be encoded; both carry
 * security flags and a request_id.
 */
#pragma once

#include <array>
#include <cstdint>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"
#include "tessel/pdu/rdp/security_header.hpp"

namespace tessel::pdu {

// Enumerator values are the wire values, since decode casts the number it read straight to this
// type.
enum class RequestedProtocol : std::uint16_t { UdpFecR = 1, UdpFecL = 2 };

// TS_INITIATE_MULTITRANSPORT_REQUEST.
struct MultitransportRequestPdu {
  // 2 flags, 2 flagsHi, 4 id, 2 protocol, 2 reserved, 16 cookie.
  static constexpr std::size_t kSize = 28;
  BasicSecurityHeaderFlags security_header;
  std::uint32_t request_id = 0;
  RequestedProtocol requested_protocol = RequestedProtocol::UdpFecR;
  std::array<std::uint8_t, 16> security_cookie{};

  static core::DecodeResult<MultitransportRequestPdu> decode(core::ReadCursor& c);
  bool operator==(const MultitransportRequestPdu&) const = default;
};

// TS_INITIATE_MULTITRANSPORT_RESPONSE: the client declines with E_ABORT.
struct MultitransportResponsePdu {
  static constexpr std::size_t kSize = 12;
  static constexpr std::uint32_t kSOk = 0;
  static constexpr std::uint32_t kEAbort = 0x80004004;
  BasicSecurityHeaderFlags security_header;
  std::uint32_t request_id = 0;
  // Defaults to refusal, so acceptance must be set explicitly with kSOk.
  std::uint32_t hr_response = kEAbort;

  core::EncodeResult<void> encode(core::WriteCursor& c) const;
  const char* name() const { return "MultitransportResponsePdu"; }
  std::size_t size() const { return kSize; }
};

}  // namespace tessel::pdu
