// The I/O-style error of the pixel conversion stages: a kind and the error that caused it. Like a
// stream error wrapping a foreign one, it prints as its cause.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "tessel/error/error.hpp"

namespace tessel::graphics {

enum class IoErrorKind { Other };

class IoError {
 public:
  template <tessel::error::SourceLike S>
  static IoError other(S cause) {
    return IoError(IoErrorKind::Other, std::make_shared<tessel::error::BoxedSource<S>>(std::move(cause)));
  }

  IoErrorKind kind() const { return kind_; }
  const tessel::error::Source* inner() const { return cause_.get(); }

  void write_text(std::string& out, bool alternate) const { cause_->write_text(out, alternate); }
  void write_debug(std::string& out) const {
    out += "Custom { kind: Other, error: ";
    cause_->write_debug(out);
    out += " }";
  }
  const tessel::error::Source* source() const { return cause_->source(); }

 private:
  IoError(IoErrorKind kind, std::shared_ptr<const tessel::error::Source> cause)
      : kind_(kind), cause_(std::move(cause)) {}

  IoErrorKind kind_;
  std::shared_ptr<const tessel::error::Source> cause_;
};

}  // namespace tessel::graphics
