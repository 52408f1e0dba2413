// Whether a failed read means that the connection broke (the session may be re-established) or
// that the server sent something malformed (the session ends with the error).
#pragma once

#include <type_traits>

#include "tessel/async/io_error.hpp"
#include "tessel/error/error.hpp"

namespace tessel::client {

// False exactly when the I/O error wraps the framing decoder's error (the next PDU's length could
// not be read); true for the end of the stream, operating-system errors and any other inner error.
bool is_transport_read_error(const async::IoError& error);

// Walks a chain of causes from `cause`; the first I/O error decides as above. A chain without an
// I/O error is not a transport failure.
bool is_transport_cause(const error::Source* cause);

// Walks `error`'s chain of causes, the error itself first; the first I/O error decides as above.
template <error::SourceLike E>
bool is_transport_session_error(const E& error) {
  if constexpr (std::is_same_v<E, async::IoError>) {
    return is_transport_read_error(error);
  } else if constexpr (std::is_base_of_v<error::Source, E>) {
    return is_transport_cause(&error);
  } else {
    return is_transport_cause(error.source());
  }
}

}  // namespace tessel::client
