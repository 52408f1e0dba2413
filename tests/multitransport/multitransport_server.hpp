// The server side of a multitransport connection for tests and benchmarks: the reliable UDP
// engine's test server behind a real UDP socket on 127.0.0.1 or ::1, with the stream server (TLS
// and the tunnel, each optional) on its reliable stream. It runs on a thread of its own from
// construction to destruction and answers the first client that writes to it.
//
// The engine's test server selects the version of the configuration (none: it never answers, a
// silent server) and ignores a version-3 SYN whose cookie hash is not the expected one; with a
// tunnel configured, the expected hash is the SHA-256 of the tunnel's cookie unless one is given.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "multitransport/stream_server.hpp"
#include "tessel/rdpeudp/testing/test_server.hpp"

namespace orvex::test_multitransport {

namespace asio = boost::asio;

// The SHA-256 of a security cookie, computed here rather than by the client's code.
tessel::rdpeudp::CookieHash cookie_sha256(const Cookie& cookie);

struct ServerConfig {
  tessel::rdpeudp::testing::TestServerConfig udp;
  bool ipv6 = false;
  StreamServerConfig stream;
};

struct ServerObserved {
  std::size_t datagrams = 0;  // from the client
  // The sizes of the first 16 datagrams from the client, and the first one itself (the SYN).
  std::vector<std::size_t> first_sizes;
  Bytes first_datagram;
  bool udp_established = false;
  std::optional<std::uint16_t> client_version;  // the highest version the client's SYN offered
  tessel::rdpeudp::testing::TestServerStats udp;
  StreamObserved stream;
};

class MultitransportTestServer {
 public:
  explicit MultitransportTestServer(ServerConfig config);
  // Stops the thread; everything the server opened is closed when this returns.
  ~MultitransportTestServer();
  MultitransportTestServer(const MultitransportTestServer&) = delete;
  MultitransportTestServer& operator=(const MultitransportTestServer&) = delete;

  // Where clients (or a relay) send their datagrams.
  asio::ip::udp::endpoint endpoint() const { return endpoint_; }

  // Sends bytes to the client at the stream's top layer (see `StreamServer::send_top`).
  void send(Bytes bytes);
  // Closes the stream from the server's side (see `StreamServer::close`); the engine goes on
  // carrying what is in flight.
  void close_stream();

  ServerObserved observed() const;
  // Waits until `done` holds for what the server observed, or `limit` has passed; whether it
  // held. Never call it on the server's own thread.
  bool wait_for(const std::function<bool(const ServerObserved&)>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  struct Loop;

  asio::ip::udp::endpoint endpoint_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  ServerObserved observed_;
  std::unique_ptr<Loop> loop_;
  std::thread thread_;
};

}  // namespace orvex::test_multitransport
