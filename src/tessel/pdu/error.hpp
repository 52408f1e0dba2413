// The error kind of channel handlers and PDU helpers. A failed decode or encode is reported with
// the handler's own context and the codec error attached as the cause.
#pragma once

#include <expected>
#include <string>
#include <variant>

#include "tessel/core/error.hpp"

namespace tessel::pdu {

// Classifies a PDU failure as an encode error, a decode error or another error with its own
// description, and renders it as text. The helpers after it build a PduError around such a kind.
// pdu_decode_err and pdu_encode_err also move the codec error in as the source, while
// pdu_other_err has only its description.
struct PduErrorKind {
  struct Encode {
    bool operator==(const Encode&) const = default;
  };
  struct Decode {
    bool operator==(const Decode&) const = default;
  };
  struct Other {
    // Borrowed and read as a zero-terminated string, so it must be non-null and outlive every copy
    // of the kind; a string literal does.
    const char* description;
    // Compares the text, not the pointers, since equal literals may sit at different addresses.
    bool operator==(const Other& o) const { return std::string_view(description) == o.description; }
  };
  std::variant<Encode, Decode, Other> value;

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  bool operator==(const PduErrorKind&) const = default;

  void write_text(std::string& out) const {
    if (is<Encode>()) {
      out += "encode error";
    } else if (is<Decode>()) {
      out += "decode error";
    } else {
      out += "other (";
      out += std::get<Other>(value).description;
      out += ')';
    }
  }
  void write_debug(std::string& out) const {
    if (is<Encode>()) {
      out += "Encode";
    } else if (is<Decode>()) {
      out += "Decode";
    } else {
      out += "Other { description: \"";
      out += std::get<Other>(value).description;
      out += "\" }";
    }
  }
};

using PduError = tessel::error::Error<PduErrorKind>;
template <class T>
using PduResult = std::expected<T, PduError>;

// The default for loc is evaluated where the helper is called, not inside it.
inline PduError pdu_decode_err(const char* context, core::DecodeError e, core::Loc loc = core::Loc::current()) {
  return PduError(context, {PduErrorKind::Decode{}}, loc).with_source(std::move(e));
}

inline PduError pdu_encode_err(const char* context, core::EncodeError e, core::Loc loc = core::Loc::current()) {
  return PduError(context, {PduErrorKind::Encode{}}, loc).with_source(std::move(e));
}

inline PduError pdu_other_err(const char* context, const char* description, core::Loc loc = core::Loc::current()) {
  return PduError(context, {PduErrorKind::Other{description}}, loc);
}

}  // namespace tessel::pdu
