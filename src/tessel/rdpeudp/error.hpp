// The error of the reliable UDP connection engine.
//
// Contexts: "handle datagram", "handle SYN+ACK", "decode error" (a `Decode` error), "packet prefix
// error" (a `Prefix` error), "send", and the configuration texts of `RdpeudpConnection::connect`.
#pragma once

#include <expected>
#include <string>
#include <variant>

#include "tessel/core/error.hpp"
#include "tessel/error/error.hpp"
#include "tessel/rdpeudp/pdu/prefix.hpp"

namespace tessel::rdpeudp {

struct RdpeudpErrorKind {
  struct Decode {
    explicit Decode(core::DecodeError e) : error(std::move(e)) {}
    tessel::error::BoxedSource<core::DecodeError> error;
  };
  struct Encode {
    explicit Encode(core::EncodeError e) : error(std::move(e)) {}
    tessel::error::BoxedSource<core::EncodeError> error;
  };
  struct Prefix {
    explicit Prefix(PrefixError e) : error(std::move(e)) {}
    tessel::error::BoxedSource<PrefixError> error;
  };
  struct InvalidState {};
  struct SendBufferFull {};
  struct ConnectionClosed {};
  struct InvalidPacket {
    const char* reason;
  };

  std::variant<Decode, Encode, Prefix, InvalidState, SendBufferFull, ConnectionClosed, InvalidPacket> value;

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
  // The inner error of `Decode`, `Encode` and `Prefix`.
  const tessel::error::Source* source() const;
};

using RdpeudpError = tessel::error::Error<RdpeudpErrorKind>;
template <class T>
using RdpeudpResult = std::expected<T, RdpeudpError>;

}  // namespace tessel::rdpeudp
