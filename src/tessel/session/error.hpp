// The error of the active session: every operation of the active stage, the update processors and
// the desktop image returns its value or a `SessionError`.
//
// Contexts follow one pattern: "encode error" for an `Encode` error, "decode error" for a `Decode`
// error, "payload error" for a `Pdu` error; other failures name the place with a `Reason`, or state
// the problem as the context of a `General` error.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <variant>

#include "tessel/core/error.hpp"
#include "tessel/error/error.hpp"
#include "tessel/pdu/error.hpp"

namespace tessel::session {

struct SessionErrorKind {
  struct Pdu {
    explicit Pdu(pdu::PduError e) : error(std::move(e)) {}
    tessel::error::BoxedSource<pdu::PduError> error;
  };
  struct Encode {
    explicit Encode(core::EncodeError e) : error(std::move(e)) {}
    tessel::error::BoxedSource<core::EncodeError> error;
  };
  struct Decode {
    explicit Decode(core::DecodeError e) : error(std::move(e)) {}
    tessel::error::BoxedSource<core::DecodeError> error;
  };
  struct BulkDecompression {};
  struct InvalidBitmapSourceLength {};
  struct Reason {
    std::string text;
  };
  struct General {};
  struct Custom {};

  std::variant<Pdu, Encode, Decode, BulkDecompression, InvalidBitmapSourceLength, Reason, General, Custom> value;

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
  // The inner error of `Pdu`, `Encode` and `Decode`.
  const tessel::error::Source* source() const;
};

using SessionError = tessel::error::Error<SessionErrorKind>;
template <class T>
using SessionResult = std::expected<T, SessionError>;

// The constructors of the common session errors; each records its caller's source location.
// Errors of the other kinds are made with the constructor of `SessionError` (context and kind).
struct SessionErrorExt {
  // A `Pdu` error with the context "payload error".
  static SessionError pdu(tessel::pdu::PduError error, core::Loc loc = core::Loc::current());
  // A `General` error whose context states the problem.
  static SessionError general(const char* context, core::Loc loc = core::Loc::current());
  // A `Custom` error with the source attached as its cause.
  template <tessel::error::SourceLike S>
  static SessionError custom(const char* context, S source, core::Loc loc = core::Loc::current()) {
    return SessionError(context, {SessionErrorKind::Custom{}}, loc).with_source(std::move(source));
  }
};

}  // namespace tessel::session
