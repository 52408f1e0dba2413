// The network requests the authentication provider hands to its caller: it opens no connection
// itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tessel::auth {

enum class NetworkProtocol { Tcp, Udp, Http, Https };

// A request the provider needs carried to a KDC or KDC proxy. TCP payloads carry their own 4-byte
// length; TCP and UDP replies come back with a 4-byte length before the KDC's message, HTTP(S)
// replies as the response body.
struct NetworkRequest {
  NetworkProtocol protocol;
  std::string url;
  std::vector<std::uint8_t> data;
};

}  // namespace tessel::auth
