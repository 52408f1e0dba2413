// A WebSocket proxy that speaks the RDStillway handshake, for tests and for trying the client by
// hand. It listens on a loopback port (ws, or wss with a given certificate), reads the client's
// request, checks its token, maps its destination through its own table to a loopback address,
// sends the request's X.224 Connection Request to that server, reads the Connection Confirm, runs
// TLS to the server (accepting any certificate), and answers with the confirm, the server's chain
// and the address it reached. Then it relays: each WebSocket message to the server, and the
// server's bytes back as WebSocket messages cut at arbitrary points, so that message boundaries
// never line up with PDU boundaries.
//
// In its scripted mode it reads the request and then plays canned actions instead (see
// `parse_script`), for the error cases of the client.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvex::test {

// One step of a script, played after the request has been read.
struct ProxyAction {
  enum class Kind { Send, Close, Drop, Wait, Silent };
  Kind kind;
  std::vector<std::uint8_t> bytes;  // Send: one binary message
  unsigned milliseconds = 0;        // Wait
};

// A script, one action a line; empty lines and lines starting with '#' are skipped:
//   send HEX                                   one binary message with these octets
//   error CODE [http=N] [wsa=N] [tls=N]        one message holding an error PDU
//   close                                      the WebSocket closing handshake
//   drop                                       the TCP connection closed at once
//   wait MS                                    a pause
//   silent                                     nothing more, until the client goes away
// After the last action the proxy closes the WebSocket.
std::expected<std::vector<ProxyAction>, std::string> parse_script(std::string_view text);

// "DEST=HOST:PORT": requests for DEST (a destination text; ":3389" is added when DEST has no
// port) go to HOST:PORT, which must be an address literal.
std::expected<std::pair<std::string, boost::asio::ip::tcp::endpoint>, std::string> parse_map_entry(
    std::string_view text);

struct RdstillwayProxyOptions {
  std::string bind_address = "127.0.0.1";
  std::uint16_t port = 0;  // 0: a free port
  // The token a request must carry; none accepts any token.
  std::optional<std::string> token;
  std::map<std::string, boost::asio::ip::tcp::endpoint> destinations;
  // wss with this certificate chain and key (PEM texts) when both are set.
  std::string tls_cert_pem;
  std::string tls_key_pem;
  // Scripted mode when not empty.
  std::vector<ProxyAction> script;
};

class RdstillwayProxy {
 public:
  // Listens before it returns, and serves on a thread of its own until destroyed.
  static std::expected<std::unique_ptr<RdstillwayProxy>, std::string> start(RdstillwayProxyOptions options);
  ~RdstillwayProxy();

  std::uint16_t port() const;
  // What happened, one line per event, oldest first ("request destination=...", "refused ...",
  // "connected ...", "relay ended ..."); never the token.
  std::vector<std::string> events() const;

  struct Impl;

 private:
  explicit RdstillwayProxy(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvex::test
