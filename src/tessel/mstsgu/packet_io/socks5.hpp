// The client side of a SOCKS5 CONNECT (RFC 1928) with user name and password authentication
// (RFC 1929), without I/O.
//
// The driver sends what `take_output` gives, reads at most `wanted` bytes and feeds them, until
// `done`. Every message of the proxy has a length known from its first bytes, so a driver that
// reads no more than `wanted` never takes a byte of the tunnel; bytes fed beyond the reply are kept
// as the leftover all the same. Offered methods: none, and user name/password when credentials are
// given. The password lives in a secret string; output that carried it should be wiped once sent.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tessel/auth/secret.hpp"
#include "tessel/core/cursor.hpp"
#include "tessel/error/error.hpp"

namespace tessel::mstsgu {

// What the proxy connects to: an IPv4 or IPv6 address, or a name the proxy resolves.
struct Socks5Target {
  std::variant<std::array<std::uint8_t, 4>, std::array<std::uint8_t, 16>, std::string> host;
  std::uint16_t port = 0;
};

// The failure of the SOCKS5 exchange; its text says what the proxy did.
struct Socks5Error {
  std::string message;
  void write_text(std::string& out, bool) const { out += message; }
  void write_debug(std::string& out) const {
    out += "Socks5Error(\"";
    out += message;
    out += "\")";
  }
  const tessel::error::Source* source() const { return nullptr; }
};

class Socks5Client {
 public:
  // Fails with "overlong domain" for a name over 255 bytes, and for a user name or password over
  // 255 bytes (RFC 1929 has one length byte for each).
  static std::expected<Socks5Client, Socks5Error> create(Socks5Target target, std::optional<std::string> username,
                                                         std::optional<auth::SecretString> password);

  // Bytes to send now (the greeting first); empty when the client waits for the proxy.
  std::vector<std::uint8_t> take_output();
  // How many more bytes the current message of the proxy needs; 0 when done.
  std::size_t wanted() const;
  std::expected<void, Socks5Error> feed(core::Bytes bytes);
  bool done() const { return state_ == State::Done; }
  // After done: bytes fed beyond the proxy's reply.
  std::vector<std::uint8_t> take_leftover();

 private:
  enum class State { Method, Auth, ReplyHead, ReplyAddress, Done, Failed };

  Socks5Client(Socks5Target target, std::optional<std::string> username, std::optional<auth::SecretString> password);
  std::expected<void, Socks5Error> step();
  void queue_request();

  Socks5Target target_;
  std::optional<std::string> username_;
  std::optional<auth::SecretString> password_;
  State state_ = State::Method;
  std::vector<std::uint8_t> output_;
  std::vector<std::uint8_t> input_;
  std::size_t need_ = 2;
};

// The text of a SOCKS5 reply code: "general SOCKS server failure", "connection refused", ...
const char* socks5_reply_text(std::uint8_t code);

}  // namespace tessel::mstsgu
