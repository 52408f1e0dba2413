// The test gateway's HTTP core: an HTTP/1.1 server for /remoteDesktopGateway/ that checks what the
// client sends and plays the gateway's side of HTTP authentication with acceptors that are not the
// client's code: Basic against a user table, NTLM through gss-ntlmssp (GSSAPI) and Negotiate through
// MIT's SPNEGO (NTLM inside it without a KDC), both given the channel bindings of the gateway's own
// certificate, and SSPI_NTLM taken at its word (the extended authentication runs later, inside the
// tunnel).
//
// It serves TLS with its certificate, or plain TCP behind a TLS front of another certificate (a
// relay), still binding NTLM to its own certificate: a client that bound to the relay's is refused.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gateway/test_ca.hpp"
#include "gateway/tunnel.hpp"

namespace orvex::test_gateway {

struct GatewayScript {
  // The WWW-Authenticate values of a 401, one header each, in order: "Negotiate", "NTLM",
  // "Basic realm=\"gw\"", "SSPI_NTLM".
  std::vector<std::string> offered;
  // Basic accounts: user name to password.
  std::map<std::string, std::string> basic_users;
  // The NTLM account ("DOMAIN:USER:PASSWORD" for gss-ntlmssp's user file), for NTLM and Negotiate.
  std::optional<std::string> ntlm_account;
  // The status of an authenticated request.
  unsigned final_status = 200;
  // Serve plain TCP (behind a relay) instead of TLS.
  bool plain = false;
  // The 127.0.0.1 port to listen on; 0 takes a free one.
  std::uint16_t port = 0;
  // Takes the first headers in any order, as long as each is there (for other clients than this
  // one, whose order is checked otherwise).
  bool any_header_order = false;
  // Answers 401 with an empty body, for clients that send their next request right behind a 401's
  // head without reading its body (FreeRDP 2.11 takes the body for the start of the next response).
  bool empty_401_body = false;
  // What an authenticated RDG_OUT_DATA opens, and who gets its packets.
  TransportMode transport = TransportMode::None;
  PacketHandlerFactory handler = echo_handler();
  TransportFaults faults = {};
};

struct SeenRequest {
  std::string method;
  std::string target;
  // Header names in the order sent.
  std::vector<std::string> names;
  std::optional<std::string> cookie;
  // The connection it came on (0, 1, ...).
  int connection = 0;
};

class HttpGateway {
 public:
  HttpGateway(boost::asio::io_context& io, const IssuedCertificate& certificate, GatewayScript script);
  ~HttpGateway();
  HttpGateway(const HttpGateway&) = delete;
  HttpGateway& operator=(const HttpGateway&) = delete;

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  const std::vector<SeenRequest>& requests() const { return requests_; }
  // Who authenticated ("DOMAIN\\user" for NTLM, the user for Basic, "SSPI_NTLM"), per success.
  const std::vector<std::string>& authenticated() const { return authenticated_; }
  // Requests refused for a bad header order, path or connection id.
  int malformed() const { return malformed_; }
  // Transports opened (WebSocket, or dual HTTP once its IN channel joined).
  int transports() const { return transports_; }
  // RDG_IN_DATA data requests refused: no RDG_OUT_DATA with their Rdg-Connection-Id, another
  // cookie than that request's, or no authentication on their connection.
  int in_refused() const { return in_refused_; }
  // Client connections still open.
  int open_connections() const { return open_connections_; }

  struct Acceptor;
  struct Tunnel;

 private:
  template <class Stream>
  boost::asio::awaitable<void> serve_http(Stream& stream, int connection);
  boost::asio::awaitable<void> accept_loop();
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket, int connection);
  boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket, int connection);

  boost::asio::ssl::context ctx_{boost::asio::ssl::context::tls_server};
  boost::asio::ip::tcp::acceptor acceptor_;
  GatewayScript script_;
  std::vector<std::uint8_t> channel_bindings_;
  std::unique_ptr<Acceptor> ntlm_;
  std::unique_ptr<Acceptor> negotiate_;
  std::vector<SeenRequest> requests_;
  std::vector<std::string> authenticated_;
  int malformed_ = 0;
  int connections_ = 0;
  int transports_ = 0;
  int in_refused_ = 0;
  int open_connections_ = 0;
  // Dual HTTP transports waiting for or running their IN channel, by connection id.
  std::map<std::string, std::shared_ptr<Tunnel>> tunnels_;
};

}  // namespace orvex::test_gateway
