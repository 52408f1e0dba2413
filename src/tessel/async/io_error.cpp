/*
 * Builds I/O errors from Boost error codes, rewords those that mean the server went away, and
 * renders them as text. Transport failures enter through from_code, which reduces a code to a kind
 * and keeps its message; as_server_close may then replace that message while leaving the kind
 * alone. An error with an inner error delegates its text to it, so its own message is not shown.
 */
#include "tessel/async/io_error.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

namespace tessel::async {

// The switch has no default, so compilers can warn when a new kind lacks a name; the final return
// covers values outside the enum.
const char* io_error_kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::Other:
      return "Other";
    case IoErrorKind::UnexpectedEof:
      return "UnexpectedEof";
    case IoErrorKind::InvalidData:
      return "InvalidData";
    case IoErrorKind::InvalidInput:
      return "InvalidInput";
    case IoErrorKind::WriteZero:
      return "WriteZero";
    case IoErrorKind::TimedOut:
      return "TimedOut";
    case IoErrorKind::ConnectionRefused:
      return "ConnectionRefused";
    case IoErrorKind::ConnectionReset:
      return "ConnectionReset";
    case IoErrorKind::ConnectionAborted:
      return "ConnectionAborted";
    case IoErrorKind::BrokenPipe:
      return "BrokenPipe";
    case IoErrorKind::NotConnected:
      return "NotConnected";
    case IoErrorKind::Interrupted:
      return "Interrupted";
  }
  return "Other";
}

IoError IoError::from_code(const boost::system::error_code& code) {
  namespace error = boost::asio::error;
  IoErrorKind kind = IoErrorKind::Other;
  // A stream of our own may report its end under a category of its own that is equivalent to eof.
  const bool end_of_stream =
      code == error::eof ||
      code.category().equivalent(code.value(), boost::system::error_code(error::eof).default_error_condition());
  if (end_of_stream || code == boost::asio::ssl::error::stream_truncated) {
    kind = IoErrorKind::UnexpectedEof;
  } else if (code == error::connection_refused) {
    kind = IoErrorKind::ConnectionRefused;
  } else if (code == error::connection_reset) {
    kind = IoErrorKind::ConnectionReset;
  } else if (code == error::connection_aborted || code == error::operation_aborted) {
    // Asio reports operation_aborted when a pending operation is cancelled or its socket is closed
    // locally, so this kind alone does not tell a local cancel from a connection aborted by the
    // network.
    kind = IoErrorKind::ConnectionAborted;
  } else if (code == error::broken_pipe) {
    kind = IoErrorKind::BrokenPipe;
  } else if (code == error::not_connected) {
    kind = IoErrorKind::NotConnected;
  } else if (code == error::timed_out) {
    kind = IoErrorKind::TimedOut;
  } else if (code == error::interrupted) {
    kind = IoErrorKind::Interrupted;
  }
  // A code that matched nothing above stays Other, and its message still says what happened.
  return IoError(kind, code.message());
}

// A ConnectionReset with the step "login" becomes "the server reset the connection during login";
// with an empty step the suffix is left out.
IoError as_server_close(IoError error, std::string_view step) {
  // An inner error carries its own text and source chain, which a rebuilt error would lose.
  if (error.inner() != nullptr) return error;
  std::string text;
  switch (error.kind()) {
    case IoErrorKind::UnexpectedEof:
    case IoErrorKind::BrokenPipe:
      text = "the server closed the connection";
      break;
    case IoErrorKind::ConnectionReset:
      text = "the server reset the connection";
      break;
    default:
      return error;
  }
  if (!step.empty()) {
    text += " during ";
    text += step;
  }
  return IoError(error.kind(), std::move(text));
}

std::string IoError::text() const {
  std::string out;
  write_text(out, false);
  return out;
}

void IoError::write_text(std::string& out, bool alternate) const {
  if (inner_) {
    inner_->write_text(out, alternate);
  } else {
    out += message_;
  }
}

// A plain message gives the form Custom { kind: TimedOut, error: "message" }; an inner error
// writes its own debug form in place of the quoted text.
void IoError::write_debug(std::string& out) const {
  out += "Custom { kind: ";
  out += io_error_kind_name(kind_);
  out += ", error: ";
  if (inner_) {
    inner_->write_debug(out);
  } else {
    out += '"';
    out += message_;
    out += '"';
  }
  out += " }";
}

}  // namespace tessel::async
