// The error of ZGFX decompression: one variant per way a message can be refused, each with the
// numbers that explain it. It can be attached as the cause of a caller's error (`SourceLike`);
// only the I/O variant has a cause of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "tessel/error/error.hpp"

namespace tessel::graphics::zgfx {

namespace zgfx_error {
// A truncated header or a zero-size segment; `cause` is the underlying I/O error.
struct IOError {
  std::shared_ptr<const error::Source> cause;
  bool operator==(const IOError& o) const;
};
struct InvalidCompressionType {
  bool operator==(const InvalidCompressionType&) const = default;
};
struct InvalidSegmentedDescriptor {
  bool operator==(const InvalidSegmentedDescriptor&) const = default;
};
struct InvalidDecompressedSize {
  std::uint64_t decompressed_size;
  std::uint64_t uncompressed_size;
  bool operator==(const InvalidDecompressedSize&) const = default;
};
struct TokenBitsNotFound {
  bool operator==(const TokenBitsNotFound&) const = default;
};
struct InvalidIntegralConversion {
  const char* name;
  bool operator==(const InvalidIntegralConversion& o) const { return std::string_view(name) == o.name; }
};
struct InvalidTrailingBitCount {
  std::uint8_t count;
  bool operator==(const InvalidTrailingBitCount&) const = default;
};
struct SegmentSizeExceedsBuffer {
  std::uint64_t size;
  std::uint64_t remaining;
  bool operator==(const SegmentSizeExceedsBuffer&) const = default;
};
struct IncompleteBitStream {
  std::uint64_t needed;
  std::uint64_t remaining;
  bool operator==(const IncompleteBitStream&) const = default;
};
struct MatchDistanceOutOfRange {
  std::uint64_t distance;
  std::uint64_t history_size;
  bool operator==(const MatchDistanceOutOfRange&) const = default;
};
struct LengthTokenSizeTooLarge {
  std::uint64_t size;
  bool operator==(const LengthTokenSizeTooLarge&) const = default;
};
struct SegmentDecompressedSizeExceedsLimit {
  std::uint64_t decompressed;
  std::uint64_t limit;
  bool operator==(const SegmentDecompressedSizeExceedsLimit&) const = default;
};
struct MultipartTotalExceedsDeclared {
  std::uint64_t written;
  std::uint64_t declared;
  bool operator==(const MultipartTotalExceedsDeclared&) const = default;
};
struct MultipartTotalExceedsBudget {
  std::uint64_t written;
  std::uint64_t budget;
  bool operator==(const MultipartTotalExceedsBudget&) const = default;
};
}  // namespace zgfx_error

struct ZgfxError {
  using Variant = std::variant<zgfx_error::IOError, zgfx_error::InvalidCompressionType,
                               zgfx_error::InvalidSegmentedDescriptor, zgfx_error::InvalidDecompressedSize,
                               zgfx_error::TokenBitsNotFound, zgfx_error::InvalidIntegralConversion,
                               zgfx_error::InvalidTrailingBitCount, zgfx_error::SegmentSizeExceedsBuffer,
                               zgfx_error::IncompleteBitStream, zgfx_error::MatchDistanceOutOfRange,
                               zgfx_error::LengthTokenSizeTooLarge, zgfx_error::SegmentDecompressedSizeExceedsLimit,
                               zgfx_error::MultipartTotalExceedsDeclared, zgfx_error::MultipartTotalExceedsBudget>;
  Variant value;

  // An I/O error with the given message as its cause.
  static ZgfxError io(std::string message);

  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
  bool operator==(const ZgfxError&) const = default;

  std::string to_string() const;
  void write_text(std::string& out, bool alternate = false) const;
  void write_debug(std::string& out) const;
  const error::Source* source() const;
};

}  // namespace tessel::graphics::zgfx
