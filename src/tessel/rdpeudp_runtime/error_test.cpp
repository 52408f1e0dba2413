/*
 * Checks what UDP transport errors print. One test walks a table of factory calls and compares
 * each error's own text and label; the other follows a chain of causes and looks for named fields
 * in the debug form. Errors are built through the factories behind E with a context string, which
 * must come out in brackets before the text.
 */
#include "tessel/rdpeudp_runtime/error.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace tessel::rdpeudp_runtime {
namespace {

using E = UdpTransportErrorExt;

async::IoError io(const char* text) { return async::IoError(async::IoErrorKind::Other, text); }

TEST(UdpTransportError, EveryKindHasItsTextAndLabel) {
  struct Case {
    // A factory instead of a ready error: the vector copies its initializer elements, so this way
    // the errors themselves need not be copyable.
    std::function<UdpTransportError()> make;
    const char* text;
    const char* label;
  };
  // Two rows check numbers in the text: 0x80004005 must print in hex, and 65536 is the first size
  // past the 65535 bytes the message names.
  const std::vector<Case> cases = {
      {[] { return E::socket("c", io("x")); }, "UDP socket error", "socket"},
      {[] { return E::handshake("c", DriverErrorExt::connection_closed("d")); }, "RDP-UDP handshake failed",
       "handshake"},
      {[] { return E::handshake_timeout("c"); }, "RDP-UDP handshake timed out", "handshake-timeout"},
      {[] { return E::tls("c", io("x")); }, "TLS error", "tls"},
      {[] { return E::tls_timeout("c"); }, "TLS handshake timed out", "tls-timeout"},
      {[] { return E::rdpemt("c", rdpemt::invalid_state("s")); }, "multitransport tunnel error", "rdpemt"},
      {[] { return E::tunnel_timeout("c"); }, "multitransport tunnel handshake timed out", "tunnel-timeout"},
      {[] { return E::tunnel_rejected("c", 0x80004005); }, "tunnel creation rejected: HRESULT 0x80004005",
       "tunnel-rejected"},
      {[] { return E::driver_panic("c"); }, "driver task ended without an outcome", "driver-panic"},
      {[] { return E::driver("c", DriverErrorExt::connection_closed("d")); }, "driver error", "driver"},
      {[] { return E::unsupported_protocol("c", pdu::RequestedProtocol::UdpFecL); },
       "requested transport protocol not supported: UdpFecL", "unsupported-protocol"},
      {[] { return E::payload_too_large("c", 65536); },
       "send payload of 65536 bytes exceeds the 65535-byte tunnel data limit", "payload-too-large"},
  };
  for (const Case& c : cases) {
    const UdpTransportError e = c.make();
    // The cause stays out of this text: a socket error made from io("x") must read "[c] UDP socket
    // error", with no x.
    EXPECT_EQ(e.to_string(), std::string("[c] ") + c.text);
    EXPECT_STREQ(e.kind().label(), c.label);
  }
}

TEST(UdpTransportError, ShowsItsCauseAndNamedFields) {
  const UdpTransportError handshake = E::handshake(
      "connect udp", DriverErrorExt::socket("receive datagram", async::IoError(async::IoErrorKind::ConnectionRefused,
                                                                               "Connection refused")));
  // The report joins three levels, outermost first. The two errors with a context show it in
  // brackets; the plain I/O error at the end has none.
  EXPECT_EQ(tessel::error::report(handshake),
            "[connect udp] RDP-UDP handshake failed, caused by: [receive datagram] UDP socket error, caused by: "
            "Connection refused");
  // The debug form gives the response in decimal, unlike the hex in the message. Searching for a
  // fragment leaves the rest of the debug text free to change.
  EXPECT_NE(E::tunnel_rejected("c", 5).debug().find("TunnelRejected { hr_response: 5 }"), std::string::npos);
  EXPECT_NE(E::unsupported_protocol("c", pdu::RequestedProtocol::UdpFecR).debug().find("{ requested: UdpFecR }"),
            std::string::npos);
  EXPECT_NE(E::payload_too_large("c", 7).debug().find("PayloadTooLarge { len: 7 }"), std::string::npos);
}

}  // namespace
}  // namespace tessel::rdpeudp_runtime
