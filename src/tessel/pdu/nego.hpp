// The X.224 connection request and confirm with the RDP security negotiation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"
#include "tessel/core/flags.hpp"
#include "tessel/pdu/tpdu.hpp"
#include "tessel/pdu/tpkt.hpp"

namespace tessel::pdu {

// requestedProtocols / selectedProtocol; the empty set is standard RDP security.
struct SecurityProtocol : core::Flags<SecurityProtocol, std::uint32_t> {
  using Flags::Flags;
  static const SecurityProtocol SSL, HYBRID, RDSTLS, HYBRID_EX, RDSAAD;
  std::string to_string() const;
};
inline constexpr SecurityProtocol SecurityProtocol::SSL{0x1};
inline constexpr SecurityProtocol SecurityProtocol::HYBRID{0x2};
inline constexpr SecurityProtocol SecurityProtocol::RDSTLS{0x4};
inline constexpr SecurityProtocol SecurityProtocol::HYBRID_EX{0x8};
inline constexpr SecurityProtocol SecurityProtocol::RDSAAD{0x10};

struct RequestFlags : core::Flags<RequestFlags, std::uint8_t> {
  using Flags::Flags;
  static const RequestFlags RESTRICTED_ADMIN_MODE_REQUIRED, REDIRECTED_AUTHENTICATION_MODE_REQUIRED,
      CORRELATION_INFO_PRESENT;
};
inline constexpr RequestFlags RequestFlags::RESTRICTED_ADMIN_MODE_REQUIRED{0x1};
inline constexpr RequestFlags RequestFlags::REDIRECTED_AUTHENTICATION_MODE_REQUIRED{0x2};
inline constexpr RequestFlags RequestFlags::CORRELATION_INFO_PRESENT{0x8};

struct ResponseFlags : core::Flags<ResponseFlags, std::uint8_t> {
  using Flags::Flags;
  static const ResponseFlags EXTENDED_CLIENT_DATA_SUPPORTED, DYNVC_GFX_PROTOCOL_SUPPORTED, RDP_NEG_RSP_RESERVED,
      RESTRICTED_ADMIN_MODE_SUPPORTED, REDIRECTED_AUTHENTICATION_MODE_SUPPORTED;
};
inline constexpr ResponseFlags ResponseFlags::EXTENDED_CLIENT_DATA_SUPPORTED{0x1};
inline constexpr ResponseFlags ResponseFlags::DYNVC_GFX_PROTOCOL_SUPPORTED{0x2};
inline constexpr ResponseFlags ResponseFlags::RDP_NEG_RSP_RESERVED{0x4};
inline constexpr ResponseFlags ResponseFlags::RESTRICTED_ADMIN_MODE_SUPPORTED{0x8};
inline constexpr ResponseFlags ResponseFlags::REDIRECTED_AUTHENTICATION_MODE_SUPPORTED{0x10};

// RDP_NEG_FAILURE failureCode; every value is kept.
struct FailureCode {
  std::uint32_t value = 0;

  static const FailureCode SSL_REQUIRED_BY_SERVER, SSL_NOT_ALLOWED_BY_SERVER, SSL_CERT_NOT_ON_SERVER,
      INCONSISTENT_FLAGS, HYBRID_REQUIRED_BY_SERVER, SSL_WITH_USER_AUTH_REQUIRED_BY_SERVER;
  // The text with which a refused connection is reported.
  std::string description() const;
  bool operator==(const FailureCode&) const = default;
};
inline constexpr FailureCode FailureCode::SSL_REQUIRED_BY_SERVER{1};
inline constexpr FailureCode FailureCode::SSL_NOT_ALLOWED_BY_SERVER{2};
inline constexpr FailureCode FailureCode::SSL_CERT_NOT_ON_SERVER{3};
inline constexpr FailureCode FailureCode::INCONSISTENT_FLAGS{4};
inline constexpr FailureCode FailureCode::HYBRID_REQUIRED_BY_SERVER{5};
inline constexpr FailureCode FailureCode::SSL_WITH_USER_AUTH_REQUIRED_BY_SERVER{6};

// The line ahead of the negotiation request. Its text ends with CR LF on the wire, so it must not
// contain control characters: a cookie that does is left out, a routing token that does is refused.
struct RoutingToken {
  std::string value;
  bool operator==(const RoutingToken&) const = default;
};
struct Cookie {
  std::string value;
  bool operator==(const Cookie&) const = default;
};
using NegoRequestData = std::variant<RoutingToken, Cookie>;

struct CorrelationInfo {
  std::array<std::uint8_t, 16> correlation_id{};
  bool operator==(const CorrelationInfo&) const = default;
};

// Writes prefix, value and CR LF after one room check.
core::EncodeResult<void> write_nego_data(core::WriteCursor& cursor, const char* context, std::string_view prefix,
                                         core::Bytes value);

struct ConnectionRequest {
  static constexpr const char* kName = "Client X.224 Connection Request";
  static constexpr TpduCode kTpduCode = TpduCode::ConnectionRequest;

  std::optional<NegoRequestData> nego_data;
  RequestFlags flags;
  SecurityProtocol protocol;
  std::optional<CorrelationInfo> correlation_info;

  core::EncodeResult<void> x224_body_encode(core::WriteCursor& c) const;
  std::size_t tpdu_header_variable_part_size() const;
  std::size_t user_data_size() const { return 0; }

  // RDP_NEG_REQ and the optional correlation info; shared by both request kinds.
  core::EncodeResult<void> encode_after_nego_data(core::WriteCursor& c) const;
  std::size_t after_nego_data_size() const { return 8 + (correlation_info ? 36 : 0); }
  // Bytes of the nego line as it will be written (0 when absent or left out).
  std::size_t nego_line_size() const;
};

// The request sent with a load-balancing token, which is written as it is, without a prefix.
struct ConnectionRequestWithOpaqueRoutingToken {
  static constexpr const char* kName = "Client X.224 Connection Request (routing token)";
  static constexpr TpduCode kTpduCode = TpduCode::ConnectionRequest;

  std::vector<std::uint8_t> routing_token;
  RequestFlags flags;
  SecurityProtocol protocol;
  std::optional<CorrelationInfo> correlation_info;

  core::EncodeResult<void> x224_body_encode(core::WriteCursor& c) const;
  std::size_t tpdu_header_variable_part_size() const {
    return routing_token.size() + 2 + 8 + (correlation_info ? 36 : 0);
  }
  std::size_t user_data_size() const { return 0; }
};

struct ConnectionConfirm {
  static constexpr const char* kName = "Server X.224 Connection Confirm";
  static constexpr TpduCode kTpduCode = TpduCode::ConnectionConfirm;

  struct Response {
    ResponseFlags flags;
    SecurityProtocol protocol;  // the selected protocol
    bool operator==(const Response&) const = default;
  };
  struct Failure {
    FailureCode code;
    bool operator==(const Failure&) const = default;
  };
  std::variant<Response, Failure> value;

  static core::DecodeResult<ConnectionConfirm> x224_body_decode(core::ReadCursor& c, const TpktHeader& tpkt,
                                                                const TpduHeader& tpdu);
  bool operator==(const ConnectionConfirm&) const = default;
};

}  // namespace tessel::pdu
