/*
 * Turns codec errors into strings in two forms, a readable sentence and a field-by-field debug
 * dump. Each writer appends to the caller's string and leaves what is already there. For the codec
 * kinds, `std::visit` picks the variant held and a compile-time chain of type tests picks its
 * wording. The short error of the cursor reads has its own pair of writers, with no offset to
 * print.
 */
#include "tessel/core/error.hpp"

namespace tessel::core {
namespace {

// Unlike `At`, which writes nothing for an empty offset, this keeps the label: 12 gives "offset:
// Some(12)" and no offset gives "offset: None".
void write_offset_debug(std::string& out, const std::optional<std::size_t>& offset) {
  out += "offset: ";
  if (offset) {
    out += "Some(";
    out += std::to_string(*offset);
    out += ')';
  } else {
    out += "None";
  }
}

}  // namespace

template <Direction D>
void CodecErrorKind<D>::write_text(std::string& out) const {
  // The final `else` takes whatever the tests above it did not match, today `Other`. A kind added
  // to the variant needs its own branch before it.
  std::visit(
      [&](const auto& k) {
        using T = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<T, NotEnoughBytes>) {
          out += D == Direction::Decode ? "not enough bytes provided to decode" : "not enough bytes provided to encode";
          // An empty offset adds nothing, so the text runs straight on to ": received 2 bytes,
          // expected 4 bytes".
          At{k.offset}.write(out);
          out += ": received " + std::to_string(k.received) + " bytes, expected " + std::to_string(k.expected) +
                 " bytes";
        } else if constexpr (std::is_same_v<T, InvalidField>) {
          out += "invalid `";
          out += k.field;
          out += '`';
          At{k.offset}.write(out);
          out += ": ";
          out += k.reason;
        } else if constexpr (std::is_same_v<T, UnexpectedMessageType>) {
          // `got` is a byte, but `std::to_string` promotes it to an integer, so 7 prints as "7"
          // and not as a control character.
          out += "invalid message type (" + std::to_string(k.got) + ")";
          At{k.offset}.write(out);
        } else if constexpr (std::is_same_v<T, UnsupportedVersion>) {
          out += "unsupported version (" + std::to_string(k.got) + ")";
          At{k.offset}.write(out);
        } else if constexpr (std::is_same_v<T, UnsupportedValue>) {
          out += "unsupported ";
          out += k.name;
          out += " (" + k.value + ")";
          At{k.offset}.write(out);
        } else {
          out += "other (";
          out += k.description;
          out += ')';
        }
      },
      value);
}

template <Direction D>
void CodecErrorKind<D>::write_debug(std::string& out) const {
  std::visit(
      [&](const auto& k) {
        using T = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<T, NotEnoughBytes>) {
          out += "NotEnoughBytes { received: " + std::to_string(k.received) +
                 ", expected: " + std::to_string(k.expected) + ", ";
          write_offset_debug(out, k.offset);
        } else if constexpr (std::is_same_v<T, InvalidField>) {
          // Starting from a `std::string` makes each `+` a string concatenation; two `const char*`
          // operands could not be added.
          out += std::string("InvalidField { field: \"") + k.field + "\", reason: \"" + k.reason + "\", ";
          write_offset_debug(out, k.offset);
        } else if constexpr (std::is_same_v<T, UnexpectedMessageType>) {
          out += "UnexpectedMessageType { got: " + std::to_string(k.got) + ", ";
          write_offset_debug(out, k.offset);
        } else if constexpr (std::is_same_v<T, UnsupportedVersion>) {
          out += "UnsupportedVersion { got: " + std::to_string(k.got) + ", ";
          write_offset_debug(out, k.offset);
        } else if constexpr (std::is_same_v<T, UnsupportedValue>) {
          out += std::string("UnsupportedValue { name: \"") + k.name + "\", value: \"" + k.value + "\", ";
          write_offset_debug(out, k.offset);
        } else {
          out += std::string("Other { description: \"") + k.description + "\"";
        }
        // Closes the brace opened in whichever branch ran, so no branch may write its own.
        out += " }";
      },
      value);
}

// The member bodies are visible only here and the header declares both instantiations `extern`, so
// these two lines supply the code other sources link to.
template struct CodecErrorKind<Direction::Decode>;
template struct CodecErrorKind<Direction::Encode>;

// The unnamed flag is ignored: both forms of the text are the same.
void NotEnoughBytesError::write_text(std::string& out, bool) const {
  out += "not enough bytes for operation: received " + std::to_string(received) + " bytes, expected " +
         std::to_string(expected) + " bytes";
}

void NotEnoughBytesError::write_debug(std::string& out) const {
  out += "NotEnoughBytesError { received: " + std::to_string(received) + ", expected: " + std::to_string(expected) +
         " }";
}

}  // namespace tessel::core
