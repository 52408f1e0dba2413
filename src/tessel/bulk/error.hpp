// The error of bulk decompression.
//
// A plain value with no owned resources: it is cheap to return and can be attached as the cause
// of a caller's own error (it satisfies the core's `SourceLike`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

namespace tessel::bulk {

struct BulkError {
  enum class Kind : std::uint8_t {
    UnsupportedCompressionType,
    InvalidCompressedData,
    OutputBufferTooSmall,
    HistoryBufferOverflow,
    UnexpectedEndOfInput,
  };

  Kind kind = Kind::InvalidCompressedData;
  std::uint8_t compression_type = 0;  // UnsupportedCompressionType
  const char* description = "";       // InvalidCompressedData (a static text)
  std::size_t needed = 0;             // OutputBufferTooSmall
  std::size_t available = 0;          // OutputBufferTooSmall

  static constexpr BulkError unsupported_compression_type(std::uint8_t type) {
    return BulkError{Kind::UnsupportedCompressionType, type, "", 0, 0};
  }
  static constexpr BulkError invalid_compressed_data(const char* description) {
    return BulkError{Kind::InvalidCompressedData, 0, description, 0, 0};
  }
  static constexpr BulkError output_buffer_too_small(std::size_t needed, std::size_t available) {
    return BulkError{Kind::OutputBufferTooSmall, 0, "", needed, available};
  }
  static constexpr BulkError history_buffer_overflow() { return BulkError{Kind::HistoryBufferOverflow, 0, "", 0, 0}; }
  static constexpr BulkError unexpected_end_of_input() { return BulkError{Kind::UnexpectedEndOfInput, 0, "", 0, 0}; }

  bool operator==(const BulkError& other) const;

  std::string to_string() const;
  void write_text(std::string& out, bool alternate = false) const;
  void write_debug(std::string& out) const;
  // No inner cause; `nullptr` converts to the core's cause pointer.
  std::nullptr_t source() const { return nullptr; }
};

template <class T>
using BulkResult = std::expected<T, BulkError>;

}  // namespace tessel::bulk

// Unwraps a `BulkResult` or returns its error from the enclosing function.
#define TESSEL_BULK_TRY(...)                                                                  \
  __extension__({                                                                             \
    auto&& tessel_bulk_result_ = (__VA_ARGS__);                                               \
    if (!tessel_bulk_result_) return std::unexpected(std::move(tessel_bulk_result_).error()); \
    std::move(tessel_bulk_result_).value();                                                   \
  })
