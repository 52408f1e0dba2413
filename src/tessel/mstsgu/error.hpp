// The gateway client's error: the core's `Error` with the kind `GwErrorKind`.
//
// Every failure of the gateway client names the failing step with one of the static contexts of
// `tessel::mstsgu::ctx` and carries one of twelve kinds. Errors of other facilities (sockets, TLS,
// HTTP, WebSocket, authentication, codecs) are wrapped with `GwErrorExt::custom`, which makes a
// `Custom` error and attaches the foreign error as its cause; kinds never hold a cause themselves.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "tessel/core/error.hpp"
#include "tessel/error/error.hpp"

namespace tessel::mstsgu {

// An extended-authentication method of the gateway handshake.
struct ExtendedAuthMethod {
  struct SmartCard {};
  struct PluggableAuthentication {};
  struct NtlmSspi {};
  // A value this client does not know, kept as read.
  struct Unknown {
    std::uint16_t value;
  };

  std::variant<SmartCard, PluggableAuthentication, NtlmSspi, Unknown> value;

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  // "SmartCard", "PluggableAuthentication", "NtlmSspi", or "Unknown(<value>)".
  void write_name(std::string& out) const;
  std::string name() const {
    std::string out;
    write_name(out);
    return out;
  }
  bool operator==(const ExtendedAuthMethod& o) const;
};

struct GwErrorKind {
  struct InvalidGwTarget {};
  struct InvalidCertificateValidation {};
  struct Connect {};
  // A status code the gateway sent: an HRESULT or a Win32 code.
  struct GatewayCode {
    std::uint32_t code;
  };
  struct HttpStatus {
    std::uint16_t status;
  };
  struct PacketEof {};
  struct UnsupportedFeature {};
  struct UnsupportedExtendedAuthentication {
    ExtendedAuthMethod method;
  };
  struct ConsentDeclined {};
  // A foreign error; it is the error's cause.
  struct Custom {};
  struct Encode {};
  struct Decode {};

  std::variant<InvalidGwTarget, InvalidCertificateValidation, Connect, GatewayCode, HttpStatus, PacketEof,
               UnsupportedFeature, UnsupportedExtendedAuthentication, ConsentDeclined, Custom, Encode, Decode>
      value;

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }

  // The printed text: "connection error", "gateway error 0x800759db (E_PROXY_NAP_ACCESSDENIED)",
  // "unexpected http status 407", ...
  void write_text(std::string& out) const;
  // The member's name, with its value in parentheses where it has one: "HttpStatus(407)".
  void write_debug(std::string& out) const;
  std::string to_string() const {
    std::string out;
    write_text(out);
    return out;
  }
  std::string debug() const {
    std::string out;
    write_debug(out);
    return out;
  }
};

using GwError = tessel::error::Error<GwErrorKind>;
template <class T>
using GwResult = std::expected<T, GwError>;

struct GwErrorExt {
  // A `Custom` error with `source` attached as its cause.
  template <tessel::error::SourceLike S>
  static GwError custom(const char* context, S source, core::Loc loc = core::Loc::current()) {
    return GwError(context, {GwErrorKind::Custom{}}, loc).with_source(std::move(source));
  }
};

// The symbolic name of a gateway status code, or nothing for a code this client does not name.
// The HRESULT form (0x8007xxxx) of a code is named only where the gateway is known to send it.
std::optional<const char*> gateway_code_label(std::uint32_t code);

// The contexts of the gateway client's errors: each names the step that failed.
namespace ctx {
// Tunnel connect sequence.
inline constexpr const char* handshake = "Handshake";
inline constexpr const char* extended_authentication = "extended authentication";
inline constexpr const char* extended_authentication_response = "extended authentication response";
inline constexpr const char* tunnel = "Tunnel";
inline constexpr const char* tunnel_decode = "TunnelDecode";
inline constexpr const char* tunnel_consent = "TunnelConsent";
inline constexpr const char* tunnel_auth = "TunnelAuth";
inline constexpr const char* channel_create = "ChannelCreate";
inline constexpr const char* channel_resp = "ChannelResp";
inline constexpr const char* pkt_hdr = "PktHdr";
inline constexpr const char* read_packet = "read_packet";
inline constexpr const char* stream_closed = "Stream closed";
inline constexpr const char* packet_encode = "packet encode";
inline constexpr const char* certificate_validation = "certificate validation";

// Tunnel I/O task.
inline constexpr const char* header_decode = "Header Decode";
inline constexpr const char* pkt_decode = "PktDecode";
inline constexpr const char* pkt_encode = "PktEncode";
inline constexpr const char* reauthentication_pending = "gateway reauthentication already pending";

// Packet transports.
inline constexpr const char* websocket_close = "websocket close";
inline constexpr const char* websocket_close_flush = "websocket close flush";
inline constexpr const char* dual_http_in_response_task = "dual-http in response task";
inline constexpr const char* dual_http_in_response_task_pending = "dual-http in response task pending";
inline constexpr const char* websocket_send = "websocket send";
inline constexpr const char* websocket_read = "websocket read";
inline constexpr const char* dual_http_send = "dual-http send";
inline constexpr const char* dual_http_in_stream_closed = "dual-http in stream closed";
inline constexpr const char* dual_http_out_read = "dual-http out read";
inline constexpr const char* dual_http_packet_exceeds_limit = "dual-http packet exceeds limit";
inline constexpr const char* invalid_packet_length = "invalid packet length";
inline constexpr const char* dual_http_packet_header_truncated = "dual-http packet header truncated";
inline constexpr const char* dual_http_packet_truncated = "dual-http packet truncated";
inline constexpr const char* decode_packet_header = "decode packet header";
inline constexpr const char* send_rdg_in_data_request = "send rdg in data request";

// Transport opening.
inline constexpr const char* rdg_in_data = "rdg in data";
inline constexpr const char* rdg_out_data = "rdg out data";
inline constexpr const char* http1_out_handshake = "http/1 out handshake";
inline constexpr const char* http1_in_handshake = "http/1 in handshake";
inline constexpr const char* read_rdg_out_seed = "read rdg out seed";
inline constexpr const char* websocket_upgrade_join = "websocket upgrade join";
inline constexpr const char* websocket_upgrade_connection_lost = "websocket upgrade connection lost";
inline constexpr const char* drain_rdg_out_response_body = "drain rdg out response body";
inline constexpr const char* drain_rdg_in_authentication_body = "drain rdg in authentication body";
inline constexpr const char* drain_rdg_in_response_body = "drain rdg in response body";
inline constexpr const char* drain_rdg_in_data_response = "drain rdg in data response";

// RDG requests and authentication rounds.
inline constexpr const char* http_auth_task = "http auth task";
inline constexpr const char* send_rdg_authentication_request = "send rdg authentication request";
inline constexpr const char* drain_rdg_authentication_body = "drain rdg authentication body";
inline constexpr const char* drain_rdg_basic_authentication_body = "drain rdg basic authentication body";
inline constexpr const char* drain_rdg_extended_authentication_body = "drain rdg extended authentication body";
inline constexpr const char* http_response_body_too_large = "http response body too large";
inline constexpr const char* rdg_extended_authentication = "rdg extended authentication";
inline constexpr const char* rdg_basic_authentication = "rdg basic authentication";
inline constexpr const char* rdg_authentication_rounds_exceeded = "rdg authentication rounds exceeded";
inline constexpr const char* rdg_authentication_timed_out = "rdg authentication timed out";
inline constexpr const char* rdg_authentication_without_success =
    "rdg authentication completed without a successful response";
inline constexpr const char* build_rdg_request = "build rdg request";

// HTTP authentication.
inline constexpr const char* parse_gateway_username = "parse gateway username";
inline constexpr const char* http_auth_security_status = "http auth security status";
inline constexpr const char* websocket_upgrade_mutual_auth_incomplete = "websocket upgrade mutual auth incomplete";
inline constexpr const char* ntlm_initialize_security_context = "ntlm initialize security context";
inline constexpr const char* negotiate_initialize_security_context = "negotiate initialize security context";
inline constexpr const char* create_negotiate_package = "create negotiate package";
inline constexpr const char* acquire_negotiate_credentials = "acquire negotiate credentials";
inline constexpr const char* acquire_ntlm_credentials = "acquire ntlm credentials";
inline constexpr const char* decode_auth_challenge = "decode auth challenge";
inline constexpr const char* decode_negotiate_challenge = "decode negotiate challenge";
inline constexpr const char* decode_ntlm_challenge = "decode ntlm challenge";
inline constexpr const char* websocket_upgrade_auth_challenge = "websocket upgrade auth challenge";
inline constexpr const char* smartcard_feature_missing =
    "smart-card gateway authentication requires the `smartcard` feature";

// Endpoint and proxy settings.
inline constexpr const char* connect = "connect";
inline constexpr const char* invalid_proxy_url = "invalid proxy URL";
inline constexpr const char* unsupported_proxy_url_scheme = "unsupported proxy URL scheme";
inline constexpr const char* proxy_environment_not_unicode = "proxy environment is not unicode";

// TCP, proxy tunnel and TLS.
inline constexpr const char* tcp_connect = "tcp connect";
inline constexpr const char* get_socket_local_address = "get socket local address";
inline constexpr const char* proxy_tcp_connect = "proxy tcp connect";
inline constexpr const char* proxy_tls_connect = "proxy tls connect";
inline constexpr const char* proxy_connect_request = "proxy connect request";
inline constexpr const char* proxy_connect_response = "proxy connect response";
inline constexpr const char* tls_connect = "tls connect";
inline constexpr const char* resolve_gateway_for_socks_proxy = "resolve gateway for socks proxy";
inline constexpr const char* socks_proxy_connect = "socks proxy connect";
inline constexpr const char* proxy_connect_response_truncated = "proxy connect response truncated";
inline constexpr const char* proxy_connect_response_too_large = "proxy connect response too large";
inline constexpr const char* invalid_proxy_connect_response = "invalid proxy connect response";
}  // namespace ctx

}  // namespace tessel::mstsgu
