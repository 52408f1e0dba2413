// The multitransport test peers driven by the client's reliable UDP engine over a real socket,
// OpenSSL as the TLS client and the client's tunnel library: the version the server selects, the
// cookie-hash check and silence, TLS with the test CA, each scripted tunnel answer, the relay's
// losses, and the tunnel server's own encoders against the client's.
#include "multitransport/multitransport_server.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <functional>

#include "multitransport/udp_relay.hpp"
#include "tessel/core/encode.hpp"
#include "tessel/rdpemt/tunnel.hpp"
#include "tessel/rdpeudp/connection.hpp"
#include "tessel/rdpeudp/testing/exchange.hpp"

namespace orvex::test_multitransport {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace rdpeudp = tessel::rdpeudp;
namespace rdpemt = tessel::rdpemt;

// The cookie the server is configured with. The mismatch cases flip one bit in a copy of it, so a
// comparison that skipped part of the cookie would be noticed.
const Cookie kCookie = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
constexpr std::uint32_t kRequestId = 0x51;

// Only a version-3 configuration carries a cookie hash. The cookie given here shapes the SYN
// alone; the tunnel request takes its cookie separately, so a test can make one match and the
// other not.
rdpeudp::ConnectionConfig client_config(std::uint16_t version, const Cookie& cookie = kCookie) {
  rdpeudp::ConnectionConfig config = rdpeudp::testing::client_config(version);
  if (version == rdpeudp::kUdpVersion3) config.cookie_hash = cookie_sha256(cookie);
  return config;
}

// The client engine over a connected UDP socket, driven by hand: datagrams out, datagrams in,
// timers, and a byte stream queued as the engine takes it.
class EngineClient {
 public:
  // The local socket takes the server's address family, as a v4 socket cannot reach ::1, and port
  // 0 lets the system pick a free port. Connecting it fixes the peer, so sends need no address and
  // datagrams from elsewhere are not delivered. Non-blocking mode is what lets the receive loop in
  // `step` end once the socket is empty.
  EngineClient(asio::ip::udp::endpoint server, const rdpeudp::ConnectionConfig& config)
      : socket_(io_, asio::ip::udp::endpoint(server.address().is_v6() ? asio::ip::udp::v6() : asio::ip::udp::v4(), 0)),
        connection_(rdpeudp::RdpeudpConnection::connect(config, now()).value()) {
    socket_.connect(server);
    socket_.non_blocking(true);
  }

  // Only queues the bytes: they reach the engine in a later `step`, once the connection is up, so
  // it may be called before that.
  void write(const Bytes& bytes) { outbox_.insert(outbox_.end(), bytes.begin(), bytes.end()); }
  Bytes take_received() { return std::exchange(received_, {}); }
  std::size_t received_size() const { return received_.size(); }
  bool connected() const { return connected_; }
  const rdpeudp::RdpeudpConnection& connection() const { return connection_; }

  // Runs until `done` holds or `limit` has passed; whether it held.
  bool run(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    // One step always runs before the deadline is looked at, and `done` is asked first, so a
    // condition met by the last step still counts. The poll is capped at 2 ms because engine
    // timers, and conditions on what the server observed, can change without a datagram arriving
    // here.
    const auto end = Clock::now() + limit;
    for (;;) {
      step();
      if (done()) return true;
      if (Clock::now() >= end) return false;
      pollfd fd{socket_.native_handle(), POLLIN, 0};
      ::poll(&fd, 1, 2);
    }
  }

 private:
  // Milliseconds since construction, the clock every engine call is given. It is steady, so a
  // change of the system time cannot fire or stall a retransmission.
  std::uint64_t now() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - base_).count());
  }

  // One turn of the engine: input first, then timers, then queued stream bytes, so that the
  // transmit loop sends whatever those three produced. Events come last; `connected_` therefore
  // turns true at the end of a step and the outbox starts moving in the next one.
  void step() {
    boost::system::error_code ec;
    for (;;) {
      const std::size_t n = socket_.receive(asio::buffer(buffer_), 0, ec);
      // Any error ends the loop, normally "would block" when nothing is left to read.
      if (ec) break;
      (void)connection_.handle_datagram(tessel::core::MutBytes(buffer_.data(), n), now());
    }
    if (const auto deadline = connection_.poll_timeout(); deadline && *deadline <= now())
      connection_.handle_timeout(now());
    // The engine may refuse bytes when it has no room; they stay at the front of the outbox for
    // the next step, which keeps the stream in order. A 50,000-byte write goes in as three pieces
    // of 16,384 and one of 848.
    while (connected_ && !outbox_.empty()) {
      const std::size_t n = std::min<std::size_t>(outbox_.size(), 16 * 1024);
      if (!connection_.send(tessel::core::Bytes(outbox_.data(), n))) break;
      outbox_.erase(outbox_.begin(), outbox_.begin() + static_cast<std::ptrdiff_t>(n));
    }
    while (auto datagram = connection_.poll_transmit(now(), tx_)) socket_.send(asio::buffer(datagram->bytes), 0, ec);
    while (auto event = connection_.poll_event()) {
      if (std::holds_alternative<rdpeudp::Event::Connected>(event->value)) connected_ = true;
      if (auto* data = std::get_if<rdpeudp::Event::Data>(&event->value)) {
        // The bytes are copied out before the buffer is handed back to the engine; after the move
        // `data->bytes` must not be read.
        received_.insert(received_.end(), data->bytes.begin(), data->bytes.end());
        connection_.recycle(std::move(data->bytes));
      }
    }
  }

  // Must stay declared before `connection_`, whose initializer calls `now()` and so reads this. In
  // the same way `io_` has to come before `socket_`.
  Clock::time_point base_ = Clock::now();
  asio::io_context io_;
  asio::ip::udp::socket socket_;
  rdpeudp::RdpeudpConnection connection_;
  std::array<std::uint8_t, 9000> buffer_{};
  std::array<std::uint8_t, rdpeudp::RdpeudpConnection::kMaxDatagramSize> tx_{};
  Bytes outbox_;
  Bytes received_;
  bool connected_ = false;
};

// An OpenSSL client over the engine's stream, checking the server's certificate for `host`
// against the test CA.
class TlsClient {
 public:
  // TLS runs over two memory BIOs, and `pump` carries bytes between them and the engine's stream.
  // Verification needs both a chain to the test CA and an IP entry for `host` in the certificate;
  // with SSL_VERIFY_PEER a failure of either aborts the handshake.
  TlsClient(EngineClient& stream, const test_gateway::TestCa& ca, const char* host) : stream_(stream) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_file(ctx_, ca.ca_file().c_str());
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    ssl_ = SSL_new(ctx_);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host);
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    // The SSL object owns both BIOs from here on, which is why the destructor does not free them.
    SSL_set_bio(ssl_, in_, out_);
    SSL_set_connect_state(ssl_);
  }
  ~TlsClient() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }

  // False both when the handshake fails and when time runs out; a failure ends the wait at once.
  bool handshake() {
    return stream_.run([&] {
      pump();
      return done_ || failed_;
    }) && done_;
  }
  // Call it after the handshake. The ciphertext only reaches the engine's outbox here, and a later
  // `run` puts it on the wire.
  void write(const Bytes& bytes) {
    SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
    pump();
  }
  // Runs until `done` holds for the plaintext received so far.
  bool read_until(const std::function<bool(const Bytes&)>& done) {
    // A close from the server ends the wait early, since no more plaintext can come, but the
    // result still depends on `done`.
    return stream_.run([&] {
      pump();
      return done(plaintext_) || closed_;
    }) && done(plaintext_);
  }
  Bytes& plaintext() { return plaintext_; }
  bool closed() const { return closed_; }
  bool run(const std::function<bool()>& done) {
    return stream_.run([&] {
      pump();
      return done();
    });
  }
  bool run_until_closed() {
    return stream_.run([&] {
      pump();
      return closed_;
    });
  }

 private:
  // Feeds received ciphertext to TLS, advances the handshake, reads plaintext and last queues what
  // TLS produced. It runs inside the `done` callbacks, after each engine step, so its output
  // leaves with the following step.
  void pump() {
    const Bytes in = stream_.take_received();
    if (!in.empty()) BIO_write(in_, in.data(), static_cast<int>(in.size()));
    if (!done_ && !failed_) {
      const int r = SSL_do_handshake(ssl_);
      done_ = r == 1;
      // WANT_READ only says that the input BIO is empty and the next flight is still due; other
      // results are final, a refused certificate among them.
      failed_ = r <= 0 && SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ;
    }
    if (done_) {
      std::uint8_t buf[16384];
      int n;
      while ((n = SSL_read(ssl_, buf, sizeof buf)) > 0) plaintext_.insert(plaintext_.end(), buf, buf + n);
      // ZERO_RETURN is the server's close_notify, as distinct from having nothing to read yet.
      if (SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN) closed_ = true;
    }
    char* data = nullptr;
    const long pending = BIO_get_mem_data(out_, &data);
    if (pending > 0) {
      // `data` points into the BIO's own buffer, so the bytes are copied before the reset discards
      // them.
      stream_.write(Bytes(data, data + pending));
      (void)BIO_reset(out_);
    }
  }

  EngineClient& stream_;
  SSL_CTX* ctx_;
  SSL* ssl_;
  BIO* in_;
  BIO* out_;
  Bytes plaintext_;
  bool done_ = false;
  bool failed_ = false;
  bool closed_ = false;
};

// Whether `b` starts with a complete tunnel PDU.
bool holds_a_whole_pdu(const Bytes& b) {
  // Byte 3 is the header length and bytes 1 and 2 the payload length, low byte first. For 02 03 00
  // 04 aa bb cc that is 4 + 3 = 7 bytes. The size check has to come first, as it guards the
  // indexing.
  return b.size() >= 4 && b.size() >= std::size_t{b[3]} + (b[1] | std::size_t{b[2]} << 8);
}

TEST(TunnelServer, EncodesAsTheClientLibraryDecodes) {
  // The literal bytes pin the format by themselves, and the client library's encoder must then
  // agree. The result code goes low byte first: 0x80004005 becomes 05 40 00 80.
  const Bytes response = tunnel_create_response(0x80004005);
  EXPECT_EQ(response, (Bytes{0x01, 0x04, 0x00, 0x04, 0x05, 0x40, 0x00, 0x80}));
  EXPECT_EQ(response, tessel::core::encode_vec(rdpemt::TunnelCreateResponse{0x80004005}).value());
  const std::uint8_t payload[] = {0xaa, 0xbb, 0xcc};
  const Bytes data = tunnel_data(payload, sizeof payload);
  EXPECT_EQ(data, (Bytes{0x02, 0x03, 0x00, 0x04, 0xaa, 0xbb, 0xcc}));
  EXPECT_EQ(data, tessel::core::encode_vec(rdpemt::TunnelData{{}, {0xaa, 0xbb, 0xcc}}).value());
}

TEST(MultitransportTestServer, SelectsTheConfiguredVersionAndEchoes) {
  struct Case {
    std::uint16_t version;
    bool ipv6;
  };
  for (const Case c : {Case{rdpeudp::kUdpVersion3, false}, Case{rdpeudp::kUdpVersion2, false},
                       Case{rdpeudp::kUdpVersion1, false}, Case{rdpeudp::kUdpVersion3, true}}) {
    SCOPED_TRACE(testing::Message() << c.version << (c.ipv6 ? " on ::1" : ""));
    ServerConfig config;
    config.udp.version = c.version;
    config.udp.expected_cookie_hash = cookie_sha256(kCookie);
    config.ipv6 = c.ipv6;
    MultitransportTestServer server(config);
    EXPECT_EQ(server.endpoint().address().is_v6(), c.ipv6);

    // The client offers version 3 in each case, so the lower versions come from the server's
    // choice and not from the client's limit.
    EngineClient client(server.endpoint(), client_config(rdpeudp::kUdpVersion3));
    ASSERT_TRUE(client.run([&] { return client.connected(); }));
    EXPECT_EQ(client.connection().negotiated()->version, c.version);
    const Bytes sent = rdpeudp::testing::pattern(50'000, c.version);
    client.write(sent);
    ASSERT_TRUE(client.run([&] { return client.received_size() >= sent.size(); }));
    EXPECT_EQ(client.take_received(), sent);

    const ServerObserved seen = server.observed();
    EXPECT_TRUE(seen.udp_established);
    EXPECT_EQ(seen.client_version, rdpeudp::kUdpVersion3);
    // Without a tunnel the server counts plain stream bytes. The whole echo has arrived by now, so
    // the server must have taken every byte.
    EXPECT_EQ(seen.stream.payload_bytes, sent.size());
  }
}

TEST(MultitransportTestServer, WrongCookieHashAndSilenceGetNoAnswer) {
  struct Case {
    const char* name;
    std::optional<std::uint16_t> version;
    Cookie client_cookie;
  };
  Cookie other = kCookie;
  // Turns the first byte from 9 into 8, which is enough to change the whole hash.
  other[0] ^= 1;
  for (const Case& c : {Case{"another cookie", rdpeudp::kUdpVersion3, other}, Case{"silent", std::nullopt, kCookie}}) {
    SCOPED_TRACE(c.name);
    ServerConfig config;
    config.udp.version = c.version;
    config.udp.expected_cookie_hash = cookie_sha256(kCookie);
    MultitransportTestServer server(config);
    EngineClient client(server.endpoint(), client_config(rdpeudp::kUdpVersion3, c.client_cookie));
    // The client repeats its SYN when no answer comes: by the second one the first was refused.
    ASSERT_TRUE(client.run([&] { return server.observed().udp.syns >= 2; }));
    EXPECT_FALSE(client.connected());
    EXPECT_FALSE(server.observed().udp_established);
  }
}

TEST(MultitransportTestServer, TlsAndTunnelAnswers) {
  test_gateway::TestCa ca;
  struct Case {
    const char* name;
    TunnelAnswer answer;
    std::uint32_t hr;
    Cookie client_cookie;
    // What the client's tunnel makes of the answer: an event, a decode error, or a closed stream.
    std::optional<rdpemt::TunnelEvent> event;
    bool closed = false;
  };
  Cookie other = kCookie;
  // Turns the last byte from 6 into 0x86, so the server's comparison has to reach the end of the
  // cookie.
  other[15] ^= 0x80;
  // In "another cookie" the configured result is 0, yet the client expects 0x80070005, the default
  // `mismatch_hr_response`: a request that does not match never gets the configured result.
  const Case cases[] = {
      {"accepted", TunnelAnswer::Respond, 0, kCookie, rdpemt::TunnelEvent{rdpemt::TunnelEvent::Established{}}},
      {"refused", TunnelAnswer::Respond, 0x80004005, kCookie,
       rdpemt::TunnelEvent{rdpemt::TunnelEvent::Rejected{0x80004005}}},
      {"another cookie", TunnelAnswer::Respond, 0, other,
       rdpemt::TunnelEvent{rdpemt::TunnelEvent::Rejected{0x80070005}}},
      {"malformed", TunnelAnswer::Malformed, 0, kCookie, std::nullopt},
      {"closed", TunnelAnswer::CloseTls, 0, kCookie, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerConfig config;
    // The cookie hash of the SYN is checked against this cookie: the client's must match to get
    // as far as the tunnel, so the mismatch case hashes the server's cookie.
    config.stream.tls = TlsServerConfig{&ca};
    config.stream.tunnel = TunnelServerConfig{kRequestId, kCookie, c.answer, c.hr};
    MultitransportTestServer server(config);

    EngineClient client(server.endpoint(), client_config(rdpeudp::kUdpVersion3));
    TlsClient tls(client, ca, "127.0.0.1");
    ASSERT_TRUE(tls.handshake());
    rdpemt::RdpemtTunnel tunnel = rdpemt::RdpemtTunnel::client({c.client_cookie, kRequestId});
    tls.write(*tunnel.poll_pdu());
    // The engine alone is enough here, because `write` has already queued the encrypted request.
    // Any TLS answer waits in the engine client until the next `pump`.
    ASSERT_TRUE(client.run([&] { return server.observed().stream.request_id.has_value(); }));
    EXPECT_EQ(server.observed().stream.request_matched, c.client_cookie == kCookie);

    if (c.closed) {
      EXPECT_TRUE(tls.run_until_closed());
      EXPECT_TRUE(tls.plaintext().empty());
      continue;
    }
    // The malformed answer gets through this wait too: 12 00 00 04 has a header length of 4 and no
    // payload, so it is whole at four bytes and the client's decoder is what refuses it.
    ASSERT_TRUE(tls.read_until(holds_a_whole_pdu));
    auto handled = tunnel.handle_pdu(tls.plaintext());
    // Later waits measure this buffer from its start, so the handled PDU has to go first.
    tls.plaintext().clear();
    if (!c.event) {
      ASSERT_FALSE(handled);
      EXPECT_TRUE(handled.error().kind().is<rdpemt::RdpemtErrorKind::Decode>());
      continue;
    }
    ASSERT_TRUE(handled) << handled.error().to_string();
    EXPECT_EQ(tunnel.poll_event(), c.event);
    if (tunnel.state() != rdpemt::RdpemtTunnel::State::Established) continue;

    // Tunnel data comes back as it went.
    const Bytes payload = rdpeudp::testing::pattern(65535, 3);
    Bytes pdu;
    ASSERT_TRUE(rdpemt::encode_tunnel_data(payload, pdu));
    // The payload is the largest a 16-bit length can state, making a PDU of 65,539 bytes. A TLS
    // record holds at most 16,384, so it spans at least five records and the server has to put it
    // together again.
    tls.write(pdu);
    ASSERT_TRUE(tls.read_until([&](const Bytes& b) { return b.size() >= pdu.size(); }));
    ASSERT_TRUE(tunnel.handle_pdu(tls.plaintext()));
    EXPECT_EQ(tunnel.poll_event(), (rdpemt::TunnelEvent{rdpemt::TunnelEvent::Data{{{}, payload}}}));
    EXPECT_EQ(server.observed().stream.payload_bytes, payload.size());

    // And what the server sends on its own arrives as tunnel data.
    tls.plaintext().clear();
    server.send(Bytes{1, 2, 3});
    ASSERT_TRUE(tls.read_until(holds_a_whole_pdu));
    // The server wraps the bytes itself, so the expected PDU is 02 03 00 04 01 02 03.
    EXPECT_EQ(tls.plaintext(), tunnel_data(Bytes{1, 2, 3}.data(), 3));
  }
}

TEST(MultitransportTestServer, TlsCertificateNameAndWithheldServerHello) {
  test_gateway::TestCa ca;
  {
    ServerConfig config;
    config.stream.tls = TlsServerConfig{&ca, "DNS:other.invalid"};
    MultitransportTestServer server(config);
    EngineClient client(server.endpoint(), client_config(rdpeudp::kUdpVersion3));
    TlsClient tls(client, ca, "127.0.0.1");
    EXPECT_FALSE(tls.handshake()) << "a certificate for another name is refused";
  }
  {
    ServerConfig config;
    config.stream.tls = TlsServerConfig{&ca};
    config.stream.tls->withhold_server_hello = true;
    MultitransportTestServer server(config);
    EngineClient client(server.endpoint(), client_config(rdpeudp::kUdpVersion3));
    TlsClient tls(client, ca, "127.0.0.1");
    // Waits through the TLS client, whose `pump` creates the ClientHello. The server counts stream
    // bytes before it withholds its answer, so a count above zero shows that the hello arrived.
    ASSERT_TRUE(tls.run([&] { return server.observed().stream.stream_bytes > 0; }));
    const ServerObserved seen = server.observed();
    EXPECT_FALSE(seen.stream.tls_established);
    // Withholding is not a failure: the server's TLS engine is never given the bytes, so it has no
    // error to report.
    EXPECT_TRUE(seen.stream.tls_error.empty());
  }
}

TEST(UdpRelay, LosesAndReordersYetTheStreamArrivesWhole) {
  ServerConfig config;
  config.udp.retransmit_after_ms = 100;
  MultitransportTestServer server(config);
  rdpeudp::testing::LinkConfig link;
  link.seed = 7;
  link.loss = 0.03;
  link.delay_ms = 5;
  link.reorder = 0.05;
  link.reorder_ms = 8;
  UdpRelay relay(server.endpoint(), link);

  // The client knows only the relay's address, so both directions pass through the lossy link.
  EngineClient client(relay.endpoint(), client_config(rdpeudp::kUdpVersion3));
  ASSERT_TRUE(client.run([&] { return client.connected(); }));
  const Bytes sent = rdpeudp::testing::pattern(300'000, 11);
  client.write(sent);
  ASSERT_TRUE(client.run([&] { return client.received_size() >= sent.size(); }, 60s));
  EXPECT_EQ(client.take_received(), sent);
  const RelayStats stats = relay.stats();
  // Without these two checks the test could pass over a link that happened to be perfect. The
  // directions are added up because either one may see no loss.
  EXPECT_GT(stats.to_server.lost + stats.to_client.lost, 0u);
  EXPECT_GT(stats.to_server.reordered + stats.to_client.reordered, 0u);
}

}  // namespace
}  // namespace orvex::test_multitransport
