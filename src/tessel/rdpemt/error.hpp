// The error of the multitransport tunnel.
//
// Contexts: "decode error" (a `Decode` error), "encode error" (an `Encode` error) and "handle
// tunnel PDU" (an `InvalidState` error of `RdpemtTunnel::handle_pdu`).
#pragma once

#include <expected>
#include <string>
#include <variant>

#include "tessel/core/error.hpp"
#include "tessel/error/error.hpp"

namespace tessel::rdpemt {

struct RdpemtErrorKind {
  struct Decode {
    explicit Decode(core::DecodeError e) : error(std::move(e)) {}
    tessel::error::BoxedSource<core::DecodeError> error;
  };
  struct Encode {
    explicit Encode(core::EncodeError e) : error(std::move(e)) {}
    tessel::error::BoxedSource<core::EncodeError> error;
  };
  struct InvalidState {};

  std::variant<Decode, Encode, InvalidState> value;

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }

  void write_text(std::string& out) const;
  void write_debug(std::string& out) const;
  // The inner error of `Decode` and `Encode`.
  const tessel::error::Source* source() const;
};

using RdpemtError = tessel::error::Error<RdpemtErrorKind>;
template <class T>
using RdpemtResult = std::expected<T, RdpemtError>;

RdpemtError decode_error(core::DecodeError error, core::Loc loc = core::Loc::current());
RdpemtError encode_error(core::EncodeError error, core::Loc loc = core::Loc::current());
RdpemtError invalid_state(const char* context, core::Loc loc = core::Loc::current());

}  // namespace tessel::rdpemt
