// The test broker's own behaviour that the client's tests do not reach: the program with its key
// file (a CTest fixture) and the relay of gateway upgrades to a proxy.
#include "test_broker.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

namespace orvex::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

// Returns the first line only, without its line break. A file that cannot be opened gives an empty
// string, which std::stoi in the caller turns into an exception.
std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  return text;
}

// Asks the broker for its key with one blocking HTTP/1.1 request. A refused connection or a body
// that is not JSON throws; a JSON object without "key" gives an empty string.
std::string hello_key(std::uint16_t port) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  http::request<http::empty_body> req{http::verb::get, "/api/v1/hello?challenge=" + std::string(43, 'A'), 11};
  req.set(http::field::host, "127.0.0.1");
  http::write(socket, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(socket, buffer, res);
  EXPECT_EQ(res.result_int(), 200u);
  return nlohmann::json::parse(res.body()).value("key", "");
}

TEST(TestBrokerProgram, ServesTheKeyOfItsKeyFile) {
  const std::string state = TEST_BROKER_STATE_DIR;
  const auto port = static_cast<std::uint16_t>(std::stoi(read_text(state + "/port")));
  const std::string key = read_text(state + "/key");
  // The length check keeps two empty strings, from a missing key file and an answer without a key,
  // from passing as equal.
  EXPECT_EQ(key.size(), 44u);
  EXPECT_EQ(hello_key(port), key);

  // The key file starts another broker with the same key.
  std::ifstream pem_file(state + "/key.pem");
  TestBrokerOptions options;
  // A PEM text spans several lines, so the whole file is taken here, where read_text would stop
  // after the first.
  options.key_pem.assign(std::istreambuf_iterator<char>(pem_file), {});
  auto again = TestBroker::start(options);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ((*again)->public_key(), key);
}

TEST(TestBroker, RelaysGatewayUpgradesToTheProxy) {
  asio::io_context io;
  // Port 0 lets the system pick a free one. The acceptor listens from here on, so a connection
  // made before the thread reaches accept() waits in the queue.
  tcp::acceptor proxy(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::string proxy_saw;
  std::thread proxy_thread([&] {
    tcp::socket peer = proxy.accept();
    asio::streambuf in;
    // PING follows the blank line that ends the request's header, so this returns only once the
    // relay has passed on bytes beyond the header as well.
    asio::read_until(peer, in, "PING");
    proxy_saw.assign(asio::buffers_begin(in.data()), asio::buffers_end(in.data()));
    asio::write(peer, asio::buffer(std::string("HTTP/1.1 101 Switching Protocols\r\n\r\nPONG")));
    // The client reads until the end of the stream, so the broker has to relay this end too, not
    // just the bytes.
    peer.shutdown(tcp::socket::shutdown_send);
  });

  TestBrokerOptions options;
  options.relay = "127.0.0.1:" + std::to_string(proxy.local_endpoint().port());
  auto broker = TestBroker::start(options);
  ASSERT_TRUE(broker.has_value()) << broker.error();
  tcp::socket client(io);
  client.connect({asio::ip::make_address("127.0.0.1"), (*broker)->port()});
  asio::write(client, asio::buffer(std::string("GET /gateway/t1?token=x HTTP/1.1\r\nHost: b\r\nUpgrade: websocket\r\n"
                                               "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                                               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\nPING")));
  std::string answer;
  beast::error_code ec;
  // With no length given, the read goes on until an error, normally end of file. Taking it in `ec`
  // avoids an exception, and the text received decides the result.
  asio::read(client, asio::dynamic_buffer(answer), ec);
  // The thread writes proxy_saw without a lock; joining it first makes the reads below free of a
  // race.
  proxy_thread.join();
  EXPECT_EQ(answer, "HTTP/1.1 101 Switching Protocols\r\n\r\nPONG");
  EXPECT_TRUE(proxy_saw.starts_with("GET /gateway/t1?token=x HTTP/1.1\r\n")) << proxy_saw;
  EXPECT_TRUE(proxy_saw.ends_with("\r\n\r\nPING")) << proxy_saw;
  ASSERT_EQ((*broker)->requests().size(), 1u);
  EXPECT_EQ((*broker)->requests()[0].target, "/gateway/t1?token=x");
}

}  // namespace
}  // namespace orvex::test
