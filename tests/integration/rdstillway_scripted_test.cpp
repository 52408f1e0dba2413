// The RDStillway connect path against the test proxy in its scripted mode: every way a proxy can
// answer wrongly ends the attempt with its own error, and nothing hangs.
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "proxy.hpp"
#include "rdstillway_connect.hpp"
#include "tessel/client/cancel.hpp"
#include "tessel/client/signal.hpp"
#include "tessel/rdstillway/rdstillway.hpp"
#include "tessel/tls/test_pki.hpp"

namespace tessel {
namespace {

namespace asio = boost::asio;

using rdstillway::RDStillwayErr;
using rdstillway::RDStillwayPdu;

// Spaces are dropped before the digits are paired, so the grouping in a literal is free: "0D 3E"
// becomes "0D3E" and then 0x0D, 0x3E. The loop needs two digits for each octet and leaves out an
// odd last one. The constants below call this during static initialization, so a pair that
// std::stoi cannot parse throws before any test runs.
std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  std::string digits;
  for (char ch : text)
    if (ch != ' ') digits += ch;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// Writes the high half of each octet first, as lower-case digits without spaces: 0x3E gives "3e".
std::string to_hex(const std::vector<std::uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Connection Confirms: one selecting TLS, one refusing with HYBRID_REQUIRED_BY_SERVER (5).
const std::vector<std::uint8_t> kConfirmTls = hex("03 00 00 13 0E D0 00 00 12 34 00 02 00 08 00 01 00 00 00");
// Differs from kConfirmTls in two octets, 02 to 03 and 01 to 05. The last four octets are
// little-endian, so 05 00 00 00 is code 5. The 13 in the header is the frame's whole length, 19
// octets, and has to follow any change in their number.
const std::vector<std::uint8_t> kConfirmRefusal = hex("03 00 00 13 0E D0 00 00 12 34 00 03 00 08 00 05 00 00 00");

std::vector<std::uint8_t> server_certificate() {
  // Built on the first call and then kept, so every case presents the same certificate and the
  // keys are made only once.
  static const tls::testing::Pki pki;
  return tls::testing::to_der(pki.server.get());
}

std::vector<std::vector<std::uint8_t>> server_chain() { return {server_certificate()}; }

// An absent optional and an empty value are different answers: std::nullopt leaves the field out,
// while an empty vector sends a chain without certificates. The cases "no X.224" and "an empty
// chain" depend on this.
RDStillwayPdu response(std::optional<std::vector<std::uint8_t>> x224,
                       std::optional<std::vector<std::vector<std::uint8_t>>> chain) {
  RDStillwayPdu pdu;
  pdu.x224_connection_pdu = std::move(x224);
  pdu.server_cert_chain = std::move(chain);
  pdu.server_addr = "127.0.0.1:3389";
  return pdu;
}

// Makes one line of proxy script. `behind` goes into the same send action, directly after the
// encoded response. The closing newline ends the action, so a caller can append another, such as
// "silent\n".
std::string send(const RDStillwayPdu& pdu, const std::vector<std::uint8_t>& behind = {}) {
  auto bytes = pdu.to_der().value();
  bytes.insert(bytes.end(), behind.begin(), behind.end());
  return "send " + to_hex(bytes) + "\n";
}

// Each connect() starts a proxy and an io_context of its own, so no connection or script carries
// over from one attempt to the next.
class RdstillwayScriptedTest : public ::testing::Test {
 protected:
  // Starts the proxy with `script` (and wss with `cert_pem`/`key_pem` when given) and connects.
  connector::ConnectorResult<client::EstablishedConnection> connect(
      const std::string& script, std::chrono::steady_clock::duration limit = std::chrono::seconds(20),
      std::string scheme = "ws", std::string cert_pem = {}, std::string key_pem = {}) {
    orvex::test::RdstillwayProxyOptions options;
    auto actions = orvex::test::parse_script(script);
    EXPECT_TRUE(actions.has_value()) << actions.error();
    options.script = std::move(*actions);
    options.tls_cert_pem = std::move(cert_pem);
    options.tls_key_pem = std::move(key_pem);
    auto proxy = orvex::test::RdstillwayProxy::start(std::move(options));
    EXPECT_TRUE(proxy.has_value());
    live::RdstillwayTarget target;
    // The port is known only once the proxy has started, so the target is filled in after start().
    target.url = scheme + "://127.0.0.1:" + std::to_string((*proxy)->port()) + "/rdstillway";
    target.destination = "ws1:3389";
    target.token = "scripted-ticket";
    asio::io_context io;
    return live::connect_through_proxy(io, live::rdstillway_config(target), limit);
  }

  static std::string text_of(const connector::ConnectorError& error) { return error::report(error); }
};

TEST_F(RdstillwayScriptedTest, EachWrongAnswerEndsTheAttemptWithItsOwnError) {
  RDStillwayPdu negotiation_refusal;
  negotiation_refusal.error = RDStillwayErr{2, {}, {}, {}};
  negotiation_refusal.x224_connection_pdu = kConfirmRefusal;
  // Only the X.224 bytes differ from the refusal above. With the same error code 2, a confirm that
  // can be read gives the negotiation failure, and one that cannot gives the proxy's own error.
  RDStillwayPdu negotiation_garbage = negotiation_refusal;
  negotiation_garbage.x224_connection_pdu = hex("01 02 03");
  RDStillwayPdu wrong_version = response(kConfirmTls, server_chain());
  // All else is a good answer, so only the version can be the cause. It is one more than the 0D 3E
  // (3390) in the hand-written answers below.
  wrong_version.version = 3391;
  RDStillwayPdu request;
  request.destination = "elsewhere:3389";
  request.proxy_auth = auth::SecretString("t");
  request.x224_connection_pdu = kConfirmTls;
  // A complete good answer, of which the early close sends the first 40 octets. The certificate
  // inside makes it much longer than that, so the cut always falls within the response.
  const auto whole = response(kConfirmTls, server_chain()).to_der().value();
  // An empty DER SEQUENCE: the chain has an entry, so it is not taken for an empty chain, but the
  // entry is no certificate.
  RDStillwayPdu bad_certificate = response(kConfirmTls, std::vector<std::vector<std::uint8_t>>{{0x30, 0x00}});

  struct Case {
    const char* name;
    std::string script;
    std::vector<const char*> texts;  // every one appears in the error's report
  };
  // Two answers are written by hand. In "a trailing octet" the length 07 counts the six octets of
  // the field and one 00, so the frame is complete after nine octets and fails in decoding, not in
  // reading. In "a 16 MiB answer" the length 01 00 00 00 announces 16,777,216 octets of which only
  // six follow; the proxy then stays silent, so a client that waited for the rest would report a
  // time-out instead. The last case sets no error, so its refusal is found by the connector and
  // has another text.
  const std::vector<Case> cases = {
      {"a 403", "error 1 http=403\n", {"received RDStillway error", "general error (code 1); HTTP 403 forbidden"}},
      {"a refusing confirm", send(negotiation_refusal), {"RDP negotiation failed"}},
      {"garbage for a confirm", send(negotiation_garbage), {"received RDStillway negotiation error"}},
      {"no X.224",
       send(response(std::nullopt, server_chain())),
       {"response from RDStillway is missing X.224 for an ordinary request"}},
      {"an empty chain",
       send(response(kConfirmTls, std::vector<std::vector<std::uint8_t>>{})),
       {"server cert chain missing from rdstillway response"}},
      {"an undecodable certificate", send(bad_certificate), {"server cert decode"}},
      {"a wrong version", send(wrong_version), {"read RDStillway response", "detection failed"}},
      {"an early close",
       "send " + to_hex(std::vector<std::uint8_t>(whole.begin(), whole.begin() + 40)) + "\nclose\n",
       {"read RDStillway response"}},
      {"a dropped connection", "drop\n", {"read RDStillway response"}},
      {"neither address nor error",
       send(RDStillwayPdu{}),
       {"invalid RDStillway PDU", "RDStillway is missing error field"}},
      {"a request", send(request), {"received unexpected RDStillway type (request)"}},
      {"a trailing octet",
       "send " + to_hex(hex("30 07 A0 04 02 02 0D 3E 00 00")) + "\n",
       {"decode RDStillway response"}},
      // An answer longer than any proxy sends is refused from its header, before it is buffered.
      {"a 16 MiB answer",
       "send " + to_hex(hex("30 84 01 00 00 00 A0 04 02 02 0D 3E")) + "\nsilent\n",
       {"read RDStillway response", "response too large"}},
      {"a confirm the connector refuses", send(response(kConfirmRefusal, server_chain())), {"negotiation failure"}},
  };
  for (const Case& c : cases) {
    auto result = connect(c.script);
    // A connection that succeeds stops the whole loop, as there is no error to read; a wrong text
    // only marks its case and the loop goes on.
    ASSERT_FALSE(result.has_value()) << c.name;
    const std::string text = text_of(result.error());
    for (const char* expected : c.texts) EXPECT_NE(text.find(expected), std::string::npos) << c.name << ": " << text;
  }
}

TEST_F(RdstillwayScriptedTest, ARefusingConfirmCarriesTheServersFailureCode) {
  RDStillwayPdu refusal;
  refusal.error = RDStillwayErr{2, {}, {}, {}};
  refusal.x224_connection_pdu = kConfirmRefusal;
  auto result = connect(send(refusal));
  ASSERT_FALSE(result.has_value());
  const auto* negotiation = result.error().kind().get<connector::ConnectorErrorKind::Negotiation>();
  // get() gives a null pointer for an error of another kind, so this has to stop the test before
  // the code is read.
  ASSERT_NE(negotiation, nullptr) << text_of(result.error());
  EXPECT_EQ(negotiation->failure.get().code, 5u);
  EXPECT_STREQ(result.error().context(), "RDP negotiation failed");
}

TEST_F(RdstillwayScriptedTest, BytesBehindTheResponseReachTheSequenceFirst) {
  // A TPKT frame that is no MCS Connect Response: if the connector reads it (and not a time-out
  // from the silent proxy), the bytes were kept.
  const auto behind = hex("03 00 00 0B 02 F0 80 7F 66 00 00");
  // "silent" keeps the connection open after the send, so a lost frame shows as a time-out and not
  // as a closed connection.
  auto result = connect(send(response(kConfirmTls, server_chain()), behind) + "silent\n", std::chrono::seconds(10));
  ASSERT_FALSE(result.has_value());
  const std::string text = text_of(result.error());
  EXPECT_EQ(text.find("timed out"), std::string::npos) << text;
  // The absence of a time-out is not enough, since another early failure would also pass that
  // check; the decode error shows that the frame was read.
  EXPECT_NE(text.find("decode"), std::string::npos) << text;
}

TEST_F(RdstillwayScriptedTest, ASilentProxyEndsInATimeOut) {
  auto result = connect("silent\n", std::chrono::milliseconds(300));
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(text_of(result.error()).find("connection sequence timed out"), std::string::npos)
      << text_of(result.error());
}

TEST_F(RdstillwayScriptedTest, SchemesOtherThanWsAndWssAreRefusedAtTheWebSocketStep) {
  // The proxy is listening on the port, so a refused TCP connection cannot be mistaken for the
  // refused scheme.
  auto result = connect("silent\n", std::chrono::seconds(5), "https");
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(text_of(result.error()).find("WS connect"), std::string::npos) << text_of(result.error());
}

std::string key_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // Without a cipher the key is written unencrypted, so no passphrase is needed to load it.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  // `data` points into the BIO's own buffer, so the text is copied before BIO_free releases it.
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

// Both attempts use the same server certificate and key and differ only in the file of roots. Each
// block has its own ScopedEnv, set before connect() runs.
TEST_F(RdstillwayScriptedTest, WssChecksTheProxysCertificateAgainstTheTrustedRoots) {
  tls::testing::Pki pki;
  tls::testing::TempDir dir;
  const std::string cert = tls::testing::to_pem(pki.server.get());
  const std::string key = key_pem(pki.server_key.get());
  {
    // Not trusted: the attempt stops before the token is sent.
    tls::testing::ScopedEnv roots("SSL_CERT_FILE", dir.write("other.pem", tls::testing::to_pem(pki.self_signed.get())));
    auto result = connect("error 1 http=403\n", std::chrono::seconds(10), "wss", cert, key);
    ASSERT_FALSE(result.has_value());
    const std::string text = text_of(result.error());
    EXPECT_NE(text.find("WS connect"), std::string::npos) << text;
    EXPECT_NE(text.find("invalid peer certificate"), std::string::npos) << text;
  }
  {
    // Trusted: the handshake goes through to the proxy's answer.
    tls::testing::ScopedEnv roots("SSL_CERT_FILE", dir.write("ca.pem", tls::testing::to_pem(pki.ca.get())));
    auto result = connect("error 1 http=403\n", std::chrono::seconds(10), "wss", cert, key);
    ASSERT_FALSE(result.has_value());
    // The proxy's scripted 403 can arrive only after the TLS handshake, so seeing it proves that
    // the certificate was accepted.
    EXPECT_NE(text_of(result.error()).find("HTTP 403 forbidden"), std::string::npos) << text_of(result.error());
  }
}

TEST_F(RdstillwayScriptedTest, ACloseSignalDuringTheHandshakeAbandonsTheAttemptWithoutAnError) {
  // A listener that accepts and never answers the WebSocket handshake.
  asio::io_context io;
  // Port 0 lets the system choose a free port, which the URL below reads back from the acceptor.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  // Declared outside the accept handler so that the connection stays open; closing it would end
  // the handshake with an error before the signal comes.
  asio::ip::tcp::socket accepted(io);
  acceptor.async_accept(accepted, [](boost::system::error_code) {});
  live::RdstillwayTarget target;
  target.url = "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/";
  target.destination = "ws1:3389";
  target.token = "t";
  const client::Config config = live::rdstillway_config(target);
  auto [input, receivers] = client::RdpInputSender::channel_with_close_signal(8);
  auto [close, closed] = client::make_signal();
  asio::steady_timer later(io, std::chrono::milliseconds(200));
  // The timer runs on the same io_context as the attempt, so the signal is set about 200 ms into
  // the handshake, well before the 10 s limit.
  later.async_wait([close = close](boost::system::error_code) { close.set(); });
  // A reference into `config`, which therefore has to outlive the operation.
  const auto& rdstillway = std::get<client::Transport::RDStillway>(config.transport.value);
  auto outcome = live::run_until_done(
      io,
      client::cancelable_operation(
          closed, client::connect_rdstillway_transport(config, rdstillway, input, nullptr, nullptr, std::nullopt)),
      std::chrono::seconds(10));
  EXPECT_FALSE(outcome.has_value());
}

}  // namespace
}  // namespace tessel
