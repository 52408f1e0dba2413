// A UDP relay between a client and a server on loopback that loses, delays, reorders and
// duplicates datagrams as the engine's simulated link does, from the same seeded model, on the
// real clock. The client sends to `endpoint()`; the relay forwards to the server from a socket of
// its own and returns the server's datagrams to the first client that wrote. It runs on a thread
// of its own from construction to destruction.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <memory>
#include <mutex>
#include <thread>

#include "tessel/rdpeudp/testing/sim_link.hpp"

namespace orvex::test_multitransport {

namespace asio = boost::asio;

struct RelayStats {
  tessel::rdpeudp::testing::LinkStats to_server;
  tessel::rdpeudp::testing::LinkStats to_client;
};

class UdpRelay {
 public:
  UdpRelay(asio::ip::udp::endpoint server, const tessel::rdpeudp::testing::LinkConfig& link);
  ~UdpRelay();
  UdpRelay(const UdpRelay&) = delete;
  UdpRelay& operator=(const UdpRelay&) = delete;

  asio::ip::udp::endpoint endpoint() const { return endpoint_; }
  RelayStats stats() const;

 private:
  struct Loop;

  asio::ip::udp::endpoint endpoint_;
  mutable std::mutex mutex_;
  RelayStats stats_;
  std::unique_ptr<Loop> loop_;
  std::thread thread_;
};

}  // namespace orvex::test_multitransport
