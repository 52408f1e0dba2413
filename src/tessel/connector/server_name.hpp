// The server's host name as the authentication phase needs it: without a port, and IP addresses in
// their canonical text form.
#pragma once

#include <string>

namespace tessel::connector {

class ServerName {
 public:
  const std::string& as_str() const { return value_; }
  bool operator==(const ServerName&) const = default;

 private:
  friend ServerName sanitize_server_name(std::string s);
  explicit ServerName(std::string value) : value_(std::move(value)) {}
  std::string value_;
};

// Takes a configured destination ("host", "host:port", "192.0.2.1:3389", "[2001:db8::1]:3389")
// and drops the port. Never fails.
ServerName sanitize_server_name(std::string s);

}  // namespace tessel::connector
