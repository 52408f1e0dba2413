// The errors of the reliable UDP runtime: those of the socket driver (`DriverError`) and those of
// bringing the transport up and running it (`UdpTransportError`).
//
// Contexts of `DriverError`: "handle datagram", "receive datagram", "send datagram", "queue
// outbound data", "lock shared state", "build RDP-UDP connection". Contexts of
// `UdpTransportError`: "connect udp", "connect UDP" (a failed engine set-up), "establish tunnel
// split", "write tunnel pdu", "read tunnel pdu", "tunnel data loop", "write pump", "send" and
// "multitransport connect".
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include "tessel/async/io_error.hpp"
#include "tessel/error/error.hpp"
#include "tessel/pdu/rdp/multitransport.hpp"
#include "tessel/rdpemt/error.hpp"
#include "tessel/rdpeudp/error.hpp"

namespace tessel::rdpeudp_runtime {

struct DriverErrorKind {
  struct Rdpeudp {
    explicit Rdpeudp(rdpeudp::RdpeudpError e) : error(std::move(e)) {}
    tessel::error::BoxedSource<rdpeudp::RdpeudpError> error;
  };
  struct Socket {
    explicit Socket(async::IoError e) : error(std::move(e)) {}
    tessel::error::BoxedSource<async::IoError> error;
  };
  struct ConnectionClosed {};

  std::variant<Rdpeudp, Socket, ConnectionClosed> value;

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }

  void write_text(std::string& out) const;
  void write_debug(std::string& out) const;
  const tessel::error::Source* source() const;
};

using DriverError = tessel::error::Error<DriverErrorKind>;
template <class T>
using DriverResult = std::expected<T, DriverError>;

struct DriverErrorExt {
  static DriverError rdpeudp(const char* context, rdpeudp::RdpeudpError e);
  static DriverError socket(const char* context, async::IoError e);
  static DriverError connection_closed(const char* context);
};

struct UdpTransportErrorKind {
  struct Socket {
    explicit Socket(async::IoError e) : error(std::move(e)) {}
    tessel::error::BoxedSource<async::IoError> error;
  };
  struct Handshake {
    explicit Handshake(DriverError e) : error(std::move(e)) {}
    tessel::error::BoxedSource<DriverError> error;
  };
  struct HandshakeTimeout {};
  struct Tls {
    explicit Tls(async::IoError e) : error(std::move(e)) {}
    tessel::error::BoxedSource<async::IoError> error;
  };
  struct TlsTimeout {};
  struct Rdpemt {
    explicit Rdpemt(rdpemt::RdpemtError e) : error(std::move(e)) {}
    tessel::error::BoxedSource<rdpemt::RdpemtError> error;
  };
  struct TunnelTimeout {};
  struct TunnelRejected {
    std::uint32_t hr_response;
  };
  struct DriverPanic {};
  struct Driver {
    explicit Driver(DriverError e) : error(std::move(e)) {}
    tessel::error::BoxedSource<DriverError> error;
  };
  struct UnsupportedProtocol {
    pdu::RequestedProtocol requested;
  };
  struct PayloadTooLarge {
    std::size_t len;
  };

  std::variant<Socket, Handshake, HandshakeTimeout, Tls, TlsTimeout, Rdpemt, TunnelTimeout, TunnelRejected, DriverPanic,
               Driver, UnsupportedProtocol, PayloadTooLarge>
      value;

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }

  void write_text(std::string& out) const;
  void write_debug(std::string& out) const;
  const tessel::error::Source* source() const;
  // The failure label logged by the bootstrap: "socket", "handshake", "handshake-timeout", "tls",
  // "tls-timeout", "rdpemt", "tunnel-timeout", "tunnel-rejected", "driver-panic", "driver",
  // "unsupported-protocol" or "payload-too-large".
  const char* label() const;
};

using UdpTransportError = tessel::error::Error<UdpTransportErrorKind>;
template <class T>
using UdpTransportResult = std::expected<T, UdpTransportError>;

struct UdpTransportErrorExt {
  static UdpTransportError socket(const char* context, async::IoError e);
  static UdpTransportError handshake(const char* context, DriverError e);
  static UdpTransportError handshake_timeout(const char* context);
  static UdpTransportError tls(const char* context, async::IoError e);
  static UdpTransportError tls_timeout(const char* context);
  static UdpTransportError rdpemt(const char* context, rdpemt::RdpemtError e);
  static UdpTransportError tunnel_timeout(const char* context);
  static UdpTransportError tunnel_rejected(const char* context, std::uint32_t hr_response);
  static UdpTransportError driver_panic(const char* context);
  static UdpTransportError driver(const char* context, DriverError e);
  static UdpTransportError unsupported_protocol(const char* context, pdu::RequestedProtocol requested);
  static UdpTransportError payload_too_large(const char* context, std::size_t len);
};

// The name of a requested protocol: "UdpFecR", "UdpFecL", or the number of an unknown one.
std::string requested_protocol_name(pdu::RequestedProtocol protocol);

}  // namespace tessel::rdpeudp_runtime
