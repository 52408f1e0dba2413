/*
 * Gives ZGFX errors their equality, their two text forms and their link to an underlying cause. An
 * error holds one of several alternatives in a variant, and both writers visit it and append to a
 * string the caller supplies, leaving its earlier contents in place. The plain form is a sentence
 * for people, while the debug form shows the alternative's name and its fields. Only IOError
 * carries a cause, which the plain form leaves out and source() exposes.
 */
#include "tessel/graphics/zgfx/error.hpp"

#include <fmt/format.h>

#include <type_traits>

namespace tessel::graphics::zgfx {

namespace zgfx_error {
// Compares causes by their plain text rather than by pointer, so two separately built errors with
// the same message are equal. A null cause leaves its string empty and therefore equals another
// null cause, or one whose text is empty.
bool IOError::operator==(const IOError& o) const {
  std::string a, b;
  if (cause) cause->write_text(a, false);
  if (o.cause) o.cause->write_text(b, false);
  return a == b;
}
}  // namespace zgfx_error

ZgfxError ZgfxError::io(std::string message) {
  // The message is moved into a MessageSource and boxed behind a shared pointer, which lets
  // IOError hold it as a general error source.
  return ZgfxError{zgfx_error::IOError{
      std::make_shared<error::BoxedSource<error::MessageSource>>(error::MessageSource{std::move(message)})}};
}

// The flag is unnamed because the text is the same for either value.
void ZgfxError::write_text(std::string& out, bool) const {
  using namespace zgfx_error;
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        // The branches are chosen at compile time for each alternative, so a branch may use fields
        // such as e.count that other alternatives lack. An ordinary if would not compile here.
        if constexpr (std::is_same_v<T, IOError>) {
          out += "IO error";
        } else if constexpr (std::is_same_v<T, InvalidCompressionType>) {
          out += "invalid compression type";
        } else if constexpr (std::is_same_v<T, InvalidSegmentedDescriptor>) {
          out += "invalid segmented descriptor";
        } else if constexpr (std::is_same_v<T, InvalidDecompressedSize>) {
          out += fmt::format("decompressed size of segments ({}) does not equal to uncompressed size ({})",
                             e.decompressed_size, e.uncompressed_size);
        } else if constexpr (std::is_same_v<T, TokenBitsNotFound>) {
          out += "token bits not found";
        } else if constexpr (std::is_same_v<T, InvalidIntegralConversion>) {
          out += fmt::format("invalid `{}`: out of range integral type conversion", e.name);
        } else if constexpr (std::is_same_v<T, InvalidTrailingBitCount>) {
          out += fmt::format("invalid trailing-bit count {} exceeds available bit budget", e.count);
        } else if constexpr (std::is_same_v<T, SegmentSizeExceedsBuffer>) {
          out += fmt::format("multipart segment claims {} bytes but only {} bytes remain in the buffer", e.size,
                             e.remaining);
        } else if constexpr (std::is_same_v<T, IncompleteBitStream>) {
          out += fmt::format("incomplete bitstream: needed {} bits, only {} bits remain in the segment", e.needed,
                             e.remaining);
        } else if constexpr (std::is_same_v<T, MatchDistanceOutOfRange>) {
          out += fmt::format("match distance {} exceeds history buffer size {}", e.distance, e.history_size);
        } else if constexpr (std::is_same_v<T, LengthTokenSizeTooLarge>) {
          out += fmt::format("match-length token size {} exceeds the supported bit budget", e.size);
        } else if constexpr (std::is_same_v<T, SegmentDecompressedSizeExceedsLimit>) {
          out += fmt::format("segment decompressed size {} exceeds the {} byte per-segment ceiling", e.decompressed,
                             e.limit);
        } else if constexpr (std::is_same_v<T, MultipartTotalExceedsDeclared>) {
          out += fmt::format("multipart decompressed bytes {} exceed the declared uncompressedSize {}", e.written,
                             e.declared);
        } else {
          // Makes the final else exact: an alternative added to the variant without a branch above
          // stops the build here instead of being reported as a budget error.
          static_assert(std::is_same_v<T, MultipartTotalExceedsBudget>);
          out += fmt::format("multipart decompressed bytes {} exceed the {} byte total budget", e.written, e.budget);
        }
      },
      value);
}

// Follows the same order of alternatives as write_text, so a new alternative needs a branch in
// both.
void ZgfxError::write_debug(std::string& out) const {
  using namespace zgfx_error;
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, IOError>) {
          out += "IOError(";
          // The cause is written in its own debug form between the parentheses; without one the
          // result is IOError().
          if (e.cause) e.cause->write_debug(out);
          out += ')';
        } else if constexpr (std::is_same_v<T, InvalidCompressionType>) {
          out += "InvalidCompressionType";
        } else if constexpr (std::is_same_v<T, InvalidSegmentedDescriptor>) {
          out += "InvalidSegmentedDescriptor";
        } else if constexpr (std::is_same_v<T, InvalidDecompressedSize>) {
          // Doubled braces are how fmt prints a literal brace. Sizes 10 and 12 give
          // InvalidDecompressedSize { decompressed_size: 10, uncompressed_size: 12 }.
          out += fmt::format("InvalidDecompressedSize {{ decompressed_size: {}, uncompressed_size: {} }}",
                             e.decompressed_size, e.uncompressed_size);
        } else if constexpr (std::is_same_v<T, TokenBitsNotFound>) {
          out += "TokenBitsNotFound";
        } else if constexpr (std::is_same_v<T, InvalidIntegralConversion>) {
          // The name is put between quotes as it stands, with no escaping of its characters.
          out += fmt::format("InvalidIntegralConversion(\"{}\")", e.name);
        } else if constexpr (std::is_same_v<T, InvalidTrailingBitCount>) {
          out += fmt::format("InvalidTrailingBitCount({})", e.count);
        } else if constexpr (std::is_same_v<T, SegmentSizeExceedsBuffer>) {
          out += fmt::format("SegmentSizeExceedsBuffer {{ size: {}, remaining: {} }}", e.size, e.remaining);
        } else if constexpr (std::is_same_v<T, IncompleteBitStream>) {
          out += fmt::format("IncompleteBitStream {{ needed: {}, remaining: {} }}", e.needed, e.remaining);
        } else if constexpr (std::is_same_v<T, MatchDistanceOutOfRange>) {
          out +=
              fmt::format("MatchDistanceOutOfRange {{ distance: {}, history_size: {} }}", e.distance, e.history_size);
        } else if constexpr (std::is_same_v<T, LengthTokenSizeTooLarge>) {
          out += fmt::format("LengthTokenSizeTooLarge({})", e.size);
        } else if constexpr (std::is_same_v<T, SegmentDecompressedSizeExceedsLimit>) {
          out += fmt::format("SegmentDecompressedSizeExceedsLimit {{ decompressed: {}, limit: {} }}", e.decompressed,
                             e.limit);
        } else if constexpr (std::is_same_v<T, MultipartTotalExceedsDeclared>) {
          out += fmt::format("MultipartTotalExceedsDeclared {{ written: {}, declared: {} }}", e.written, e.declared);
        } else {
          // Reached by elimination, for the one alternative not tested above.
          out += fmt::format("MultipartTotalExceedsBudget {{ written: {}, budget: {} }}", e.written, e.budget);
        }
      },
      value);
}

std::string ZgfxError::to_string() const {
  std::string out;
  // Uses the plain form, so an IOError yields just "IO error" and a caller wanting the reason must
  // follow source().
  write_text(out);
  return out;
}

// The pointer is borrowed: the shared pointer inside the error keeps the cause alive, so it must
// not be deleted or kept beyond the last owner. The result is null for the other alternatives and
// for an IOError without a cause.
const error::Source* ZgfxError::source() const {
  if (const auto* io = get<zgfx_error::IOError>()) return io->cause.get();
  return nullptr;
}

}  // namespace tessel::graphics::zgfx
