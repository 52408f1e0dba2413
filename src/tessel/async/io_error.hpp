// The error of byte streams and of everything that reads or writes one: a kind, like the kinds of
// the operating system's I/O errors, and either a message or an inner error whose text it shows.
#pragma once

#include <boost/system/error_code.hpp>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "tessel/error/error.hpp"

namespace tessel::async {

enum class IoErrorKind {
  Other,
  UnexpectedEof,
  InvalidData,
  InvalidInput,
  WriteZero,
  TimedOut,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  BrokenPipe,
  NotConnected,
  Interrupted,
};

const char* io_error_kind_name(IoErrorKind kind);

class IoError {
 public:
  IoError(IoErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  // An error that shows the text of `inner` (a codec, TLS or verifier error).
  template <tessel::error::SourceLike S>
  static IoError with_inner(IoErrorKind kind, S inner) {
    IoError e(kind, std::string());
    e.inner_ = std::make_shared<tessel::error::BoxedSource<S>>(std::move(inner));
    return e;
  }

  // The error of an Asio operation; the end of a stream maps to UnexpectedEof, and so does a TLS
  // stream that ends without TLS's closing message (a peer that died or just closed its socket).
  static IoError from_code(const boost::system::error_code& code);

  IoErrorKind kind() const { return kind_; }
  // The text shown for this error.
  std::string text() const;
  const tessel::error::Source* inner() const { return inner_.get(); }

  void write_text(std::string& out, bool alternate) const;
  void write_debug(std::string& out) const;
  // Like the text, the chain skips the inner error itself (its text is this error's text).
  const tessel::error::Source* source() const { return inner_ ? inner_->source() : nullptr; }

 private:
  IoErrorKind kind_;
  std::string message_;
  std::shared_ptr<const tessel::error::Source> inner_;
};

template <class T>
using IoResult = std::expected<T, IoError>;

// The error a user is shown when the server ended the connection: the end of the stream (between
// PDUs or inside one) and a broken pipe say that the server closed the connection, a reset that it
// reset it, followed by " during " and `step` when a step is given. The kind is kept, so whether
// the failure is the transport's is unchanged; other errors come back as they are.
IoError as_server_close(IoError error, std::string_view step = {});

inline std::unexpected<IoError> io_fail(IoErrorKind kind, std::string message) {
  return std::unexpected<IoError>(IoError(kind, std::move(message)));
}

}  // namespace tessel::async
