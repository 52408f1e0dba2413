/*
 * Both tests sort read failures by the dynamic type of the wrapped error; the chain walk hands its
 * first I/O error to the single-error check.
 */
#include "tessel/client/read_errors.hpp"

#include "tessel/core/error.hpp"

namespace tessel::client {

bool is_transport_read_error(const async::IoError& error) {
  // Without an inner error the cast also yields null, so a bare I/O error counts as transport.
  return dynamic_cast<const error::BoxedSource<core::DecodeError>*>(error.inner()) == nullptr;
}

bool is_transport_cause(const error::Source* cause) {
  for (const error::Source* link = cause; link != nullptr; link = link->source()) {
    if (const auto* io = dynamic_cast<const error::BoxedSource<async::IoError>*>(link)) {
      return is_transport_read_error(io->get());
    }
  }
  return false;
}

}  // namespace tessel::client
