// The records of the RDStillway WebSocket proxy: one request from the client (the destination,
// the proxy token and the client's X.224 Connection Request or a VM console blob), one answer
// from the proxy (the server's X.224 Connection Confirm, its certificate chain and the address
// reached) or an error. After that exchange the WebSocket carries the RDP stream unchanged.
//
// Every message is one `RDStillwayPdu`: a DER SEQUENCE of explicitly tagged optional fields,
// [0] version, [1] error, [2] destination, [3] proxy_auth, [4] server_auth, [5] preconnection
// blob, [6] X.224 PDU, [7] certificate chain, [9] server address, written and read in that order.
// Decoding is strict DER: an element out of order or with an unknown tag is never skipped, so it
// fails as trailing data. `into_message` tells requests, responses and errors apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tessel/auth/secret.hpp"
#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"
#include "tessel/error/error.hpp"

namespace tessel::rdstillway {

// The only version a client writes and length detection accepts.
inline constexpr std::uint64_t kVersion = 3390;

// The error part of a PDU. Displays as "general error (code 1); HTTP 403 forbidden", with the
// HTTP, WSA and TLS alert pieces present only when their code is.
struct RDStillwayErr {
  static constexpr std::uint16_t kGeneral = 1;
  static constexpr std::uint16_t kNegotiation = 2;

  std::uint16_t error_code = kGeneral;
  std::optional<std::uint16_t> http_status_code;
  std::optional<std::uint16_t> wsa_last_error;
  std::optional<std::uint8_t> tls_alert_code;

  std::string to_string() const;
  void write_text(std::string& out, bool = false) const { out += to_string(); }
  void write_debug(std::string& out) const;
  const error::Source* source() const { return nullptr; }
  bool operator==(const RDStillwayErr&) const = default;
};

// The texts of the codes a proxy reports; "unknown ..." for a code not in the tables.
std::string_view http_status_text(std::uint16_t status);
std::string_view wsa_error_text(std::uint16_t code);
std::string_view tls_alert_text(std::uint8_t code);

// What a PDU lacks for its kind. Displays as "RDStillway is missing <field> field".
struct MissingRDStillwayField {
  const char* field;

  void write_text(std::string& out, bool = false) const;
  void write_debug(std::string& out) const;
  const error::Source* source() const { return nullptr; }
  std::string to_string() const;
  bool operator==(const MissingRDStillwayField& o) const { return std::string_view(field) == o.field; }
};

// An ordinary connection request.
struct Request {
  std::string destination;
  auth::SecretString proxy_auth;
  std::optional<std::string> server_auth;
  std::optional<std::string> preconnection_blob;
  std::vector<std::uint8_t> x224_connection_pdu;
};
// A VM console request: a preconnection blob, no X.224 PDU.
struct VmConnectRequest {
  std::string destination;
  auth::SecretString proxy_auth;
  std::optional<std::string> server_auth;
  std::string preconnection_blob;
};
struct Response {
  std::vector<std::uint8_t> x224_connection_pdu;
  std::vector<std::vector<std::uint8_t>> server_cert_chain;
  std::string server_addr;
};
struct VmConnectResponse {
  std::vector<std::vector<std::uint8_t>> server_cert_chain;
  std::string server_addr;
};
struct GeneralError {
  RDStillwayErr error;
};
// The server refused the X.224 negotiation; its Connection Confirm.
struct NegotiationError {
  std::vector<std::uint8_t> x224_connection_pdu;
};

using RDStillwayMessage =
    std::variant<Request, VmConnectRequest, Response, VmConnectResponse, GeneralError, NegotiationError>;

struct DetectionResult {
  struct Detected {
    std::uint64_t version;
    std::size_t total_length;
    bool operator==(const Detected&) const = default;
  };
  struct NotEnoughBytes {
    bool operator==(const NotEnoughBytes&) const = default;
  };
  struct Failed {
    bool operator==(const Failed&) const = default;
  };
  std::variant<Detected, NotEnoughBytes, Failed> value;
  bool operator==(const DetectionResult&) const = default;
};

struct RDStillwayPdu {
  std::uint64_t version = kVersion;
  std::optional<RDStillwayErr> error;
  std::optional<std::string> destination;
  std::optional<auth::SecretString> proxy_auth;
  std::optional<std::string> server_auth;
  std::optional<std::string> preconnection_blob;
  std::optional<std::vector<std::uint8_t>> x224_connection_pdu;
  std::optional<std::vector<std::vector<std::uint8_t>>> server_cert_chain;
  std::optional<std::string> server_addr;

  // Version 3390, the three texts and the X.224 bytes; nothing else. Fails (Encode,
  // InvalidField) only when the PDU could not be encoded at all for its size.
  static core::EncodeResult<RDStillwayPdu> new_request(std::vector<std::uint8_t> x224_pdu, std::string destination,
                                                       auth::SecretString proxy_auth,
                                                       std::optional<std::string> preconnection_blob);
  // Version 3390, the destination, the token and the blob as given; fails with "non-empty
  // preconnection_blob" when the blob is only white space.
  static std::expected<RDStillwayPdu, MissingRDStillwayField> new_vmconnect_request(std::string destination,
                                                                                    auth::SecretString proxy_auth,
                                                                                    std::string preconnection_blob);

  // The DER encoding. Fails (Encode, InvalidField "length overflow") when a length overflows.
  core::EncodeResult<std::vector<std::uint8_t>> to_der() const;
  // Strict DER over exactly the given bytes. Errors are decode errors: NotEnoughBytes for a
  // truncated element, UnexpectedMessageType for a wrong tag, InvalidField for a non-minimal,
  // negative or out-of-range value, invalid UTF-8 or trailing data (unknown or misordered fields).
  static core::DecodeResult<RDStillwayPdu> from_der(core::Bytes bytes);
  // The length of the PDU at the start of `bytes`, from its outer header and version element.
  static DetectionResult detect(core::Bytes bytes);

  // Classifies the record: a destination makes it a request, else a server address a response,
  // else it must carry an error. Fields the chosen kind does not carry are dropped.
  std::expected<RDStillwayMessage, MissingRDStillwayField> into_message() &&;

  // Every field; the proxy token shows as "<redacted>", byte fields by their length.
  std::string debug() const;
};

// Whether `text` is empty once Unicode white space is trimmed from both ends.
bool is_blank(std::string_view text);

}  // namespace tessel::rdstillway
