// Error kinds of the encoding layer and the helpers every codec uses to build them.
//
// Results are `std::expected` aliases: `DecodeResult<T>`, `EncodeResult<T>`. Codecs return early
// on an error with `TESSEL_TRY`, which unwraps a result or returns its error unchanged.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <source_location>
#include <string>
#include <variant>

#include "tessel/error/error.hpp"

namespace tessel::core {

using tessel::error::Error;
using tessel::error::ErrorReport;
using tessel::error::IntConversionError;
using tessel::error::SourceLike;

// The printable form of an optional byte offset: " at offset N" or nothing.
struct At {
  std::optional<std::size_t> offset;
  void write(std::string& out) const {
    if (offset) {
      out += " at offset ";
      out += std::to_string(*offset);
    }
  }
};

struct NotEnoughBytes {
  std::size_t received;
  std::size_t expected;
  std::optional<std::size_t> offset;
  bool operator==(const NotEnoughBytes&) const = default;
};

struct InvalidField {
  const char* field;
  const char* reason;
  std::optional<std::size_t> offset;
  bool operator==(const InvalidField& o) const {
    return std::string_view(field) == o.field && std::string_view(reason) == o.reason && offset == o.offset;
  }
};

struct UnexpectedMessageType {
  std::uint8_t got;
  std::optional<std::size_t> offset;
  bool operator==(const UnexpectedMessageType&) const = default;
};

struct UnsupportedVersion {
  std::uint8_t got;
  std::optional<std::size_t> offset;
  bool operator==(const UnsupportedVersion&) const = default;
};

struct UnsupportedValue {
  const char* name;
  std::string value;
  std::optional<std::size_t> offset;
  bool operator==(const UnsupportedValue& o) const {
    return std::string_view(name) == o.name && value == o.value && offset == o.offset;
  }
};

struct Other {
  const char* description;
  bool operator==(const Other& o) const { return std::string_view(description) == o.description; }
};

enum class Direction { Decode, Encode };

// The six kinds of a codec failure. Decode and encode kinds differ only in the word of the
// NotEnoughBytes text.
template <Direction D>
struct CodecErrorKind {
  using Variant = std::variant<NotEnoughBytes, InvalidField, UnexpectedMessageType, UnsupportedVersion,
                               UnsupportedValue, Other>;
  Variant value;

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
  bool operator==(const CodecErrorKind&) const = default;

  void write_text(std::string& out) const;
  void write_debug(std::string& out) const;
};

using DecodeErrorKind = CodecErrorKind<Direction::Decode>;
using EncodeErrorKind = CodecErrorKind<Direction::Encode>;
using DecodeError = Error<DecodeErrorKind>;
using EncodeError = Error<EncodeErrorKind>;

template <class T>
using DecodeResult = std::expected<T, DecodeError>;
template <class T>
using EncodeResult = std::expected<T, EncodeError>;

extern template struct CodecErrorKind<Direction::Decode>;
extern template struct CodecErrorKind<Direction::Encode>;

// The error of the fallible cursor reads.
struct NotEnoughBytesError {
  std::size_t received;
  std::size_t expected;
  void write_text(std::string& out, bool alternate) const;
  void write_debug(std::string& out) const;
  const tessel::error::Source* source() const { return nullptr; }
  bool operator==(const NotEnoughBytesError&) const = default;
};

// Builds an error of a codec direction from one of its kind variants.
template <class E>
concept CodecError = std::same_as<E, DecodeError> || std::same_as<E, EncodeError>;

using Loc = std::source_location;
using Offset = std::optional<std::size_t>;

template <CodecError E>
E not_enough_bytes_err(const char* context, std::size_t received, std::size_t expected, Offset offset,
                       Loc loc = Loc::current()) {
  return E(context, {NotEnoughBytes{received, expected, offset}}, loc);
}

template <CodecError E>
E invalid_field_err(const char* context, const char* field, const char* reason, Offset offset,
                    Loc loc = Loc::current()) {
  return E(context, {InvalidField{field, reason, offset}}, loc);
}

template <CodecError E>
E unexpected_message_type_err(const char* context, std::uint8_t got, Offset offset, Loc loc = Loc::current()) {
  return E(context, {UnexpectedMessageType{got, offset}}, loc);
}

template <CodecError E>
E unsupported_version_err(const char* context, std::uint8_t got, Offset offset, Loc loc = Loc::current()) {
  return E(context, {UnsupportedVersion{got, offset}}, loc);
}

template <CodecError E>
E unsupported_value_err(const char* context, const char* name, std::string value, Offset offset,
                        Loc loc = Loc::current()) {
  return E(context, {UnsupportedValue{name, std::move(value), offset}}, loc);
}

template <CodecError E>
E other_err(const char* context, const char* description, Loc loc = Loc::current()) {
  return E(context, {Other{description}}, loc);
}

template <CodecError E, SourceLike S>
E invalid_field_err_with_source(const char* context, const char* field, const char* reason, Offset offset,
                                S source, Loc loc = Loc::current()) {
  return E(context, {InvalidField{field, reason, offset}}, loc).with_source(std::move(source));
}

template <CodecError E, SourceLike S>
E other_err_with_source(const char* context, const char* description, S source, Loc loc = Loc::current()) {
  return E(context, {Other{description}}, loc).with_source(std::move(source));
}

// Shorthands for the common case of returning the error from a codec.
template <CodecError E>
std::unexpected<E> fail(E e) {
  return std::unexpected<E>(std::move(e));
}

}  // namespace tessel::core

// Unwraps a `std::expected` or returns its error from the enclosing function.
#define TESSEL_TRY(...)                                                         \
  __extension__({                                                               \
    auto&& tessel_try_result_ = (__VA_ARGS__);                                  \
    if (!tessel_try_result_) return std::unexpected(std::move(tessel_try_result_).error()); \
    std::move(tessel_try_result_).value();                                      \
  })
