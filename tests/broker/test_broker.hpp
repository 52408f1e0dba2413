// A broker for tests: it speaks the broker's web API on 127.0.0.1 from a JSON script, proves
// itself with an Ed25519 key, can misbehave on purpose, and records what it was asked.
//
// The script (every member optional):
//   "hello":      {"service": "orvex-broker", "sign": "tagged" | "nonce" | "challenge-text"}
//   "users":      [{"login": "...", "password": "...", "token": "..."}]
//   "policy":     any JSON value, sent as the sign-in answer's "policy"
//   "workplaces": [{"id": "...", "name": "...", "can_power": true}]
//   "actions":    {"restart": "message", ...}; an action without a message answers 200, empty
//   "connect":    {"pending": N, "message": "...", "grant": {...}}: N answers 202, then the grant
//   "gateway_prefix": path prefix of WebSocket upgrades relayed to the proxy (default "/gateway")
//   "responses":  [{"method": "GET", "path": "/api/v1/hello", "status": 404, "body": "...",
//                   "content_type": "...", "headers": {"Location": "..."}, "silence": false,
//                   "endless": false, "size": N, "chunked": true}]
//                 canned answers that take the place of the API for matching requests; "silence"
//                 never answers, "endless" sends the body over and over (64 KiB of spaces when
//                 empty), "size" sends exactly N bytes in 64 KiB pieces: the body padded with
//                 spaces (still valid JSON) or cut. Both are chunked unless "chunked" is false or
//                 "headers" give a Content-Length; not chunked, a sized body is announced with its
//                 length and an endless one with none (it ends with the connection)
// Paths match from "/api/v1/" on, so a base address with a path of its own works too.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvex::test {

// The tag the broker signs in front of the client's nonce.
std::string_view hello_tag();

struct TestBrokerOptions {
  std::string script = "{}";
  std::uint16_t port = 0;  // 0: a free one
  // Ed25519 private key in PEM; a new key when empty.
  std::string key_pem;
  // Serve https with this certificate chain and key (PEM) when both are given.
  std::string tls_cert_pem;
  std::string tls_key_pem;
  // host:port that WebSocket upgrades on the gateway prefix are relayed to.
  std::string relay;
};

struct RecordedRequest {
  std::string method;
  std::string target;                          // as sent, query included
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;                            // a "password" member is masked
};

class TestBroker {
 public:
  static std::expected<std::unique_ptr<TestBroker>, std::string> start(TestBrokerOptions options);
  ~TestBroker();

  std::uint16_t port() const;
  // The public key as the hello answer sends it (standard Base64).
  std::string public_key() const;
  // The private key in PEM, to start another broker with the same key.
  std::string key_pem() const;
  std::vector<RecordedRequest> requests() const;
  void clear_requests();

  struct Impl;

 private:
  explicit TestBroker(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvex::test
