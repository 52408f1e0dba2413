// Configuration errors: a message, optionally over the failure that caused it ("invalid port"
// over the number's parse error). Callers print them with their cause chain.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

#include "tessel/error/error.hpp"

namespace tessel::client {

class ConfigError {
 public:
  explicit ConfigError(std::string message) : message_(std::move(message)) {}

  template <error::SourceLike S>
  ConfigError with_source(S cause) && {
    cause_ = std::make_shared<error::BoxedSource<S>>(std::move(cause));
    return std::move(*this);
  }

  const std::string& message() const { return message_; }
  void write_text(std::string& out, bool = false) const { out += message_; }
  void write_debug(std::string& out) const { out += "ConfigError(\"" + message_ + "\")"; }
  const error::Source* source() const { return cause_.get(); }
  // The message followed by its causes.
  std::string report() const { return error::report(*this); }

 private:
  std::string message_;
  std::shared_ptr<const error::Source> cause_;
};

template <class T>
using ConfigResult = std::expected<T, ConfigError>;

}  // namespace tessel::client
