// The client engine and the test server joined by a simulated link, driven on one virtual clock:
// what each side sends goes onto the link, what arrives is handed over, timers run when due, and
// the clock jumps to the next arrival or deadline. Tests and the benchmark share this loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "tessel/rdpeudp/connection.hpp"
#include "tessel/rdpeudp/testing/sim_link.hpp"
#include "tessel/rdpeudp/testing/test_server.hpp"

namespace tessel::rdpeudp::testing {

// A client configuration that the test server accepts: version 3 with a cookie hash.
ConnectionConfig client_config(std::uint16_t version = kUdpVersion3);
// Deterministic pseudo-random bytes.
std::vector<std::uint8_t> pattern(std::size_t size, std::uint64_t seed);

class Exchange {
 public:
  Exchange(const ConnectionConfig& client, const TestServerConfig& server, const LinkConfig& link,
           std::uint64_t start_ms = 0);

  // Bytes the client sends as its queue makes room (fed to `send` in blocks).
  void upload(std::vector<std::uint8_t> bytes) {
    upload_ = std::move(bytes);
    uploaded_ = 0;
  }

  // Sees every datagram either side puts on the link, lost ones too, in the order they are sent.
  void watch(std::function<void(Toward, core::Bytes)> watcher) { watcher_ = std::move(watcher); }

  // One round: both sides send, the clock moves to the next event, arrivals and timers are
  // handled. False when nothing is scheduled any more.
  bool step();
  // Steps until `done()` holds or the virtual clock passes `limit_ms`; whether `done()` held.
  template <class Done>
  bool run_until(Done done, std::uint64_t limit_ms) {
    while (!done()) {
      if (now_ > limit_ms || !step()) return done();
    }
    return true;
  }

  RdpeudpConnection& client() { return client_; }
  RdpeudpTestServer& server() { return server_; }
  SimLink& link() { return link_; }
  std::uint64_t now() const { return now_; }
  // What the client received, in order, and how often the events came.
  const std::vector<std::uint8_t>& downloaded() const { return downloaded_; }
  std::size_t connected_events() const { return connected_; }
  std::size_t closed_events() const { return closed_; }
  std::size_t client_errors() const { return client_errors_; }
  bool upload_done() const { return uploaded_ == upload_.size(); }

 private:
  void feed();
  void drain_events();

  RdpeudpConnection client_;
  RdpeudpTestServer server_;
  SimLink link_;
  std::uint64_t now_;
  std::vector<std::uint8_t> tx_buffer_;
  std::function<void(Toward, core::Bytes)> watcher_;
  std::vector<std::uint8_t> upload_;
  std::size_t uploaded_ = 0;
  std::vector<std::uint8_t> downloaded_;
  std::size_t connected_ = 0;
  std::size_t closed_ = 0;
  std::size_t client_errors_ = 0;
};

}  // namespace tessel::rdpeudp::testing
