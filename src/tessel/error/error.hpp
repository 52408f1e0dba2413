// The generic error of the protocol core.
//
// Every failure in the core is a value of `Error<Kind>`: a kind (what went wrong, defined by each
// library for itself), a static context naming the failing operation, the source position where
// the error was made, and an optional cause. Errors print as one line, and `ErrorReport` prints
// the whole cause chain joined by ", caused by: ".
//
// Anything can be attached as a cause if it can print its text and debug form and name its own
// cause (the `SourceLike` concept); it is boxed behind the `Source` interface.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

namespace tessel::error {

// A cause attached to an error.
class Source {
 public:
  virtual ~Source() = default;
  virtual void write_text(std::string& out, bool alternate) const = 0;
  virtual void write_debug(std::string& out) const = 0;
  virtual const Source* source() const { return nullptr; }
};

template <class T>
concept SourceLike = requires(const T& t, std::string& out, bool alternate) {
  t.write_text(out, alternate);
  t.write_debug(out);
  { t.source() } -> std::convertible_to<const Source*>;
};

template <SourceLike T>
class BoxedSource final : public Source {
 public:
  explicit BoxedSource(T value) : value_(std::move(value)) {}
  void write_text(std::string& out, bool alternate) const override { value_.write_text(out, alternate); }
  void write_debug(std::string& out) const override { value_.write_debug(out); }
  const Source* source() const override { return value_.source(); }
  const T& get() const { return value_; }

 private:
  T value_;
};

// A kind prints its text and debug form; a kind that holds an inner error may also expose it.
template <class K>
concept ErrorKind = requires(const K& k, std::string& out) {
  k.write_text(out);
  k.write_debug(out);
};

template <class K>
concept KindWithSource = requires(const K& k) {
  { k.source() } -> std::convertible_to<const Source*>;
};

struct Location {
  const char* file = "";
  std::uint32_t line = 0;
  std::uint32_t column = 0;

  static Location from(const std::source_location& loc) {
    return Location{loc.file_name(), static_cast<std::uint32_t>(loc.line()),
                    static_cast<std::uint32_t>(loc.column())};
  }
};

struct ErrorMeta {
  const char* context;
  Location location;
  std::unique_ptr<Source> source;
};

// The failure of an integer conversion to a narrower wire field.
struct IntConversionError {
  void write_text(std::string& out, bool) const { out += "out of range integral type conversion attempted"; }
  void write_debug(std::string& out) const { out += "TryFromIntError(())"; }
  const Source* source() const { return nullptr; }
};

// A plain message as a cause (outside facilities whose errors are only texts).
struct MessageSource {
  std::string message;
  void write_text(std::string& out, bool) const { out += message; }
  void write_debug(std::string& out) const {
    out += '"';
    out += message;
    out += '"';
  }
  const Source* source() const { return nullptr; }
};

template <ErrorKind Kind>
class Error {
 public:
  Error(const char* context, Kind kind, std::source_location loc = std::source_location::current())
      : kind_(std::move(kind)),
        meta_(std::make_unique<ErrorMeta>(ErrorMeta{context, Location::from(loc), nullptr})) {}

  Error(Error&&) noexcept = default;
  Error& operator=(Error&&) noexcept = default;

  // Attaches `cause`, replacing any earlier one.
  template <SourceLike S>
  Error with_source(S cause) && {
    meta_->source = std::make_unique<BoxedSource<S>>(std::move(cause));
    return std::move(*this);
  }

  const Kind& kind() const { return kind_; }
  Kind& kind() { return kind_; }
  const char* context() const { return meta_->context; }
  const Location& location() const { return meta_->location; }

  // The cause: the inner error the kind holds, else the attached one.
  const Source* source() const {
    if constexpr (KindWithSource<Kind>) {
      if (const Source* inner = kind_.source()) return inner;
    }
    return meta_->source.get();
  }

  void write_text(std::string& out, bool alternate) const {
    out += '[';
    out += meta_->context;
    if (alternate) {
      out += " @ ";
      out += meta_->location.file;
      out += ':';
      out += std::to_string(meta_->location.line);
    }
    out += "] ";
    kind_.write_text(out);
  }

  void write_debug(std::string& out) const {
    out += "Error { context: \"";
    out += meta_->context;
    out += "\", kind: ";
    kind_.write_debug(out);
    out += ", source: ";
    if (const Source* s = source()) {
      out += "Some(";
      s->write_debug(out);
      out += ')';
    } else {
      out += "None";
    }
    out += " }";
  }

  std::string to_string(bool alternate = false) const {
    std::string out;
    write_text(out, alternate);
    return out;
  }

  std::string debug() const {
    std::string out;
    write_debug(out);
    return out;
  }

 private:
  Kind kind_;
  std::unique_ptr<ErrorMeta> meta_;
};

// Prints an error followed by its chain of causes.
template <SourceLike E>
class ErrorReport {
 public:
  explicit ErrorReport(const E& error, bool alternate = false) : error_(error), alternate_(alternate) {}

  std::string to_string() const {
    std::string out;
    error_.write_text(out, alternate_);
    for (const Source* cause = error_.source(); cause != nullptr; cause = cause->source()) {
      out += ", caused by: ";
      cause->write_text(out, alternate_);
    }
    return out;
  }

 private:
  const E& error_;
  bool alternate_;
};

template <SourceLike E>
std::string report(const E& error, bool alternate = false) {
  return ErrorReport<E>(error, alternate).to_string();
}

}  // namespace tessel::error
