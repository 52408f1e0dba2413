// KDC proxy messages: a Kerberos message in its TCP framing (4-byte big-endian length, then the
// message) wrapped for an HTTPS KDC proxy, together with the realm the proxy should forward it to.
//
//   KDC-PROXY-MESSAGE ::= SEQUENCE {
//     kerb-message   [0] OCTET STRING,
//     target-domain  [1] GeneralString OPTIONAL,
//     dclocator-hint [2] INTEGER OPTIONAL }
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"

namespace tessel::auth {

// Wraps a bare Kerberos message (AS-REQ or TGS-REQ) for the proxy.
std::vector<std::uint8_t> encode_kdc_proxy_request(core::Bytes kerberos_message, const std::string& realm);

// Unwraps the proxy's answer to the bare Kerberos message. The framed length must match the bytes
// that follow it.
core::DecodeResult<std::vector<std::uint8_t>> decode_kdc_proxy_reply(core::Bytes body);

}  // namespace tessel::auth
