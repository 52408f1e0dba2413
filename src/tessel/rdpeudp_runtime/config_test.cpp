/*
 * Pins the transport defaults, the address text and the cookie digest to literal values, so that a
 * changed default fails here instead of showing up only in a live connection.
 */
#include "tessel/rdpeudp_runtime/config.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

namespace tessel::rdpeudp_runtime {
namespace {

namespace ip = boost::asio::ip;

TEST(UdpTransportConfig, DefaultsValidateTheServerNameStrictly) {
  const rdpemt::TunnelRequest request{{1, 2, 3}, 77};
  const UdpTransportConfig config =
      UdpTransportConfig::make(ServerAddress(ip::make_address("192.0.2.5"), 3389), "rdp.example.com", request);
  EXPECT_EQ(config.server_name, "rdp.example.com");
  EXPECT_EQ(config.tls.server_addr, "192.0.2.5:3389");
  // Accepting any certificate is the caller's explicit choice, never a default.
  EXPECT_FALSE(config.tls.dangerous_accept_any);
  // With no callback and accept-any off, a certificate that fails validation has nothing left that
  // could let it through.
  EXPECT_EQ(config.tls.certificate_callback, nullptr);
  EXPECT_EQ(config.connection.idle_timeout, rdpeudp::Millis(65'000));
  EXPECT_EQ(config.connection.keep_alive_interval, rdpeudp::Millis(8'000));
  // Written as numbers rather than through the engine's constants, so that a change of a constant
  // fails here as well.
  EXPECT_EQ(config.connection.syn_data, (rdpeudp::SynDataPayload{0, 1232, 1232}));
  EXPECT_EQ(config.connection.version, 0x0101);
  EXPECT_FALSE(config.connection.cookie_hash);
  EXPECT_EQ(config.connection.log_window_size, 6);
  EXPECT_EQ(config.handshake_timeout, std::chrono::seconds(10));
  EXPECT_EQ(config.tls_timeout, std::chrono::seconds(130));
  EXPECT_EQ(config.tunnel_timeout, std::chrono::seconds(10));
  EXPECT_EQ(config.tunnel_request.request_id, 77u);

  // The IPv4 form is covered by the TLS address above; this is the bracketed one.
  EXPECT_EQ(address_text(ServerAddress(ip::make_address("::1"), 3391)), "[::1]:3391");
}

// The second cookie has sixteen different bytes, so its digest also depends on the order in which
// they are hashed and on none being left out.
TEST(CookieHash, IsTheSha256OfTheCookie) {
  // Digests from sha256sum.
  EXPECT_EQ(cookie_hash(rdpemt::SecurityCookie{}),
            (rdpeudp::CookieHash{0x37, 0x47, 0x08, 0xff, 0xf7, 0x71, 0x9d, 0xd5, 0x97, 0x9e, 0xc8,
                                 0x75, 0xd5, 0x6c, 0xd2, 0x28, 0x6f, 0x6d, 0x3c, 0xf7, 0xec, 0x31,
                                 0x7a, 0x3b, 0x25, 0x63, 0x2a, 0xab, 0x28, 0xec, 0x37, 0xbb}));
  EXPECT_EQ(cookie_hash(rdpemt::SecurityCookie{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}),
            (rdpeudp::CookieHash{0x5d, 0xfb, 0xab, 0xee, 0xdf, 0x31, 0x8b, 0xf3, 0x3c, 0x09, 0x27,
                                 0xc4, 0x3d, 0x76, 0x30, 0xf5, 0x1b, 0x82, 0xf3, 0x51, 0x74, 0x03,
                                 0x01, 0x35, 0x4f, 0xa3, 0xd7, 0xfc, 0x51, 0xf0, 0x13, 0x2e}));
}

}  // namespace
}  // namespace tessel::rdpeudp_runtime
