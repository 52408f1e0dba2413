// The authentication rounds against the test gateway, whose acceptors are not this client's code:
// gss-ntlmssp for NTLM (bound to the gateway's certificate) and a user table for Basic.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <sstream>

#include "gateway/http_gateway.hpp"
#include "gateway/test_ca.hpp"
#include "gateway/tls_listener.hpp"
#include "tessel/error/error.hpp"
#include "tessel/mstsgu/http_auth/provider.hpp"
#include "tessel/mstsgu/http_auth/rdg_request.hpp"

// gss-ntlmssp keeps some allocations of each context past gss_delete_sec_context; they are not
// this project's to fix.
extern "C" const char* __lsan_default_suppressions() { return "leak:gssntlmssp.so\n"; }
// Full stack unwinding at each allocation lets the leak checker see frames inside the library, so
// the module-name suppression above can match.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

namespace tessel::mstsgu {
namespace {

using orvex::test_gateway::GatewayScript;
using orvex::test_gateway::HttpGateway;
using orvex::test_gateway::TestCa;
using orvex::test_gateway::TlsListener;
using tcp = asio::ip::tcp;

// One constant feeds both sides: the client's credentials in run() and the gateway scripts'
// accounts. The log test also searches for it.
constexpr const char* kPassword = "Tr0ub4dor&3";

// On success status is set and error stays empty; a refused handshake or a failed request sets
// error and leaves status empty.
struct Outcome {
  std::optional<unsigned> status;
  std::string error;
  bool extended = false;
};

// Fixture whose run() plays the client while a test's gateway serves on the same io_context, so
// one thread drives both ends. The cookies member outlives a single run: what the first run in a
// test stores is still there for the second.
class GatewayAuth : public ::testing::Test {
 protected:
  // One request sequence on one TLS connection to `port`, the provider bound to the certificate
  // the client saw.
  Outcome run(std::uint16_t port, const std::string& user, ExtendedAuthSetting setting = ExtendedAuthSetting::No,
              GatewayTrust trust = GatewayTrust::Verified) {
    Outcome outcome;
    // The coroutine below captures these locals by reference. The loop at the end keeps them alive
    // by not returning before done is set.
    bool done = false;
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.load_verify_file(ca.ca_file());
    // The certificate chain is checked against the test CA whatever trust says; trust goes only to
    // the authentication code through RdgAuth.
    ctx.set_verify_mode(asio::ssl::verify_peer);
    const GatewayCredentials creds{user, auth::SecretString(kPassword), nullptr};
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          asio::ssl::stream<tcp::socket> tls(io, ctx);
          co_await tls.next_layer().async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                                  asio::use_awaitable);
          // as_tuple turns a handshake failure into a value that can be recorded. A failed connect
          // above throws instead, and the completion handler drops that exception, leaving both
          // status and error empty.
          auto [hs] = co_await tls.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
          if (hs) {
            outcome.error = "handshake: " + hs.message();
            co_return;
          }
          // The peer certificate exists only after the handshake. The get1 call takes a reference,
          // so it is released below, once the binding bytes have been derived from it.
          X509* peer = SSL_get1_peer_certificate(tls.native_handle());
          // Without a KDC address the provider's Negotiate path has no Kerberos to try and carries
          // NTLM.
          ProviderSettings settings{tls_server_end_point(peer), std::nullopt};
          X509_free(peer);
          RdgAuth auth{make_auth_provider(std::move(settings)), trust, std::string("HTTP/127.0.0.1")};
          boost::beast::flat_buffer buffer;
          RdgRequestParams params{"RDG_OUT_DATA", "127.0.0.1", "{6f1c2a3b-0d4e-4f50-9a61-72b83c94d0e5}", &creds, true};
          // One call plays all the rounds of a run on this one stream and buffer; the tests read
          // the number of rounds from the gateway's request list.
          auto result = co_await authenticated_rdg_request(tls, buffer, params, cookies, auth, setting);
          if (result) {
            outcome.status = result->head().result_int();
            outcome.extended = result->extended_auth;
          } else {
            outcome.error = tessel::error::report(result.error());
          }
          boost::system::error_code ignored;
          tls.next_layer().close(ignored);
        },
        [&](std::exception_ptr) { done = true; });
    // The gateway keeps accepting: run until this client is done.
    io.restart();
    while (!done) io.run_one();
    return outcome;
  }

  asio::io_context io;
  TestCa ca;
  GatewayCookies cookies;
};

// NTLM authenticates a connection, not a single request, so every round must arrive on the same
// one.
TEST_F(GatewayAuth, NtlmCompletesOnOneConnectionBoundToTheGatewaysCertificate) {
  // The script lists the offered schemes, then the Basic user table, then the NTLM account as
  // domain, user and password.
  HttpGateway gateway(io, ca.issue("gateway", "IP:127.0.0.1"),
                      GatewayScript{{"NTLM", R"(Basic realm="gw")"}, {}, "EXAMPLE:alice:" + std::string(kPassword)});
  const Outcome ok = run(gateway.port(), "EXAMPLE\\alice");
  EXPECT_EQ(ok.status, 200u) << ok.error;
  // Three requests: one without credentials, one with the NTLM negotiate token, one with the
  // authenticate token.
  ASSERT_EQ(gateway.requests().size(), 3u);
  for (const auto& r : gateway.requests()) EXPECT_EQ(r.connection, 0);
  EXPECT_EQ(gateway.malformed(), 0);
  // The load balancer's cookie from the first 401 rides on the later requests.
  EXPECT_EQ(gateway.requests()[1].cookie, "RdgLb=node1");
  EXPECT_EQ(gateway.authenticated(), std::vector<std::string>{"EXAMPLE\\alice"});

  // Same password, unknown account. The final refusal reaches the caller as an error rather than
  // as a 401 status.
  const Outcome wrong = run(gateway.port(), "EXAMPLE\\mallory");
  EXPECT_EQ(wrong.status, std::nullopt);
  EXPECT_NE(wrong.error.find("rdg authentication completed without a successful response"), std::string::npos)
      << wrong.error;
}

// Both schemes are offered and Negotiate is preferred. NTLM inside it still takes three requests,
// since SPNEGO wraps the same two client tokens.
TEST_F(GatewayAuth, NegotiateWithoutAKdcCarriesNtlmInsideSpnego) {
  HttpGateway gateway(io, ca.issue("gateway", "IP:127.0.0.1"),
                      GatewayScript{{"Negotiate", "NTLM"}, {}, "EXAMPLE:alice:" + std::string(kPassword)});
  const Outcome ok = run(gateway.port(), "EXAMPLE\\alice");
  EXPECT_EQ(ok.status, 200u) << ok.error;
  ASSERT_EQ(gateway.requests().size(), 3u);
  for (const auto& r : gateway.requests()) EXPECT_EQ(r.connection, 0);
  EXPECT_EQ(gateway.authenticated(), std::vector<std::string>{"EXAMPLE\\alice"});
}

// The relay ends the client's TLS and passes the bytes on. Its certificate comes from the same CA,
// so the handshake succeeds; the NTLM answer, however, is bound to the relay's certificate while
// the acceptor expects the gateway's, and the mismatch alone causes the refusal.
TEST_F(GatewayAuth, ThroughARelayWithAnotherCertificateTheAcceptorRefuses) {
  GatewayScript script{{"NTLM"}, {}, "EXAMPLE:alice:" + std::string(kPassword)};
  // The gateway speaks without TLS here because the relay has already removed it.
  script.plain = true;
  HttpGateway gateway(io, ca.issue("gateway", "IP:127.0.0.1"), script);
  TlsListener relay(io, ca.issue("relay", "IP:127.0.0.1"), gateway.port());
  const Outcome relayed = run(relay.port(), "EXAMPLE\\alice");
  EXPECT_EQ(relayed.status, std::nullopt);
  EXPECT_NE(relayed.error.find("rdg authentication completed without a successful response"), std::string::npos)
      << relayed.error;
  EXPECT_TRUE(gateway.authenticated().empty());
}

// The same account is used twice with only the trust value changed, so the counts below show what
// the second run sent.
TEST_F(GatewayAuth, BasicUnderStrictTlsAndRefusedUnderAcceptAnyBeforeItLeaves) {
  GatewayScript script{{R"(Basic realm="gw")"}, {{"alice", kPassword}}, std::nullopt};
  HttpGateway gateway(io, ca.issue("gateway", "IP:127.0.0.1"), script);
  EXPECT_EQ(run(gateway.port(), "alice").status, 200u);
  // Two requests: the unauthenticated one, then the one carrying Basic credentials.
  EXPECT_EQ(gateway.requests().size(), 2u);

  const Outcome refused = run(gateway.port(), "alice", ExtendedAuthSetting::No, GatewayTrust::AcceptAny);
  EXPECT_NE(refused.error.find("basic authentication needs a verified gateway certificate"), std::string::npos)
      << refused.error;
  EXPECT_EQ(gateway.requests().size(), 3u);  // only the unauthenticated request
  EXPECT_EQ(gateway.authenticated().size(), 1u);
}

// The script has no Basic user and no NTLM account, so success has to come through the extended
// route. The gateway then records the scheme name in place of an account.
TEST_F(GatewayAuth, SspiNtlmOfferedAsItsOwnHeaderIsTakenUp) {
  HttpGateway gateway(io, ca.issue("gateway", "IP:127.0.0.1"),
                      GatewayScript{{"Negotiate", "SSPI_NTLM"}, {}, std::nullopt});
  const Outcome ok = run(gateway.port(), "EXAMPLE\\alice", ExtendedAuthSetting::WhenOffered);
  EXPECT_EQ(ok.status, 200u) << ok.error;
  EXPECT_TRUE(ok.extended);
  EXPECT_EQ(gateway.authenticated(), std::vector<std::string>{"SSPI_NTLM"});
}

TEST_F(GatewayAuth, ATraceLogOfNtlmAndBasicRunsHoldsNoSecret) {
  // The sink writes into this stream by reference, so the stream is declared before the logger and
  // outlives it.
  std::ostringstream captured;
  auto previous = spdlog::default_logger();
  auto logger = std::make_shared<spdlog::logger>("capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(captured));
  logger->set_level(spdlog::level::trace);
  spdlog::set_default_logger(logger);
  HttpGateway ntlm(io, ca.issue("gateway", "IP:127.0.0.1"),
                   GatewayScript{{"NTLM"}, {}, "EXAMPLE:alice:" + std::string(kPassword)});
  HttpGateway basic(io, ca.issue("gateway", "IP:127.0.0.1"), GatewayScript{{R"(Basic realm="gw")"}, {}, std::nullopt});
  std::string texts = run(ntlm.port(), "EXAMPLE\\alice").error;
  texts += run(basic.port(), "alice").error;  // refused: its error texts are read too
  // Restoring the logger keeps later tests from writing to the stream after it is gone. The checks
  // that could end the test come after this line or do not abort.
  spdlog::set_default_logger(previous);

  const std::string log = captured.str() + texts;
  // These two checks prove that the log was captured up to the third round and shows authorization
  // headers in masked form. Without them an empty log would pass the search below.
  EXPECT_NE(log.find("rdg request round=3"), std::string::npos) << log;
  EXPECT_NE(log.find("Authorization: <"), std::string::npos) << log;
  for (const char* secret : {kPassword, "VHIwdWI0ZG9yJjM", "TlRMTVNTUA", "YWmoL6H3QWHmqNU8HV2uOvH", "NTLM T"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << "\n" << log;
  }
}

}  // namespace
}  // namespace tessel::mstsgu
