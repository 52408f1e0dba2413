/*
 * Tests head building and cookie parsing by direct calls, then whole request sequences over
 * loopback TCP. For the sequences, `run_exchange` plays a scripted gateway and the client as two
 * coroutines on one io_context, and hands back the requests the gateway saw together with the
 * client's result. A table of scripts compares the Authorization text of each request and the way
 * the sequence ended. The last test swaps in a peer that falls silent and measures real time
 * against the round limit and the connect deadline.
 */
#include "tessel/mstsgu/http_auth/rdg_request.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "gateway/scripted_peer.hpp"
#include "tessel/mstsgu/http_auth/base64.hpp"
#include "tessel/mstsgu/http_auth/fake_auth_provider.hpp"

namespace tessel::mstsgu {
namespace {

using tcp = asio::ip::tcp;
using test::bytes;
using test::FakeProvider;
using test::FakeScript;

std::string b64(std::string_view s) { return base64_encode(bytes(s)); }

// Keeps the order of the fields, so that tests can check positions as well as contents.
std::vector<std::string> header_lines(const http::fields& head) {
  std::vector<std::string> out;
  for (const auto& f : head) out.push_back(std::string(f.name_string()) + ": " + std::string(f.value()));
  return out;
}

// "alice:pw" in base64 is YWxpY2U6cHc=, the Basic text the tests below expect.
GatewayCredentials gateway_user() { return GatewayCredentials{"alice", auth::SecretString("pw"), nullptr}; }

// The result points at `creds`, so the credentials must outlive it; do not pass a temporary and
// keep the parameters.
RdgRequestParams params_for(const GatewayCredentials& creds, bool upgrade = false) {
  return RdgRequestParams{"RDG_OUT_DATA", "gw.example", "{0f0e0d0c-0b0a-4908-8706-050403020100}", &creds, upgrade};
}

TEST(BuildRdgRequest, HeadersComeInTheirFixedOrder) {
  const GatewayCredentials creds = gateway_user();
  GatewayCookies none;
  auto plain = build_rdg_request(params_for(creds), std::nullopt, false, none, false).value();
  EXPECT_EQ(plain.method_string(), "RDG_OUT_DATA");
  EXPECT_EQ(plain.target(), "/remoteDesktopGateway/");
  EXPECT_EQ(header_lines(plain),
            (std::vector<std::string>{"Host: gw.example", "Rdg-Connection-Id: {0f0e0d0c-0b0a-4908-8706-050403020100}",
                                      "Accept: */*", "Cache-Control: no-cache", "Pragma: no-cache"}));

  // The cookies arrive as b, then a; the expected "a=1; b=2" shows that the header goes by name
  // and not by arrival.
  GatewayCookies jar;
  http::fields set;
  set.insert(http::field::set_cookie, "b=2");
  set.insert(http::field::set_cookie, "a=1");
  jar.capture(set);
  // Basic wins over a given text.
  auto full = build_rdg_request(params_for(creds, true), std::string("NTLM abc"), true, jar, true).value();
  std::vector<std::string> lines = header_lines(full);
  // Five fixed headers, one Cookie, four for the upgrade, Authorization and Content-Type make 12.
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[5], "Cookie: a=1; b=2");
  EXPECT_EQ(lines[6], "Connection: Upgrade");
  EXPECT_EQ(lines[7], "Upgrade: websocket");
  EXPECT_EQ(lines[8], "Sec-WebSocket-Version: 13");
  // The key is random, so only its decoded size can be checked. The offset of 2 steps over the
  // colon and the blank.
  EXPECT_EQ(base64_decode(lines[9].substr(lines[9].find(": ") + 2)).value().size(), 16u);
  EXPECT_EQ(lines[10], "Authorization: Basic YWxpY2U6cHc=");
  EXPECT_EQ(lines[11], "Content-Type: application/octet-stream");

  // The debug form shows the secret headers' lengths only.
  const std::string debug = rdg_request_debug(full);
  EXPECT_EQ(debug.find("YWxpY2U6cHc="), std::string::npos);
  // "Basic " is 6 characters and the base64 text 12, hence 18.
  EXPECT_NE(debug.find("Authorization: <18 bytes>"), std::string::npos) << debug;
  EXPECT_EQ(debug.find("a=1"), std::string::npos);

  RdgRequestParams bad = params_for(creds);
  // The blank is not a token character, so the method is refused before a head is built.
  bad.method = "RDG OUT";
  EXPECT_STREQ(build_rdg_request(bad, std::nullopt, false, none, false).error().context(), "build rdg request");
  bad = params_for(creds);
  // Sent as it is, this host would end its line and add a second header.
  bad.host = "gw\r\nX-Injected: 1";
  EXPECT_STREQ(build_rdg_request(bad, std::nullopt, false, none, false).error().context(), "build rdg request");
}

TEST(GatewayCookies, KeepsNameAndValueBeforeTheFirstSemicolonByName) {
  GatewayCookies jar;
  http::fields set;
  for (const char* v :
       {"sid=1; Path=/; HttpOnly", "b= spaced value", "sid=2", "novalue", " =blank", "bin=\x01x", " trimmed =x"})
    set.insert(http::field::set_cookie, v);
  jar.capture(set);
  // "sid=2" replaces "sid=1". "novalue" has no "=", " =blank" has an empty name once trimmed, and
  // "bin" holds a control character, so these three leave nothing behind. The blank after "b="
  // belongs to the value and stays.
  EXPECT_EQ(jar.header(), "b= spaced value; sid=2; trimmed=x");
}

// The gateway side of a scripted exchange: one connection, one response per request (the last
// repeated), every request recorded.
struct Reply {
  unsigned status;
  std::vector<std::pair<std::string, std::string>> headers;
  // The number of filler bytes in the response body.
  std::size_t body = 0;
  // Ends the gateway's side after this reply, which closes the connection.
  bool close = false;
};

struct Exchange {
  std::vector<http::request<http::string_body>> requests;
  // Stays empty until the client's coroutine has finished, so a test can tell a missing result
  // from an error.
  std::optional<GwResult<RdgResponse>> result;
};

// Runs one sequence from connect to result. `script` needs at least one reply, because its last
// entry answers every request beyond its length. `fake` stays with the caller, who can look at
// what the provider recorded afterwards.
Exchange run_exchange(std::vector<Reply> script, ExtendedAuthSetting setting, FakeScript& fake,
                      GatewayTrust trust = GatewayTrust::Verified) {
  asio::io_context io;
  // Port 0 lets the system choose a free port. The acceptor listens from here on, so the client
  // may connect before the accept has started.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  Exchange exchange;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
        boost::beast::flat_buffer buffer;
        for (std::size_t i = 0;; ++i) {
          http::request<http::string_body> request;
          auto [code, n] = co_await http::async_read(socket, buffer, request, asio::as_tuple(asio::use_awaitable));
          // The client closing its socket shows up here as a read error, and this is how the
          // gateway's loop normally ends.
          if (code) co_return;
          exchange.requests.push_back(request);
          // With one 401 in the script, requests 0, 1, 2 and so on all get that 401.
          const Reply& r = script[std::min(i, script.size() - 1)];
          http::response<http::string_body> response(static_cast<http::status>(r.status), 11);
          for (const auto& [name, value] : r.headers) response.insert(name, value);
          response.body().assign(r.body, 'x');
          // Sets Content-Length from the filler body, which tells the client how much there is to
          // drain.
          response.prepare_payload();
          // The tuple form turns a failed write into an ignored value instead of an exception, for
          // example when the client has already gone.
          co_await http::async_write(socket, response, asio::as_tuple(asio::use_awaitable));
          if (r.close) co_return;
        }
      },
      asio::detached);
  // Declared outside the client's coroutine because the sequence holds them by pointer and
  // reference; they live until `io.run()` has returned.
  const GatewayCredentials creds = gateway_user();
  GatewayCookies cookies;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        tcp::socket socket(io);
        co_await socket.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
        boost::beast::flat_buffer buffer;
        RdgAuth auth{std::make_shared<FakeProvider>(fake), trust, std::string("HTTP/gw.example")};
        exchange.result.emplace(
            co_await authenticated_rdg_request(socket, buffer, params_for(creds), cookies, auth, setting));
      },
      asio::detached);
  // Returns once both coroutines are done: the client's socket is destroyed after the result is
  // stored, and that ends the gateway's read.
  io.run();
  return exchange;
}

std::string authorization(const http::request<http::string_body>& r) {
  auto it = r.find(http::field::authorization);
  return it == r.end() ? "<none>" : std::string(it->value());
}

// Each row gives the gateway's replies and expects an exact list of Authorization texts, so a
// request too many fails as surely as a wrong one.
TEST(AuthenticatedRdgRequest, RoundsAndTheirEnds) {
  using H = std::vector<std::pair<std::string, std::string>>;
  const H ntlm = {{"WWW-Authenticate", "NTLM"}};
  const H basic = {{"WWW-Authenticate", R"(Basic realm="gw")"}};
  // `outcome` is matched against the status number if the sequence returned a response, and
  // against the error's context if it did not.
  struct Case {
    const char* name;
    std::vector<Reply> script;
    ExtendedAuthSetting setting;
    GatewayTrust trust;
    // Authorization of each request sent.
    std::vector<std::string> sent;
    // The final status, or the error context.
    std::string outcome;
    bool extended = false;
  };
  // In "ntlm" the first 401 leads to the NEGOTIATE token, the second brings CHAL and leads to
  // AUTHENTICATE(CHAL), and the 200 ends it. In "401 storm" no context is ever created, so each
  // 401 takes the SSPI_NTLM branch again: one bare request and seven with the text make eight, and
  // the ninth round is refused. Under accept-any the Basic challenge is accepted, but the next
  // round stops before a head is built. The two body sizes sit on either side of the drain limit,
  // as 16384 passes and 16385 does not.
  const Case cases[] = {
      {"200 at once", {{200, {}}}, ExtendedAuthSetting::WhenOffered, GatewayTrust::Verified, {"<none>"}, "200"},
      {"101 at once", {{101, {}}}, ExtendedAuthSetting::No, GatewayTrust::Verified, {"<none>"}, "101"},
      {"403 at once", {{403, {}}}, ExtendedAuthSetting::No, GatewayTrust::Verified, {"<none>"}, "403"},
      {"ntlm",
       {{401, ntlm, 40}, {401, {{"WWW-Authenticate", "NTLM " + b64("CHAL")}}}, {200, {}}},
       ExtendedAuthSetting::WhenOffered,
       GatewayTrust::Verified,
       {"<none>", "NTLM " + b64("NEGOTIATE"), "NTLM " + b64("AUTHENTICATE(CHAL)")},
       "200"},
      {"basic, then 401 again",
       {{401, basic}},
       ExtendedAuthSetting::No,
       GatewayTrust::Verified,
       {"<none>", "Basic YWxpY2U6cHc="},
       "rdg basic authentication"},
      {"basic under accept-any is never sent",
       {{401, basic}},
       ExtendedAuthSetting::No,
       GatewayTrust::AcceptAny,
       {"<none>"},
       "basic authentication needs a verified gateway certificate"},
      {"SSPI_NTLM as its own header",
       {{401, {{"WWW-Authenticate", "Negotiate"}, {"WWW-Authenticate", "SSPI_NTLM"}}}, {200, {}}},
       ExtendedAuthSetting::WhenOffered,
       GatewayTrust::Verified,
       {"<none>", "SSPI_NTLM"},
       "200",
       true},
      {"SSPI_NTLM after a comma is not taken up",
       {{401, {{"WWW-Authenticate", "Negotiate, SSPI_NTLM"}}}, {200, {}}},
       ExtendedAuthSetting::WhenOffered,
       GatewayTrust::Verified,
       {"<none>", "Negotiate " + b64("SPNEGO-INIT")},
       "200"},
      {"SSPI_NTLM ignored when the setting is no",
       {{401, {{"WWW-Authenticate", "SSPI_NTLM"}}}},
       ExtendedAuthSetting::No,
       GatewayTrust::Verified,
       {"<none>"},
       "websocket upgrade auth challenge"},
      {"extended authentication known: one request",
       {{401, ntlm}},
       ExtendedAuthSetting::Yes,
       GatewayTrust::Verified,
       {"SSPI_NTLM"},
       "rdg extended authentication"},
      {"401 storm",
       {{401, {{"WWW-Authenticate", "SSPI_NTLM"}}}},
       ExtendedAuthSetting::WhenOffered,
       GatewayTrust::Verified,
       {"<none>", "SSPI_NTLM", "SSPI_NTLM", "SSPI_NTLM", "SSPI_NTLM", "SSPI_NTLM", "SSPI_NTLM", "SSPI_NTLM"},
       "rdg authentication rounds exceeded"},
      {"401 after the context completed",
       {{401, {{"WWW-Authenticate", "NTLM " + b64("CHAL")}}}, {401, ntlm}},
       ExtendedAuthSetting::No,
       GatewayTrust::Verified,
       {"<none>", "NTLM " + b64("AUTHENTICATE(CHAL)")},
       "rdg authentication completed without a successful response"},
      {"a 401 body of 16384 bytes is drained",
       {{401, basic, 16384}, {200, {}}},
       ExtendedAuthSetting::No,
       GatewayTrust::Verified,
       {"<none>", "Basic YWxpY2U6cHc="},
       "200"},
      {"a 401 body of 16385 bytes is not",
       {{401, basic, 16385}},
       ExtendedAuthSetting::No,
       GatewayTrust::Verified,
       {"<none>"},
       "http response body too large"},
      {"the gateway closes after a 401",
       {{401, ntlm, 0, true}},
       ExtendedAuthSetting::No,
       GatewayTrust::Verified,
       {"<none>"},
       "send rdg authentication request"},
  };
  for (const auto& c : cases) {
    // A fresh script per row keeps what one case recorded out of the next.
    FakeScript fake;
    Exchange exchange = run_exchange(c.script, c.setting, fake, c.trust);
    std::vector<std::string> sent;
    for (const auto& r : exchange.requests) sent.push_back(authorization(r));
    // A request that the gateway closed on may or may not have been written.
    if (std::string_view(c.name) != "the gateway closes after a 401") {
      EXPECT_EQ(sent, c.sent) << c.name;
    }
    // Must hold before the result is dereferenced below; a failure here ends the whole test, not
    // just this row.
    ASSERT_TRUE(exchange.result.has_value()) << c.name;
    const auto& result = *exchange.result;
    if (result) {
      // The socket is gone by now, but the parser owns the response head, so the status is still
      // readable.
      EXPECT_EQ(std::to_string(result->head().result_int()), c.outcome) << c.name;
      EXPECT_EQ(result->extended_auth, c.extended) << c.name;
    } else {
      EXPECT_EQ(std::string(result.error().context()), c.outcome) << c.name << ": " << result.error().to_string();
    }
  }
}

TEST(AuthenticatedRdgRequest, CookiesOfA401RideOnTheNextRequestAndKerberosFinishesOnTheFinalResponse) {
  FakeScript fake;
  // Makes the fake provider take the Kerberos course, in which the gateway's last token arrives
  // with the final response and not with a 401.
  fake.kerberos = true;
  Exchange exchange = run_exchange({{401, {{"WWW-Authenticate", "Negotiate"}, {"Set-Cookie", "lb=7; Path=/"}}},
                                    {200, {{"WWW-Authenticate", "Negotiate " + b64("final-ok")}}}},
                                   ExtendedAuthSetting::WhenOffered, fake, GatewayTrust::AcceptAny);
  ASSERT_TRUE(exchange.result && *exchange.result) << exchange.result->error().to_string();
  ASSERT_EQ(exchange.requests.size(), 2u);
  // The Path attribute is dropped: "lb=7; Path=/" comes back as "lb=7".
  EXPECT_EQ(exchange.requests[1][http::field::cookie], "lb=7");
  // The token in the 200 response reached the provider, already decoded from base64.
  EXPECT_EQ(fake.inputs.back(), "final-ok");

  // Without the final token under accept-any the gateway stays unproven.
  FakeScript unproven;
  unproven.kerberos = true;
  // The same course with a bare 200: the sequence has a context to finish, finds no token, and
  // returns an error although the status was a success.
  Exchange refused = run_exchange({{401, {{"WWW-Authenticate", "Negotiate"}}}, {200, {}}}, ExtendedAuthSetting::No,
                                  unproven, GatewayTrust::AcceptAny);
  ASSERT_FALSE(*refused.result);
  EXPECT_STREQ(refused.result->error().context(), "websocket upgrade mutual auth incomplete");
}

// A gateway that accepts and then stops answering must not hold the connect attempt: the round's
// limit, or the connect deadline when it comes first, ends the sequence.
TEST(AuthenticatedRdgRequest, ASilentGatewayEndsTheRoundWithATimeout) {
  using namespace std::chrono_literals;
  using orvex::test_gateway::ScriptedPeer;
  struct Case {
    const char* name;
    // Sent after the first request's head; then the peer holds the connection without a word.
    std::string answer;
    // Passed as the limit of one round, which covers the write, the head and a 401 body together.
    std::chrono::steady_clock::duration round_limit;
    // A span and not a point in time, because the table is built before the cases run; it is
    // turned into a deadline just before the sequence starts.
    std::optional<std::chrono::steady_clock::duration> deadline;
  };
  // The first row stalls the read of the head. The second promises 100 body bytes and sends 3,
  // which stalls the drain instead. The third has a 60 s round limit, so only the 200 ms deadline
  // can end it in time.
  const Case cases[] = {
      {"no answer", "", 200ms, std::nullopt},
      {"a 401 body that never ends",
       "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: NTLM\r\nContent-Length: 100\r\n\r\nxyz", 200ms, std::nullopt},
      {"the connect deadline before the round's limit", "", 60s, 200ms},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    ScriptedPeer gateway(io, [&](tcp::socket& socket, ScriptedPeer& self) -> asio::awaitable<void> {
      // Waiting for the request's head first means the timeout falls on the client's reading and
      // not on its write.
      if (!co_await self.read_header(socket)) co_return;
      if (!c.answer.empty()) co_await ScriptedPeer::send(socket, c.answer);
      co_await ScriptedPeer::stay_silent(socket);
    });
    const GatewayCredentials creds = gateway_user();
    GatewayCookies cookies;
    FakeScript fake;
    std::optional<GwResult<RdgResponse>> result;
    // Taken before the connect, so the measured time is at least as long as the round itself.
    const auto started = std::chrono::steady_clock::now();
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          tcp::socket socket(io);
          co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), gateway.port()),
                                        asio::use_awaitable);
          boost::beast::flat_buffer buffer;
          RdgAuth auth{std::make_shared<FakeProvider>(fake), GatewayTrust::Verified, std::string("HTTP/gw.example")};
          RdgTimeLimits limits{c.round_limit, std::nullopt};
          if (c.deadline) limits.deadline = std::chrono::steady_clock::now() + *c.deadline;
          result.emplace(co_await authenticated_rdg_request(socket, buffer, params_for(creds), cookies, auth,
                                                            ExtendedAuthSetting::No, limits));
          // The silent peer goes once the client does.
          boost::system::error_code ignored;
          socket.close(ignored);
        },
        asio::detached);
    while (!result) io.run_one();
    // The loop above steps the io_context only until a result exists, so the peer's own ending is
    // not waited for.
    const auto took = std::chrono::steady_clock::now() - started;

    ASSERT_FALSE(*result) << c.name;
    std::string text = result->error().to_string();
    // Walks the chain of causes, because the I/O error with the limit in its text lies beneath the
    // outer context.
    for (auto* s = result->error().source(); s != nullptr; s = s->source()) {
      text += " / ";
      s->write_text(text, false);
    }
    EXPECT_STREQ(result->error().context(), "rdg authentication timed out") << c.name;
    EXPECT_NE(text.find("timed out"), std::string::npos) << c.name << ": " << text;
    // Shows that the round was not cut short: each row has 200 ms before its limit or deadline.
    EXPECT_GE(took, 200ms) << c.name;
    // A wide margin for slow machines, yet well below the 60 s limit of the third row, so that row
    // passes only if the deadline took effect.
    EXPECT_LT(took, 30s) << c.name;
    // A timed-out sequence ends with its error and does not connect again.
    EXPECT_EQ(gateway.connections(), 1) << c.name;
  }
}

}  // namespace
}  // namespace tessel::mstsgu
