// What the multitransport test server runs on the reliable byte stream, without I/O: an OpenSSL
// TLS server (SSL_accept over a BIO pair fed with the stream's bytes), and inside it a tunnel
// server, each optional; the top layer present echoes what the client sends, or counts and drops
// it. The tunnel server reads and writes its PDUs with encoders of its own, so that a mistake in
// the client's tunnel library cannot hide behind the same mistake here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gateway/test_ca.hpp"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct bio_st BIO;

namespace orvex::test_multitransport {

using Bytes = std::vector<std::uint8_t>;
using Cookie = std::array<std::uint8_t, 16>;

// The tunnel PDUs the server writes, encoded here and nowhere else.
Bytes tunnel_create_response(std::uint32_t hr_response);
Bytes tunnel_data(const std::uint8_t* payload, std::size_t size);

struct TlsServerConfig {
  // The issuer of the server's certificate; none: a self-signed certificate.
  test_gateway::TestCa* ca = nullptr;
  // The certificate's subject alternative names.
  std::string san = "IP:127.0.0.1,IP:::1";
  // Reads the ClientHello and never answers it.
  bool withhold_server_hello = false;
};

enum class TunnelAnswer : std::uint8_t {
  Respond,    // a Create Response: `hr_response`, or `mismatch_hr_response` to a request that does not match
  Withhold,   // no answer at all
  Malformed,  // `malformed` in place of a response
  CloseTls,   // a TLS close_notify in place of a response
};

struct TunnelServerConfig {
  std::uint32_t request_id = 0;
  Cookie cookie{};
  TunnelAnswer answer = TunnelAnswer::Respond;
  std::uint32_t hr_response = 0;
  std::uint32_t mismatch_hr_response = 0x80070005;  // E_ACCESSDENIED
  // Flags 1 with action 2: a header every decoder must refuse.
  Bytes malformed = {0x12, 0x00, 0x00, 0x04};
};

struct StreamServerConfig {
  std::optional<TlsServerConfig> tls;
  // Only inside TLS.
  std::optional<TunnelServerConfig> tunnel;
  // The top layer echoes what arrives (tunnel data as tunnel data); else it counts and drops it.
  bool echo = true;
  // Given each tunnel payload from the client as well (on the thread that feeds the server).
  std::function<void(Bytes)> on_payload;
};

// What the client did, as far as the stream server saw it.
struct StreamObserved {
  std::uint64_t stream_bytes = 0;  // reliable-stream bytes from the client
  bool tls_established = false;
  std::string tls_error;  // the server's reason when the handshake failed
  // The tunnel request as received, and whether it matched the configured one.
  std::optional<std::uint32_t> request_id;
  std::optional<Cookie> cookie;
  bool request_matched = false;
  bool tunnel_established = false;
  std::string tunnel_error;    // a client PDU the server could not take
  std::uint64_t payloads = 0;  // top-layer units from the client: tunnel payloads, else reads
  std::uint64_t payload_bytes = 0;
};

class StreamServer {
 public:
  explicit StreamServer(StreamServerConfig config);
  ~StreamServer();
  StreamServer(const StreamServer&) = delete;
  StreamServer& operator=(const StreamServer&) = delete;

  // Bytes the client sent on the reliable stream; what to send back is appended to `out`.
  void on_stream_bytes(const std::uint8_t* data, std::size_t size, Bytes& out);
  // Sends `payload` to the client at the top layer (as tunnel data PDUs of at most 65535 bytes
  // once the tunnel is up). Dropped while the layer below is not ready.
  void send_top(const std::uint8_t* data, std::size_t size, Bytes& out);
  // Ends the stream from the server's side: a TLS close_notify (nothing without TLS); nothing is
  // read or sent after it.
  void close(Bytes& out);

  const StreamObserved& observed() const { return observed_; }

 private:
  void drive_tls(Bytes& out);
  void drain_tls(Bytes& out);
  void tls_write(const std::uint8_t* data, std::size_t size, Bytes& out);
  void on_plaintext(const std::uint8_t* data, std::size_t size, Bytes& out);
  void on_tunnel_pdu(const Bytes& pdu, Bytes& out);
  // Writes bytes below the top layer: through TLS when there is TLS.
  void write_down(const std::uint8_t* data, std::size_t size, Bytes& out);

  StreamServerConfig config_;
  StreamObserved observed_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* network_ = nullptr;  // our end of the BIO pair
  bool tls_failed_ = false;
  Bytes tunnel_pending_;
  bool tunnel_dead_ = false;
  bool closed_ = false;
  Bytes scratch_;
};

}  // namespace orvex::test_multitransport
