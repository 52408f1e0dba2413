#include "tessel/netio/http_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tessel/async/test_support.hpp"
#include "tessel/tls/test_pki.hpp"

namespace tessel::netio {
namespace {

using asio::ip::tcp;
using asio::ip::udp;
using async::testing::run;
using V = std::vector<std::uint8_t>;
using namespace std::chrono_literals;
// Makes a co_await yield the error code as a value instead of throwing, so a server whose peer
// hangs up can simply end its coroutine.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A TCP record: four big-endian length bytes holding 3, then the 3 bytes of "ask". The tests
// expect these 7 bytes to arrive unchanged over TCP, UDP and HTTP, so the prefix belongs to the
// request and is not added by the client.
const V kRequest = {0x00, 0x00, 0x00, 0x03, 'a', 's', 'k'};

// Prints the error with its causes; context() alone gives the outermost text, which is the same
// for several different failures.
std::string chain(const connector::ConnectorError& error) {
  std::ostringstream out;
  out << tessel::error::report(error);
  return out.str();
}

V bytes(std::string_view text) { return V(text.begin(), text.end()); }

// A KDC on 127.0.0.1 that takes one TCP request of `kRequest`'s size, writes `reply` and closes
// (or, when `silent`, keeps the connection open without answering).
struct TcpKdc {
  tcp::acceptor acceptor;
  V received;

  // The coroutine works on this object's acceptor and buffer, so the object must not move or die
  // while the io_context can still resume it.
  TcpKdc(asio::io_context& io, V reply, bool silent = false)
      : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io, serve(std::move(reply), silent), asio::detached);
  }
  std::string url() const { return "tcp://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()); }

  asio::awaitable<void> serve(V reply, bool silent) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec) co_return;
    // async_read fills exactly the buffer it is given, so the size set here decides that 7 bytes
    // are awaited.
    received.resize(kRequest.size());
    co_await asio::async_read(socket, asio::buffer(received), kTuple);
    if (silent) {
      // Far longer than the 200 ms limit of the time limit test, so that client meets silence and
      // not a closed connection.
      asio::steady_timer hold(socket.get_executor(), 5s);
      co_await hold.async_wait(kTuple);
      co_return;
    }
    // The socket closes when the coroutine ends, right after this write. A reply that is cut short
    // therefore reaches the client as an end of stream, not as a wait.
    co_await asio::async_write(socket, asio::buffer(reply), kTuple);
  }
};

// The brackets of an IPv6 literal are not part of the host, so "[::1]:89" prints as "::1:89", and
// the trailing slash is dropped too.
TEST(KdcAddress, HostAndPortFromTheUrl) {
  const struct {
    const char* url;
    const char* text;
  } cases[] = {
      {"tcp://kdc.example.test:750", "kdc.example.test:750"},
      {"udp://kdc.example.test", "kdc.example.test:88"},
      {"tcp://[::1]:89/", "::1:89"},
      {"kdc.example.test", ":88"},  // no scheme, so no host
  };
  for (const auto& c : cases) EXPECT_EQ(kdc_address(c.url).text(), c.text) << c.url;
}

// The length 00 20 00 00 in the last case is 2097152, twice the cap, with just three bytes behind
// it. The client has to refuse on the length alone: had it gone on to read the body, the cause
// would be the closed connection of the case before.
TEST(HttpNetworkClient, TcpRepliesAndFailures) {
  const struct {
    const char* name;
    V reply;
    std::optional<V> expected;  // none: the request fails
    const char* cause = "";
  } cases[] = {
      {"a record", {0, 0, 0, 3, 'x', 'y', 'z'}, V{0, 0, 0, 3, 'x', 'y', 'z'}},
      {"an empty record", {0, 0, 0, 0}, V{0, 0, 0, 0}},
      {"closed after two length bytes", {0, 0}, std::nullopt, "closed the connection before its whole reply"},
      {"a record over the cap", {0, 0x20, 0, 0, 1, 2, 3}, std::nullopt, "more than the 1048576 accepted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    TcpKdc kdc(io, c.reply);
    HttpNetworkClient client;
    auto reply = run(io, client.send_request({NetworkProtocol::Tcp, kdc.url(), kRequest}));
    // Checked for the failing cases too, since the request has gone out whole before a bad reply
    // can be seen.
    EXPECT_EQ(kdc.received, kRequest);
    if (c.expected) {
      ASSERT_TRUE(reply.has_value()) << chain(reply.error());
      EXPECT_EQ(*reply, *c.expected);
    } else {
      ASSERT_FALSE(reply.has_value());
      EXPECT_EQ(std::string(reply.error().context()), "failed to send KDC request over TCP");
      EXPECT_NE(chain(reply.error()).find(c.cause), std::string::npos) << chain(reply.error());
    }
  }
}

TEST(HttpNetworkClient, UnresolvableHostsFailAsTheirProtocolsSend) {
  asio::io_context io;
  HttpNetworkClient client;
  auto tcp_reply = run(io, client.send_request({NetworkProtocol::Tcp, "tcp://:9", kRequest}));
  ASSERT_FALSE(tcp_reply.has_value());
  EXPECT_EQ(std::string(tcp_reply.error().context()), "failed to send KDC request over TCP");
  auto udp_reply = run(io, client.send_request({NetworkProtocol::Udp, "no-scheme", kRequest}));
  ASSERT_FALSE(udp_reply.has_value());
  EXPECT_EQ(std::string(udp_reply.error().context()), "failed to send UDP request");
}

TEST(HttpNetworkClient, UdpTakesOnlyTheKdcsDatagram) {
  asio::io_context io;
  udp::socket kdc(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  udp::socket stranger(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Larger than the request, so that a datagram longer than expected would show up in the
  // comparison; it is cut to the received size below.
  V received(100);
  const V answer(100, 0x5A);
  auto serve = [&]() -> asio::awaitable<void> {
    udp::endpoint client;
    auto [ec, n] = co_await kdc.async_receive_from(asio::buffer(received), client, kTuple);
    received.resize(n);
    // Someone else answers first; the client must not take it.
    co_await stranger.async_send_to(asio::buffer(bytes("forged")), client, kTuple);
    // Lets the forged datagram arrive well before the real one. A client that took whatever came
    // first would then return "forged".
    asio::steady_timer pause(io, 20ms);
    co_await pause.async_wait(kTuple);
    co_await kdc.async_send_to(asio::buffer(answer), client, kTuple);
  };
  asio::co_spawn(io, serve(), asio::detached);
  HttpNetworkClient client;
  const std::string url = "udp://127.0.0.1:" + std::to_string(kdc.local_endpoint().port());
  auto reply = run(io, client.send_request({NetworkProtocol::Udp, url, kRequest}));
  ASSERT_TRUE(reply.has_value()) << chain(reply.error());
  EXPECT_EQ(received, kRequest);
  // The 100 bytes of the datagram behind a 4-byte length, 0 0 0 100, which the client puts in
  // front itself: the server sent no prefix.
  ASSERT_EQ(reply->size(), 104u);
  EXPECT_EQ(V(reply->begin(), reply->begin() + 4), (V{0, 0, 0, 100}));
  EXPECT_EQ(V(reply->begin() + 4, reply->end()), answer);
}

TEST(HttpNetworkClient, SilentKdcsFailWithinTheTimeLimit) {
  // Each KDC takes the request and never answers.
  using Keep = std::vector<std::shared_ptr<void>>;
  // The server's coroutine does not own its object, so `keep` holds it until the case is over.
  auto silent_tcp = [](asio::io_context& io, Keep& keep) -> std::string {
    auto kdc = std::make_shared<TcpKdc>(io, V{}, /*silent=*/true);
    keep.push_back(kdc);
    return kdc->url();
  };
  // The socket has to stay bound although nothing reads from it: a datagram to a closed port can
  // come back as a refused connection, which would fail the request before its time limit. The
  // timer's handler owns both the socket and the timer for that second.
  auto silent_udp = [](asio::io_context& io, Keep&) -> std::string {
    auto kdc = std::make_shared<udp::socket>(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::string url = "udp://127.0.0.1:" + std::to_string(kdc->local_endpoint().port());
    auto hold = std::make_shared<asio::steady_timer>(io, 1s);
    hold->async_wait([kdc, hold](boost::system::error_code) {});
    return url;
  };
  auto silent_proxy = [](asio::io_context& io, Keep&) -> std::string {
    auto proxy = std::make_shared<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::string url = "http://127.0.0.1:" + std::to_string(proxy->local_endpoint().port()) + "/KdcProxy";
    // The handler owns the acceptor until a connection comes in, then passes the accepted socket
    // to a timer that holds it open for a second without reading or answering.
    proxy->async_accept([proxy](boost::system::error_code, tcp::socket s) {
      auto held = std::make_shared<tcp::socket>(std::move(s));
      auto hold = std::make_shared<asio::steady_timer>(held->get_executor(), 1s);
      hold->async_wait([held, hold](boost::system::error_code) {});
    });
    return url;
  };
  const struct {
    NetworkProtocol protocol;
    std::function<std::string(asio::io_context&, Keep&)> start;
    const char* context;
  } cases[] = {
      {NetworkProtocol::Tcp, silent_tcp, "failed to send KDC request over TCP"},
      {NetworkProtocol::Udp, silent_udp, "failed to receive UDP request"},
      {NetworkProtocol::Http, silent_proxy, "failed to send KDC request over proxy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.context);
    asio::io_context io;
    Keep keep;
    // Short enough to expire long before a server lets go of its socket, which takes at least a
    // second.
    HttpNetworkClient client(200ms);
    const std::string url = c.start(io, keep);
    const auto start = std::chrono::steady_clock::now();
    std::optional<ConnectorResult<V>> reply;
    // send_request takes its argument by reference and its coroutine runs inside io.run(), so the
    // request is a named local that outlives the run.
    const NetworkRequest request{c.protocol, url, kRequest};
    asio::co_spawn(io, client.send_request(request), [&](std::exception_ptr, auto r) {
      reply.emplace(std::move(r));
      // The servers' timers are still pending at this point and would keep io.run() going for up
      // to 5 seconds; stopping returns as soon as the client has its result.
      io.stop();
    });
    io.run();
    ASSERT_TRUE(reply.has_value());
    ASSERT_FALSE(reply->has_value());
    EXPECT_EQ(std::string(reply->error().context()), c.context);
    EXPECT_NE(chain(reply->error()).find("no answer within 200 ms"), std::string::npos) << chain(reply->error());
    // Below the 1 second after which the UDP and proxy servers let go, so a request that ended
    // only because its peer went away would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
  }
}

// A KDC proxy on 127.0.0.1 answering one POST with `status` and `body`, over TLS when given a
// certificate.
struct Proxy {
  tcp::acceptor acceptor;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  std::string head;
  V body_received;

  // Without a certificate the proxy speaks plain HTTP. The response is put together before the
  // coroutine starts, with a Content-Length taken from `body`, so an empty body is announced as 0.
  Proxy(asio::io_context& io, int status, std::string body, X509* cert = nullptr, EVP_PKEY* key = nullptr)
      : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    if (cert != nullptr) {
      SSL_CTX_use_certificate(tls.native_handle(), cert);
      SSL_CTX_use_PrivateKey(tls.native_handle(), key);
    }
    std::string response = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Not Found") +
                           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    asio::co_spawn(io, serve(std::move(response), cert != nullptr), asio::detached);
  }
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }

  // Written once for both a plain socket and a TLS stream, since the reads and writes are the same
  // on either.
  template <class Stream>
  asio::awaitable<void> exchange(Stream& stream, std::string response) {
    asio::streambuf in;
    // `n` counts up to and including the blank line, but the buffer may already hold part of the
    // body as well.
    auto [ec, n] = co_await asio::async_read_until(stream, in, "\r\n\r\n", kTuple);
    if (ec) co_return;
    head.assign(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + static_cast<std::ptrdiff_t>(n));
    in.consume(n);
    // The name, colon and space are 16 characters; stoul then stops at the carriage return after
    // the digits.
    const std::size_t length = std::stoul(head.substr(head.find("Content-Length: ") + 16));
    // Reads just what is still missing: if 3 of the 7 body bytes came along with the head, 4 more
    // are awaited. Asking for all 7 again would wait for bytes the client never sends.
    if (in.size() < length) co_await asio::async_read(stream, in, asio::transfer_exactly(length - in.size()), kTuple);
    body_received.assign(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + length);
    co_await asio::async_write(stream, asio::buffer(response), kTuple);
  }

  asio::awaitable<void> serve(std::string response, bool over_tls) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec) co_return;
    if (!over_tls) co_return co_await exchange(socket, std::move(response));
    asio::ssl::stream<tcp::socket> stream(std::move(socket), tls);
    // A client that rejects the certificate breaks off the handshake, and then there is no request
    // to answer.
    if (std::get<0>(co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple))) co_return;
    co_await exchange(stream, std::move(response));
  }
};

// A proxy's body is returned as it stands, with no length put in front: "reply" gives 5 bytes, and
// an empty body with status 200 is a success with an empty result, not a failure.
TEST(HttpNetworkClient, KdcProxyAnswers) {
  const struct {
    int status;
    std::string body;
    std::optional<V> expected;
  } cases[] = {
      {200, "reply", bytes("reply")},
      {200, "", V{}},
      {404, "nothing here", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    asio::io_context io;
    Proxy proxy(io, c.status, c.body);
    HttpNetworkClient client;
    const std::string url = "http://127.0.0.1:" + std::to_string(proxy.port()) + "/KdcProxy";
    auto reply = run(io, client.send_request({NetworkProtocol::Http, url, kRequest}));
    EXPECT_TRUE(proxy.head.starts_with("POST /KdcProxy HTTP/1.1\r\n")) << proxy.head;
    EXPECT_EQ(proxy.body_received, kRequest);
    if (c.expected) {
      ASSERT_TRUE(reply.has_value()) << chain(reply.error());
      EXPECT_EQ(*reply, *c.expected);
    } else {
      ASSERT_FALSE(reply.has_value());
      EXPECT_EQ(std::string(reply.error().context()), "KdcProxy");
      EXPECT_NE(chain(reply.error()).find("404"), std::string::npos);
    }
  }
}

TEST(HttpNetworkClient, HttpsVerifiesTheProxyAgainstTheSystemRoots) {
  tls::testing::Pki pki;
  tls::testing::TempDir dir;
  // OpenSSL takes its default root file from this variable, so the test CA stands in for the
  // system roots. It has to be set before a client loads them, and each case makes a new client.
  tls::testing::ScopedEnv roots("SSL_CERT_FILE", dir.write("roots.pem", tls::testing::to_pem(pki.ca.get())));
  // Signed by the same CA and for the same key as the accepted certificate, so the name is what is
  // left to refuse it by.
  tls::testing::Cert other = tls::testing::make_cert("other", pki.server_key.get(), pki.ca.get(), pki.ca_key.get(),
                                                     false, "DNS:other.invalid", 9);
  const struct {
    const char* name;
    X509* cert;
    bool accepted;
  } cases[] = {
      {"issued for the host", pki.server.get(), true},
      {"issued for another name", other.get(), false},
      {"self-signed", pki.self_signed.get(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    // The handshake needs the private key that belongs to the certificate being served.
    EVP_PKEY* key = c.cert == pki.self_signed.get() ? pki.stray_key.get() : pki.server_key.get();
    Proxy proxy(io, 200, "ticket", c.cert, key);
    HttpNetworkClient client;
    const std::string url = "https://localhost:" + std::to_string(proxy.port()) + "/KdcProxy";
    auto reply = run(io, client.send_request({NetworkProtocol::Https, url, kRequest}));
    // Holds for the refused certificates as well: the HTTP client is made before the connection is
    // tried and stays after a failure.
    EXPECT_TRUE(client.has_http_client());
    if (c.accepted) {
      ASSERT_TRUE(reply.has_value()) << chain(reply.error());
      EXPECT_EQ(*reply, bytes("ticket"));
    } else {
      ASSERT_FALSE(reply.has_value());
      EXPECT_EQ(std::string(reply.error().context()), "failed to send KDC request over proxy");
    }
  }
}

}  // namespace
}  // namespace tessel::netio
