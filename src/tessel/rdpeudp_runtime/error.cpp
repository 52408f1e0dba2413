/*
 * Builds and renders the errors of the driver and of the transport. The factories put a cause or a
 * plain value into the matching variant alternative and attach the caller's context. Rendering is
 * split: the text names only the failure itself, `source` hands out the wrapped cause so that a
 * report can walk down the chain, and the debug form nests the cause inside the name. A driver
 * error can itself become the cause of a transport error, which makes the chain one step longer.
 */
#include "tessel/rdpeudp_runtime/error.hpp"

#include <fmt/format.h>

#include "tessel/core/overloaded.hpp"

namespace tessel::rdpeudp_runtime {

using core::Overloaded;
using tessel::error::Source;

namespace {

// Appends `name(inner)`. It is a template because each alternative boxes a different error type,
// and all it needs from them is `write_debug`.
template <class Boxed>
void debug_wrapped(std::string& out, const char* name, const Boxed& inner) {
  out += name;
  out += '(';
  inner.write_debug(out);
  out += ')';
}

}  // namespace

// The switch has no default, so a compiler that checks enum switches can point out a new
// enumerator. A value that matches neither case, say 9, falls through and comes out as "9".
std::string requested_protocol_name(pdu::RequestedProtocol protocol) {
  switch (protocol) {
    case pdu::RequestedProtocol::UdpFecR:
      return "UdpFecR";
    case pdu::RequestedProtocol::UdpFecL:
      return "UdpFecL";
  }
  return std::to_string(static_cast<unsigned>(protocol));
}

// Appends to `out` without clearing it. The cause is left out here because `source` reports it;
// adding it would print it twice in a full report. Each alternative has its own handler, so a new
// one does not compile until it is given a text.
void DriverErrorKind::write_text(std::string& out) const {
  std::visit(Overloaded{
                 [&](const Rdpeudp&) { out += "RDP-UDP error"; },
                 [&](const Socket&) { out += "UDP socket error"; },
                 [&](const ConnectionClosed&) { out += "connection is closed"; },
             },
             value);
}

void DriverErrorKind::write_debug(std::string& out) const {
  std::visit(Overloaded{
                 [&](const Rdpeudp& e) { debug_wrapped(out, "Rdpeudp", e.error); },
                 [&](const Socket& e) { debug_wrapped(out, "Socket", e.error); },
                 [&](const ConnectionClosed&) { out += "ConnectionClosed"; },
             },
             value);
}

// The pointer leads into this object's own variant, so it is valid only while this kind lives and
// `value` is not reassigned. The handlers spell out their return type because std::visit needs the
// same one from all of them, and nullptr alone would differ.
const Source* DriverErrorKind::source() const {
  return std::visit(Overloaded{
                        [](const Rdpeudp& e) -> const Source* { return &e.error; },
                        [](const Socket& e) -> const Source* { return &e.error; },
                        [](const ConnectionClosed&) -> const Source* { return nullptr; },
                    },
                    value);
}

// The alternative's constructor is explicit, so it is named here; the outer braces then initialise
// `value`, the only member of the kind. The other factories in this file follow the same pattern.
DriverError DriverErrorExt::rdpeudp(const char* context, rdpeudp::RdpeudpError e) {
  return DriverError(context, {DriverErrorKind::Rdpeudp(std::move(e))});
}
DriverError DriverErrorExt::socket(const char* context, async::IoError e) {
  return DriverError(context, {DriverErrorKind::Socket(std::move(e))});
}
DriverError DriverErrorExt::connection_closed(const char* context) {
  return DriverError(context, {DriverErrorKind::ConnectionClosed{}});
}

void UdpTransportErrorKind::write_text(std::string& out) const {
  std::visit(Overloaded{
                 [&](const Socket&) { out += "UDP socket error"; },
                 [&](const Handshake&) { out += "RDP-UDP handshake failed"; },
                 [&](const HandshakeTimeout&) { out += "RDP-UDP handshake timed out"; },
                 [&](const Tls&) { out += "TLS error"; },
                 [&](const TlsTimeout&) { out += "TLS handshake timed out"; },
                 [&](const Rdpemt&) { out += "multitransport tunnel error"; },
                 [&](const TunnelTimeout&) { out += "multitransport tunnel handshake timed out"; },
                 [&](const TunnelRejected& e) {
                   // The width of 10 counts the "0x", which leaves eight zero-padded digits: 5
                   // prints as 0x00000005.
                   out += fmt::format("tunnel creation rejected: HRESULT {:#010x}", e.hr_response);
                 },
                 [&](const DriverPanic&) { out += "driver task ended without an outcome"; },
                 [&](const Driver&) { out += "driver error"; },
                 [&](const UnsupportedProtocol& e) {
                   out += "requested transport protocol not supported: ";
                   out += requested_protocol_name(e.requested);
                 },
                 [&](const PayloadTooLarge& e) {
                   // The limit is only quoted in this text; nothing here compares `len` with it,
                   // so a change of the limit has to be repeated here.
                   out += fmt::format("send payload of {} bytes exceeds the 65535-byte tunnel data limit", e.len);
                 },
             },
             value);
}

// The HRESULT is decimal here but hexadecimal in `write_text`: 0x80004005 shows as `TunnelRejected
// { hr_response: 2147500037 }`. The doubled braces in the format strings are fmt's escape for
// single ones.
void UdpTransportErrorKind::write_debug(std::string& out) const {
  std::visit(
      Overloaded{
          [&](const Socket& e) { debug_wrapped(out, "Socket", e.error); },
          [&](const Handshake& e) { debug_wrapped(out, "Handshake", e.error); },
          [&](const HandshakeTimeout&) { out += "HandshakeTimeout"; },
          [&](const Tls& e) { debug_wrapped(out, "Tls", e.error); },
          [&](const TlsTimeout&) { out += "TlsTimeout"; },
          [&](const Rdpemt& e) { debug_wrapped(out, "Rdpemt", e.error); },
          [&](const TunnelTimeout&) { out += "TunnelTimeout"; },
          [&](const TunnelRejected& e) { out += fmt::format("TunnelRejected {{ hr_response: {} }}", e.hr_response); },
          [&](const DriverPanic&) { out += "DriverPanic"; },
          [&](const Driver& e) { debug_wrapped(out, "Driver", e.error); },
          [&](const UnsupportedProtocol& e) {
            // Appended directly, not through fmt, so these braces are not doubled.
            out += "UnsupportedProtocol { requested: ";
            out += requested_protocol_name(e.requested);
            out += " }";
          },
          [&](const PayloadTooLarge& e) { out += fmt::format("PayloadTooLarge {{ len: {} }}", e.len); },
      },
      value);
}

// Five alternatives box a cause; the generic last handler answers nullptr for the other seven. It
// would also accept a new alternative silently, so one that carries a cause needs its own handler
// here, or the cause drops out of the chain.
const Source* UdpTransportErrorKind::source() const {
  return std::visit(Overloaded{
                        [](const Socket& e) -> const Source* { return &e.error; },
                        [](const Handshake& e) -> const Source* { return &e.error; },
                        [](const Tls& e) -> const Source* { return &e.error; },
                        [](const Rdpemt& e) -> const Source* { return &e.error; },
                        [](const Driver& e) -> const Source* { return &e.error; },
                        [](const auto&) -> const Source* { return nullptr; },
                    },
                    value);
}

// The table is indexed by the variant's position, so its order must follow the declaration of
// `value`: TunnelRejected is alternative 7 and kLabels[7] is "tunnel-rejected".
const char* UdpTransportErrorKind::label() const {
  static constexpr const char* kLabels[] = {
      "socket",         "handshake",       "handshake-timeout", "tls",    "tls-timeout",          "rdpemt",
      "tunnel-timeout", "tunnel-rejected", "driver-panic",      "driver", "unsupported-protocol", "payload-too-large",
  };
  // Catches a missing or surplus label, but not two labels in the wrong order.
  static_assert(std::size(kLabels) == std::variant_size_v<decltype(value)>);
  return kLabels[value.index()];
}

UdpTransportError UdpTransportErrorExt::socket(const char* context, async::IoError e) {
  return UdpTransportError(context, {UdpTransportErrorKind::Socket(std::move(e))});
}
// Wraps the same type as `driver` below; the alternative alone tells a failure during the
// handshake from other driver failures, and it decides both the text and the label.
UdpTransportError UdpTransportErrorExt::handshake(const char* context, DriverError e) {
  return UdpTransportError(context, {UdpTransportErrorKind::Handshake(std::move(e))});
}
UdpTransportError UdpTransportErrorExt::handshake_timeout(const char* context) {
  return UdpTransportError(context, {UdpTransportErrorKind::HandshakeTimeout{}});
}
// Takes an I/O error just as `socket` does, so the caller's choice of factory is what separates
// "TLS error" from "UDP socket error".
UdpTransportError UdpTransportErrorExt::tls(const char* context, async::IoError e) {
  return UdpTransportError(context, {UdpTransportErrorKind::Tls(std::move(e))});
}
UdpTransportError UdpTransportErrorExt::tls_timeout(const char* context) {
  return UdpTransportError(context, {UdpTransportErrorKind::TlsTimeout{}});
}
UdpTransportError UdpTransportErrorExt::rdpemt(const char* context, rdpemt::RdpemtError e) {
  return UdpTransportError(context, {UdpTransportErrorKind::Rdpemt(std::move(e))});
}
UdpTransportError UdpTransportErrorExt::tunnel_timeout(const char* context) {
  return UdpTransportError(context, {UdpTransportErrorKind::TunnelTimeout{}});
}
// There is no underlying error object to chain, so the response code is kept by value and shown in
// the text itself.
UdpTransportError UdpTransportErrorExt::tunnel_rejected(const char* context, std::uint32_t hr_response) {
  return UdpTransportError(context, {UdpTransportErrorKind::TunnelRejected{hr_response}});
}
UdpTransportError UdpTransportErrorExt::driver_panic(const char* context) {
  return UdpTransportError(context, {UdpTransportErrorKind::DriverPanic{}});
}
UdpTransportError UdpTransportErrorExt::driver(const char* context, DriverError e) {
  return UdpTransportError(context, {UdpTransportErrorKind::Driver(std::move(e))});
}
UdpTransportError UdpTransportErrorExt::unsupported_protocol(const char* context, pdu::RequestedProtocol requested) {
  return UdpTransportError(context, {UdpTransportErrorKind::UnsupportedProtocol{requested}});
}
UdpTransportError UdpTransportErrorExt::payload_too_large(const char* context, std::size_t len) {
  return UdpTransportError(context, {UdpTransportErrorKind::PayloadTooLarge{len}});
}

}  // namespace tessel::rdpeudp_runtime
